// TDateTime: days since 1899-12-30 00:00 as a double, local civil time; the fraction is the time
// of day. Before 1899-12-30 the integral part counts days backwards and the fraction still adds
// the time of day (-1.25 is 1899-12-29 06:00).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {

using TDateTime = double;

struct TCivilTime {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
  friend bool operator==(const TCivilTime&, const TCivilTime&) = default;
};

constexpr double MSecsPerDay = 86400000.0;

// Raise EConvertError for a date or time that does not exist.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int milliSecond);
TDateTime EncodeDateTime(const TCivilTime& t);
bool TryEncodeDateTime(const TCivilTime& t, TDateTime& result);
// Rounds to the nearest millisecond. A value outside years 1..9999 (or NaN) raises EConvertError,
// and so do the formatting functions below for it.
TCivilTime DecodeDateTime(TDateTime value);

// Local civil time now, and conversions from and to the system clock through the local time zone.
TDateTime Now();
TDateTime Date();
TDateTime FromSystemTime(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point ToSystemTime(TDateTime value);

// Formats with the patterns: yyyy yy m mm d dd h hh n nn s ss z zzz, "mm" right after an h/hh
// meaning minutes; anything else is copied; text in double or single quotes is literal.
// The date separator is "-" and the time separator ":" throughout the system.
std::string FormatDateTime(std::string_view format, TDateTime value);
std::string DateToStr(TDateTime value);      // yyyy-mm-dd
std::string TimeToStr(TDateTime value);      // hh:nn:ss
std::string DateTimeToStr(TDateTime value);  // yyyy-mm-dd hh:nn:ss (time left out at midnight)

// Parses "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]" and "hh:nn[:ss]" (also with "/" as date
// separator and one-digit fields). Try* return false on bad text; the others raise EConvertError
// "'<text>' is not a valid date and time" (or date, time).
bool TryStrToDateTime(std::string_view text, TDateTime& result);
bool TryStrToDate(std::string_view text, TDateTime& result);
bool TryStrToTime(std::string_view text, TDateTime& result);
TDateTime StrToDateTime(std::string_view text);
TDateTime StrToDate(std::string_view text);
TDateTime StrToTime(std::string_view text);

// The 32-bit millisecond tick count of a steady clock; wraps after about 49.7 days.
uint32_t GetTickCount();

}  // namespace tolvex
