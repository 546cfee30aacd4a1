// The server's storage in PostgreSQL: a pool of libpq connections, each request one transaction on
// one of them. Customers' requests run side by side, as many at once as there are connections; no
// lock of the server's own is held around the database (the order of one customer's requests is
// kept by the server's lanes).
//
// Every transaction works as the session role tolvex_app with the customer set for row-level
// security (SET LOCAL), so that the database itself keeps each customer to its own rows whatever
// the server's statements say (pg_schema_v1.sql). Reads run REPEATABLE READ READ ONLY (one snapshot
// for a batch of queries), writes READ COMMITTED under the row locks the schema's triggers take. A
// transaction that fails on a serialization failure or a deadlock runs again, a few times. Request
// ids are recorded in the database (applied_request) inside the transaction they belong to, so
// that a batch sent again to any server is applied once.
//
// Connections are set up as the SQLite side works: UTF-8 texts, the session time zone of this
// process (local times are stored and compared, GETDATE() is local), ISO date-times. Results are
// encoded by the same packet writer as SQLite's (result_packet.h), described in the SQLite
// schema's terms, so that a client cannot tell the two apart.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/pg_connection.h"
#include "server/storage.h"

namespace tolvex::server {

// The IANA name of this process's local time zone (TZ, /etc/localtime, /etc/timezone), "UTC" when
// none is found.
std::string LocalTimeZoneName();

// Encodes a query's rows (libpq's text or binary format) as the data packet SQLite's rows of the same query
// give. columns maps (table oid, column number) to the stored column a result column comes from.
using TPgColumnMap = std::map<std::pair<unsigned, int>, const TStoredColumn*>;
TEncodedResult EncodePgResult(const PGresult* r, const TPgColumnMap& columns,
                              const TResultLimits& limits, size_t maxRows = 0);

// Whether a statement's rows (as its description gives their types) are asked for in binary form:
// when every column is a boolean, an integer, a text or a timestamp. EncodePgResult reads both
// forms into the same cells.
bool PgBinaryReadable(const PGresult* description);

// A value as a text parameter of libpq (std::nullopt: NULL), as SQLite's binding reads it:
// date-times in the stored form, booleans as true/false, numbers as numbers.
std::optional<std::string> PgParameter(const Variant& v);

class TPgStorage : public TStorage {
 public:
  // Opens connections to url (postgresql://... or libpq's keyword form), brings the database to
  // the server's schema (pg_schema.h) and reads its column numbers. Throws EPgError.
  TPgStorage(const std::string& url, int32_t connections);
  ~TPgStorage() override;

  bool RunAs(TAccess access, int64_t customer, const std::function<void(TStorageConnection&)>& work,
             std::string_view requestId = {}) override;
  // As statement_timeout of each statement of a request.
  void SetTimeLimitMs(int32_t ms) override { fTimeLimitMs = ms; }
  int32_t ReadConnectionCount() const override { return static_cast<int32_t>(fAll.size()); }
  // As the login role tolvex_login (names, hashes and the account state only).
  std::optional<TStoredLogin> FindLogin(const std::string& name) override;

  // How often a transaction runs again after a serialization failure or a deadlock.
  static constexpr int kRetries = 5;

  // Tests only (never set by the server or its options): statements run for the customer this
  // gives (from the session's), while the database still keys row security to the session's own,
  // standing for a fault in the server's statements that the database must stop.
  void SetStatementCustomerForTests(std::function<int64_t(int64_t)> customer) {
    fStatementCustomer = std::move(customer);
  }

  class TSession;

 private:
  TSession& Take();
  void GiveBack(TSession& s);
  // A session of the pool for one request, given back when the lease goes.
  struct TLease {
    explicit TLease(TPgStorage& self) : Self(self), S(self.Take()) {}
    ~TLease() { Self.GiveBack(S); }
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;
    TPgStorage& Self;
    TSession& S;
  };

  TPgColumnMap fColumns;
  std::vector<std::unique_ptr<TSession>> fAll;
  std::mutex fPoolLock;
  std::condition_variable fPoolFree;
  std::vector<TSession*> fFree;
  int32_t fTimeLimitMs = 20000;
  std::function<int64_t(int64_t)> fStatementCustomer;
};

// Seeds the demo data (Database::SeedDemo's) into the PostgreSQL database at url when it holds no
// customer yet; false when data was there. folder: a scratch folder for the SQLite side.
bool SeedDemoPostgres(const std::string& url, const std::string& scratchFolder);

}  // namespace tolvex::server
