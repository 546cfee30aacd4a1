/*
 * Implements the SQLite storage. Each TSqliteConnection pairs a Database with a TSessionGuard that
 * prepares its statements and runs a customer's transaction. TSqliteStorage owns one writer
 * connection and a pool of reader connections opened on the writer's folder. RunAs sends writes to
 * the writer, and sends reads to a reader taken from the pool under fPoolLock; the reader goes
 * back to the pool when the call ends, by return or by exception. Each run holds the connection's
 * Database lock while the guard runs the work, so a connection serves one transaction at a time.
 * FindLogin reads an account through the same pool, outside any session.
 */
#include "server/storage.h"

namespace tolvex::server {

// Members are set in declaration order, so fOwned comes first. For a reader, db refers to *owned
// and the connection keeps it alive. For the writer, owned is null and db is the caller's.
TSqliteConnection::TSqliteConnection(Database& db, std::unique_ptr<Database> owned)
    : fOwned(std::move(owned)), fDb(db), fGuard(db) {}

TQueryRows TSqliteConnection::Query(const TServerStatement& s, const TResultLimits& limits,
                                    size_t maxRows) {
  sqlite3_stmt* st = fGuard.Statement(s.Sql);
  // BindNamed fills the statement's ":name" markers from s.Bind before ReadResult steps it and
  // reads at most maxRows rows.
  BindNamed(st, s.Bind);
  return ReadResult(Handle(), st, s.BitColumns, limits, maxRows);
}

void TSqliteConnection::Exec(const TServerStatement& s) {
  sqlite3_stmt* st = fGuard.Statement(s.Sql);
  BindNamed(st, s.Bind);
  int rc;
  // Rows a statement returns are stepped past and dropped. Only SQLITE_DONE counts as success; any
  // other code raises with the connection's error message.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(Handle()));
}

int64_t TSqliteConnection::WriteKeywords(const std::string& sql, const TSqlParams& bind) {
  sqlite3_stmt* st = fGuard.Statement(sql);
  BindNamed(st, bind);
  // The first TakeRowsTouched discards whatever count is pending, so the one after stepping
  // returns only what this statement wrote.
  fGuard.TakeRowsTouched();
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(Handle()));
  return fGuard.TakeRowsTouched();
}

TSqliteStorage::TSqliteStorage(Database& writer, int32_t readers)
    : fWriter(std::make_unique<TSqliteConnection>(writer, nullptr)) {
  // Each reader opens its own Database on the writer's folder in the Reader role, and every reader
  // starts in fFree. With readers at 0 or below, the loop adds none and every read runs on the
  // writer.
  for (int32_t i = 0; i < readers; ++i) {
    auto db = std::make_unique<Database>(writer.Folder(), TConnectionRole::Reader);
    Database& ref = *db;
    fReaders.push_back(std::make_unique<TSqliteConnection>(ref, std::move(db)));
    fFree.push_back(fReaders.back().get());
  }
}

TSqliteStorage::~TSqliteStorage() = default;

void TSqliteStorage::SetTimeLimitMs(int32_t ms) {
  fWriter->Guard().SetTimeLimitMs(ms);
  for (auto& r : fReaders) r->Guard().SetTimeLimitMs(ms);
}

template <class TFn>
auto TSqliteStorage::OnReader(const TFn& fn) {
  // With no readers, fn runs straight on the writer and the pool and its lock are never touched.
  if (fReaders.empty()) return fn(*fWriter);
  TSqliteConnection* c = nullptr;
  {
    std::unique_lock<std::mutex> lock(fPoolLock);
    // Blocks until a reader is free, then takes the last one from fFree. The lock is released
    // before fn runs, so other calls can take and return readers meanwhile.
    fPoolFree.wait(lock, [this] { return !fFree.empty(); });
    c = fFree.back();
    fFree.pop_back();
  }
  // The destructor puts the reader back even when fn throws, so an exception never leaves the pool
  // one connection short.
  struct TGiveBack {
    TSqliteStorage* Self;
    TSqliteConnection* Conn;
    ~TGiveBack() {
      {
        std::lock_guard<std::mutex> lock(Self->fPoolLock);
        Self->fFree.push_back(Conn);
      }
      // Notifying after the lock is released lets the woken waiter take the lock at once.
      Self->fPoolFree.notify_one();
    }
  } giveBack{this, c};
  return fn(*c);
}

bool TSqliteStorage::RunAs(TAccess access, int64_t customer,
                           const std::function<void(TStorageConnection&)>& work,
                           std::string_view requestId) {
  auto run = [&](TSqliteConnection& c) {
    // The Database's lock is held for the whole transaction, so the writer never runs two works at
    // once, whether a write or a read that fell back to it.
    std::lock_guard<std::recursive_mutex> lock(c.Db().Lock());
    return c.Guard().RunAs(
        customer, [&] { work(c); }, requestId);
  };
  // Writes always take the single writer, so they run one at a time; reads go through the pool.
  if (access == TAccess::Write) return run(*fWriter);
  return OnReader(run);
}

std::optional<TStoredLogin> FindStoredLogin(Database& db, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(db.Lock());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.Handle(),
                         "SELECT Customer_ID, customer_pw, ifnull(Available, 0) FROM "
                         "Norvane.Customer_Index WHERE Customer_Name = ?1",
                         -1, &st, nullptr) != SQLITE_OK)
    throw EDatabaseError(sqlite3_errmsg(db.Handle()));
  // Finalizes the statement on every exit, including the throws below.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(st, &sqlite3_finalize);
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  std::optional<TStoredLogin> found;
  const int rc = sqlite3_step(st);
  // Only the first matching row is read; any further row with the same name is ignored. A NULL
  // hash leaves Hash empty, and a NULL Available reads as 0 through ifnull, which gives false.
  if (rc == SQLITE_ROW) {
    TStoredLogin c;
    c.Id = sqlite3_column_int64(st, 0);
    if (auto* h = sqlite3_column_text(st, 1)) c.Hash = reinterpret_cast<const char*>(h);
    c.Available = sqlite3_column_int(st, 2) != 0;
    found = c;
  } else if (rc != SQLITE_DONE) {
    throw EDatabaseError(sqlite3_errmsg(db.Handle()));
  }
  return found;
}

std::optional<TStoredLogin> TSqliteStorage::FindLogin(const std::string& name) {
  return OnReader([&](TSqliteConnection& c) { return FindStoredLogin(c.Db(), name); });
}

}  // namespace tolvex::server
