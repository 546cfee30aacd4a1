// The server's schema in PostgreSQL, created and brought up to date by the server itself.
// server/pg_schema_v*.sql are its versions; the database records the versions applied in the table
// tolvex_schema.
#pragma once

#include "server/pg_connection.h"

namespace tolvex::server {

// The newest schema version this server knows.
int PgSchemaVersion();

// Applies the versions the database lacks, in order, in one transaction, under an advisory lock so
// that servers starting at the same time apply each version once; returns the database's version
// afterwards. Must run as the role that owns (or is to own) the tables, with the right to create
// the roles tolvex_app and tolvex_login when they do not exist yet. Throws EPgError when a version
// fails (nothing of that run is kept) or when the database is newer than this server.
int MigratePostgres(TPgConnection& db);

}  // namespace tolvex::server
