// Writer of Excel 97-2003 workbooks (.xls: BIFF8 records inside a compound document).
//
// A value type that collects one table (a header row of column captions, then data rows) and
// writes it as a workbook. Every cell keeps its type: numbers, booleans and date-times are stored
// as such (date-times as serial numbers with a date-time format), text goes through the shared
// string table, and an empty cell is simply left out. A sheet holds at most 65536 rows, so the
// data continue on further sheets ("Sheet2", ...), each beginning with the header row again.
// The header row is bold and centred; column widths come from the caller.
//
// Not thread-safe; one writer per export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"
#include "platform/text/date_time.h"

namespace tolvex {

// Raised for a file that cannot be written; the message names the path.
class EXlsWriteError : public EFCreateError {
 public:
  using EFCreateError::EFCreateError;
};

struct TXlsColumn {
  std::string Caption;       // UTF-8
  double WidthChars = 10.0;  // in characters of the default font, as Excel counts widths

  // Excel's character unit is about 7 pixels of its default font plus 5 pixels of padding.
  static double PixelsToChars(int pixels) { return pixels <= 5 ? 0.0 : (pixels - 5) / 7.0; }
};

class TXlsWriter {
 public:
  static constexpr uint32_t kMaxRowsPerSheet = 65536;
  static constexpr size_t kMaxColumns = 256;
  static constexpr size_t kMaxTextLength = 32767;  // UTF-16 units in one cell; longer is cut

  // Raises Exception for more than 256 columns.
  explicit TXlsWriter(std::vector<TXlsColumn> columns);

  // Rows are built cell by cell from the left: BeginRow, then one Add... per column. Cells not
  // added by the next BeginRow (or the save) stay empty; adding past the last column raises.
  // Cells are encoded as they are added, so a writer holds about the size of the file.
  void ReserveRows(size_t rows);  // optional: avoids regrowing buffers
  void BeginRow();
  void AddEmpty();
  void AddNumber(double value);
  void AddText(std::string_view utf8);
  void AddBoolean(bool value);
  void AddDateTime(TDateTime value);  // shown as yyyy-mm-dd hh:mm:ss
  void AddDate(TDateTime value);      // shown as yyyy-mm-dd

  size_t ColumnCount() const { return fColumns.size(); }
  size_t RowCount() const { return fRowCount; }
  size_t SheetCount() const { return fSheetCells.empty() ? 1 : fSheetCells.size(); }
  size_t UniqueTextCount() const { return fTextStart.size() - 1; }

  // The Workbook stream alone (the BIFF8 records), and the whole .xls file.
  std::string BuildWorkbookStream() const;
  std::string SaveToBytes() const;

  // Writes the file under a temporary name in the same folder and renames it onto path, so that
  // a failure never leaves a half-written file under the target's name. Raises EXlsWriteError
  // naming path when the folder or the target cannot be written (for example a directory sits
  // where the file should go).
  void SaveToFile(const std::string& path) const;

 private:
  struct TParts;
  void BuildParts(TParts& parts) const;
  uint16_t CellColumn();
  void PutNumberCell(double value, uint16_t xf);
  uint32_t InternText(std::string_view utf8);
  void AppendSst(std::string& out) const;

  std::vector<TXlsColumn> fColumns;
  std::vector<uint32_t> fCaptionText;  // shared-string index of each caption
  size_t fRowCount = 0;
  size_t fNextColumn = 0;
  size_t fReservedRows = 0;
  uint16_t fSheetRow = 0;                // row of the current data row in its sheet
  std::vector<std::string> fSheetCells;  // cell records of each sheet's data rows

  // Shared strings: their UTF-8 back to back, with a start offset per string (and one past the
  // end), found again through an open-addressing table of string index + 1 (0 is a free slot) in
  // the low half of each slot and the upper half of the string's hash (which also picks the slot)
  // in the high half, so that a probe reads the arena only when the hashes agree and the table
  // grows without hashing the texts again.
  std::string fTextArena;
  std::vector<uint32_t> fTextStart{0};
  std::vector<uint64_t> fTextSlots;
  uint32_t fTextRefs = 0;  // text cells of the data rows, for the table's total count
};

}  // namespace tolvex
