// Query results as data packets. A result is encoded once, from the cells its query read; a page
// of it is a copy of a slice of the encoded rows behind the same metadata, so paging never
// runs or scans the query again.
//
// The metadata carries what a delta needs to come back addressed: the packet parameter
// "TABLE_NAME" (when every column that comes from a table comes from the same one) and, per field,
// "ORIGIN" ("table.column"); a column computed by the query carries "SERVER_CALC" true so that it
// is never written back. Field kinds follow the declared column types (sql_runner.h); a computed
// column takes the kind of its first value (Integer when there are no rows), or Boolean when the
// statement casts it to bit.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataset/data_packet.h"
#include "platform/rpc/variant.h"
#include "server/database.h"
#include "server/sql_runner.h"

namespace tolvex::server {

// Bounds of one encoded result; beyond either the query is refused.
struct TResultLimits {
  size_t MaxRows = 1000000;
  size_t MaxBytes = 64u * 1024 * 1024;
};

class TResultBuilder;

class TEncodedResult {
 public:
  size_t RowCount() const { return fRowStart.empty() ? 0 : fRowStart.size() - 1; }
  size_t Bytes() const { return fPacket.size() + fRowStart.size() * sizeof(size_t); }
  // The data packet of rows [from, from + count) (cut to the rows there are).
  std::vector<uint8_t> PageBytes(size_t from, size_t count) const;
  Variant Page(size_t from, size_t count) const {
    return Variant::ByteArray(PageBytes(from, count));
  }
  Variant All() const { return Page(0, RowCount()); }
  // The whole packet without a copy; the result is spent afterwards.
  Variant TakeAll() { return Variant::ByteArray(std::move(fPacket)); }

 private:
  friend class TResultBuilder;
  std::vector<uint8_t> fPacket;   // the whole packet: header, parameters, fields, every row
  size_t fHeadSize = 0;           // bytes before the first row
  std::vector<size_t> fRowStart;  // row r is fPacket[fHeadSize + fRowStart[r], ... [r + 1])
};

// One column of a result as its packet describes it. Both engines describe their columns in these
// terms (with the SQLite schema's spelling of tables and columns), so that a result is the same
// packet from either.
struct TPacketColumn {
  TResultColumn Column;
  std::string Table;   // the stored table the column comes from; empty: computed by the query
  std::string Origin;  // its column name there
};

// Writes a result packet from any engine's rows: the metadata from the columns (field kinds and
// sizes, "ORIGIN" or "SERVER_CALC" per field, "TABLE_NAME"), then the rows, each checked against
// the limits. An engine's row loop writes the cells itself (no call per cell through this class):
//   TResultBuilder b(columns, limits);
//   while (<a row>) { TPacketWriter& w = b.BeginRow(); <one Add... per column>; b.EndRow(); }
//   return b.Finish();
class TResultBuilder {
 public:
  TResultBuilder(const std::vector<TPacketColumn>& columns, const TResultLimits& limits);
  // The field kind of each column, in order.
  const std::vector<TFieldType>& Types() const { return fTypes; }
  size_t RowCount() const { return fResult.RowCount(); }
  // Raises EDatabaseError when the result would exceed the row limit.
  TPacketWriter& BeginRow();
  // Raises EDatabaseError when the result exceeds the byte limit.
  void EndRow();
  TEncodedResult Finish();

 private:
  TPacketWriter fWriter;
  std::vector<TFieldType> fTypes;
  TResultLimits fLimits;
  TEncodedResult fResult;
};

// The field kind a column is sent as.
TFieldType PacketFieldType(const TResultColumn& c);
// A stored date-time's text ("yyyy-mm-dd[ hh:nn:ss[.z...]]") as a date-time cell; a text that is
// no date-time is sent as null.
void AddStoredDateTime(TPacketWriter& w, std::string_view text);
// A UTF-8 text as a cell of the ANSI code page; scratch is reused from cell to cell.
void AddAnsiText(TPacketWriter& w, std::string_view utf8, std::string& scratch);

// A query's rows as read inside its transaction, written as a packet after it. A SQLite reader
// holds the file's shared lock until its transaction ends, and a save's commit waits for every such
// lock (and lets no new reader in meanwhile): so the reader only copies the cells out, and their
// conversion to the packet's kinds (code page, date-times) runs once the lock is released. An
// engine that encodes as it reads hands over the finished result instead.
class TQueryRows {
 public:
  TQueryRows() = default;
  explicit TQueryRows(TEncodedResult encoded) : fEncoded(std::move(encoded)), fDone(true) {}
  // The packet. Raises EDatabaseError when the result exceeds its limits.
  TEncodedResult Encode() &&;

 private:
  friend TQueryRows ReadResult(sqlite3*, sqlite3_stmt*, const std::set<std::string>&,
                               const TResultLimits&, size_t);
  TEncodedResult fEncoded;
  bool fDone = false;
  std::vector<TPacketColumn> fColumns;
  TResultLimits fLimits;
  size_t fRows = 0;
  std::string fCells;  // per cell a tag (0: null) and its value: int64, double, or u32 size + bytes
};

// Steps st (bound, reset) to the end and copies out its rows, at most maxRows of them (0: no
// cap). booleanColumns names computed columns that the statement casts to bit. Raises
// EDatabaseError on a failed step and when the result exceeds limits.
TQueryRows ReadResult(sqlite3* db, sqlite3_stmt* st, const std::set<std::string>& booleanColumns,
                      const TResultLimits& limits, size_t maxRows = 0);

// The lower-case names of the columns that a statement's text casts to bit ("CAST(0 as bit) as
// SelectFlag"): SQLite has no boolean type, so the declared kind is taken from the text.
std::set<std::string> BitColumns(const std::string& tsql);

}  // namespace tolvex::server
