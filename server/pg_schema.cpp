/*
 * Brings the PostgreSQL schema up to date in one transaction. A transaction-scoped advisory lock
 * is taken first, tolvex_schema is made to exist, and its highest recorded version is read. Each
 * missing version text from kPgSchemaVersions is then applied and recorded in order.
 */
#include "server/pg_schema.h"

namespace tolvex::server {

// The versions' texts, generated from server/pg_schema_v*.sql (pg_schema_sql.cpp.in).
extern const char* const kPgSchemaVersions[];

namespace {

// Must equal the number of texts in kPgSchemaVersions: applying index i records version i + 1.
constexpr int kVersionCount = 2;

// Any fixed number: the advisory lock that orders servers migrating the same database.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7465180001)";

}  // namespace

int PgSchemaVersion() {
  return kVersionCount;
}

int MigratePostgres(TPgConnection& db) {
  int version = 0;
  db.InTransaction([&] {
    // Taken first, so a second server blocks here until the first commits, then reads the updated
    // version; the lock is released at commit or rollback.
    db.Exec(kMigrationLock);
    db.Exec(
        "CREATE TABLE IF NOT EXISTS tolvex_schema (version integer PRIMARY KEY, "
        "applied_at timestamptz NOT NULL DEFAULT now())");
    version =
        static_cast<int>(db.Query("SELECT coalesce(max(version), 0) FROM tolvex_schema").Int(0, 0));
    if (version > PgSchemaVersion())
      throw EPgError("the database's schema version " + std::to_string(version) +
                         " is newer than this server's (" + std::to_string(PgSchemaVersion()) + ")",
                     "");
    // With version 1 recorded and PgSchemaVersion() at 2, this applies kPgSchemaVersions[1],
    // records 2, and returns 2.
    for (; version < PgSchemaVersion(); ++version) {
      db.Exec(kPgSchemaVersions[version]);
      db.Query("INSERT INTO tolvex_schema (version) VALUES ($1)", {std::to_string(version + 1)});
    }
  });
  return version;
}

}  // namespace tolvex::server
