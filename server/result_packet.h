// Query results as data packets. A result is encoded once, straight from the SQLite statement; a
// page of it is a copy of a slice of the encoded rows behind the same metadata, so paging never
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
#include <vector>

#include "platform/rpc/variant.h"
#include "server/database.h"

namespace tolvex::server {

// Bounds of one encoded result; beyond either the query is refused.
struct TResultLimits {
  size_t MaxRows = 1000000;
  size_t MaxBytes = 64u * 1024 * 1024;
};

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
  friend TEncodedResult EncodeResult(sqlite3*, sqlite3_stmt*, const std::set<std::string>&,
                                     const TResultLimits&, size_t);
  std::vector<uint8_t> fPacket;   // the whole packet: header, parameters, fields, every row
  size_t fHeadSize = 0;           // bytes before the first row
  std::vector<size_t> fRowStart;  // row r is fPacket[fHeadSize + fRowStart[r], ... [r + 1])
};

// Steps st (bound, reset) to the end and encodes its rows, at most maxRows of them (0: no cap).
// booleanColumns names computed columns that the statement casts to bit. Raises EDatabaseError on
// a failed step and when the result exceeds limits.
TEncodedResult EncodeResult(sqlite3* db, sqlite3_stmt* st,
                            const std::set<std::string>& booleanColumns,
                            const TResultLimits& limits, size_t maxRows = 0);

// The lower-case names of the columns that a statement's text casts to bit ("CAST(0 as bit) as
// SelectFlag"): SQLite has no boolean type, so the declared kind is taken from the text.
std::set<std::string> BitColumns(const std::string& tsql);

}  // namespace tolvex::server
