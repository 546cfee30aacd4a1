// Runs the client's statements on the server's databases: T-SQL translated to SQLite, parameters
// bound by their ":Name" markers (values only ever travel as bound parameters), results read back
// as Variants typed by the columns' declared types.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/variant.h"
#include "server/database.h"

namespace tolvex::server {

using TSqlParams = std::vector<std::pair<std::string, Variant>>;  // name (without ':'), value

// The column kinds the server reports, from the declared SQL types.
enum class TColumnKind {
  String,
  WideString,
  Integer,
  LargeInt,
  AutoInc,
  Float,
  Boolean,
  DateTime,
  Blob
};

struct TResultColumn {
  std::string Name;
  TColumnKind Kind = TColumnKind::WideString;
  int32_t Size = 0;  // characters for the string kinds (from VARCHAR(n)), else 0
};

struct TResultSet {
  std::vector<TResultColumn> Columns;
  std::vector<std::vector<Variant>> Rows;
};

// Runs every statement of sql in order; the rows of the last statement that returns rows are the
// result. Raises EDatabaseError with SQLite's message on any failure. The caller holds db.Lock().
TResultSet RunSql(Database& db, const std::string& tsql, const TSqlParams& params);

// Binds one Variant to parameter index (1-based) of st: numbers as numbers, dates as stored text,
// byte arrays as blobs, everything else as UTF-8 text.
void BindValue(sqlite3_stmt* st, int index, const Variant& value);

// Binds each value to the ":name" marker of st that carries its name (names without the colon);
// a name st does not use is skipped.
void BindNamed(sqlite3_stmt* st, const std::vector<std::pair<std::string, Variant>>& values);

// The kind of a declared column type ("NVARCHAR(50)" -> WideString, size 50).
TResultColumn ColumnFromDeclType(const std::string& name, const char* declType);

}  // namespace tolvex::server
