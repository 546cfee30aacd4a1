/*
 * Writes an open keyword list to a stream in one of three formats. The columns are fixed by
 * kColumns, and their order is the column order in every format. WriteKeywordList looks up each
 * column's field and kind once, then walks the records through ForEachRecord: CSV formats cells
 * straight into a buffer with AppendCsvCell, while JSON and the table go through ForEachRow and
 * CellText. Output collects in one string, which CSV and JSON write out whenever it passes 64 KiB.
 * The table must hold every row first, because each column's width depends on its widest cell.
 */
#include "cli/list_format.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/dataset/client_dataset.h"
#include "platform/text/date_time.h"

namespace tolvex {
namespace {

// One output column. Field is the name WriteKeywordList passes to FieldByName; Key labels the
// column in CSV and JSON, and Heading labels it in the table.
struct TListColumn {
  const char* Field;
  const char* Key;      // CSV header and JSON member
  const char* Heading;  // table heading: the page's label
  bool Right;           // numbers are right-aligned in the table
};

constexpr std::array<TListColumn, 9> kColumns = {{
    {"DSCode", "group", "词条分组", false},
    {"keyword2", "keyword", "关键词", false},
    {"TimeStart", "last_recharge", "最后充值时间", false},
    {"TimeEnd", "expiry", "到期时间", false},
    {"RemainDays", "remaining_days", "剩余天数", true},
    {"mBaiduDown", "drop_down", "已出下拉", false},
    {"mBaiduNum", "characters", "下拉字数", true},
    {"mBaiduPos", "position", "下拉位置", true},
    {"rec_id", "rec_id", "记录号", true},
}};

enum class TKind { Text, Date, Bool, Number };

// Every field type not listed below counts as Number and is printed through AsLargeInt.
TKind KindOf(const TField* f) {
  switch (f->DataType()) {
    case TFieldType::ftBoolean:
      return TKind::Bool;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      return TKind::Date;
    case TFieldType::ftString:
    case TFieldType::ftWideString:
    case TFieldType::ftMemo:
    case TFieldType::ftWideMemo:
      return TKind::Text;
    default:
      return TKind::Number;
  }
}

// The cell's text; null gives "" (and isNull true).
std::string CellText(const TField* f, TKind kind, bool& isNull) {
  isNull = f->IsNull();
  if (isNull) return {};
  switch (kind) {
    case TKind::Bool:
      return f->AsBoolean() ? "true" : "false";
    case TKind::Date:
      return FormatDateTime("yyyy-mm-dd hh:nn:ss", f->AsDateTime());
    case TKind::Number:
      return std::to_string(f->AsLargeInt());
    case TKind::Text:
      return f->AsString();
  }
  return {};
}

// Declared ahead because AppendCsvCell, defined before it, hands its text cells to it.
void AppendCsv(std::string& out, const std::string& text);

// The last width digits of v (v >= 0) at p.
void PutDigits(char* p, int v, int width) {
  // Fills from the right, one digit per step, so leading positions get zeros and higher digits are
  // dropped: v=7 with width 2 writes "07"; v=123 with width 2 writes "23".
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

// The cell as CSV, written in place: the list's dates and numbers are most of its cells, and
// making a string of each one first was a fifth of tolvexctl's time for a long list. The text is
// CellText's (dates "yyyy-mm-dd hh:nn:ss"); only texts can need quotes.
void AppendCsvCell(std::string& out, const TField* f, TKind kind) {
  // A null cell writes nothing, which leaves an empty field between its commas.
  if (f->IsNull()) return;
  switch (kind) {
    case TKind::Bool:
      out += f->AsBoolean() ? "true" : "false";
      return;
    case TKind::Date: {
      // "yyyy-mm-dd hh:nn:ss"; a valid date's year has four digits at most.
      const TCivilTime t = DecodeDateTime(f->AsDateTime());
      // A template of the output's exact length: each PutDigits call overwrites one field at its
      // fixed offset, and the append drops the terminating null, leaving 19 characters.
      char text[] = "0000-00-00 00:00:00";
      PutDigits(text, t.Year, 4);
      PutDigits(text + 5, t.Month, 2);
      PutDigits(text + 8, t.Day, 2);
      PutDigits(text + 11, t.Hour, 2);
      PutDigits(text + 14, t.Minute, 2);
      PutDigits(text + 17, t.Second, 2);
      out.append(text, sizeof text - 1);
      return;
    }
    case TKind::Number: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, f->AsLargeInt()).ptr;
      out.append(digits, end);
      return;
    }
    case TKind::Text:
      return AppendCsv(out, f->AsString());
  }
}

void AppendCsv(std::string& out, const std::string& text) {
  // Quotes only when the text holds a comma, quote, CR or LF. Inside the quotes each quote is
  // doubled, so a"b becomes "a""b"; any other text is copied unchanged.
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  // Bytes are read unsigned, so UTF-8 bytes of 0x80 and up compare above 0x20 and pass through
  // unchanged; only ASCII control bytes are escaped.
  for (unsigned char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", ch);
          out += esc;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Walks every record from the first, calling record() on each; the position is restored.
template <class Record>
void ForEachRecord(TClientDataSet& list, Record record) {
  // The position is restored only when RecNo was positive; otherwise the list stays where the walk
  // left it.
  const int keep = list.RecNo();
  list.DisableControls();
  for (list.First(); !list.Eof(); list.Next()) record();
  if (keep > 0) list.SetRecNo(keep);
  list.EnableControls();
}

// Calls row(cells, nulls) for every record, as ForEachRecord.
template <class Row>
void ForEachRow(TClientDataSet& list, const std::vector<const TField*>& fields,
                const std::vector<TKind>& kinds, Row row) {
  // The two vectors are reused for every record, so row() sees their contents only during its
  // call; a caller that keeps a row must copy it, as the table does.
  std::vector<std::string> cells(fields.size());
  std::vector<bool> nulls(fields.size());
  ForEachRecord(list, [&] {
    for (size_t i = 0; i < fields.size(); ++i) {
      bool isNull;
      cells[i] = CellText(fields[i], kinds[i], isNull);
      nulls[i] = isNull;
    }
    row(cells, nulls);
  });
}

}  // namespace

bool ParseListFormat(std::string_view text, TListFormat& format) {
  // On an unknown text the format argument is left unchanged.
  if (text == "table")
    format = TListFormat::Table;
  else if (text == "csv")
    format = TListFormat::Csv;
  else if (text == "json")
    format = TListFormat::Json;
  else
    return false;
  return true;
}

int DisplayWidth(std::string_view s) {
  int width = 0;
  // Decodes UTF-8 by hand: the lead byte gives the sequence length and its payload bits, and each
  // following byte adds six bits. An invalid lead byte counts as one character of width 1 (as
  // U+FFFD). A sequence cut off at the end uses only the bytes that remain.
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t n;
    if (b < 0x80)
      c = b, n = 1;
    else if ((b >> 5) == 6)
      c = b & 0x1F, n = 2;
    else if ((b >> 4) == 14)
      c = b & 0x0F, n = 3;
    else if ((b >> 3) == 30)
      c = b & 0x07, n = 4;
    else
      c = 0xFFFD, n = 1;
    for (size_t k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    // Control characters take no column; every other character takes 1 or 2, so "关键词" is nine
    // bytes and width 6.
    if (c < 0x20) continue;
    width += IsWide(c) ? 2 : 1;
  }
  return width;
}

void WriteKeywordList(TClientDataSet& list, TListFormat format, std::ostream& out) {
  std::vector<const TField*> fields;
  std::vector<TKind> kinds;
  // fields and kinds run parallel to kColumns, so index i names the same column in all three
  // vectors and in every output format.
  for (const TListColumn& c : kColumns) {
    fields.push_back(list.FieldByName(c.Field));
    kinds.push_back(KindOf(fields.back()));
  }
  std::string buf;
  switch (format) {
    case TListFormat::Csv: {
      for (size_t i = 0; i < kColumns.size(); ++i) {
        if (i) buf += ',';
        buf += kColumns[i].Key;
      }
      // CSV lines end in CRLF, the header line included.
      buf += "\r\n";
      ForEachRecord(list, [&] {
        for (size_t i = 0; i < fields.size(); ++i) {
          if (i) buf += ',';
          AppendCsvCell(buf, fields[i], kinds[i]);
        }
        buf += "\r\n";
        // Once the buffer passes 65536 bytes it goes to out and is cleared, which keeps memory
        // bounded on long lists. The remainder is written after the switch.
        if (buf.size() > (1u << 16)) {
          out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
          buf.clear();
        }
      });
      break;
    }
    case TListFormat::Json: {
      buf += '[';
      bool first = true;
      ForEachRow(list, fields, kinds, [&](const auto& cells, const auto& nulls) {
        // Each object after the first is preceded by a comma, and each sits on its own line
        // indented by two spaces; an empty list prints just "[]".
        buf += first ? "\n  {" : ",\n  {";
        first = false;
        for (size_t i = 0; i < cells.size(); ++i) {
          if (i) buf += ", ";
          buf += '"';
          buf += kColumns[i].Key;
          buf += "\": ";
          // Numbers and booleans go out bare, dates and text as JSON strings, and a null cell as
          // null whatever its kind.
          if (nulls[i])
            buf += "null";
          else if (kinds[i] == TKind::Number || kinds[i] == TKind::Bool)
            buf += cells[i];
          else
            AppendJsonString(buf, cells[i]);
        }
        buf += '}';
        if (buf.size() > (1u << 16)) {
          out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
          buf.clear();
        }
      });
      buf += first ? "]\n" : "\n]\n";
      break;
    }
    case TListFormat::Table: {
      std::vector<std::vector<std::string>> rows;
      std::vector<int> widths;
      // Each width starts at its heading's display width (e.g. 8 for "剩余天数") and grows to the
      // widest cell below it.
      for (const TListColumn& c : kColumns) widths.push_back(DisplayWidth(c.Heading));
      ForEachRow(list, fields, kinds, [&](const auto& cells, const auto&) {
        std::vector<std::string> row(cells.begin(), cells.end());
        for (size_t i = 0; i < row.size(); ++i) {
          // Table booleans show as 是 or 否, and a null cell stays empty because CellText gave "".
          // Widths are measured after this replacement, so they match the printed text.
          if (kinds[i] == TKind::Bool && !row[i].empty()) row[i] = row[i] == "true" ? "是" : "否";
          widths[i] = std::max(widths[i], DisplayWidth(row[i]));
        }
        rows.push_back(std::move(row));
      });
      auto line = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i) {
          // pad is never negative, since widths[i] is the maximum over the heading and all rows.
          // Right-aligned columns pad before the cell and others after it, except the last column,
          // which gets no trailing spaces. Columns are separated by two spaces.
          const int pad = widths[i] - DisplayWidth(cells[i]);
          if (kColumns[i].Right) buf.append(static_cast<size_t>(pad), ' ');
          buf += cells[i];
          if (i + 1 < cells.size()) {
            if (!kColumns[i].Right) buf.append(static_cast<size_t>(pad), ' ');
            buf += "  ";
          }
        }
        buf += '\n';
      };
      std::vector<std::string> head;
      for (const TListColumn& c : kColumns) head.push_back(c.Heading);
      line(head);
      for (const auto& row : rows) line(row);
      break;
    }
  }
  // Writes whatever the buffer still holds: the whole table, or the tail of the CSV or JSON.
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

}  // namespace tolvex
