#include "platform/xls/xls_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/core/file_system.h"
#include "platform/core/huge_pages.h"
#include "platform/core/process_info.h"
#include "platform/text/ansi_string.h"
#include "platform/xls/compound_file.h"

namespace tolvex {

namespace {

// Record identifiers of the BIFF8 records we write.
constexpr uint16_t rtBof = 0x0809;
constexpr uint16_t rtEof = 0x000A;
constexpr uint16_t rtCodePage = 0x0042;
constexpr uint16_t rtWindow1 = 0x003D;
constexpr uint16_t rtDateMode = 0x0022;
constexpr uint16_t rtFont = 0x0031;
constexpr uint16_t rtFormat = 0x041E;
constexpr uint16_t rtXf = 0x00E0;
constexpr uint16_t rtStyle = 0x0293;
constexpr uint16_t rtBoundSheet = 0x0085;
constexpr uint16_t rtSst = 0x00FC;
constexpr uint16_t rtContinue = 0x003C;
constexpr uint16_t rtExtSst = 0x00FF;
constexpr uint16_t rtDimensions = 0x0200;
constexpr uint16_t rtColInfo = 0x007D;
constexpr uint16_t rtWindow2 = 0x023E;
constexpr uint16_t rtNumber = 0x0203;
constexpr uint16_t rtBoolErr = 0x0205;
constexpr uint16_t rtLabelSst = 0x00FD;

constexpr size_t kMaxRecordData = 8224;

// Cell formats: 0..14 are the style records every workbook carries, 15 the default cell format.
constexpr uint16_t kXfDefault = 15;
constexpr uint16_t kXfDateTime = 16;
constexpr uint16_t kXfDate = 17;
constexpr uint16_t kXfHeader = 18;
constexpr uint16_t kFmtDateTime = 164;  // first number of a workbook's own formats
constexpr uint16_t kFmtDate = 165;
constexpr uint16_t kFontBold = 5;  // font index 4 does not exist in BIFF; the fifth FONT is 5

constexpr uint32_t kDataRowsPerSheet = TXlsWriter::kMaxRowsPerSheet - 1;  // one row for the header

inline void Put8(std::string& b, uint8_t v) {
  b.push_back(char(v));
}
inline void Put16(std::string& b, uint16_t v) {
  char c[2] = {char(v & 0xFF), char(v >> 8)};
  b.append(c, 2);
}
inline void Put32(std::string& b, uint32_t v) {
  char c[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
  b.append(c, 4);
}
inline void Store16(char* p, uint16_t v) {
  p[0] = char(v & 0xFF);
  p[1] = char(v >> 8);
}
inline void Store32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}
inline void StoreDouble(char* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 0; i < 8; ++i) p[i] = char((bits >> (8 * i)) & 0xFF);
}
inline void Patch16(std::string& b, size_t at, uint16_t v) {
  Store16(&b[at], v);
}
inline void Patch32(std::string& b, size_t at, uint32_t v) {
  Store32(&b[at], v);
}

// Opens a record and returns the offset of its length field; CloseRecord fills it in.
size_t OpenRecord(std::string& b, uint16_t id) {
  Put16(b, id);
  Put16(b, 0);
  return b.size() - 2;
}
void CloseRecord(std::string& b, size_t lengthAt) {
  size_t len = b.size() - lengthAt - 2;
  if (len > kMaxRecordData) throw Exception("xls: record too long");
  Patch16(b, lengthAt, uint16_t(len));
}

bool NeedsWideChars(std::u16string_view s) {
  for (char16_t c : s)
    if (c > 0xFF) return true;
  return false;
}

void PutChars(std::string& b, std::u16string_view s, bool wide) {
  for (char16_t c : s) {
    if (wide)
      Put16(b, uint16_t(c));
    else
      Put8(b, uint8_t(c));
  }
}

// A string with an 8-bit length (sheet and font names).
void PutShortString(std::string& b, std::u16string_view s) {
  bool wide = NeedsWideChars(s);
  Put8(b, uint8_t(s.size()));
  Put8(b, wide ? 1 : 0);
  PutChars(b, s, wide);
}

// A string with a 16-bit length (format codes).
void PutString(std::string& b, std::u16string_view s) {
  bool wide = NeedsWideChars(s);
  Put16(b, uint16_t(s.size()));
  Put8(b, wide ? 1 : 0);
  PutChars(b, s, wide);
}

void PutBof(std::string& b, uint16_t substreamType) {
  size_t at = OpenRecord(b, rtBof);
  Put16(b, 0x0600);  // BIFF8
  Put16(b, substreamType);
  Put16(b, 0x0DBB);  // build and year of the writing application, as Excel 97 writes them
  Put16(b, 0x07CC);
  Put32(b, 0);     // file history flags
  Put32(b, 0x06);  // lowest version able to read the file: BIFF8
  CloseRecord(b, at);
}

void PutEof(std::string& b) {
  Put16(b, rtEof);
  Put16(b, 0);
}

void PutFont(std::string& b, bool bold) {
  size_t at = OpenRecord(b, rtFont);
  Put16(b, 200);                // 10 points, in twips
  Put16(b, bold ? 0x0001 : 0);  // bit 0 repeats the weight's boldness for older readers
  Put16(b, 0x7FFF);             // automatic colour
  Put16(b, bold ? 700 : 400);
  Put16(b, 0);  // no super/subscript
  Put8(b, 0);   // no underline
  Put8(b, 0);   // family
  Put8(b, 0);   // character set
  Put8(b, 0);
  PutShortString(b, u"Arial");
  CloseRecord(b, at);
}

void PutFormat(std::string& b, uint16_t index, std::u16string_view code) {
  size_t at = OpenRecord(b, rtFormat);
  Put16(b, index);
  PutString(b, code);
  CloseRecord(b, at);
}

// usedAttributes: which groups (number format 0x04, font 0x08, alignment 0x10...) differ from
// the parent style; for style records the flags are inverted, and all clear means "all apply".
void PutXf(std::string& b, uint16_t font, uint16_t format, bool style, uint8_t alignment,
           uint8_t usedAttributes) {
  size_t at = OpenRecord(b, rtXf);
  Put16(b, font);
  Put16(b, format);
  Put16(b, style ? 0xFFF5 : 0x0001);  // locked; a style has parent 0xFFF, a cell format parent 0
  Put8(b, alignment);                 // bits 0-2 horizontal, 4-6 vertical (2 = bottom)
  Put8(b, 0);                         // rotation
  Put8(b, 0);                         // indent, shrink, direction
  Put8(b, usedAttributes);
  Put32(b, 0);       // no borders
  Put32(b, 0);       // no fill pattern
  Put16(b, 0x20C0);  // pattern colours: automatic foreground (64) and background (65)
  CloseRecord(b, at);
}

std::u16string SheetName(size_t index) {
  std::string n = "Sheet" + std::to_string(index + 1);
  return std::u16string(n.begin(), n.end());
}

// UTF-8 to UTF-16 without the C library's converter (this runs once per distinct text); a
// malformed sequence becomes U+FFFD.
void DecodeUtf8(std::string_view s, std::u16string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint32_t c = *p;
    if (c < 0x80) {
      out.push_back(char16_t(c));
      ++p;
      continue;
    }
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0 || c > 0xF4 || end - p <= extra) {
      out.push_back(u'\xFFFD');
      ++p;
      continue;
    }
    uint32_t cp = c & (0x3F >> extra);
    bool ok = true;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\xFFFD');
      ++p;
      continue;
    }
    p += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  if (out.size() > TXlsWriter::kMaxTextLength) {
    size_t n = TXlsWriter::kMaxTextLength;
    if (out[n - 1] >= 0xD800 && out[n - 1] <= 0xDBFF) --n;  // keep surrogate pairs whole
    out.resize(n);
  }
}

uint64_t HashText(std::string_view s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h ^ (h >> 29);
}

}  // namespace

struct TXlsWriter::TParts {
  std::string Globals;
  std::vector<std::string> Heads, Tails;
};

TXlsWriter::TXlsWriter(std::vector<TXlsColumn> columns) : fColumns(std::move(columns)) {
  if (fColumns.size() > kMaxColumns)
    throw Exception("xls: a sheet holds at most 256 columns, not " +
                    std::to_string(fColumns.size()));
  fTextSlots.assign(1024, 0);
  // The captions go into the shared strings first; they repeat on every sheet.
  for (const TXlsColumn& c : fColumns) fCaptionText.push_back(InternText(c.Caption));
}

void TXlsWriter::ReserveRows(size_t rows) {
  fReservedRows = rows;
  // Room for a short text in every cell: address space, which costs nothing until it is written,
  // against copying the whole arena each time it doubles.
  const size_t cells = std::min(rows, size_t(kDataRowsPerSheet) * 16) * fColumns.size();
  fTextArena.reserve(fTextArena.size() + cells * 8);
  AdviseHugePages(fTextArena.data(), fTextArena.capacity());
}

void TXlsWriter::BeginRow() {
  if (fRowCount % kDataRowsPerSheet == 0) {
    fSheetCells.emplace_back();
    size_t rows = fReservedRows > fRowCount ? fReservedRows - fRowCount : 0;
    if (rows > kDataRowsPerSheet) rows = kDataRowsPerSheet;
    fSheetCells.back().reserve(rows * fColumns.size() * 18);  // 18: the longest cell record
    AdviseHugePages(fSheetCells.back().data(), fSheetCells.back().capacity());
    fSheetRow = 0;
  }
  ++fRowCount;
  ++fSheetRow;
  fNextColumn = 0;
}

uint16_t TXlsWriter::CellColumn() {
  if (fRowCount == 0) throw Exception("xls: a cell was added before the first row");
  if (fNextColumn >= fColumns.size())
    throw Exception("xls: row " + std::to_string(fRowCount) + " has more cells than columns");
  return uint16_t(fNextColumn++);
}

uint32_t TXlsWriter::InternText(std::string_view utf8) {
  const size_t mask = fTextSlots.size() - 1;
  const uint64_t hash = HashText(utf8);
  const uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  size_t slot = (hash >> 32) & mask;
  while (uint64_t entry = fTextSlots[slot]) {
    if ((entry & 0xFFFFFFFF00000000ull) == tag) {
      const uint32_t i = uint32_t(entry) - 1;
      std::string_view known(fTextArena.data() + fTextStart[i], fTextStart[i + 1] - fTextStart[i]);
      if (known == utf8) return i;
    }
    slot = (slot + 1) & mask;
  }
  if (fTextArena.size() + utf8.size() > 0xFFFFFFFFu)
    throw Exception("xls: too much distinct text for one workbook");
  const uint32_t index = uint32_t(fTextStart.size() - 1);
  fTextArena.append(utf8);
  fTextStart.push_back(uint32_t(fTextArena.size()));
  fTextSlots[slot] = tag | (index + 1);
  if ((index + 1) * 2 > fTextSlots.size()) {  // keep the table at most half full
    std::vector<uint64_t> bigger;
    bigger.reserve(fTextSlots.size() * 2);
    AdviseHugePages(bigger.data(), bigger.capacity() * sizeof(uint64_t));  // before it is zeroed
    bigger.resize(fTextSlots.size() * 2, 0);
    const size_t m = bigger.size() - 1;
    for (uint64_t entry : fTextSlots) {
      if (!entry) continue;
      size_t s = (entry >> 32) & m;  // the slot comes from the hash half the entry keeps
      while (bigger[s]) s = (s + 1) & m;
      bigger[s] = entry;
    }
    fTextSlots.swap(bigger);
  }
  return index;
}

void TXlsWriter::AddEmpty() {
  CellColumn();
}

void TXlsWriter::PutNumberCell(double value, uint16_t xf) {
  const uint16_t col = CellColumn();
  char rec[18];
  Store16(rec, rtNumber);
  Store16(rec + 2, 14);
  Store16(rec + 4, fSheetRow);
  Store16(rec + 6, col);
  Store16(rec + 8, xf);
  StoreDouble(rec + 10, value);
  fSheetCells.back().append(rec, 18);
}

void TXlsWriter::AddNumber(double value) {
  PutNumberCell(value, kXfDefault);
}
void TXlsWriter::AddDateTime(TDateTime value) {
  PutNumberCell(value, kXfDateTime);
}
void TXlsWriter::AddDate(TDateTime value) {
  PutNumberCell(value, kXfDate);
}

void TXlsWriter::AddText(std::string_view utf8) {
  const uint16_t col = CellColumn();
  char rec[14];
  Store16(rec, rtLabelSst);
  Store16(rec + 2, 10);
  Store16(rec + 4, fSheetRow);
  Store16(rec + 6, col);
  Store16(rec + 8, kXfDefault);
  Store32(rec + 10, InternText(utf8));
  fSheetCells.back().append(rec, 14);
  ++fTextRefs;
}

void TXlsWriter::AddBoolean(bool value) {
  const uint16_t col = CellColumn();
  char rec[12];
  Store16(rec, rtBoolErr);
  Store16(rec + 2, 8);
  Store16(rec + 4, fSheetRow);
  Store16(rec + 6, col);
  Store16(rec + 8, kXfDefault);
  rec[10] = char(value ? 1 : 0);
  rec[11] = 0;  // a boolean, not an error code
  fSheetCells.back().append(rec, 12);
}

// The shared strings, split over CONTINUE records where one record would grow past its limit.
// A string's header (length and flags) never splits; its characters may, and each CONTINUE that
// carries the rest of a string starts with the flags byte again. EXTSST then indexes every
// dsst-th string by its stream position and its offset in its record. out holds the stream from
// its beginning, so its size is the stream position.
void TXlsWriter::AppendSst(std::string& out) const {
  const uint32_t unique = uint32_t(UniqueTextCount());
  const uint32_t total = fTextRefs + uint32_t(fColumns.size() * SheetCount());
  uint32_t perBucket = unique / 128 + 1;
  if (perBucket < 8) perBucket = 8;
  struct TBucket {
    uint32_t StreamPos;
    uint16_t RecordOffset;
  };
  std::vector<TBucket> buckets;
  out.reserve(out.size() + fTextArena.size() * 2 + unique * 3 + 1024);
  AdviseHugePages(out.data(), out.capacity());

  size_t recordStart = out.size();
  size_t lengthAt = OpenRecord(out, rtSst);
  Put32(out, total);
  Put32(out, unique);
  auto space = [&] { return kMaxRecordData - (out.size() - recordStart - 4); };
  auto nextRecord = [&] {
    CloseRecord(out, lengthAt);
    recordStart = out.size();
    lengthAt = OpenRecord(out, rtContinue);
  };

  std::u16string s;
  for (uint32_t i = 0; i < unique; ++i) {
    DecodeUtf8(
        std::string_view(fTextArena.data() + fTextStart[i], fTextStart[i + 1] - fTextStart[i]), s);
    const bool wide = NeedsWideChars(s);
    const size_t charSize = wide ? 2 : 1;
    if (space() < 3 + (s.empty() ? 0 : charSize)) nextRecord();
    if (i % perBucket == 0)
      buckets.push_back({uint32_t(out.size()), uint16_t(out.size() - recordStart)});
    Put16(out, uint16_t(s.size()));
    Put8(out, wide ? 1 : 0);
    size_t pos = 0;
    while (pos < s.size()) {
      size_t n = std::min(s.size() - pos, space() / charSize);
      if (n == 0) {
        nextRecord();
        Put8(out, wide ? 1 : 0);
        continue;
      }
      PutChars(out, std::u16string_view(s).substr(pos, n), wide);
      pos += n;
    }
  }
  CloseRecord(out, lengthAt);

  size_t at = OpenRecord(out, rtExtSst);
  Put16(out, uint16_t(perBucket));
  for (const TBucket& b : buckets) {
    Put32(out, b.StreamPos);
    Put16(out, b.RecordOffset);
    Put16(out, 0);
  }
  CloseRecord(out, at);
}

// Everything but the data rows' cells: the globals, and per sheet the records before and after
// its cells. The globals name each sheet's stream position, known once the sizes are.
void TXlsWriter::BuildParts(TParts& parts) const {
  const size_t sheets = SheetCount();
  const size_t cols = fColumns.size();
  std::string& out = parts.Globals;

  PutBof(out, 0x0005);
  size_t at = OpenRecord(out, rtCodePage);
  Put16(out, 1200);  // UTF-16
  CloseRecord(out, at);

  at = OpenRecord(out, rtWindow1);
  Put16(out, 0);  // window position
  Put16(out, 0);
  Put16(out, 0x4000);  // window size
  Put16(out, 0x2000);
  Put16(out, 0x0038);  // show the scroll bars and the sheet tabs
  Put16(out, 0);       // active sheet
  Put16(out, 0);       // first visible tab
  Put16(out, 1);       // selected tabs
  Put16(out, 0x0258);  // tab bar width ratio
  CloseRecord(out, at);

  at = OpenRecord(out, rtDateMode);
  Put16(out, 0);  // serial numbers count from 1899-12-30, like TDateTime
  CloseRecord(out, at);

  for (int i = 0; i < 4; ++i) PutFont(out, false);
  PutFont(out, true);

  PutFormat(out, kFmtDateTime, u"yyyy-mm-dd hh:mm:ss");
  PutFormat(out, kFmtDate, u"yyyy-mm-dd");

  for (int i = 0; i < 15; ++i) PutXf(out, 0, 0, true, 0x20, i == 0 ? 0 : 0xF4);
  PutXf(out, 0, 0, false, 0x20, 0);                    // 15: default cell
  PutXf(out, 0, kFmtDateTime, false, 0x20, 0x04);      // 16: date-time
  PutXf(out, 0, kFmtDate, false, 0x20, 0x04);          // 17: date
  PutXf(out, kFontBold, 0, false, 0x22, 0x08 | 0x10);  // 18: header, bold and centred

  at = OpenRecord(out, rtStyle);
  Put16(out, 0x8000);  // built-in style on XF 0
  Put8(out, 0);        // "Normal"
  Put8(out, 0xFF);
  CloseRecord(out, at);

  std::vector<size_t> offsetSlots;
  for (size_t s = 0; s < sheets; ++s) {
    at = OpenRecord(out, rtBoundSheet);
    offsetSlots.push_back(out.size());
    Put32(out, 0);  // stream position of the sheet's BOF, filled in below
    Put8(out, 0);   // visible
    Put8(out, 0);   // worksheet
    PutShortString(out, SheetName(s));
    CloseRecord(out, at);
  }
  AppendSst(out);
  PutEof(out);

  for (size_t s = 0; s < sheets; ++s) {
    const size_t rows = fRowCount == 0   ? 0
                        : s + 1 < sheets ? kDataRowsPerSheet
                                         : fRowCount - s * kDataRowsPerSheet;
    std::string& head = parts.Heads.emplace_back();
    PutBof(head, 0x0010);
    for (size_t c = 0; c < cols; ++c) {
      at = OpenRecord(head, rtColInfo);
      Put16(head, uint16_t(c));
      Put16(head, uint16_t(c));
      double w = fColumns[c].WidthChars;
      if (!(w >= 0)) w = 0;
      if (w > 255) w = 255;
      Put16(head, uint16_t(w * 256 + 0.5));
      Put16(head, kXfDefault);
      Put16(head, w == 0 ? 0x0001 : 0);  // a zero width hides the column
      Put16(head, 0);
      CloseRecord(head, at);
    }
    at = OpenRecord(head, rtDimensions);
    Put32(head, 0);
    Put32(head, uint32_t(rows + 1));
    Put16(head, 0);
    Put16(head, uint16_t(cols));
    Put16(head, 0);
    CloseRecord(head, at);
    for (size_t c = 0; c < cols; ++c) {
      at = OpenRecord(head, rtLabelSst);
      Put16(head, 0);
      Put16(head, uint16_t(c));
      Put16(head, kXfHeader);
      Put32(head, fCaptionText[c]);
      CloseRecord(head, at);
    }

    std::string& tail = parts.Tails.emplace_back();
    at = OpenRecord(tail, rtWindow2);
    Put16(tail, s == 0 ? 0x06B6 : 0x00B6);  // grid lines, headers, zeros; first sheet active
    Put16(tail, 0);                         // top row
    Put16(tail, 0);                         // left column
    Put16(tail, 0x40);                      // automatic grid-line colour
    Put16(tail, 0);
    Put16(tail, 0);  // zoom in page-break preview: default
    Put16(tail, 0);  // zoom in normal view: default
    Put32(tail, 0);
    CloseRecord(tail, at);
    PutEof(tail);
  }

  uint64_t pos = out.size();
  for (size_t s = 0; s < sheets; ++s) {
    if (pos > 0x7FFFFFFFu) throw Exception("xls: workbook larger than 2 GB");
    Patch32(out, offsetSlots[s], uint32_t(pos));
    pos += parts.Heads[s].size() + parts.Tails[s].size() +
           (s < fSheetCells.size() ? fSheetCells[s].size() : 0);
  }
}

namespace {

std::vector<std::string_view> Pieces(const std::string& globals,
                                     const std::vector<std::string>& heads,
                                     const std::vector<std::string>& cells,
                                     const std::vector<std::string>& tails) {
  std::vector<std::string_view> p{globals};
  for (size_t s = 0; s < heads.size(); ++s) {
    p.push_back(heads[s]);
    if (s < cells.size()) p.push_back(cells[s]);
    p.push_back(tails[s]);
  }
  return p;
}

}  // namespace

std::string TXlsWriter::BuildWorkbookStream() const {
  TParts parts;
  BuildParts(parts);
  std::string out;
  for (std::string_view p : Pieces(parts.Globals, parts.Heads, fSheetCells, parts.Tails)) out += p;
  return out;
}

std::string TXlsWriter::SaveToBytes() const {
  return BuildCompoundFile(u"Workbook", BuildWorkbookStream());
}

namespace {

std::string FileError(const std::string& path, int err) {
  return "Cannot create file \"" + path + "\". " + std::strerror(err);
}

// Removes the temporary file unless released.
struct TTempFileGuard {
  std::string Path;
  bool Armed = true;
  ~TTempFileGuard() {
    if (Armed) RemoveFileUtf8(Path);
  }
};

}  // namespace

void TXlsWriter::SaveToFile(const std::string& path) const {
  namespace fs = std::filesystem;
  TParts parts;
  BuildParts(parts);

  const fs::path target = PathFromUtf8(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  static std::atomic<unsigned> counter{0};
  std::string tempPath;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tempPath = Utf8FromPath(folder / PathFromUtf8("." + Utf8FromPath(target.filename()) + "." +
                                                  std::to_string(CurrentProcessId()) + "." +
                                                  std::to_string(counter++) + ".tmp"));
    fd = OpenFileDescriptor(tempPath, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno != EEXIST) throw EXlsWriteError(FileError(path, errno));
  }
  if (fd < 0) throw EXlsWriteError(FileError(path, EEXIST));
  TTempFileGuard guard{tempPath};
  CloseFileDescriptor(fd);

  {
    std::ofstream out(PathFromUtf8(tempPath), std::ios::binary | std::ios::trunc);
    if (!out) throw EXlsWriteError(FileError(path, errno ? errno : EIO));
    try {
      WriteCompoundFile(out, u"Workbook",
                        Pieces(parts.Globals, parts.Heads, fSheetCells, parts.Tails));
      out.flush();
    } catch (const EWriteError&) {
      throw EXlsWriteError(FileError(path, errno ? errno : EIO));
    }
    if (!out) throw EXlsWriteError(FileError(path, errno ? errno : EIO));
  }
  // Replaces an earlier export of the same name (which std::rename does not do on Windows).
  int moveError = 0;
  if (!MoveFileReplacing(tempPath, path, moveError))
    throw EXlsWriteError(FileError(path, moveError));
  guard.Armed = false;
}

}  // namespace tolvex
