/*
 * Checks the date-time helpers against fixed values. A TDateTime is a double counting days from
 * 1899-12-30, with the time of day as its fraction. Encoding, decoding, formatting and parsing are
 * tested, as are the range checks that raise EConvertError and the clocks.
 */
#include "platform/text/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/core/exception.h"

namespace tolvex {
namespace {

TEST(DateTime, EncodeKnownValues) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDate(2000, 1, 1), 36526.0);
  EXPECT_EQ(EncodeDate(1899, 12, 29), -1.0);
  // Before day zero the fraction still adds time: -1.25 is one day back plus a quarter day,
  // 1899-12-29 06:00.
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 29, 6, 0, 0, 0}), -1.25);
  EXPECT_DOUBLE_EQ(EncodeDateTime({2026, 12, 13, 12, 0, 0, 0}), 46369.5);
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_EQ(DecodeDateTime(-1.25), (TCivilTime{1899, 12, 29, 6, 0, 0, 0}));
}

TEST(DateTime, DecodeRoundTripsEveryMillisecondBoundary) {
  for (TCivilTime t : {TCivilTime{2024, 2, 29, 23, 59, 59, 999}, TCivilTime{1970, 1, 1, 0, 0, 0, 0},
                       TCivilTime{9999, 12, 31, 12, 30, 15, 500}, TCivilTime{1, 1, 1, 0, 0, 1, 0}})
    EXPECT_EQ(DecodeDateTime(EncodeDateTime(t)), t);
}

TEST(DateTime, OutOfRangeValuesRaiseInsteadOfOverflowing) {
  // 2958466.0 is one day past the last value that formats (9999-12-31) and -693594.0 one day
  // before 0001-01-01, as the checks below show; NaN must raise too.
  for (double bad : {1e300, -1e300, 2958466.0, -693594.0, std::nan("")}) {
    EXPECT_THROW(DecodeDateTime(bad), EConvertError) << bad;
    EXPECT_THROW(DateTimeToStr(bad), EConvertError) << bad;
  }
  EXPECT_EQ(DateToStr(2958465.5), "9999-12-31");
  EXPECT_EQ(DateToStr(-693593.0), "0001-01-01");
}

TEST(DateTime, Formats) {
  TDateTime v = EncodeDateTime({2026, 3, 5, 7, 8, 9, 45});
  EXPECT_EQ(DateToStr(v), "2026-03-05");
  EXPECT_EQ(TimeToStr(v), "07:08:09");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:mm:ss", v),
            "2026-03-05 07:08:09");  // mm after hh: minutes
  EXPECT_EQ(FormatDateTime("yy/m/d h:n:s.zzz", v), "26/3/5 7:8:9.045");
  // Text in single or double quotes is copied as it stands.
  EXPECT_EQ(FormatDateTime("'at' hh\"h\"", v), "at 07h");
  // A value with no fraction prints as the date alone.
  EXPECT_EQ(DateTimeToStr(EncodeDate(2026, 3, 5)), "2026-03-05");
}

TEST(DateTime, Parses) {
  TDateTime v;
  ASSERT_TRUE(TryStrToDateTime("2026-12-13 08:09:54", v));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", v), "2026-12-13 08:09:54");
  // Slashes and a time without seconds are accepted.
  ASSERT_TRUE(TryStrToDateTime("2026/1/2 3:04", v));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", v), "2026-01-02 03:04:00");
  ASSERT_TRUE(TryStrToDate("2024-02-29", v));
  EXPECT_EQ(v, EncodeDate(2024, 2, 29));
  ASSERT_TRUE(TryStrToTime("12:00:00", v));
  EXPECT_EQ(v, 0.5);
  for (const char* bad : {"", "2023-02-29", "2026-13-01", "abc", "2026-01-01 25:00", "2026-01-01x"})
    EXPECT_FALSE(TryStrToDateTime(bad, v)) << bad;
  EXPECT_THROW(StrToDate("12:00"), EConvertError);
}

TEST(DateTime, NowMatchesTheSystemClockInLocalTime) {
  auto now = std::chrono::system_clock::now();
  TDateTime v = FromSystemTime(now);
  auto back = ToSystemTime(v);
  EXPECT_LE(std::chrono::abs(back - now), std::chrono::milliseconds(2));
  EXPECT_LE(std::abs(Now() - v) * MSecsPerDay, 1000.0);
}

TEST(DateTime, TickCountAdvances) {
  uint32_t a = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Unsigned subtraction keeps the span right even if the counter wraps between reads; 19 rather
  // than 20 allows for the clock's rounding.
  uint32_t d = GetTickCount() - a;
  EXPECT_GE(d, 19u);
  EXPECT_LT(d, 5000u);
}

}  // namespace
}  // namespace tolvex
