// The runtime's small text helpers, in one place: the trim, the integer conversion, printf-style
// formatting and the "host:port" endpoint text. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {

// The runtime's Trim: drops blanks and control characters (bytes up to ' ') at both ends.
std::string_view TrimView(std::string_view s);
std::string TrimText(std::string_view s);

// The runtime's StrToInt: blanks around an optional sign and decimal digits, nothing else, within
// the 32-bit range; anything else raises EConvertError "'<s>' is not a valid integer value".
int32_t StrToInt(std::string_view s);
bool TryStrToInt(std::string_view s, int32_t& out);

// printf into a std::string of whatever length the result needs.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One "host:port" text: split at the last ':', each part trimmed, the port a decimal number from
// 0 to 65535. The host may be empty (the caller decides whether that will do).
struct TEndpoint {
  std::string Host;
  int32_t Port = 0;
  friend bool operator==(const TEndpoint&, const TEndpoint&) = default;
};
bool TryStrToEndpoint(std::string_view text, TEndpoint& out);
// As TryStrToEndpoint; raises EConvertError "'<text>' is not a valid host:port" otherwise.
TEndpoint StrToEndpoint(std::string_view text);

}  // namespace tolvex
