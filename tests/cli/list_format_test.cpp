// The keyword list's output formats on a small list with the awkward values: a comma, a quote and
// a line break in a keyword, CJK text in the table, nulls.
#include "cli/list_format.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/dataset/client_dataset.h"
#include "platform/dataset/fields.h"
#include "platform/text/date_time.h"

namespace tolvex {
namespace {

// Fixture holding a dataset with the fields the keyword list reads, filled with one row of awkward
// text and one row whose end time and drop-down are null.
class ListFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.AddField<TAutoIncField>("rec_id");
    ds.AddField<TStringField>("keyword2", 100);
    ds.AddField<TIntegerField>("RemainDays");
    ds.AddField<TDateTimeField>("TimeStart");
    ds.AddField<TDateTimeField>("TimeEnd");
    ds.AddField<TStringField>("DSCode", 50);
    ds.AddField<TBooleanField>("mBaiduDown");
    ds.AddField<TIntegerField>("mBaiduNum");
    ds.AddField<TIntegerField>("mBaiduPos");
    ds.CreateDataSet();
    // The end value's .5 fraction is noon, which is why the expected expiry text shows 12:00:00.
    Row(1, "鲜花速递", "a,b \"c\"\nd", 46369.5, true, 3);
    Row(22, "g", "玫瑰", 0, false, 0, true);
  }
  // Appends and posts one record; with nullEnd both TimeEnd and mBaiduDown stay null, and fields
  // not set here stay null in every row.
  void Row(int id, const char* group, const char* keyword, double end, bool down, int days,
           bool nullEnd = false) {
    ds.Append();
    ds.FieldByName("rec_id")->SetAsInteger(id);
    ds.FieldByName("DSCode")->SetAsString(group);
    ds.FieldByName("keyword2")->SetAsString(keyword);
    if (!nullEnd) ds.FieldByName("TimeEnd")->SetAsDateTime(end);
    if (!nullEnd) ds.FieldByName("mBaiduDown")->SetAsBoolean(down);
    ds.FieldByName("RemainDays")->SetAsInteger(days);
    ds.Post();
  }
  std::string Write(TListFormat f) {
    std::ostringstream out;
    WriteKeywordList(ds, f, out);
    return out.str();
  }
  TClientDataSet ds;
};

// A field with a comma, a quote or a line break is wrapped in quotes with its inner quotes
// doubled; the line break stays raw inside the quotes, and each line ends with CR LF. Columns
// whose fields this fixture never fills come out empty.
TEST_F(ListFormatTest, CsvQuotesWhatNeedsIt) {
  EXPECT_EQ(Write(TListFormat::Csv),
            "group,keyword,last_recharge,expiry,remaining_days,drop_down,characters,position,"
            "rec_id\r\n"
            "鲜花速递,\"a,b \"\"c\"\"\nd\",,2026-12-13 12:00:00,3,true,,,1\r\n"
            "g,玫瑰,,,0,,,,22\r\n");
}

// Numbers and booleans are written bare, null fields as null, and strings with escaped quotes and
// newline.
TEST_F(ListFormatTest, JsonEscapesAndTypes) {
  EXPECT_EQ(
      Write(TListFormat::Json),
      "[\n"
      "  {\"group\": \"鲜花速递\", \"keyword\": \"a,b \\\"c\\\"\\nd\", \"last_recharge\": "
      "null, \"expiry\": \"2026-12-13 12:00:00\", \"remaining_days\": 3, \"drop_down\": "
      "true, \"characters\": null, \"position\": null, \"rec_id\": 1},\n"
      "  {\"group\": \"g\", \"keyword\": \"玫瑰\", \"last_recharge\": null, \"expiry\": null, "
      "\"remaining_days\": 0, \"drop_down\": null, \"characters\": null, \"position\": "
      "null, \"rec_id\": 22}\n"
      "]\n");
  while (!ds.IsEmpty()) ds.Delete();
  // An empty dataset still yields a valid, empty JSON array.
  EXPECT_EQ(Write(TListFormat::Json), "[]\n");
}

// CSV writes its dates and numbers in place; they must read as the table and JSON show them.
TEST_F(ListFormatTest, CsvDatesAndNumbersAsTheOtherFormats) {
  // Extreme and pre-epoch values. The expected date text comes from FormatDateTime itself, so CSV
  // and JSON must format exactly as it does, and the day count must survive up to the int32
  // maximum.
  const struct {
    double end;
    int days;
  } cases[] = {{-693593.0, -5},               // 0001-01-01, a negative number
               {2958465.999988, 2147483647},  // 9999-12-31 23:59:58.963: milliseconds dropped
               {36526.0417, 0},               // 2000-01-01 01:00:02 (a whole day and then some)
               {-1.25, 7}};                   // 1899-12-29 06:00:00, before the epoch
  for (const auto& c : cases) {
    while (!ds.IsEmpty()) ds.Delete();
    Row(3, "g", "k", c.end, true, c.days);
    const std::string csv = Write(TListFormat::Csv);
    const std::string json = Write(TListFormat::Json);
    const std::string date = FormatDateTime("yyyy-mm-dd hh:nn:ss", c.end);
    // The double comma is the empty last_recharge column just before expiry.
    EXPECT_NE(csv.find(",," + date + "," + std::to_string(c.days) + ",true,"), std::string::npos)
        << csv;
    EXPECT_NE(json.find("\"expiry\": \"" + date +
                        "\", \"remaining_days\": " + std::to_string(c.days) + ","),
              std::string::npos)
        << json;
  }
}

TEST_F(ListFormatTest, TableColumnsLineUpAndPositionIsKept) {
  // The cursor is left on the last record so that the RecNo check below shows the writer puts it
  // back.
  ds.Last();
  std::istringstream lines(Write(TListFormat::Table));
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  ASSERT_GE(rows.size(), 3u);
  // The header's "关键词" starts where each row's keyword starts, in terminal columns.
  const size_t head = rows[0].find("关键词");
  // Worked width: the group header's four wide characters take 4×2 = 8 columns, plus two spaces
  // makes 10. The keyword must start at that column in both the header and the last row.
  EXPECT_EQ(DisplayWidth(rows[0].substr(0, head)), DisplayWidth("词条分组  "));
  EXPECT_EQ(DisplayWidth(rows.back().substr(0, rows.back().find("玫瑰"))),
            DisplayWidth("词条分组  "));
  EXPECT_EQ(ds.RecNo(), 2);
  // Each CJK or full-width character counts two terminal columns: 2 + 2×2 = 6 and 4×2 = 8.
  EXPECT_EQ(DisplayWidth("ab玫瑰"), 6);
  EXPECT_EQ(DisplayWidth("ｆｕｌｌ"), 8);
}

TEST(ListFormat, Parse) {
  TListFormat f;
  EXPECT_TRUE(ParseListFormat("json", f));
  EXPECT_EQ(f, TListFormat::Json);
  // Format names are matched case-sensitively, and an empty name is refused.
  EXPECT_FALSE(ParseListFormat("JSON", f));
  EXPECT_FALSE(ParseListFormat("", f));
}

}  // namespace
}  // namespace tolvex
