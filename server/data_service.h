// The data operations of both services as the server runs them for a logged-in customer: queries
// to data packets (whole, in batches, or paged from a result kept per connection), statements,
// deltas applied through the resolver in its SQL-based mode, and the named queries of
// Protect_OpenData. Everything runs through TSessionGuard, so what a session may read and write is
// decided there; this class turns the contract's parameters into guarded work and the outcome back
// into the contract's terms (Null, an error text, false, ErrorIndex), logging every refusal with
// the customer, the operation and the reason.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/variant.h"
#include "server/database.h"
#include "server/kept_results.h"
#include "server/result_packet.h"
#include "server/server.h"
#include "server/session_guard.h"
#include "server/statement_catalogue.h"
#include "server/storage.h"

namespace tolvex::server {

// Bounds of the results kept for paging and of a customer's requests.
struct TCacheLimits {
  TResultLimits PerResult;                          // one result, and the results of one reply
  size_t MaxBytesPerCustomer = 128u * 1024 * 1024;  // all results kept for one customer
  size_t MaxResultsPerConnection = 64;              // results kept under GlobalIDs per connection
  size_t MaxBytesTotal = 256u * 1024 * 1024;        // all results of all customers
  int32_t TimeLimitMs = 20000;                      // one request's time on the database
};

// Queries in one GetDataADOBatch and entries in one update batch.
inline constexpr size_t kMaxBatchQueries = 64;
inline constexpr size_t kMaxBatchEntries = 64;

// Receives every statement a customer sent (the operation, the catalogue entry it was recognised
// as or "REFUSED", and the text), for tests and for an operator who wants to see what clients send.
using TStatementRecorder =
    std::function<void(const std::string& op, const std::string& entry, const std::string& text)>;

// One entry of an update batch (Struct_UpData).
struct TUpdateEntry {
  int32_t DSIndex = 0;
  Variant Delta;
  std::string KeyFieldName;
  std::string ExtInfo;
  Variant Params;
  int32_t UpdateKind = 0;
};

// A request id is 1 to 64 letters, digits, '-', '{' or '}' (a GUID's text fits); anything else
// raises ERefused.
void CheckRequestId(const std::string& requestId);

class TDataService {
 public:
  // db: the writer connection; readConnections more are opened on its folder for reads (0: reads
  // run on the writer).
  TDataService(Database& db, std::function<void(const std::string&)> log, TCacheLimits limits = {},
               int32_t readConnections = kDefaultReadConnections);
  // Over any storage (PostgreSQL's, pg_storage.h).
  TDataService(std::unique_ptr<TStorage> storage, std::function<void(const std::string&)> log,
               TCacheLimits limits = {});
  ~TDataService();

  // GetDataADO: the whole result; Null with the error text in sql on failure.
  Variant GetData(TServerSession& s, std::string& sql, int32_t appId, const Variant& params);
  // GetDataADOBatch: one packet per statement; the error text (empty on success).
  std::string GetDataBatch(TServerSession& s, const std::vector<std::pair<std::string, Variant>>& q,
                           int32_t appId, std::vector<Variant>& results);
  // GetDataListADO: a page of the result kept under globalId.
  Variant GetDataList(TServerSession& s, std::string& sql, int32_t& recOutNo, int32_t& totalNo,
                      int32_t appId, const std::string& globalId, int32_t packCount,
                      int32_t nowRecNo, const Variant& params, int32_t dbTopCount);
  // DestroyCacheADO: drops the result kept under globalId; true when there was one.
  bool DestroyCache(TServerSession& s, const std::string& globalId);
  // ExecSQL: false with the error text in sql on failure.
  bool ExecSQL(TServerSession& s, std::string& sql, int32_t appId, const Variant& params);
  // ExecStoredProc: this server defines no procedure; raises with a text that says so.
  void ExecStoredProc(TServerSession& s, const std::string& name, int32_t appId);
  // The four update operations; the error text (empty on success). trans: one transaction for the
  // whole batch; otherwise each entry commits on its own. errorIndex: DSIndex of the failed entry.
  // requestId (trans only): the batch is applied once per customer and id; sent again, it is
  // answered as applied without running (see CheckRequestId for the form of an id).
  std::string Update(TServerSession& s, const std::string& op,
                     const std::vector<TUpdateEntry>& entries, int32_t appId, int32_t updateMode,
                     bool trans, int32_t& errorIndex, const std::string& requestId = {});
  std::string UpdateUseSQL(TServerSession& s, const std::string& insertSQL,
                           const std::string& updateSQL, const std::string& deleteSQL,
                           const Variant& delta, const std::string& keyFieldName, int32_t appId,
                           int32_t updateMode);
  // Protect_OpenData: the named query's packet, or Null with the reason in sError.
  Variant ProtectOpenData(TServerSession& s, int32_t appId, int32_t dataInAppId,
                          const std::string& queryName, const std::string& filter,
                          const Variant& params, std::string& sError);

  // Bytes of all results kept now (for tests and the log).
  size_t CachedBytes() const;
  TStorage& Storage() { return *fStorage; }
  void SetStatementRecorder(TStatementRecorder recorder);

 private:
  struct TSessionCache;
  std::shared_ptr<TSessionCache> Cache(TServerSession& s);
  // Runs work as the session's customer; on failure logs and returns the text (empty on success).
  // With a requestId already applied for the customer the work is not run (and it is logged).
  // access: whether it reads (a read connection, a deferred transaction) or writes (the writer).
  // after runs once the transaction has ended (a read encodes the rows it copied out there); its
  // failures are reported as the work's are.
  using TWork = std::function<void(TStorageConnection&)>;
  std::string Guarded(TServerSession& s, const std::string& op, TAccess access, const TWork& work,
                      const std::string& requestId = {}, const std::function<void()>& after = {});
  // The catalogue entry of a client's statement and the server's own statement for it; raises
  // ERefused. Both outcomes go to the recorder.
  TServerStatement Recognise(TStorageConnection& c, const std::string& op, const std::string& tsql,
                             TStatementUse use, int32_t appId, const Variant& params);
  TQueryRows Query(TStorageConnection& c, const std::string& op, const std::string& tsql,
                   int32_t appId, const Variant& params, size_t maxRows = 0);
  void Exec(TStorageConnection& c, const std::string& op, const std::string& tsql, int32_t appId,
            const Variant& params);
  void ApplyDelta(TStorageConnection& c, const std::string& op, const Variant& delta,
                  const std::string& keyFieldName, int32_t appId, int32_t updateMode,
                  const std::string& table);
  void Record(const std::string& op, const std::string& what, const std::string& text);

  std::function<void(const std::string&)> fLog;
  TCacheLimits fLimits;
  std::unique_ptr<TStorage> fStorage;
  std::shared_ptr<TKeptResults> fKept;
  std::mutex fRecordLock;
  TStatementRecorder fRecorder;
};

}  // namespace tolvex::server
