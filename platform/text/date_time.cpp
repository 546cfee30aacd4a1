/*
 * Converts between TDateTime values (days since 1899-12-30 with the time of day as the fraction),
 * civil dates and times, the system clock, and text. Encoding turns a civil date into days since
 * 1970 with DaysFromCivil, shifts the count by kEpochToUnixDays, and lets Combine attach the time
 * fraction under the negative-value rule. Decoding reverses this through Split and CivilFromDays.
 * Parsing runs ParseDate and ParseTime over one shared Scanner cursor, validates the fields, then
 * encodes them. Formatting decodes the value once and walks the pattern. Only FromSystemTime and
 * ToSystemTime involve the local time zone, through localtime and mktime.
 */
#include "platform/text/date_time.h"

#include <cmath>
#include <ctime>
#include <optional>

#include "platform/core/exception.h"

namespace tolvex {
namespace {

// Adding this turns a day count since 1970 into a TDateTime day count, so 1970-01-01 is day 0 on
// one side and 25569 on the other.
constexpr int64_t kEpochToUnixDays = 25569;  // 1899-12-30 -> 1970-01-01

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day is the last day of a year, and January and February
  // belong to the year before.
  y -= m <= 2;
  // Floors toward negative infinity for negative years, so each 400-year era of 146097 days starts
  // on a March 1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of the year counted from March 1, with month index 0 for March through 11 for
  // February. (153*mp+2)/5 sums the alternating 31- and 30-day months, so March 1 gives 0 and May
  // 1 gives (153*2+2)/5 = 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 yields 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. It shifts the count to a 0000-03-01 origin, splits it into a 400-year
// era and a day of the era, and then recovers the year and the day of the year.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections cancel the leap days, including the last day of each 4-, 100- and
  // 400-year cycle, so yoe stays in 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February move into the following calendar year.
  year = static_cast<int>(y + (month <= 2));
}

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12. ValidDate's short-circuit checks the month before it gets here.
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

bool ValidDate(int y, int m, int d) {
  // Years are limited to 1..9999, the same span DecodeDateTime accepts.
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}
bool ValidTime(int h, int n, int s, int ms) {
  // Seconds stop at 59, so no leap second is accepted.
  return h >= 0 && h < 24 && n >= 0 && n < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

// Splits a TDateTime into whole days and milliseconds of the day, honouring the negative rule.
void Split(TDateTime value, int64_t& days, int64_t& msOfDay) {
  // trunc rounds toward zero, so -1.25 gives days -1 and a fraction of 0.25, which is 06:00 of
  // 1899-12-29 under the negative rule.
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  days = static_cast<int64_t>(whole);
  // Rounds to the nearest millisecond. The fraction is a magnitude, so negative values still carry
  // a non-negative time of day.
  msOfDay = std::llround(frac * MSecsPerDay);
  if (msOfDay >= static_cast<int64_t>(MSecsPerDay)) {  // rounding carried into the next day
    msOfDay -= static_cast<int64_t>(MSecsPerDay);
    days += value >= 0 ? 1 : -1;
  }
}

// Inverse of Split. Negative days count backwards while the fraction still adds time of day, so
// the fraction is subtracted; days -1 with 06:00 gives -1 - 0.25 = -1.25.
TDateTime Combine(int64_t days, int64_t msOfDay) {
  double t = static_cast<double>(msOfDay) / MSecsPerDay;
  return days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t;
}

// tm_year counts from 1900 and tm_mon from 0. The fields are used as given, with no normalisation
// of out-of-range values.
TDateTime FromTm(const std::tm& tm, int ms) {
  int64_t days = DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday)) +
                 kEpochToUnixDays;
  int64_t msOfDay = ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000LL + ms;
  return Combine(days, msOfDay);
}

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  // The index of the next unread character. Parsers advance it, and a caller may reset it to
  // backtrack.
  size_t i = 0;
  void SkipBlanks() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  bool AtEnd() const { return i >= s.size(); }
  // Reads between one and maxDigits decimal digits. On no digit it returns nullopt with i
  // unchanged; on "123" with maxDigits 2 it returns 12 and leaves i on '3'. With at most four
  // digits an int cannot overflow.
  std::optional<int> Number(size_t maxDigits) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < maxDigits && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    return v;
  }
  bool Take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

bool ParseDate(Scanner& sc, int& y, int& m, int& d) {
  auto yy = sc.Number(4);
  if (!yy) return false;
  // The separator is peeked rather than taken so that either '-' or '/' is accepted, but the same
  // one is then required between month and day.
  char sep = sc.i < sc.s.size() ? sc.s[sc.i] : '\0';
  if (sep != '-' && sep != '/') return false;
  ++sc.i;
  auto mm = sc.Number(2);
  if (!mm || !sc.Take(sep)) return false;
  auto dd = sc.Number(2);
  if (!dd) return false;
  y = *yy, m = *mm, d = *dd;
  // Digits can parse yet form no date, such as month 13 or day 30 of February, and ValidDate
  // rejects these.
  return ValidDate(y, m, d);
}

// Hours and minutes are required. Seconds are optional, and milliseconds may only follow seconds.
bool ParseTime(Scanner& sc, int& h, int& n, int& s, int& ms) {
  auto hh = sc.Number(2);
  if (!hh || !sc.Take(':')) return false;
  auto nn = sc.Number(2);
  if (!nn) return false;
  h = *hh, n = *nn, s = 0, ms = 0;
  if (sc.Take(':')) {
    auto ss = sc.Number(2);
    if (!ss) return false;
    s = *ss;
    if (sc.Take('.')) {
      size_t start = sc.i;
      auto z = sc.Number(3);
      if (!z) return false;
      ms = *z;
      // Scales a short fraction to milliseconds: ".5" becomes 500, ".05" becomes 50, and ".123"
      // stays 123. Digits past the third are left unread, so the caller's end check rejects them.
      for (size_t k = sc.i - start; k < 3; ++k) ms *= 10;
    }
  }
  return ValidTime(h, n, s, ms);
}

// Left-pads with zeros up to width but never truncates, so a five-digit value at width 4 keeps all
// five digits.
void Pad(std::string& out, int v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

// Validates before encoding so that no exception escapes. The millisecond sum is computed in 64
// bits.
bool TryEncodeDateTime(const TCivilTime& t, TDateTime& result) {
  if (!ValidDate(t.Year, t.Month, t.Day) || !ValidTime(t.Hour, t.Minute, t.Second, t.MilliSecond))
    return false;
  int64_t days =
      DaysFromCivil(t.Year, static_cast<unsigned>(t.Month), static_cast<unsigned>(t.Day)) +
      kEpochToUnixDays;
  int64_t ms = ((t.Hour * 60LL + t.Minute) * 60 + t.Second) * 1000 + t.MilliSecond;
  result = Combine(days, ms);
  return true;
}

TDateTime EncodeDateTime(const TCivilTime& t) {
  TDateTime r;
  if (!TryEncodeDateTime(t, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeDate(int year, int month, int day) {
  return EncodeDateTime(TCivilTime{year, month, day, 0, 0, 0, 0});
}

TDateTime EncodeTime(int hour, int minute, int second, int milliSecond) {
  if (!ValidTime(hour, minute, second, milliSecond))
    throw EConvertError("Invalid argument to time encode");
  // Computed in double from hour*60.0 onward, giving a result in [0, 1); 06:00 gives 21600000 /
  // 86400000 = 0.25.
  return (((hour * 60.0 + minute) * 60 + second) * 1000 + milliSecond) / MSecsPerDay;
}

TCivilTime DecodeDateTime(TDateTime value) {
  // 0001-01-01 .. 9999-12-31 23:59:59.999; anything else (NaN included) has no civil time.
  if (!(value > -693594.0 && value < 2958466.0))
    throw EConvertError("Invalid date/time value " + std::to_string(value));
  // Split yields the day count and the milliseconds of the day. The day count is moved to the 1970
  // base for CivilFromDays.
  int64_t days, ms;
  Split(value, days, ms);
  TCivilTime t;
  CivilFromDays(days - kEpochToUnixDays, t.Year, t.Month, t.Day);
  // After Split, ms is below 86400000, so Hour ends up in 0..23.
  t.MilliSecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  t.Second = static_cast<int>(ms % 60);
  ms /= 60;
  t.Minute = static_cast<int>(ms % 60);
  t.Hour = static_cast<int>(ms / 60);
  return t;
}

TDateTime FromSystemTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  // Floors the division for times before 1970, so the leftover milliseconds passed to FromTm stay
  // in 0..999. For example, -1 ms gives secs -1 and 999 ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
#ifdef _WIN32
  // localtime_s takes its arguments in the opposite order from localtime_r.
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  return FromTm(tm, static_cast<int>(ms - static_cast<int64_t>(secs) * 1000));
}

// Goes through DecodeDateTime, so a value outside years 1..9999 throws EConvertError. tm_isdst -1
// lets mktime decide daylight saving for the local zone. Milliseconds are added afterwards because
// mktime works in whole seconds.
std::chrono::system_clock::time_point ToSystemTime(TDateTime value) {
  TCivilTime c = DecodeDateTime(value);
  std::tm tm{};
  tm.tm_year = c.Year - 1900;
  tm.tm_mon = c.Month - 1;
  tm.tm_mday = c.Day;
  tm.tm_hour = c.Hour;
  tm.tm_min = c.Minute;
  tm.tm_sec = c.Second;
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(c.MilliSecond);
}

TDateTime Now() {
  return FromSystemTime(std::chrono::system_clock::now());
}
TDateTime Date() {
  // For non-negative values, trunc keeps the date and sets the time to 00:00.
  return std::trunc(Now());
}

// Letters match in either case by OR-ing 0x20, and each run of one letter is a single token whose
// length sets the width. lastWasHour makes an m run print minutes when it follows an h run. Every
// other token clears it, but literal characters do not, so in "hh:mm" the colon leaves it set.
std::string FormatDateTime(std::string_view f, TDateTime value) {
  TCivilTime t = DecodeDateTime(value);
  std::string out;
  bool lastWasHour = false;
  size_t i = 0;
  // Counts the letters equal to c, in either case, starting at i without moving i.
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < f.size() && (f[i + n] | 0x20) == c) ++n;
    return n;
  };
  while (i < f.size()) {
    char c = f[i];
    char lc = static_cast<char>(c | 0x20);
    if (c == '"' || c == '\'') {
      // A quote with no closing partner makes the rest of the format literal. i then passes
      // f.size() and the loop ends.
      size_t end = f.find(c, i + 1);
      if (end == std::string_view::npos) end = f.size();
      out.append(f.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    size_t n;
    switch (lc) {
      case 'y':
        n = run('y');
        // One or two y print the last two digits of the year; three or more print the full year
        // padded to four.
        if (n <= 2)
          Pad(out, t.Year % 100, 2);
        else
          Pad(out, t.Year, 4);
        i += n;
        lastWasHour = false;
        continue;
      case 'm':
        n = run('m');
        if (lastWasHour)
          Pad(out, t.Minute, n >= 2 ? 2 : 1);
        else
          Pad(out, t.Month, n >= 2 ? 2 : 1);
        i += n;
        lastWasHour = false;
        continue;
      case 'd':
        n = run('d');
        Pad(out, t.Day, n >= 2 ? 2 : 1);
        i += n;
        lastWasHour = false;
        continue;
      case 'h':
        n = run('h');
        Pad(out, t.Hour, n >= 2 ? 2 : 1);
        i += n;
        lastWasHour = true;
        continue;
      case 'n':
        n = run('n');
        Pad(out, t.Minute, n >= 2 ? 2 : 1);
        i += n;
        lastWasHour = false;
        continue;
      case 's':
        n = run('s');
        Pad(out, t.Second, n >= 2 ? 2 : 1);
        i += n;
        lastWasHour = false;
        continue;
      case 'z':
        n = run('z');
        // z or zz print the milliseconds unpadded; three or more print exactly three digits.
        Pad(out, t.MilliSecond, n >= 3 ? 3 : 1);
        i += n;
        lastWasHour = false;
        continue;
      default:
        out += c;
        ++i;
    }
  }
  return out;
}

std::string DateToStr(TDateTime v) {
  return FormatDateTime("yyyy-mm-dd", v);
}
std::string TimeToStr(TDateTime v) {
  return FormatDateTime("hh:nn:ss", v);
}
std::string DateTimeToStr(TDateTime v) {
  const TCivilTime t = DecodeDateTime(v);
  // Midnight is tested on the decoded, millisecond-rounded value, so a time that rounds to
  // 00:00:00.000 also prints as a date only.
  return t.Hour == 0 && t.Minute == 0 && t.Second == 0 && t.MilliSecond == 0
             ? DateToStr(v)
             : FormatDateTime("yyyy-mm-dd hh:nn:ss", v);
}

bool TryStrToDate(std::string_view text, TDateTime& result) {
  Scanner sc{text};
  sc.SkipBlanks();
  int y, m, d;
  if (!ParseDate(sc, y, m, d)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  return TryEncodeDateTime(TCivilTime{y, m, d, 0, 0, 0, 0}, result);
}

bool TryStrToTime(std::string_view text, TDateTime& result) {
  Scanner sc{text};
  sc.SkipBlanks();
  int h, n, s, ms;
  if (!ParseTime(sc, h, n, s, ms)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  // ParseTime has already validated the fields, so EncodeTime cannot throw here.
  result = EncodeTime(h, n, s, ms);
  return true;
}

// Tries a date first. On failure it tries a lone time, which then has day part 0. After a date,
// the time is optional.
bool TryStrToDateTime(std::string_view text, TDateTime& result) {
  Scanner sc{text};
  sc.SkipBlanks();
  size_t start = sc.i;
  int y, m, d, h = 0, n = 0, s = 0, ms = 0;
  if (!ParseDate(sc, y, m, d)) {
    // ParseDate may consume digits before failing, as with "12:30", so the cursor is rewound and
    // the text reread as a time.
    sc.i = start;
    if (!ParseTime(sc, h, n, s, ms)) return false;
    sc.SkipBlanks();
    if (!sc.AtEnd()) return false;
    result = EncodeTime(h, n, s, ms);
    return true;
  }
  sc.SkipBlanks();
  // The blanks before the time may be absent, so a time directly after the day digits also parses.
  if (!sc.AtEnd() && !ParseTime(sc, h, n, s, ms)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  return TryEncodeDateTime(TCivilTime{y, m, d, h, n, s, ms}, result);
}

TDateTime StrToDateTime(std::string_view text) {
  TDateTime r;
  if (!TryStrToDateTime(text, r))
    throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
  return r;
}
TDateTime StrToDate(std::string_view text) {
  TDateTime r;
  if (!TryStrToDate(text, r))
    throw EConvertError("'" + std::string(text) + "' is not a valid date");
  return r;
}
TDateTime StrToTime(std::string_view text) {
  TDateTime r;
  if (!TryStrToTime(text, r))
    throw EConvertError("'" + std::string(text) + "' is not a valid time");
  return r;
}

// The cast keeps the low 32 bits of the millisecond count. Unsigned subtraction of two ticks still
// gives the elapsed time across one wrap.
uint32_t GetTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return static_cast<uint32_t>(ms);
}

}  // namespace tolvex
