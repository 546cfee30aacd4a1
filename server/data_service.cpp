/*
 * Serves a connection's data requests: single and batched reads, paged lists whose results are
 * kept between pages, statements, and batches of updates. Most requests run their work through
 * Guarded, which runs it on the storage as the session's customer and turns any exception into a
 * logged error text, where an empty text means success. Statements pass through Recognise before
 * they reach the storage, and each match or refusal goes to the optional statement recorder. A
 * paged list is encoded once and kept in the shared kept-results store under the connection's
 * owner id, and later pages are served from that copy; the TSessionCache lock lets one list
 * request per connection run at a time.
 */
#include "server/data_service.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <regex>

#include "server/keyword_delta.h"
#include "server/sql_runner.h"
#include "services/qw_server_lib.h"

namespace tolvex::server {

// A connection's handle on the kept results: its owner id there, for the customer logged in.
struct TDataService::TSessionCache {
  // Takes a fresh owner id from the kept results, so this cache's results are kept apart from
  // those of other connections and of earlier logins.
  TSessionCache(std::shared_ptr<TKeptResults> kept, int64_t customer)
      : Kept(std::move(kept)), Owner(Kept->NewOwner()), Customer(customer) {}
  // Hands the owner id back when the last holder lets go, for example after Cache replaces this
  // cache following a new login.
  ~TSessionCache() { Kept->DropOwner(Owner); }
  std::mutex Lock;  // one list request of the connection at a time
  const std::shared_ptr<TKeptResults> Kept;
  const uint64_t Owner;
  const int64_t Customer;  // whose results these are
};

// Builds the SQLite storage on db with the given number of read connections, then delegates to the
// storage-taking constructor.
TDataService::TDataService(Database& db, std::function<void(const std::string&)> log,
                           TCacheLimits limits, int32_t readConnections)
    : TDataService(std::make_unique<TSqliteStorage>(db, readConnections), std::move(log), limits) {}

// fKept is shared with every TSessionCache; its three bounds come from limits: per connection, per
// customer and in total.
TDataService::TDataService(std::unique_ptr<TStorage> storage,
                           std::function<void(const std::string&)> log, TCacheLimits limits)
    : fLog(std::move(log)),
      fLimits(limits),
      fStorage(std::move(storage)),
      fKept(std::make_shared<TKeptResults>(TKeptBounds{
          limits.MaxResultsPerConnection, limits.MaxBytesPerCustomer, limits.MaxBytesTotal})) {
  // The time limit applies to all work run through the storage; Guarded turns the resulting
  // "interrupted" exception into a refusal text.
  fStorage->SetTimeLimitMs(limits.TimeLimitMs);
}

TDataService::~TDataService() = default;

size_t TDataService::CachedBytes() const {
  return fKept->TotalBytes();
}

// fRecordLock serialises setting the recorder against Record calls made by concurrent requests.
void TDataService::SetStatementRecorder(TStatementRecorder recorder) {
  std::lock_guard<std::mutex> lock(fRecordLock);
  fRecorder = std::move(recorder);
}

// Recording is optional: with no recorder set, Record does nothing.
void TDataService::Record(const std::string& op, const std::string& what, const std::string& text) {
  std::lock_guard<std::mutex> lock(fRecordLock);
  if (fRecorder) fRecorder(op, what, text);
}

// The session's own lock keeps two requests of one connection from both creating a cache and
// replacing each other's.
std::shared_ptr<TDataService::TSessionCache> TDataService::Cache(TServerSession& s) {
  std::lock_guard<std::mutex> lock(s.StateLock());
  auto cache = std::static_pointer_cast<TSessionCache>(s.State());
  // Results kept for another login on the same connection are never served to this one.
  if (!cache || cache->Customer != s.CustomerID()) {
    cache = std::make_shared<TSessionCache>(fKept, s.CustomerID());
    s.State() = cache;
  }
  return cache;
}

// For example "{A1-b2}" passes, while an empty id, a 65-character id or one containing a space
// raises ERefused.
void CheckRequestId(const std::string& requestId) {
  const bool ok =
      !requestId.empty() && requestId.size() <= 64 &&
      std::all_of(requestId.begin(), requestId.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '{' || c == '}';
      });
  if (!ok) throw ERefused("Refused: a request id is 1 to 64 letters, digits, '-', '{' or '}'");
}

// Returns an empty string on success, or else the logged error text. Texts starting with "Refused"
// are logged as refused and others as failed, and an empty message becomes "failed". after runs
// inside the try, so its exceptions are reported the same way.
std::string TDataService::Guarded(TServerSession& s, const std::string& op, TAccess access,
                                  const TWork& work, const std::string& requestId,
                                  const std::function<void()>& after) {
  const int64_t customer = s.CustomerID();
  auto report = [&](const std::string& text) {
    const bool refused = text.rfind("Refused", 0) == 0;
    fLog("customer " + std::to_string(customer) + " " + op +
         (refused ? " refused: " : " failed: ") + text);
    return text.empty() ? std::string("failed") : text;
  };
  try {
    // A false return means the storage found requestId applied before; the call still counts as a
    // success and after still runs.
    const bool ran = fStorage->RunAs(access, customer, work, requestId);
    if (!ran)
      fLog("customer " + std::to_string(customer) + " " + op + " " + requestId +
           " answered as applied: the same request was applied before");
    if (after) after();
    return {};
  } catch (const Exception& e) {
    // The storage's time-limit interrupt arrives as an Exception whose message is "interrupted".
    if (e.Message() == "interrupted")
      return report("Refused: the request ran longer than the server allows a customer's request");
    return report(e.Message());
  } catch (const std::exception& e) {
    return report(e.what());
  }
}

// Matching may raise ERefused. Only refusals whose text begins with kNotAccepted are recorded as
// REFUSED; every refusal is rethrown.
TServerStatement TDataService::Recognise(TStorageConnection& c, const std::string& op,
                                         const std::string& tsql, TStatementUse use, int32_t appId,
                                         const Variant& params) {
  try {
    const TStatementMatch m = MatchStatement(tsql, use);
    Record(op, EntryName(*m.Entry), tsql);
    return ServerStatement(m, appId, params, c.Customer(), c.Backend());
  } catch (const ERefused& e) {
    if (e.Message().rfind(kNotAccepted, 0) == 0) Record(op, "REFUSED", tsql);
    throw;
  }
}

// The per-result limits bound every query; maxRows caps the row count as well.
TQueryRows TDataService::Query(TStorageConnection& c, const std::string& op,
                               const std::string& tsql, int32_t appId, const Variant& params,
                               size_t maxRows) {
  return c.Query(Recognise(c, op, tsql, TStatementUse::Query, appId, params), fLimits.PerResult,
                 maxRows);
}

void TDataService::Exec(TStorageConnection& c, const std::string& op, const std::string& tsql,
                        int32_t appId, const Variant& params) {
  c.Exec(Recognise(c, op, tsql, TStatementUse::Exec, appId, params));
}

// Only kKeywordAppID and kKeywordAppID + 10 are accepted. Refusals from applying the delta are
// recorded just as they are in Recognise.
void TDataService::ApplyDelta(TStorageConnection& c, const std::string& op, const Variant& delta,
                              const std::string& keyFieldName, int32_t appId, int32_t updateMode,
                              const std::string& table) {
  if (appId != kKeywordAppID && appId != kKeywordAppID + 10)
    throw ERefused(
        "Refused: keyword rows are written in the keyword database (30001), not under "
        "AppID " +
        std::to_string(appId));
  try {
    ApplyKeywordDelta(c, delta, keyFieldName, updateMode, table,
                      [&](const std::string& what) { Record(op, what, "delta"); });
  } catch (const ERefused& e) {
    if (e.Message().rfind(kNotAccepted, 0) == 0) Record(op, "REFUSED", "delta");
    throw;
  }
}

// On failure sql is overwritten with the error text and Null is returned. Encoding runs in after,
// so an encoding failure is reported like a query failure.
Variant TDataService::GetData(TServerSession& s, std::string& sql, int32_t appId,
                              const Variant& params) {
  TQueryRows rows;
  Variant result;
  const std::string error = Guarded(
      s, "GetDataADO", TAccess::Read,
      [&](TStorageConnection& c) { rows = Query(c, "GetDataADO", sql, appId, params); }, {},
      [&] { result = std::move(rows).Encode().TakeAll(); });
  if (!error.empty()) {
    sql = error;
    return Variant::Null();
  }
  return result;
}

// results stays empty on any failure; it is filled only after every result has been encoded within
// the byte bound.
std::string TDataService::GetDataBatch(TServerSession& s,
                                       const std::vector<std::pair<std::string, Variant>>& q,
                                       int32_t appId, std::vector<Variant>& results) {
  results.clear();
  std::vector<TQueryRows> rows;
  std::vector<Variant> out;
  const std::string error = Guarded(
      s, "GetDataADOBatch", TAccess::Read,
      [&](TStorageConnection& c) {
        if (q.size() > kMaxBatchQueries)
          throw ERefused("Refused: a batch holds at most " + std::to_string(kMaxBatchQueries) +
                         " queries");
        rows.clear();  // (the work runs again when the database asks for a retry)
        for (const auto& [sql, params] : q)
          rows.push_back(Query(c, "GetDataADOBatch", sql, appId, params));
      },
      {},
      [&] {
        // Example: with PerResult.MaxBytes 1000 and results of 600 and 500 bytes, the second
        // brings the sum to 1100 and the whole batch is refused.
        size_t bytes = 0;
        for (TQueryRows& r : rows) {
          TEncodedResult encoded = std::move(r).Encode();
          // One reply carries every result of the batch: their sum has the bound of one result.
          if ((bytes += encoded.Bytes()) > fLimits.PerResult.MaxBytes)
            throw ERefused("Refused: the results of the batch exceed " +
                           std::to_string(fLimits.PerResult.MaxBytes) + " bytes");
          out.push_back(encoded.TakeAll());
        }
      });
  if (error.empty()) results = std::move(out);
  return error;
}

Variant TDataService::GetDataList(TServerSession& s, std::string& sql, int32_t& recOutNo,
                                  int32_t& totalNo, int32_t appId, const std::string& globalId,
                                  int32_t packCount, int32_t nowRecNo, const Variant& params,
                                  int32_t dbTopCount) {
  auto cache = Cache(s);
  std::lock_guard<std::mutex> lock(cache->Lock);
  std::shared_ptr<const TEncodedResult> result;
  // A page request (nowRecNo >= 0) with a GlobalID looks only among this connection's kept results
  // and never runs the query again.
  if (nowRecNo >= 0 && !globalId.empty()) result = fKept->Find(cache->Owner, globalId);
  if (!result && nowRecNo >= 0 && !globalId.empty()) {
    sql = kListNotKeptText;
    fLog("customer " + std::to_string(s.CustomerID()) +
         " GetDataListADO: a page of a result not kept here (answered: open the list again)");
    return Variant::Null();
  }
  if (!result) {  // the first page (NowRecNo -1), or a page without a GlobalID
    // The first page runs a query, so on a reader thread ENeedsWorker is raised to move the
    // request to a worker.
    if (TServer::OnReaderThread()) throw ENeedsWorker();  // the query runs on a worker
    if (globalId.size() > 64) {
      sql = "Refused: a GlobalID is at most 64 characters";
      fLog("customer " + std::to_string(s.CustomerID()) + " GetDataListADO refused: " + sql);
      return Variant::Null();
    }
    // Drops any earlier result under the same id before the new query runs.
    if (!globalId.empty()) fKept->Drop(cache->Owner, globalId);
    auto fresh = std::make_shared<TEncodedResult>();
    TQueryRows rows;
    TKeptResults::TKeepOutcome kept;
    const std::string error = Guarded(
        s, "GetDataListADO", TAccess::Read,
        [&](TStorageConnection& c) {
          // A positive dbTopCount caps the rows the query returns; 0 passes no cap.
          rows = Query(c, "GetDataListADO", sql, appId, params,
                       dbTopCount > 0 ? static_cast<size_t>(dbTopCount) : 0);
        },
        {},
        [&] {
          *fresh = std::move(rows).Encode();
          // A result without a GlobalID is served once and not kept.
          if (globalId.empty()) return;
          kept = fKept->Keep(cache->Owner, cache->Customer, globalId, fresh);
          if (!kept.Refusal.empty()) throw ERefused(kept.Refusal);
        });
    if (!error.empty()) {
      if (!globalId.empty()) fKept->Drop(cache->Owner, globalId);  // kept before a late failure
      sql = error;
      return Variant::Null();
    }
    if (kept.ReleasedCount > 0)
      fLog("customer " + std::to_string(s.CustomerID()) + " GetDataListADO: released " +
           std::to_string(kept.ReleasedCount) + " least recently used kept result(s), " +
           std::to_string(kept.ReleasedBytes) + " bytes, to keep a new one within the bounds");
    if (kept.OthersReleasedCount > 0)
      fLog("customer " + std::to_string(s.CustomerID()) + " GetDataListADO: released " +
           std::to_string(kept.OthersReleasedCount) +
           " kept result(s) of the customers that kept the most, " +
           std::to_string(kept.OthersReleasedBytes) +
           " bytes, to keep a new one within the bound of all");
    result = fresh;
  }
  // Example: with 100 rows, nowRecNo 90 and packCount 20, from is 90, want is 20 and rows is
  // min(20, 10) = 10, so recOutNo is 10 and totalNo is 100. A nowRecNo of 150 gives 0 rows, and a
  // packCount of 0 asks for the whole result.
  const size_t from = nowRecNo < 0 ? 0 : static_cast<size_t>(nowRecNo);
  const size_t want = packCount > 0 ? static_cast<size_t>(packCount) : result->RowCount();
  Variant page = result->Page(from, want);
  const size_t rows = std::min(want, result->RowCount() - std::min(from, result->RowCount()));
  recOutNo = static_cast<int32_t>(rows);
  totalNo = static_cast<int32_t>(result->RowCount());
  return page;
}

// Taking the cache lock keeps the drop from running in the middle of a list request of the same
// connection.
bool TDataService::DestroyCache(TServerSession& s, const std::string& globalId) {
  auto cache = Cache(s);
  std::lock_guard<std::mutex> lock(cache->Lock);
  return fKept->Drop(cache->Owner, globalId);
}

// Returns true on success; on failure sql is replaced by the error text.
bool TDataService::ExecSQL(TServerSession& s, std::string& sql, int32_t appId,
                           const Variant& params) {
  const std::string error = Guarded(s, "ExecSQL", TAccess::Write, [&](TStorageConnection& c) {
    Exec(c, "ExecSQL", sql, appId, params);
  });
  if (!error.empty()) sql = error;
  return error.empty();
}

// Always logs and raises EDatabaseError, outside Guarded, since SQLite has no stored procedures.
void TDataService::ExecStoredProc(TServerSession& s, const std::string& name, int32_t) {
  const std::string text = "The stored procedure " + name.substr(0, 64) +
                           " is not defined on this server (SQLite has no stored procedures)";
  fLog("customer " + std::to_string(s.CustomerID()) + " ExecStoredProc refused: " + text);
  throw EDatabaseError(text);
}

// errorIndex is the DSIndex of the entry that failed; it stays 0 on success and when the batch is
// too large.
std::string TDataService::Update(TServerSession& s, const std::string& op,
                                 const std::vector<TUpdateEntry>& entries, int32_t appId,
                                 int32_t updateMode, bool trans, int32_t& errorIndex,
                                 const std::string& requestId) {
  errorIndex = 0;
  if (entries.size() > kMaxBatchEntries) {
    const std::string text =
        "Refused: an update batch holds at most " + std::to_string(kMaxBatchEntries) + " entries";
    fLog("customer " + std::to_string(s.CustomerID()) + " " + op + " refused: " + text);
    return text;
  }
  // UpdateKind -4 applies a keyword delta, -1 runs ExtInfo as a statement, -2 always fails, and
  // any other kind is refused.
  auto apply = [&](TStorageConnection& c, const TUpdateEntry& e) {
    switch (e.UpdateKind) {
      case -4:
        ApplyDelta(c, op, e.Delta, e.KeyFieldName, appId, updateMode, {});
        break;
      case -1:
        Exec(c, op, e.ExtInfo, appId, e.Params);
        break;
      case -2:
        throw EDatabaseError("The stored procedure " + e.ExtInfo.substr(0, 64) +
                             " is not defined on this server (SQLite has no stored procedures)");
      default:
        throw ERefused("Refused: UpdateKind " + std::to_string(e.UpdateKind) +
                       " is not -4, -1 or -2");
    }
  };
  // With trans, all entries run in one Guarded call, and only this path passes the request id to
  // the storage.
  if (trans) {
    int32_t current = 0;
    // A batch that holds nothing changes nothing: its id is not worth remembering.
    const std::string error = Guarded(
        s, op, TAccess::Write,
        [&](TStorageConnection& c) {
          for (const TUpdateEntry& e : entries) {
            current = e.DSIndex;
            apply(c, e);
          }
        },
        entries.empty() ? std::string() : requestId);
    // current holds the DSIndex of the last entry started, which is the one that failed (or 0 if
    // none started).
    if (!error.empty()) errorIndex = current;
    return error;
  }
  // Without trans, each entry is its own Guarded call with no request id, and the loop stops at
  // the first failure.
  for (const TUpdateEntry& e : entries) {
    const std::string error =
        Guarded(s, op, TAccess::Write, [&](TStorageConnection& c) { apply(c, e); });
    if (!error.empty()) {
      errorIndex = e.DSIndex;  // the datasets before it were applied
      return error;
    }
  }
  return {};
}

std::string TDataService::UpdateUseSQL(TServerSession& s, const std::string& insertSQL,
                                       const std::string& updateSQL, const std::string& deleteSQL,
                                       const Variant& delta, const std::string& keyFieldName,
                                       int32_t appId, int32_t updateMode) {
  // The function-local static patterns are compiled once, on first use.
  return Guarded(s, "UpdateADOUseSQL", TAccess::Write, [&](TStorageConnection& c) {
    static const std::regex kSelect(R"(^\s*select\s+\*\s+from\s+([A-Za-z0-9_.]{1,64})\s*$)",
                                    std::regex::icase);
    static const std::regex kDelete(R"(^\s*delete\s+from\s+([A-Za-z0-9_.]{1,64})\s*$)",
                                    std::regex::icase);
    auto table = [](const std::string& text, const std::regex& form) {
      // A blank or whitespace-only text names no table and yields an empty name.
      if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::string();
      std::smatch m;
      // Texts over 256 characters are refused before the pattern is tried.
      if (text.size() > 256 || !std::regex_match(text, m, form))
        throw ERefused(
            "Refused: UpdateADOUseSQL takes \"Select * From <table>\" and \"Delete From "
            "<table>\" only");
      return m[1].str();
    };
    // Each names the keyword table (the delta's rows are checked by their own kind).
    std::string named;
    // Every named table is checked, and the last non-empty one wins (delete's over insert's over
    // update's); an empty name is passed on when none is given.
    for (const std::string& t :
         {table(updateSQL, kSelect), table(insertSQL, kSelect), table(deleteSQL, kDelete)})
      if (!t.empty()) {
        CheckKeywordTable(t);
        named = t;
      }
    ApplyDelta(c, "UpdateADOUseSQL", delta, keyFieldName, appId, updateMode, named);
  });
}

// Runs a named query with a filter, served only under kLogicAppID, while the statement itself is
// built for dataInAppId. On failure the error text is placed in sError and Null is returned.
Variant TDataService::ProtectOpenData(TServerSession& s, int32_t appId, int32_t dataInAppId,
                                      const std::string& queryName, const std::string& filter,
                                      const Variant& params, std::string& sError) {
  TQueryRows rows;
  Variant result;
  sError = Guarded(
      s, "Protect_OpenData", TAccess::Read,
      [&](TStorageConnection& c) {
        // The AppID check runs inside the work, so its refusal is logged and reported through
        // Guarded like any other.
        if (appId != kLogicAppID)
          throw ERefused("Refused: Protect_OpenData is served under AppID 50001");
        TStatementMatch m;
        try {
          m = MatchNamedQuery(queryName, filter);
          Record("Protect_OpenData", EntryName(*m.Entry), queryName + " " + filter);
        } catch (const ERefused& e) {
          if (e.Message().rfind(kNotAccepted, 0) == 0)
            Record("Protect_OpenData", "REFUSED", queryName + " " + filter);
          throw;
        }
        const TServerStatement st =
            ServerStatement(m, dataInAppId, params, c.Customer(), c.Backend());
        // No row cap is passed here; only the per-result limits bound the result.
        rows = c.Query(st, fLimits.PerResult);
      },
      {}, [&] { result = std::move(rows).Encode().TakeAll(); });
  if (!sError.empty()) return Variant::Null();
  return result;  // moved: the packet is the whole list
}

}  // namespace tolvex::server
