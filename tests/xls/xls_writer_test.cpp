/*
 * Tests TXlsWriter by saving workbooks into a fresh temporary folder per test and reading them
 * back with xlrd and LibreOffice, comparing types, values, formats, widths and styles. One test
 * also walks the raw workbook stream record by record, using the little-endian helpers Records,
 * U16 and U32, to check how shared strings are laid out. Others cover the split into a second
 * sheet past one sheet's row limit, a header-only table, failed saves and misuse that must throw.
 */
#include "platform/xls/xls_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/text/ansi_string.h"
#include "tests/xls/xls_readback.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tolvex::readback::ConvertFirstSheetToCsv;
using tolvex::readback::MakeTempFolder;
using tolvex::readback::ReadXlsWithXlrd;
using tolvex::readback::TReadBook;

// Each test gets its own folder from MakeTempFolder, removed with its contents afterwards; Path
// names a file inside it.
class XlsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { fDir = MakeTempFolder("xls"); }
  void TearDown() override { fs::remove_all(fDir); }
  std::string Path(const std::string& name) const { return (fs::path(fDir) / name).string(); }
  std::string fDir;
};

// xlrd prints numbers as Python floats (42 can appear as 42.0), so numeric values are compared as
// doubles.
double Num(const std::string& s) {
  return std::stod(s);
}

TEST_F(XlsWriterTest, EveryValueKeepsItsTypeWhenReadBack) {
  // Column widths are given in characters; the width 0.0 is passed through and reads back as 0.
  TXlsWriter w({{"词条分组", 14.0},
                {"数量", 8.0},
                {"单价", 10.0},
                {"已出下拉", 9.0},
                {"到期时间", 19.0},
                {"日期", 11.0},
                {"Note", 0.0}});
  w.BeginRow();
  w.AddText("中文关键词");
  w.AddNumber(42);
  w.AddNumber(-3.25);
  w.AddBoolean(true);
  w.AddDateTime(EncodeDate(2026, 12, 13) + EncodeTime(8, 30, 15, 0));
  w.AddDate(EncodeDate(2000, 2, 29));
  w.AddText("smile \xF0\x9F\x98\x80 \"quoted\", comma");
  w.BeginRow();  // nulls: cells never added stay empty
  w.AddEmpty();
  w.AddNumber(1234567890123.0);
  w.AddEmpty();
  w.AddBoolean(false);
  w.BeginRow();
  w.AddText("");
  w.AddNumber(0.1);
  const std::string file = Path("types.xls");
  w.SaveToFile(file);

  TReadBook b = ReadXlsWithXlrd(file);
  ASSERT_EQ(b.Sheets.size(), 1u);
  EXPECT_EQ(b.Sheets[0].Name, "Sheet1");
  // Four rows: the header and the three rows added; seven columns come from the header.
  EXPECT_EQ(b.Sheets[0].Rows, 4);
  EXPECT_EQ(b.Sheets[0].Cols, 7);

  const char* headers[] = {"词条分组", "数量", "单价", "已出下拉", "到期时间", "日期", "Note"};
  for (int c = 0; c < 7; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(b.At(0, 0, c).Type, "text");
    EXPECT_EQ(b.At(0, 0, c).Value, headers[c]);
    EXPECT_TRUE(b.At(0, 0, c).Bold);
    EXPECT_EQ(b.At(0, 0, c).HAlign, 2);
    EXPECT_FALSE(b.At(0, 1, c).Bold);
  }
  // Widths read back in 1/256 characters: 14 characters give 14 * 256 = 3584.
  EXPECT_EQ(b.Widths.at({0, 0}), 14 * 256);
  EXPECT_EQ(b.Widths.at({0, 4}), 19 * 256);
  EXPECT_EQ(b.Widths.at({0, 6}), 0);

  EXPECT_EQ(b.At(0, 1, 0).Type, "text");
  EXPECT_EQ(b.At(0, 1, 0).Value, "中文关键词");
  EXPECT_EQ(b.At(0, 1, 1).Type, "number");
  EXPECT_EQ(Num(b.At(0, 1, 1).Value), 42);
  EXPECT_EQ(Num(b.At(0, 1, 2).Value), -3.25);
  EXPECT_EQ(b.At(0, 1, 3).Type, "boolean");
  EXPECT_EQ(b.At(0, 1, 3).Value, "true");
  EXPECT_EQ(b.At(0, 1, 4).Type, "date");
  // The date-time keeps its seconds and gets a date-time format, while AddDate gets a date-only
  // one; 2000 is a leap year, so 29 February must survive.
  EXPECT_EQ(b.At(0, 1, 4).Value, "2026-12-13 08:30:15");
  EXPECT_EQ(b.At(0, 1, 4).Format, "yyyy-mm-dd hh:mm:ss");
  EXPECT_EQ(b.At(0, 1, 5).Type, "date");
  EXPECT_EQ(b.At(0, 1, 5).Value, "2000-02-29 00:00:00");
  EXPECT_EQ(b.At(0, 1, 5).Format, "yyyy-mm-dd");
  EXPECT_EQ(b.At(0, 1, 6).Value, "smile \xF0\x9F\x98\x80 \"quoted\", comma");

  EXPECT_EQ(b.At(0, 2, 0).Type, "empty");
  EXPECT_EQ(Num(b.At(0, 2, 1).Value), 1234567890123.0);
  EXPECT_EQ(b.At(0, 2, 2).Type, "empty");
  EXPECT_EQ(b.At(0, 2, 3).Value, "false");
  // The second row got only four cells; column 4 and beyond read as empty.
  EXPECT_EQ(b.At(0, 2, 4).Type, "empty");
  EXPECT_EQ(b.At(0, 3, 0).Type, "text");
  EXPECT_EQ(b.At(0, 3, 0).Value, "");
  EXPECT_EQ(Num(b.At(0, 3, 1).Value), 0.1);

  // A real spreadsheet program opens it and sees the same values (LibreOffice writes the
  // booleans of an .xls as 1 and 0).
  std::string csv = ConvertFirstSheetToCsv(file, Path("lo"));
  EXPECT_THAT(csv, HasSubstr("词条分组,数量,单价,已出下拉,到期时间,日期,Note"));
  // In the CSV the date prints without a time, as its format says, and the text holding quotes and
  // a comma is enclosed in quotes with each inner quote doubled.
  EXPECT_THAT(csv, HasSubstr("中文关键词,42,-3.25,1,2026-12-13 08:30:15,2000-02-29,"
                             "\"smile \xF0\x9F\x98\x80 \"\"quoted\"\", comma\""));
  // The second row: empty, the number, empty, false as 0, then three empty columns, six commas in
  // all.
  EXPECT_THAT(csv, HasSubstr(",1234567890123,,0,,,"));
}

// Walks the records of the workbook stream: (offset, id, length).
struct TRecord {
  size_t Offset;
  uint16_t Id;
  uint16_t Length;
};
// Each record is a 4-byte little-endian header (id, then data length) followed by its data; the
// walk stops when fewer than four bytes remain.
std::vector<TRecord> Records(const std::string& s) {
  std::vector<TRecord> r;
  for (size_t at = 0; at + 4 <= s.size();) {
    uint16_t id = uint8_t(s[at]) | uint8_t(s[at + 1]) << 8;
    uint16_t len = uint8_t(s[at + 2]) | uint8_t(s[at + 3]) << 8;
    r.push_back({at, id, len});
    at += 4 + len;
  }
  return r;
}
// Little-endian reads at a byte offset; U32 joins two U16 values, low half first.
uint16_t U16(const std::string& s, size_t at) {
  return uint8_t(s[at]) | uint8_t(s[at + 1]) << 8;
}
uint32_t U32(const std::string& s, size_t at) {
  return U16(s, at) | uint32_t(U16(s, at + 2)) << 16;
}

TEST_F(XlsWriterTest, SharedStringsSpanContinueRecordsAndAreIndexed) {
  TXlsWriter w({{"text", 20}});
  std::vector<std::string> texts;
  // Alternating ASCII and CJK texts, all distinct.
  for (int i = 0; i < 3000; ++i)
    texts.push_back(i % 2 ? "关键词" + std::to_string(i) : "keyword " + std::to_string(i));
  texts.push_back(std::string(20000, 'a'));  // a narrow string longer than a record
  std::string wide;
  for (int i = 0; i < 9000; ++i) wide += i % 2 ? "词" : "条";
  texts.push_back(wide);  // a wide one too
  texts.push_back("last");
  for (const std::string& t : texts) {
    w.BeginRow();
    w.AddText(t);
  }
  w.BeginRow();
  w.AddText("keyword 0");                            // repeated text shares its entry
  // texts holds 3003 distinct strings; the repeat adds none, and the caption makes 3004.
  EXPECT_EQ(w.UniqueTextCount(), texts.size() + 1);  // plus the caption

  // Structure: SST, then CONTINUE records, then EXTSST whose buckets point at string starts.
  std::string stream = w.BuildWorkbookStream();
  auto recs = Records(stream);
  size_t sst = 0;
  while (sst < recs.size() && recs[sst].Id != 0x00FC) ++sst;
  ASSERT_LT(sst, recs.size());
  size_t continues = 0;
  size_t next = sst + 1;
  // Each CONTINUE record carries at most 8224 data bytes, the BIFF8 limit on a record's data; the
  // long narrow and wide strings cannot fit into one record.
  while (recs[next].Id == 0x003C) {
    EXPECT_LE(recs[next].Length, 8224);
    ++continues, ++next;
  }
  EXPECT_GE(continues, 5u);
  ASSERT_EQ(recs[next].Id, 0x00FF);
  // SST's first two counts: 3005 text cells (3003 rows, the repeat and the caption) and 3004
  // unique strings.
  EXPECT_EQ(U32(stream, recs[sst].Offset + 4), texts.size() + 2);  // total text cells
  EXPECT_EQ(U32(stream, recs[sst].Offset + 8), texts.size() + 1);  // unique strings
  const uint16_t perBucket = U16(stream, recs[next].Offset + 4);
  // EXTSST data is a 2-byte strings-per-bucket count followed by 8 bytes per bucket.
  const size_t buckets = (recs[next].Length - 2) / 8;
  EXPECT_LE(buckets, 128u);
  // Buckets are the unique count divided by perBucket, rounded up; e.g. 24 per bucket gives (3004
  // + 23) / 24 = 126.
  EXPECT_EQ(buckets, (texts.size() + 1 + perBucket - 1) / perBucket);
  for (size_t k = 0; k < buckets; ++k) {
    // ib is the string's absolute offset in the stream and cb its offset from its record's start,
    // so ib - cb lands on that record's header, which must be SST or CONTINUE.
    uint32_t ib = U32(stream, recs[next].Offset + 6 + 8 * k);
    uint16_t cb = U16(stream, recs[next].Offset + 10 + 8 * k);
    uint16_t recordId = U16(stream, ib - cb);
    EXPECT_TRUE(recordId == 0x00FC || recordId == 0x003C) << k;
    // Bucket k points at the string with index k * perBucket, whose first two bytes are its length
    // in UTF-16 units.
    size_t index = k * perBucket;  // 0 is the caption
    std::u16string expected = index == 0 ? u"text" : Utf8ToUtf16(texts[index - 1]);
    EXPECT_EQ(U16(stream, ib), expected.size()) << k;
  }

  const std::string file = Path("sst.xls");
  w.SaveToFile(file);
  TReadBook b = ReadXlsWithXlrd(file);
  ASSERT_EQ(b.Sheets[0].Rows, int(texts.size()) + 2);
  // Data row i is sheet row i + 1, below the header.
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(b.At(0, int(i) + 1, 0).Value, texts[i]) << i;
  EXPECT_EQ(b.At(0, int(texts.size()) + 1, 0).Value, "keyword 0");
}

TEST_F(XlsWriterTest, SeventyThousandRowsFillTwoSheetsEachWithTheHeader) {
  // 70000 rows exceed one sheet's 65536: the first sheet takes the header and 65535 rows, the
  // second the header and the remaining 4465.
  const int kRows = 70000, kCols = 8;
  std::vector<TXlsColumn> cols;
  for (int c = 0; c < kCols; ++c) cols.push_back({"列" + std::to_string(c), 10});
  TXlsWriter w(cols);
  const TDateTime base = EncodeDate(2026, 1, 1);
  for (int r = 0; r < kRows; ++r) {
    w.BeginRow();
    w.AddNumber(r);
    w.AddText("行" + std::to_string(r));
    w.AddBoolean(r % 2 == 0);
    // Each row is one hour later than the one before: r / 24.0 days.
    w.AddDateTime(base + r / 24.0);
    for (int c = 4; c < kCols; ++c) w.AddNumber(r * 10 + c);
  }
  // The file has to pass 109 * 128 * 512 = 7,143,424 bytes.
  EXPECT_EQ(w.SheetCount(), 2u);
  const std::string file = Path("big.xls");
  w.SaveToFile(file);
  // Large enough that the allocation table needs sectors beyond the header's 109 entries.
  EXPECT_GT(fs::file_size(file), 109u * 128 * 512);

  // Only these cells are read, to keep xlrd's output small: the first rows and last rows of both
  // sheets.
  TReadBook b = ReadXlsWithXlrd(
      file, {"0:0:0", "0:0:1", "0:1:0", "0:1:1", "0:1:3", "0:65535:0", "0:65535:1", "0:65535:2",
             "1:0:0", "1:0:7", "1:1:0", "1:1:1", "1:1:3", "1:4465:0", "1:4465:1", "1:4465:7"});
  ASSERT_EQ(b.Sheets.size(), 2u);
  EXPECT_EQ(b.Sheets[0].Rows, 65536);
  EXPECT_EQ(b.Sheets[1].Name, "Sheet2");
  // kRows - 65535 + 1 = 4466 rows; the last, row 4465, holds data row 69999.
  EXPECT_EQ(b.Sheets[1].Rows, kRows - 65535 + 1);
  EXPECT_EQ(b.At(0, 0, 0).Value, "列0");
  EXPECT_EQ(b.At(1, 0, 0).Value, "列0");
  EXPECT_TRUE(b.At(1, 0, 7).Bold);
  EXPECT_EQ(Num(b.At(0, 1, 0).Value), 0);
  EXPECT_EQ(b.At(0, 1, 1).Value, "行0");
  EXPECT_EQ(b.At(0, 1, 3).Value, "2026-01-01 00:00:00");
  EXPECT_EQ(Num(b.At(0, 65535, 0).Value), 65534);
  EXPECT_EQ(b.At(0, 65535, 1).Value, "行65534");
  EXPECT_EQ(b.At(0, 65535, 2).Value, "true");
  // The second sheet's first data row continues with data row 65535.
  EXPECT_EQ(Num(b.At(1, 1, 0).Value), 65535);
  EXPECT_EQ(b.At(1, 1, 1).Value, "行65535");
  EXPECT_EQ(b.At(1, 1, 3).Value, "2033-06-23 15:00:00");  // 65535 hours after the base
  EXPECT_EQ(Num(b.At(1, 4465, 0).Value), kRows - 1);
  EXPECT_EQ(Num(b.At(1, 4465, 7).Value), (kRows - 1) * 10 + 7);

  std::string csv = ConvertFirstSheetToCsv(file, Path("lo"));
  // Only the first sheet is converted: one line per row, 65536 in all.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 65536);
  // Data row 65534 is 65534 hours (2730 days 14 hours) after the base, and its boolean (65534 is
  // even) prints as 1.
  EXPECT_THAT(csv, HasSubstr("\n65534,行65534,1,2033-06-23 14:00:00,655344,"));
}

TEST_F(XlsWriterTest, EmptyTableIsAHeaderRowOnly) {
  TXlsWriter w({{"主词", 10}, {"关键词", 10}});
  const std::string file = Path("empty.xls");  // smaller than a regular stream: padded
  w.SaveToFile(file);
  TReadBook b = ReadXlsWithXlrd(file);
  ASSERT_EQ(b.Sheets.size(), 1u);
  EXPECT_EQ(b.Sheets[0].Rows, 1);
  EXPECT_EQ(b.At(0, 0, 1).Value, "关键词");
  std::string csv = ConvertFirstSheetToCsv(file, Path("lo"));
  // Only the first line is compared, whatever line ending LibreOffice writes.
  EXPECT_EQ(csv.substr(0, csv.find_first_of("\r\n")), "主词,关键词");
}

TEST_F(XlsWriterTest, UnwritableTargetsRaiseNamingThePathAndLeaveNothingBehind) {
  TXlsWriter w({{"a", 5}});
  w.BeginRow();
  w.AddNumber(1);

  struct TCase {
    const char* What;
    std::string Path;
  };
  // A folder named like the target file, with a file inside it, must make the save fail and be
  // left untouched.
  fs::create_directories(Path("taken.xls"));
  std::ofstream(Path("taken.xls/inside")) << "x";
  const TCase cases[] = {{"missing folder", Path("no/such/folder/out.xls")},
                         {"directory in the file's place", Path("taken.xls")}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    try {
      w.SaveToFile(c.Path);
      ADD_FAILURE() << "no error";
    } catch (const EXlsWriteError& e) {
      EXPECT_THAT(e.Message(), HasSubstr(c.Path));
    }
  }
  // Only what the test made is there: no temporary file was left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fDir)) names.push_back(e.path().filename().string());
  // Exactly one entry: the failed saves left no file of their own in the folder.
  EXPECT_THAT(names, ::testing::ElementsAre("taken.xls"));
  EXPECT_TRUE(fs::exists(Path("taken.xls/inside")));

  // An existing file is replaced whole.
  std::ofstream(Path("old.xls")) << std::string(100000, 'z');
  // The 100000-byte file is overwritten and then reads as a workbook holding the new value.
  w.SaveToFile(Path("old.xls"));
  EXPECT_EQ(Num(ReadXlsWithXlrd(Path("old.xls"), {"0:1:0"}).At(0, 1, 0).Value), 1);
}

TEST(XlsWriterRows, MisuseIsRejected) {
  // 257 columns are one more than the 256 a sheet holds.
  EXPECT_THROW(TXlsWriter(std::vector<TXlsColumn>(257)), Exception);
  TXlsWriter w({{"a", 5}});
  EXPECT_THROW(w.AddNumber(1), Exception);  // before any row
  w.BeginRow();
  w.AddNumber(1);
  // The writer has one column, so a second value in a row is refused.
  EXPECT_THROW(w.AddNumber(2), Exception);  // past the last column
}

}  // namespace
}  // namespace tolvex
