#include "server/result_packet.h"

#include <cctype>
#include <cstring>
#include <regex>

#include "platform/dataset/data_packet.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"
#include "server/sql_runner.h"

namespace tolvex::server {
namespace {

constexpr size_t kRowCountOffset = 12;  // u32 row count in the packet header

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The stored form "yyyy-mm-dd[ hh:nn:ss[.zzz]]" without the general parser; other texts fall back.
bool ParseStoredDateTime(const char* s, int n, double& out) {
  auto digits = [&](int at, int count) {
    int v = 0;
    for (int i = at; i < at + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if ((n == 10 || n == 19 || n == 23) && s[4] == '-' && s[7] == '-') {
    TCivilTime t{digits(0, 4), digits(5, 2), digits(8, 2), 0, 0, 0, 0};
    bool ok = t.Year >= 0 && t.Month >= 0 && t.Day >= 0;
    if (ok && n >= 19) {
      ok = s[10] == ' ' && s[13] == ':' && s[16] == ':';
      t.Hour = digits(11, 2);
      t.Minute = digits(14, 2);
      t.Second = digits(17, 2);
      ok = ok && t.Hour >= 0 && t.Minute >= 0 && t.Second >= 0;
    }
    if (ok && n == 23) {
      t.MilliSecond = digits(20, 3);
      ok = s[19] == '.' && t.MilliSecond >= 0;
    }
    if (ok) return TryEncodeDateTime(t, out);
  }
  return TryStrToDateTime(std::string_view(s, static_cast<size_t>(n)), out);
}

// What the statement says of column c; the first row (when there is one) types computed columns.
TPacketColumn DescribeColumn(sqlite3* db, sqlite3_stmt* st, int c, bool haveRow,
                             const std::set<std::string>& booleanColumns) {
  TPacketColumn info;
  const std::string name = sqlite3_column_name(st, c);
  const char* decl = sqlite3_column_decltype(st, c);
  const char* table = sqlite3_column_table_name(st, c);
  const char* origin = sqlite3_column_origin_name(st, c);
  // The password hash, read as NULL for a customer's session, has lost its column and with it its
  // declared type; it keeps the stored column's type so that the client's string field binds.
  if (!decl && !table && Lower(name) == "customer_pw")
    sqlite3_table_column_metadata(db, "Norvane", "Customer_Index", "customer_pw", &decl, nullptr,
                                  nullptr, nullptr, nullptr);
  if (decl) {
    info.Column = ColumnFromDeclType(name, decl);
  } else if (sqlite3_stricmp(name.c_str(), "customer_pw") == 0) {
    // A session reads the hash column as NULL (session_guard.h); it keeps its declared kind.
    info.Column = TResultColumn{name, TColumnKind::String, 150};
  } else {
    info.Column = TResultColumn{name, TColumnKind::Integer, 0};
    if (booleanColumns.count(Lower(name))) {
      info.Column.Kind = TColumnKind::Boolean;
    } else if (haveRow) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_FLOAT:
          info.Column.Kind = TColumnKind::Float;
          break;
        case SQLITE_TEXT:
          info.Column = TResultColumn{name, TColumnKind::WideString, 255};
          break;
        case SQLITE_BLOB:
          info.Column.Kind = TColumnKind::Blob;
          break;
        default:
          break;
      }
    }
  }
  if (table && origin) {
    info.Table = table;
    info.Origin = origin;
    const char* dbName = sqlite3_column_database_name(st, c);
    int notNull = 0, primaryKey = 0, autoInc = 0;
    if (sqlite3_table_column_metadata(db, dbName, table, origin, nullptr, nullptr, &notNull,
                                      &primaryKey, &autoInc) == SQLITE_OK &&
        autoInc)
      info.Column.Kind = TColumnKind::AutoInc;
  }
  return info;
}

// scratch takes the converted texts of the whole result, one after another in the same buffer.
void AddCell(TPacketWriter& w, sqlite3_stmt* st, int c, TFieldType type, std::string& scratch) {
  // Every column call takes the connection's mutex: texts are asked for their bytes directly (a
  // null value has none) instead of for their type first.
  const bool textual = type != TFieldType::ftInteger && type != TFieldType::ftLargeint &&
                       type != TFieldType::ftAutoInc && type != TFieldType::ftFloat &&
                       type != TFieldType::ftBoolean && type != TFieldType::ftBlob;
  if (textual) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
    // No bytes: a null, or an empty blob read as text.
    if (!text && sqlite3_column_type(st, c) == SQLITE_NULL) return w.AddNull();
    const std::string_view bytes(text ? text : "",
                                 text ? static_cast<size_t>(sqlite3_column_bytes(st, c)) : 0);
    switch (type) {
      case TFieldType::ftDateTime:
        return AddStoredDateTime(w, bytes);
      case TFieldType::ftString:
      case TFieldType::ftMemo:  // stored as UTF-8, sent in the ANSI code page
        return AddAnsiText(w, bytes, scratch);
      default:
        return w.AddText(bytes);
    }
  }
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return w.AddNull();
  switch (type) {
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftAutoInc:
      return w.AddInteger(sqlite3_column_int64(st, c));
    case TFieldType::ftFloat:
      return w.AddFloat(sqlite3_column_double(st, c));
    case TFieldType::ftBoolean:
      return w.AddBoolean(sqlite3_column_int64(st, c) != 0);
    case TFieldType::ftBlob: {
      const void* b = sqlite3_column_blob(st, c);
      return w.AddText(std::string_view(static_cast<const char*>(b),
                                        static_cast<size_t>(sqlite3_column_bytes(st, c))));
    }
    default:
      return w.AddNull();  // every other kind is textual, above
  }
}

}  // namespace

std::set<std::string> BitColumns(const std::string& tsql) {
  static const std::regex kCast(
      R"(cast\s*\([^()]*\bas\s+bit\s*\)\s*(?:as\s+)?([A-Za-z_][A-Za-z0-9_]*))", std::regex::icase);
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(tsql.begin(), tsql.end(), kCast);
       it != std::sregex_iterator(); ++it)
    names.insert(Lower((*it)[1].str()));
  return names;
}

std::vector<uint8_t> TEncodedResult::PageBytes(size_t from, size_t count) const {
  const size_t rows = RowCount();
  from = std::min(from, rows);
  count = std::min(count, rows - from);
  const size_t begin = fRowStart.empty() ? 0 : fRowStart[from];
  const size_t end = fRowStart.empty() ? 0 : fRowStart[from + count];
  std::vector<uint8_t> out;
  out.reserve(fHeadSize + (end - begin));
  out.insert(out.end(), fPacket.begin(), fPacket.begin() + static_cast<std::ptrdiff_t>(fHeadSize));
  out.insert(out.end(), fPacket.begin() + static_cast<std::ptrdiff_t>(fHeadSize + begin),
             fPacket.begin() + static_cast<std::ptrdiff_t>(fHeadSize + end));
  const uint32_t n = static_cast<uint32_t>(count);
  for (int i = 0; i < 4; ++i) out[kRowCountOffset + i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

TFieldType PacketFieldType(const TResultColumn& c) {
  switch (c.Kind) {
    case TColumnKind::String:
      return c.Size > 0 ? TFieldType::ftString : TFieldType::ftMemo;
    case TColumnKind::WideString:
      return c.Size > 0 ? TFieldType::ftWideString : TFieldType::ftWideMemo;
    case TColumnKind::Integer:
      return TFieldType::ftInteger;
    case TColumnKind::LargeInt:
      return TFieldType::ftLargeint;
    case TColumnKind::AutoInc:
      return TFieldType::ftAutoInc;
    case TColumnKind::Float:
      return TFieldType::ftFloat;
    case TColumnKind::Boolean:
      return TFieldType::ftBoolean;
    case TColumnKind::DateTime:
      return TFieldType::ftDateTime;
    case TColumnKind::Blob:
      return TFieldType::ftBlob;
  }
  return TFieldType::ftWideMemo;
}

void AddStoredDateTime(TPacketWriter& w, std::string_view text) {
  double t;
  if (ParseStoredDateTime(text.data(), static_cast<int>(text.size()), t)) return w.AddFloat(t);
  return w.AddNull();
}

void AddAnsiText(TPacketWriter& w, std::string_view utf8, std::string& scratch) {
  scratch.clear();
  AppendUtf8AsAnsi(utf8, scratch);
  w.AddText(scratch);
}

TResultBuilder::TResultBuilder(const std::vector<TPacketColumn>& columns,
                               const TResultLimits& limits)
    : fLimits(limits) {
  std::string commonTable;
  bool oneTable = true;
  for (const TPacketColumn& info : columns) {
    const TFieldType type = PacketFieldType(info.Column);
    fTypes.push_back(type);
    const int f = fWriter.AddField(info.Column.Name, type, info.Column.Size);
    if (info.Table.empty()) {
      fWriter.AddFieldOptionalParam(f, "SERVER_CALC", Variant(true), true);
      continue;
    }
    fWriter.AddFieldOptionalParam(f, "ORIGIN", Variant(info.Table + "." + info.Origin), true);
    if (commonTable.empty()) commonTable = info.Table;
    oneTable = oneTable && sqlite3_stricmp(commonTable.c_str(), info.Table.c_str()) == 0;
  }
  if (!commonTable.empty() && oneTable)
    fWriter.AddOptionalParam("TABLE_NAME", Variant(commonTable), true);
  fResult.fRowStart.push_back(0);
}

TPacketWriter& TResultBuilder::BeginRow() {
  if (fResult.RowCount() >= fLimits.MaxRows)
    throw EDatabaseError("The result has more than " + std::to_string(fLimits.MaxRows) +
                         " rows; narrow the query");
  fWriter.BeginRow();
  return fWriter;
}

void TResultBuilder::EndRow() {
  fResult.fRowStart.push_back(fWriter.EncodedRowBytes());
  if (fWriter.EncodedRowBytes() > fLimits.MaxBytes)
    throw EDatabaseError("The result is larger than " +
                         std::to_string(fLimits.MaxBytes / (1024 * 1024)) +
                         " MiB; narrow the query");
}

TEncodedResult TResultBuilder::Finish() {
  const size_t rowBytes = fWriter.EncodedRowBytes();
  fResult.fPacket = fWriter.Finish();
  fResult.fHeadSize = fResult.fPacket.size() - rowBytes;
  return std::move(fResult);
}

TEncodedResult EncodeResult(sqlite3* db, sqlite3_stmt* st,
                            const std::set<std::string>& booleanColumns,
                            const TResultLimits& limits, size_t maxRows) {
  const int columns = sqlite3_column_count(st);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(db));
  const bool haveRow = rc == SQLITE_ROW;

  std::vector<TPacketColumn> described;
  for (int c = 0; c < columns; ++c)
    described.push_back(DescribeColumn(db, st, c, haveRow, booleanColumns));
  TResultBuilder b(described, limits);
  const std::vector<TFieldType>& types = b.Types();
  std::string scratch;
  while (rc == SQLITE_ROW) {
    TPacketWriter& w = b.BeginRow();
    for (int c = 0; c < columns; ++c) AddCell(w, st, c, types[static_cast<size_t>(c)], scratch);
    b.EndRow();
    if (maxRows > 0 && b.RowCount() >= maxRows) break;
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(db));
  }
  return b.Finish();
}

}  // namespace tolvex::server
