// Where the data services' database work runs. A request says whether it reads or writes and for
// which customer; the storage picks the connection and runs the work in one transaction on it:
//
// - reads run on a pool of read connections, one per data worker, so that customers' reads run
//   side by side; a read takes a connection only for its transaction;
// - writes run one at a time on the single writer connection;
// - a request that needs no database (a page of a kept result) never asks for a connection.
//
// The order of one customer's requests is kept by the server's lanes (a connection runs one
// request at a time), not here. TSqliteStorage is the SQLite implementation: two files attached on
// each connection, the rollback journal, SHARED locks for readers and synchronous=FULL for the
// writer (database.h). Another engine plugs in with its own TStorageConnection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database.h"
#include "server/result_packet.h"
#include "server/session_guard.h"
#include "server/sql_runner.h"
#include "server/statement_catalogue.h"

namespace tolvex::server {

enum class TAccess { Read, Write };

// A stored account as the login check reads it.
struct TStoredLogin {
  int64_t Id = 0;
  std::string Hash;
  bool Available = false;
};

// One connection as a customer's work sees it, inside its transaction: the server's statements
// (statement_catalogue.h) written for the connection's engine run here, as the session's customer.
class TStorageConnection {
 public:
  virtual ~TStorageConnection() = default;
  virtual TSqlBackend Backend() const = 0;
  // The customer of the running work.
  virtual int64_t Customer() const = 0;
  // Runs a query and reads its rows, at most maxRows of them (0: no cap), to be encoded after the
  // transaction.
  virtual TQueryRows Query(const TServerStatement& s, const TResultLimits& limits,
                           size_t maxRows = 0) = 0;
  // Runs a statement that returns no rows.
  virtual void Exec(const TServerStatement& s) = 0;
  // The keyword table as the connection's statements name it (the session's view in SQLite).
  virtual const char* KeywordTable() const = 0;
  // Runs one of the server's own keyword writes (":name" markers, values in bind); the number of
  // keyword rows it wrote.
  virtual int64_t WriteKeywords(const std::string& sql, const TSqlParams& bind) = 0;
};

class TStorage {
 public:
  virtual ~TStorage() = default;
  // Runs work as customer in one transaction on a connection for access (waiting for one when all
  // are busy). Commits when work returns and the session's checks hold; otherwise rolls back and
  // raises (TSessionGuard::RunAs). requestId: writes only; false when it was applied before.
  virtual bool RunAs(TAccess access, int64_t customer,
                     const std::function<void(TStorageConnection&)>& work,
                     std::string_view requestId = {}) = 0;
  // How long one transaction may run; beyond it the running statement is interrupted.
  virtual void SetTimeLimitMs(int32_t ms) = 0;
  virtual int32_t ReadConnectionCount() const = 0;
  // The account of a user name for the login check (outside any customer's session).
  virtual std::optional<TStoredLogin> FindLogin(const std::string& name) = 0;
};

// The account of a user name, read on db outside any session.
std::optional<TStoredLogin> FindStoredLogin(Database& db, const std::string& name);

// A SQLite connection with its session guard.
class TSqliteConnection : public TStorageConnection {
 public:
  TSqliteConnection(Database& db, std::unique_ptr<Database> owned);
  Database& Db() { return fDb; }
  TSessionGuard& Guard() { return fGuard; }
  sqlite3* Handle() { return fDb.Handle(); }

  TSqlBackend Backend() const override { return TSqlBackend::SQLite; }
  int64_t Customer() const override { return fGuard.Customer(); }
  TQueryRows Query(const TServerStatement& s, const TResultLimits& limits, size_t maxRows) override;
  void Exec(const TServerStatement& s) override;
  const char* KeywordTable() const override { return "s_t02"; }
  int64_t WriteKeywords(const std::string& sql, const TSqlParams& bind) override;

 private:
  std::unique_ptr<Database> fOwned;  // a reader's; the writer's belongs to the caller
  Database& fDb;
  TSessionGuard fGuard;
};

class TSqliteStorage : public TStorage {
 public:
  // writer: the connection that created the files (it must outlive the storage). readers: read
  // connections to open on the same folder (0: reads run on the writer too).
  TSqliteStorage(Database& writer, int32_t readers);
  ~TSqliteStorage() override;

  bool RunAs(TAccess access, int64_t customer, const std::function<void(TStorageConnection&)>& work,
             std::string_view requestId = {}) override;
  void SetTimeLimitMs(int32_t ms) override;
  int32_t ReadConnectionCount() const override { return static_cast<int32_t>(fReaders.size()); }
  // On a read connection when there is one.
  std::optional<TStoredLogin> FindLogin(const std::string& name) override;

 private:
  // A read connection for the time of one call (the writer when there are none).
  template <class TFn>
  auto OnReader(const TFn& fn);

  std::unique_ptr<TSqliteConnection> fWriter;
  std::vector<std::unique_ptr<TSqliteConnection>> fReaders;
  std::mutex fPoolLock;
  std::condition_variable fPoolFree;
  std::vector<TSqliteConnection*> fFree;  // readers not in use
};

// Read connections the server opens by default: one per data worker.
inline constexpr int32_t kDefaultReadConnections = 4;

}  // namespace tolvex::server
