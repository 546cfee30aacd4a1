/*
 * Encodes query results as data packets in two stages. ReadResult steps a SQLite statement,
 * describes each column (declared type, a computed column's kind from a bit cast or its first
 * value, AutoInc from the table's metadata) and copies the cells into one flat tagged byte string.
 * TQueryRows::Encode later feeds that string through TResultBuilder, which writes the field
 * metadata and then each row to a TPacketWriter, recording where every row ends. PageBytes slices
 * rows out of the finished packet by those offsets and patches the header's row count. The row and
 * byte limits are checked both while cells are copied and while rows are encoded.
 */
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

// PageBytes overwrites these four bytes, least significant first, with the number of rows in the
// page.
constexpr size_t kRowCountOffset = 12;  // u32 row count in the packet header

// The cast to unsigned char keeps bytes above 127 (UTF-8 parts of names) out of tolower's
// undefined negative range.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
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
  // A declared type decides the kind outright; only undeclared (computed) columns fall through to
  // the value-based guesses below.
  if (decl) {
    info.Column = ColumnFromDeclType(name, decl);
  } else if (sqlite3_stricmp(name.c_str(), "customer_pw") == 0) {
    // A session reads the hash column as NULL (session_guard.h); it keeps its declared kind.
    info.Column = TResultColumn{name, TColumnKind::String, 150};
  } else {
    // Default for a computed column: Integer of size 0. It stays Integer when there is no row, or
    // when the first value is an integer or NULL; a text becomes WideString of size 255.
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
  // Only a column that both the table name and the origin name trace to a stored table gets Table
  // and Origin; the rest stay computed. A failed metadata lookup leaves the kind as it was.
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

// How a cell is copied out of the statement: by the kind of its field.
enum class TCellCopy : uint8_t { Text, Integer, Float, Bytes };

// The copy form and EncodeCell's read-back must agree on the layout: both derive it from the same
// field type, so a boolean is copied as an 8-byte integer and only turned into a boolean cell when
// it is encoded.
TCellCopy CellCopy(TFieldType type) {
  switch (type) {
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftAutoInc:
    case TFieldType::ftBoolean:
      return TCellCopy::Integer;
    case TFieldType::ftFloat:
      return TCellCopy::Float;
    case TFieldType::ftBlob:
      return TCellCopy::Bytes;
    default:
      return TCellCopy::Text;  // texts, and date-times stored as text
  }
}

// Layout: tag byte 1, the size as a u32 in host byte order, then the bytes. EncodeCell reads it
// back with memcpy in the same process, so no byte order is fixed. For example, "abc" takes 1 + 4
// + 3 = 8 bytes.
void AppendSized(std::string& cells, const void* bytes, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  cells.push_back(1);
  cells.append(reinterpret_cast<const char*>(&n), sizeof n);
  cells.append(static_cast<const char*>(bytes), size);
}

// Only int64 and double reach this, so a non-null numeric cell is always 9 bytes: tag 1 and the
// raw value.
template <class T>
void AppendValue(std::string& cells, T value) {
  cells.push_back(1);
  cells.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A null cell of any kind is the single byte 0; the reader relies on that to skip without reading
// a size.
void CopyCell(std::string& cells, sqlite3_stmt* st, int c, TCellCopy copy) {
  // Texts are asked for their bytes directly (a null value has none) instead of for their type
  // first: one column call fewer per cell.
  if (copy == TCellCopy::Text) {
    const unsigned char* text = sqlite3_column_text(st, c);
    // No bytes: a null, or an empty blob read as text.
    if (!text && sqlite3_column_type(st, c) == SQLITE_NULL) return cells.push_back(0);
    return AppendSized(cells, text ? text : reinterpret_cast<const unsigned char*>(""),
                       text ? static_cast<size_t>(sqlite3_column_bytes(st, c)) : 0);
  }
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return cells.push_back(0);
  switch (copy) {
    case TCellCopy::Integer:
      return AppendValue(cells, static_cast<int64_t>(sqlite3_column_int64(st, c)));
    case TCellCopy::Float:
      return AppendValue(cells, sqlite3_column_double(st, c));
    default: {
      const void* b = sqlite3_column_blob(st, c);
      // An empty blob can yield a null pointer; "" then stands in as a source for the zero bytes
      // appended.
      return AppendSized(cells, b ? b : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
    }
  }
}

// Writes the cell copied at cells[at] as a cell of type; at moves past it. scratch takes the
// converted texts of the whole result, one after another in the same buffer.
void EncodeCell(TPacketWriter& w, const std::string& cells, size_t& at, TFieldType type,
                std::string& scratch) {
  // The tag is consumed first; a null leaves at just past it. Any mismatch between this layout and
  // CopyCell's would shift every later cell of the result.
  if (cells[at++] == 0) return w.AddNull();
  const char* p = cells.data() + at;
  switch (CellCopy(type)) {
    case TCellCopy::Integer: {
      int64_t v;
      std::memcpy(&v, p, sizeof v);
      at += sizeof v;
      return type == TFieldType::ftBoolean ? w.AddBoolean(v != 0) : w.AddInteger(v);
    }
    case TCellCopy::Float: {
      double v;
      std::memcpy(&v, p, sizeof v);
      at += sizeof v;
      return w.AddFloat(v);
    }
    default:
      break;
  }
  // Every other kind was copied size-prefixed: at moves past the 4-byte size and the n bytes.
  uint32_t n;
  std::memcpy(&n, p, sizeof n);
  const std::string_view bytes(p + sizeof n, n);
  at += sizeof n + n;
  // Date-time texts are parsed into float cells (null when unparsable), String and Memo are
  // converted to the ANSI code page, and every other text kind goes out as its UTF-8 bytes.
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

// The limit is shown in whole MiB by integer division: the default 64 * 1024 * 1024 bytes reads
// "64 MiB".
[[noreturn]] void TooLarge(const TResultLimits& limits) {
  throw EDatabaseError("The result is larger than " +
                       std::to_string(limits.MaxBytes / (1024 * 1024)) + " MiB; narrow the query");
}

}  // namespace

// The pattern matches a cast whose inner expression has no parentheses, followed by "as bit", an
// optional "as", and an identifier whose lower-cased spelling is taken: "CAST(0 as bit) as
// SelectFlag" gives "selectflag".
std::set<std::string> BitColumns(const std::string& tsql) {
  static const std::regex kCast(
      R"(cast\s*\([^()]*\bas\s+bit\s*\)\s*(?:as\s+)?([A-Za-z_][A-Za-z0-9_]*))", std::regex::icase);
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(tsql.begin(), tsql.end(), kCast);
       it != std::sregex_iterator(); ++it)
    names.insert(Lower((*it)[1].str()));
  return names;
}

// fRowStart holds RowCount() + 1 offsets, so fRowStart[from + count] is always valid after
// clamping. Example: 10 rows, from 8, count 5 gives from 8, count 2, bytes fRowStart[8] to
// fRowStart[10]. A from past the end yields only the header with a count of 0.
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

// A size of 0 marks an unbounded text, which goes out as a memo kind. The return after the switch
// is reached only for a value outside the listed kinds.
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
  if (ParseStoredDateTime(text, t)) return w.AddFloat(t);
  return w.AddNull();
}

void AddAnsiText(TPacketWriter& w, std::string_view utf8, std::string& scratch) {
  scratch.clear();
  AppendUtf8AsAnsi(utf8, scratch);
  w.AddText(scratch);
}

// Computed columns get SERVER_CALC and do not take part in the TABLE_NAME decision. TABLE_NAME is
// set only when at least one column comes from a table and all such columns name the same table,
// compared case-insensitively; the first spelling is used, e.g. "Orders" and "orders" give
// "Orders".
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
  // The leading 0 makes row r span fRowStart[r] to fRowStart[r + 1].
  fResult.fRowStart.push_back(0);
}

// The check runs before the row starts, so exactly MaxRows rows fit and starting one more raises.
TPacketWriter& TResultBuilder::BeginRow() {
  if (fResult.RowCount() >= fLimits.MaxRows)
    throw EDatabaseError("The result has more than " + std::to_string(fLimits.MaxRows) +
                         " rows; narrow the query");
  fWriter.BeginRow();
  return fWriter;
}

// The recorded offset is the running total of encoded row bytes, i.e. where this row ends. The
// byte limit is checked after the row is written, so the row that crosses MaxBytes is the one that
// raises.
void TResultBuilder::EndRow() {
  fResult.fRowStart.push_back(fWriter.EncodedRowBytes());
  if (fWriter.EncodedRowBytes() > fLimits.MaxBytes) TooLarge(fLimits);
}

// The header size is derived as the whole packet minus the row bytes, which takes the header to
// lie wholly before the rows. The builder's result is moved out, so Finish is called once.
TEncodedResult TResultBuilder::Finish() {
  const size_t rowBytes = fWriter.EncodedRowBytes();
  fResult.fPacket = fWriter.Finish();
  fResult.fHeadSize = fResult.fPacket.size() - rowBytes;
  return std::move(fResult);
}

// The first step runs before the columns are described, so a computed column can be typed from the
// first row's values. That row is then copied by the loop without stepping again.
TQueryRows ReadResult(sqlite3* db, sqlite3_stmt* st, const std::set<std::string>& booleanColumns,
                      const TResultLimits& limits, size_t maxRows) {
  const int columns = sqlite3_column_count(st);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(db));
  const bool haveRow = rc == SQLITE_ROW;

  TQueryRows out;
  out.fLimits = limits;
  std::vector<TCellCopy> copies;
  for (int c = 0; c < columns; ++c) {
    out.fColumns.push_back(DescribeColumn(db, st, c, haveRow, booleanColumns));
    copies.push_back(CellCopy(PacketFieldType(out.fColumns.back().Column)));
  }
  // The copied cells are about the size of the packet (texts shrink in the code page, date-times
  // take 8 bytes instead of 23): far beyond the packet's bound, the copy stops too.
  const size_t maxCopied = 3 * limits.MaxBytes;
  while (rc == SQLITE_ROW) {
    // Checked before a row is copied, so a statement with exactly MaxRows rows still passes.
    if (out.fRows >= limits.MaxRows)
      throw EDatabaseError("The result has more than " + std::to_string(limits.MaxRows) +
                           " rows; narrow the query");
    for (int c = 0; c < columns; ++c) CopyCell(out.fCells, st, c, copies[static_cast<size_t>(c)]);
    ++out.fRows;
    if (out.fCells.size() > maxCopied) TooLarge(limits);
    // With a cap, stepping stops right after the capped row, so the remaining rows are never read
    // and cannot trip a limit.
    if (maxRows > 0 && out.fRows >= maxRows) break;
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw EDatabaseError(sqlite3_errmsg(db));
  }
  return out;
}

// A result handed over already encoded is returned as it is. Otherwise the cells are read back in
// column order for each row, through the same limits as the builder applies.
TEncodedResult TQueryRows::Encode() && {
  if (fDone) return std::move(fEncoded);
  TResultBuilder b(fColumns, fLimits);
  const std::vector<TFieldType>& types = b.Types();
  std::string scratch;
  size_t at = 0;
  for (size_t r = 0; r < fRows; ++r) {
    TPacketWriter& w = b.BeginRow();
    for (TFieldType type : types) EncodeCell(w, fCells, at, type, scratch);
    b.EndRow();
  }
  // The copied cells are released before Finish assembles the packet, so both are not held at
  // once.
  fCells = std::string();
  return b.Finish();
}

}  // namespace tolvex::server
