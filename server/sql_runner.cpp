/*
 * Runs translated SQL through SQLite and converts between Variants and SQLite values. RunSql
 * translates the whole text once, then prepares and steps each statement in turn. It binds every
 * named parameter through BindValue and reads each cell through Read, using a column kind fixed on
 * the first row. That kind comes from the declared type via ColumnFromDeclType or, for an
 * expression, from the first row's value. Because the column list is set before any cell is read,
 * every row of one statement is read with the kinds the first row gave.
 */
#include "server/sql_runner.h"

#include <cctype>
#include <cstdlib>

#include "server/sql_dialect.h"

namespace tolvex::server {
namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values,
  // which it does not accept.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void BindNamed(sqlite3_stmt* st, const std::vector<std::pair<std::string, Variant>>& values) {
  for (const auto& [name, value] : values) {
    // Markers are looked up with their colon, so the name "Customer" finds ":Customer"; SQLite
    // gives 0 when the statement has no such marker.
    const int index = sqlite3_bind_parameter_index(st, (":" + name).c_str());
    if (index > 0) BindValue(st, index, value);
  }
}

void BindValue(sqlite3_stmt* st, int index, const Variant& v) {
  // Both an unassigned and an explicit null Variant become SQL NULL, before the type switch is
  // reached.
  if (v.IsEmpty() || v.IsNull()) {
    sqlite3_bind_null(st, index);
    return;
  }
  switch (v.VarType()) {
    case varBoolean:
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
    case varUInt64:
      // Booleans are stored as the integers 0 and 1, like every other whole-number type.
      sqlite3_bind_int64(st, index, v.ToInt64());
      return;
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDecimal:
      // Currency and decimal values lose exactness here, since they become a double.
      sqlite3_bind_double(st, index, v.ToDouble());
      return;
    case varDate: {
      const std::string text = DateTimeText(v.ToDateTime());
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because text is a local that
      // dies on return.
      sqlite3_bind_text(st, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      return;
    }
    default:
      break;
  }
  // A byte array has a VarType that combines the array flag with varByte, so the switch above
  // cannot catch it.
  if (v.VarType() == (varArray | varByte)) {
    const auto& bytes = v.Bytes();
    sqlite3_bind_blob(st, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return;
  }
  const std::string text = v.ToString();  // UTF-8, ANSI text converted
  sqlite3_bind_text(st, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

namespace {

Variant Read(sqlite3_stmt* st, int col, TColumnKind kind) {
  const int type = sqlite3_column_type(st, col);
  // A NULL cell stays Null whatever the column kind, so the conversions below only ever see
  // values.
  if (type == SQLITE_NULL) return Variant::Null();
  switch (kind) {
    case TColumnKind::Integer:
      // The 64-bit value is narrowed to 32 bits, so an Integer column that holds a larger number
      // wraps.
      return Variant(static_cast<int32_t>(sqlite3_column_int64(st, col)));
    case TColumnKind::LargeInt:
    case TColumnKind::AutoInc:
      return Variant(static_cast<long long>(sqlite3_column_int64(st, col)));
    case TColumnKind::Float:
      return Variant(sqlite3_column_double(st, col));
    case TColumnKind::Boolean:
      return Variant(sqlite3_column_int64(st, col) != 0);
    case TColumnKind::DateTime: {
      double t;
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      // A date is read from its stored text; text that does not parse gives Null rather than an
      // error.
      if (text && TryStrToDateTime(text, t)) return Variant::FromDate(t);
      return Variant::Null();
    }
    case TColumnKind::Blob:
      return Variant::ByteArray(sqlite3_column_blob(st, col),
                                static_cast<size_t>(sqlite3_column_bytes(st, col)));
    case TColumnKind::String:
    case TColumnKind::WideString:
      break;
  }
  // String kinds, and any kind not handled above, are read as text; a null pointer here becomes an
  // empty string.
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return Variant(std::string(text ? text : ""));
}

// A column of an expression has no declared type: take the kind from the first row's value.
TResultColumn ColumnFromValue(const std::string& name, sqlite3_stmt* st, int col) {
  TResultColumn c{name, TColumnKind::WideString, 0};
  // Only the first row's storage class is looked at, so a later row holding another class is still
  // read with this kind.
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      c.Kind = TColumnKind::Integer;
      break;
    case SQLITE_FLOAT:
      c.Kind = TColumnKind::Float;
      break;
    case SQLITE_BLOB:
      c.Kind = TColumnKind::Blob;
      break;
    default:
      // NULL and text values keep WideString but get a width of 255 characters, since there is no
      // declared length.
      c.Size = 255;
      break;
  }
  return c;
}

}  // namespace

TResultColumn ColumnFromDeclType(const std::string& name, const char* declType) {
  TResultColumn c{name, TColumnKind::WideString, 0};
  // A missing declared type gives WideString with size 0.
  if (declType == nullptr) return c;
  const std::string t = Upper(declType);
  // Reads the number after the first '(', e.g. "VARCHAR(50)" gives atoi("50)") = 50; with no
  // parenthesis the size is 0.
  auto size = [&]() {
    const size_t lp = t.find('(');
    return lp == std::string::npos ? 0 : std::atoi(t.c_str() + lp + 1);
  };
  // The tests run in this order, and the order matters: "INTEGER" starts with "INT", so it must be
  // tested before the INT prefix for it to become LargeInt. A type that matches no test, such as
  // "GUID", stays WideString with size 0.
  if (t.rfind("NVARCHAR", 0) == 0 || t.rfind("NCHAR", 0) == 0 || t.rfind("NTEXT", 0) == 0) {
    c.Kind = TColumnKind::WideString;
    c.Size = size();
  } else if (t.rfind("VARCHAR", 0) == 0 || t.rfind("CHAR", 0) == 0 || t.rfind("TEXT", 0) == 0) {
    c.Kind = TColumnKind::String;
    c.Size = size();
  } else if (t == "INTEGER") {
    c.Kind = TColumnKind::LargeInt;  // SQLite's own integer type: 64 bits
  } else if (t == "BIGINT") {
    c.Kind = TColumnKind::LargeInt;
  } else if (t.rfind("INT", 0) == 0 || t == "SMALLINT" || t == "TINYINT") {
    // This prefix test also covers "INT4", "INT8" and similar spellings, mapping them to the
    // 32-bit Integer kind.
    c.Kind = TColumnKind::Integer;
  } else if (t == "BIT" || t == "BOOLEAN") {
    c.Kind = TColumnKind::Boolean;
  } else if (t.rfind("DATETIME", 0) == 0 || t == "DATE" || t == "SMALLDATETIME") {
    c.Kind = TColumnKind::DateTime;
  } else if (t.rfind("FLOAT", 0) == 0 || t == "REAL" || t == "DOUBLE" ||
             t.rfind("DECIMAL", 0) == 0 || t.rfind("NUMERIC", 0) == 0 || t == "MONEY") {
    c.Kind = TColumnKind::Float;
  } else if (t == "BLOB" || t.rfind("VARBINARY", 0) == 0 || t == "IMAGE") {
    c.Kind = TColumnKind::Blob;
  }
  return c;
}

TResultSet RunSql(Database& db, const std::string& tsql, const TSqlParams& params) {
  // The whole text is translated once, before any statement is prepared, so a translation failure
  // runs nothing.
  const std::string sql = TranslateSql(tsql);
  sqlite3* h = db.Handle();
  TResultSet result;
  const char* rest = sql.c_str();
  const char* end = rest + sql.size();
  // Each pass prepares one statement; tail points just past it, so several statements separated by
  // semicolons run in order.
  while (rest < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // A failed prepare throws at once, so the statements after it never run, while the earlier
    // ones have already run.
    if (sqlite3_prepare_v2(h, rest, static_cast<int>(end - rest), &st, &tail) != SQLITE_OK)
      throw EDatabaseError(sqlite3_errmsg(h));
    rest = tail;
    // SQLite gives a null statement for text that holds no statement, such as trailing blanks, and
    // nothing is bound or stepped then.
    if (st == nullptr) continue;  // blanks or a comment
    // The finalizer releases the statement on every exit from this pass, including the throws from
    // binding and stepping.
    struct Finalizer {
      sqlite3_stmt* s;
      ~Finalizer() { sqlite3_finalize(s); }
    } finalizer{st};
    for (const auto& [name, value] : params) {
      const int index = sqlite3_bind_parameter_index(st, (":" + name).c_str());
      if (index > 0) BindValue(st, index, value);
    }
    const int columns = sqlite3_column_count(st);
    TResultSet current;
    // Columns are described on the first row, not before stepping, so that ColumnFromValue can see
    // an actual value for expression columns.
    bool typed = false;
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      // Any result other than a row or done, such as a constraint failure, throws with SQLite's
      // message.
      if (rc != SQLITE_ROW) throw EDatabaseError(sqlite3_errmsg(h));
      if (!typed) {
        for (int c = 0; c < columns; ++c) {
          const std::string name = sqlite3_column_name(st, c);
          const char* decl = sqlite3_column_decltype(st, c);
          current.Columns.push_back(decl ? ColumnFromDeclType(name, decl)
                                         : ColumnFromValue(name, st, c));
        }
        typed = true;
      }
      std::vector<Variant> row;
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c)
        row.push_back(Read(st, c, current.Columns[static_cast<size_t>(c)].Kind));
      current.Rows.push_back(std::move(row));
    }
    // Only statements that produce columns replace the result, so a trailing INSERT or UPDATE
    // leaves the earlier query's rows. A query with no rows still replaces the result with its
    // column list.
    if (columns > 0) {
      // Without a row there is no value to inspect, so expression columns, whose declared type is
      // null, fall back to WideString with size 0.
      if (!typed)  // no rows: declared types still name the columns
        for (int c = 0; c < columns; ++c)
          current.Columns.push_back(
              ColumnFromDeclType(sqlite3_column_name(st, c), sqlite3_column_decltype(st, c)));
      result = std::move(current);
    }
  }
  return result;
}

}  // namespace tolvex::server
