#include "server/data_service.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <regex>

#include "data/h_provider.h"
#include "server/sql_dialect.h"
#include "server/sql_runner.h"

namespace tolvex::server {
namespace {

struct TBindParam {
  std::string Name;
  Variant Value;
};

// The packed parameters of a client dataset, in their order (names may be bound by name or, for
// "?" markers, by position).
std::vector<TBindParam> ReadPacked(const Variant& packed) {
  std::vector<TBindParam> out;
  if (packed.IsNull() || packed.IsEmpty()) return out;
  if (!packed.IsArray() || packed.ArrayDimCount() != 1)
    throw EDatabaseError("Invalid parameters: not an array of parameters");
  const int32_t count = packed.ArrayElementCount();
  for (int32_t i = 0; i < count; ++i) {
    const Variant item = packed.GetElementAt(i);
    if (!item.IsArray() || item.ArrayDimCount() != 1 || item.ArrayElementCount() < 2)
      throw EDatabaseError("Invalid parameters: parameter " + std::to_string(i) +
                           " is not an array");
    const Variant name = item.GetElementAt(0);
    Variant value = item.GetElementAt(1);
    if (value.IsArray() && (value.VarType() & varTypeMask) != varByte)
      throw EDatabaseError("Invalid parameters: array value of parameter " + std::to_string(i));
    out.push_back({name.IsText() ? name.ToString() : std::string(), std::move(value)});
  }
  return out;
}

// The parameters that name a customer in the client's statements must name the session's own.
void CheckOwnParams(const std::vector<TBindParam>& params, int64_t customer) {
  for (const TBindParam& p : params) {
    if (sqlite3_stricmp(p.Name.c_str(), "UserName") != 0 &&
        sqlite3_stricmp(p.Name.c_str(), "Customer_ID") != 0 &&
        sqlite3_stricmp(p.Name.c_str(), "CustID") != 0)
      continue;
    if (p.Value.IsNull() || p.Value.IsEmpty()) continue;
    int64_t v = 0;
    try {
      v = p.Value.ToInt64();
    } catch (const Exception&) {
      v = -1;
    }
    if (v != customer)
      throw ERefused("Refused: the parameter " + p.Name + " must be the logged-in customer number");
  }
}

// UPDATE and DELETE statements, which must find a row of the customer to be accepted.
bool ChangesRows(const std::string& sqliteText) {
  size_t i = sqliteText.find_first_not_of(" \t\r\n(");
  if (i == std::string::npos) return false;
  const std::string head = sqliteText.substr(i, 6);
  return sqlite3_strnicmp(head.c_str(), "update", 6) == 0 ||
         sqlite3_strnicmp(head.c_str(), "delete", 6) == 0;
}

void BindParams(sqlite3_stmt* st, const std::vector<TBindParam>& params) {
  const int n = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= n; ++i) {
    const char* marker = sqlite3_bind_parameter_name(st, i);
    const TBindParam* p = nullptr;
    if (marker && marker[0] != '?') {
      for (const TBindParam& c : params)
        if (sqlite3_stricmp(c.Name.c_str(), marker + 1) == 0) {
          p = &c;
          break;
        }
    } else if (static_cast<size_t>(i - 1) < params.size()) {
      p = &params[static_cast<size_t>(i - 1)];
    }
    if (p) BindValue(st, i, p->Value);
  }
}

void CheckAppID(int32_t appId) {
  // 11 and 30011 are what a list opened with OpenList2 sends for the same two databases.
  if (appId == kCustomerAppID || appId == kKeywordAppID || appId == kCustomerAppID + 10 ||
      appId == kKeywordAppID + 10)
    return;
  throw ERefused("Refused: AppID " + std::to_string(appId) + " names no database of this server");
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// A table name as a delta or UpdateADOUseSQL may give it: identifiers joined by dots.
bool IsTableName(const std::string& s) {
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (!IsIdentifier(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
      return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::string CollapseBlanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The server's own text of the keyword list: the columns of the client's template, in its order,
// filtered to the customer and ordered by group and drop-down position.
std::string KeywordListSql(const std::string& filter) {
  return "select username,keyword1,keyword2,url,task_type,  0  as PayNum, "
         "rec_id,TimeStart,TimeEnd, "
         "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,\n"
         "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
         "RemainDays,LockStartTime,\n"
         "  mBaiduDown, mBaiduNum, mBaiduPos\n"
         "  from t02\n"
         "  Where (username=:UserName) and (task_type=18)\n" +
         filter + "\n    order by DSCode, IsNull(Pos_Now, 10000) ";
}

// Runs the resolver's statements on the session's views, binding each "?" by position. kinds[]
// optionally names the table per update kind (modify, insert, delete), as UpdateADOUseSQL does.
class TServerResolver : public TSQLResolver {
 public:
  TServerResolver(TDataSetProvider* p, TSessionGuard& guard, const std::string tables[3])
      : TSQLResolver(p), fGuard(guard) {
    for (int i = 0; i < 3; ++i) fTables[i] = tables ? tables[i] : std::string();
  }
  std::exception_ptr Failure;

 protected:
  void DoUpdate(TUpdateTree& tree) override {
    Check(tree);
    TSQLResolver::DoUpdate(tree);
  }
  void DoInsert(TUpdateTree& tree) override {
    Check(tree);
    TSQLResolver::DoInsert(tree);
  }
  void DoDelete(TUpdateTree& tree) override {
    Check(tree);
    TSQLResolver::DoDelete(tree);
  }
  void DoExecSQL(const std::vector<std::string>& lines, const TParams& params,
                 TUpdateKind kind) override {
    try {
      std::vector<std::string> sql = lines;
      const std::string& table = fTables[static_cast<int>(kind)];
      if (!table.empty() && !sql.empty()) {
        switch (kind) {
          case TUpdateKind::ukModify:
            sql[0] = "update " + table + "  set";
            break;
          case TUpdateKind::ukInsert:
            sql[0] = "insert into " + table;
            break;
          case TUpdateKind::ukDelete:
            sql[0] = "delete from " + table + " ";
            break;
        }
      }
      std::string text;
      for (const std::string& l : sql) text += l + "\n";
      // A delta's rows mostly give the same statement text: translate each text once.
      auto memo = fTranslated.find(text);
      if (memo == fTranslated.end())
        memo = fTranslated.emplace(text, TranslateSql(text, true)).first;
      sqlite3_stmt* st = fGuard.Statement(memo->second);
      for (int i = 0; i < params.Count(); ++i) BindValue(st, i + 1, params[i].Value());
      fGuard.TakeRowsTouched();
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(sqlite3_db_handle(st)));
      if (fGuard.TakeRowsTouched() == 0)
        throw ERefused(
            "Refused: the row is not one of the customer's rows, or it was changed or removed "
            "meanwhile");
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
      throw;
    }
  }

 private:
  // Table and column names come from the delta's metadata: plain identifiers only.
  void Check(TUpdateTree& tree) {
    if (fChecked) return;
    if (!tree.TableText().empty() && !IsTableName(tree.TableText()))
      Fail("Refused: the table name of the delta is not a plain name");
    for (const TDeltaField& f : tree.Delta().Fields())
      if (!IsIdentifier(f.ColumnName) || !IsIdentifier(f.FieldName))
        Fail("Refused: the field " + f.FieldName + " of the delta has no plain column name");
    for (const std::string& t : fTables)
      if (!t.empty() && !IsTableName(t)) Fail("Refused: " + t + " is not a plain table name");
    fChecked = true;
  }
  [[noreturn]] void Fail(const std::string& why) {
    try {
      throw ERefused(why);
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
      throw;
    }
  }
  TSessionGuard& fGuard;
  std::string fTables[3];
  bool fChecked = false;
  std::map<std::string, std::string> fTranslated;
};

class TServerProvider : public TDataSetProvider {
 public:
  TServerProvider(TSessionGuard& guard, std::string keyFields, const std::string tables[3])
      : fGuard(guard), fKeyFields(std::move(keyFields)), fTables(tables) {}
  bool PSIsSQLBased() const override { return true; }
  std::string PSGetKeyFields() const override { return fKeyFields; }
  TServerResolver* ServerResolver() { return static_cast<TServerResolver*>(Resolver()); }

 protected:
  std::unique_ptr<TCustomResolver> CreateResolver() override {
    return std::make_unique<TServerResolver>(this, fGuard, fTables);
  }

 private:
  TSessionGuard& fGuard;
  std::string fKeyFields;
  const std::string* fTables;
};

}  // namespace

struct TDataService::TSessionCache {
  explicit TSessionCache(std::shared_ptr<std::atomic<size_t>> total) : Total(std::move(total)) {}
  ~TSessionCache() { *Total -= Bytes; }
  std::mutex Lock;
  std::map<std::string, std::shared_ptr<const TEncodedResult>> Results;
  size_t Bytes = 0;
  std::shared_ptr<std::atomic<size_t>> Total;

  void Drop(const std::string& id) {
    auto it = Results.find(id);
    if (it == Results.end()) return;
    Bytes -= it->second->Bytes();
    *Total -= it->second->Bytes();
    Results.erase(it);
  }
};

TDataService::TDataService(Database& db, std::function<void(const std::string&)> log,
                           TCacheLimits limits)
    : fDb(db),
      fLog(std::move(log)),
      fLimits(limits),
      fGuard(db),
      fCached(std::make_shared<std::atomic<size_t>>(0)) {
  fGuard.SetTimeLimitMs(limits.TimeLimitMs);
}

TDataService::~TDataService() = default;

std::shared_ptr<TDataService::TSessionCache> TDataService::Cache(TServerSession& s) {
  std::lock_guard<std::mutex> lock(s.StateLock());
  if (!s.State()) s.State() = std::make_shared<TSessionCache>(fCached);
  return std::static_pointer_cast<TSessionCache>(s.State());
}

void CheckRequestId(const std::string& requestId) {
  const bool ok =
      !requestId.empty() && requestId.size() <= 64 &&
      std::all_of(requestId.begin(), requestId.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '{' || c == '}';
      });
  if (!ok) throw ERefused("Refused: a request id is 1 to 64 letters, digits, '-', '{' or '}'");
}

std::string TDataService::Guarded(TServerSession& s, const std::string& op,
                                  const std::function<void()>& work, const std::string& requestId) {
  const int64_t customer = s.CustomerID();
  auto report = [&](const std::string& text) {
    const bool refused = text.rfind("Refused", 0) == 0 || text.rfind("The T-SQL", 0) == 0 ||
                         text.rfind("T-SQL", 0) == 0;
    fLog("customer " + std::to_string(customer) + " " + op +
         (refused ? " refused: " : " failed: ") + text);
    return text.empty() ? std::string("failed") : text;
  };
  try {
    std::lock_guard<std::recursive_mutex> lock(fDb.Lock());
    if (!fGuard.RunAs(customer, work, requestId))
      fLog("customer " + std::to_string(customer) + " " + op + " " + requestId +
           " answered as applied: the same request was applied before");
    return {};
  } catch (const Exception& e) {
    if (e.Message() == "interrupted")
      return report("Refused: the request ran longer than the server allows a customer's request");
    return report(e.Message());
  } catch (const std::exception& e) {
    return report(e.what());
  }
}

TEncodedResult TDataService::Query(const std::string& tsql, const Variant& params, size_t maxRows) {
  sqlite3_stmt* st = fGuard.Statement(TranslateSql(tsql, true));
  const std::vector<TBindParam> packed = ReadPacked(params);
  CheckOwnParams(packed, fGuard.Customer());
  BindParams(st, packed);
  return EncodeResult(fDb.Handle(), st, BitColumns(tsql), fLimits.PerResult, maxRows);
}

void TDataService::Exec(const std::string& tsql, const Variant& params) {
  const std::string text = TranslateSql(tsql, true);
  sqlite3_stmt* st = fGuard.Statement(text);
  const std::vector<TBindParam> packed = ReadPacked(params);
  CheckOwnParams(packed, fGuard.Customer());
  BindParams(st, packed);
  fGuard.TakeRowsTouched();
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(fDb.Handle()));
  // Other customers' rows are invisible to the session: a change aimed at them finds nothing,
  // which is reported rather than passed off as done.
  if (ChangesRows(text) && fGuard.TakeRowsTouched() == 0)
    throw ERefused(
        "Refused: the statement matches none of the customer's own rows; nothing was "
        "changed");
}

void TDataService::ApplyDelta(const Variant& delta, const std::string& keyFieldName,
                              int32_t updateMode, const std::string tables[3]) {
  if (updateMode < 0 || updateMode > 2)
    throw ERefused("Refused: update mode " + std::to_string(updateMode) + " is not 0, 1 or 2");
  TServerProvider provider(fGuard, keyFieldName, tables);
  provider.UpdateMode = static_cast<TUpdateMode>(updateMode);
  int errors = 0;
  const Variant errorPacket = provider.ApplyUpdates(delta, 0, errors);
  if (errors == 0) return;
  if (provider.ServerResolver()->Failure)
    std::rethrow_exception(provider.ServerResolver()->Failure);
  // A row the resolver itself could not turn into a statement (no key, no table).
  TPacketReader r(errorPacket);
  std::string text = "The delta could not be applied";
  if (r.NextRow()) text = std::string(r.Text(1));
  throw EDatabaseError(text);
}

Variant TDataService::GetData(TServerSession& s, std::string& sql, int32_t appId,
                              const Variant& params) {
  Variant result;
  const std::string error = Guarded(s, "GetDataADO", [&] {
    CheckAppID(appId);
    result = Query(sql, params).TakeAll();
  });
  if (!error.empty()) {
    sql = error;
    return Variant::Null();
  }
  return result;
}

std::string TDataService::GetDataBatch(TServerSession& s,
                                       const std::vector<std::pair<std::string, Variant>>& q,
                                       int32_t appId, std::vector<Variant>& results) {
  results.clear();
  std::vector<Variant> out;
  const std::string error = Guarded(s, "GetDataADOBatch", [&] {
    CheckAppID(appId);
    for (const auto& [sql, params] : q) out.push_back(Query(sql, params).TakeAll());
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
  if (nowRecNo >= 0 && !globalId.empty())
    if (auto it = cache->Results.find(globalId); it != cache->Results.end()) result = it->second;
  if (!result) {  // the first page (NowRecNo -1), or a result that is no longer kept
    cache->Drop(globalId);
    auto fresh = std::make_shared<TEncodedResult>();
    const std::string error = Guarded(s, "GetDataListADO", [&] {
      CheckAppID(appId);
      *fresh = Query(sql, params, dbTopCount > 0 ? static_cast<size_t>(dbTopCount) : 0);
      if (globalId.empty()) return;
      const size_t bytes = fresh->Bytes();
      if (cache->Bytes + bytes > fLimits.MaxBytesPerConnection)
        throw ERefused("Refused: the results kept for this connection would exceed " +
                       std::to_string(fLimits.MaxBytesPerConnection) +
                       " bytes; release lists that are no longer shown");
      if (fCached->load() + bytes > fLimits.MaxBytesTotal)
        throw ERefused("Refused: the server keeps too many results right now; try again later");
    });
    if (!error.empty()) {
      sql = error;
      return Variant::Null();
    }
    result = fresh;
    if (!globalId.empty()) {
      cache->Results[globalId] = result;
      cache->Bytes += result->Bytes();
      *fCached += result->Bytes();
    }
  }
  const size_t from = nowRecNo < 0 ? 0 : static_cast<size_t>(nowRecNo);
  const size_t want = packCount > 0 ? static_cast<size_t>(packCount) : result->RowCount();
  Variant page = result->Page(from, want);
  const size_t rows = std::min(want, result->RowCount() - std::min(from, result->RowCount()));
  recOutNo = static_cast<int32_t>(rows);
  totalNo = static_cast<int32_t>(result->RowCount());
  return page;
}

bool TDataService::DestroyCache(TServerSession& s, const std::string& globalId) {
  auto cache = Cache(s);
  std::lock_guard<std::mutex> lock(cache->Lock);
  const bool had = cache->Results.count(globalId) > 0;
  cache->Drop(globalId);
  return had;
}

bool TDataService::ExecSQL(TServerSession& s, std::string& sql, int32_t appId,
                           const Variant& params) {
  const std::string error = Guarded(s, "ExecSQL", [&] {
    CheckAppID(appId);
    Exec(sql, params);
  });
  if (!error.empty()) sql = error;
  return error.empty();
}

void TDataService::ExecStoredProc(TServerSession& s, const std::string& name, int32_t) {
  const std::string text = "The stored procedure " + name +
                           " is not defined on this server (SQLite has no stored procedures)";
  fLog("customer " + std::to_string(s.CustomerID()) + " ExecStoredProc refused: " + text);
  throw EDatabaseError(text);
}

std::string TDataService::Update(TServerSession& s, const std::string& op,
                                 const std::vector<TUpdateEntry>& entries, int32_t appId,
                                 int32_t updateMode, bool trans, int32_t& errorIndex,
                                 const std::string& requestId) {
  errorIndex = 0;
  auto apply = [&](const TUpdateEntry& e) {
    switch (e.UpdateKind) {
      case -4:
        ApplyDelta(e.Delta, e.KeyFieldName, updateMode, nullptr);
        break;
      case -1:
        Exec(e.ExtInfo, e.Params);
        break;
      case -2:
        throw EDatabaseError("The stored procedure " + e.ExtInfo +
                             " is not defined on this server (SQLite has no stored procedures)");
      default:
        throw ERefused("Refused: UpdateKind " + std::to_string(e.UpdateKind) +
                       " is not -4, -1 or -2");
    }
  };
  if (trans) {
    int32_t current = 0;
    const std::string error = Guarded(
        s, op,
        [&] {
          CheckAppID(appId);
          for (const TUpdateEntry& e : entries) {
            current = e.DSIndex;
            apply(e);
          }
        },
        requestId);
    if (!error.empty()) errorIndex = current;
    return error;
  }
  for (const TUpdateEntry& e : entries) {
    const std::string error = Guarded(s, op, [&] {
      CheckAppID(appId);
      apply(e);
    });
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
  return Guarded(s, "UpdateADOUseSQL", [&] {
    CheckAppID(appId);
    static const std::regex kSelect(R"(^\s*select\s+\*\s+from\s+([A-Za-z0-9_.]+)\s*$)",
                                    std::regex::icase);
    static const std::regex kDelete(R"(^\s*delete\s+from\s+([A-Za-z0-9_.]+)\s*$)",
                                    std::regex::icase);
    auto table = [](const std::string& text, const std::regex& form) {
      if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::string();
      std::smatch m;
      if (!std::regex_match(text, m, form))
        throw ERefused(
            "Refused: UpdateADOUseSQL takes \"Select * From <table>\" and \"Delete From "
            "<table>\" only");
      return m[1].str();
    };
    // Order of the resolver's update kinds: modify, insert, delete.
    const std::string tables[3] = {table(updateSQL, kSelect), table(insertSQL, kSelect),
                                   table(deleteSQL, kDelete)};
    ApplyDelta(delta, keyFieldName, updateMode, tables);
  });
}

Variant TDataService::ProtectOpenData(TServerSession& s, int32_t appId, int32_t dataInAppId,
                                      const std::string& queryName, const std::string& filter,
                                      const Variant& params, std::string& sError) {
  Variant result;
  sError = Guarded(s, "Protect_OpenData", [&] {
    if (appId != kLogicAppID)
      throw ERefused("Refused: Protect_OpenData is served under AppID 50001");
    if (queryName != kKeywordListQuery)
      throw ERefused("Refused: the server holds no query named " + queryName);
    if (dataInAppId != kKeywordAppID)
      throw ERefused("Refused: the query " + queryName + " runs in the keyword database (30001)");
    // The filter is chosen from the forms the client sends, never appended as text.
    const std::string f = CollapseBlanks(filter);
    std::string condition;
    if (f.empty() || f == "and(100=100)")
      condition = "  and (100 = 100)";
    else if (f == CollapseBlanks(kWeekFilter))
      condition = kWeekFilter;
    else
      throw ERefused("Refused: the filter of " + queryName +
                     " must be empty or the due-within-a-week filter");
    CheckOwnParams(ReadPacked(params), s.CustomerID());
    const Variant own = Variant::ArrayOf({Variant::ArrayOf(
        {Variant(std::string("UserName")), Variant(static_cast<long long>(s.CustomerID()))})});
    result = Query(KeywordListSql(condition), own).TakeAll();
  });
  return sError.empty() ? result : Variant::Null();
}

}  // namespace tolvex::server
