/*
 * Implements trimming, strict 32-bit decimal parsing, printf into a string, and host:port
 * splitting. TryStrToEndpoint builds on TrimView and TryStrToInt, and each throwing function wraps
 * its Try counterpart.
 */
#include "platform/text/text_helpers.h"

#include <cstdarg>
#include <cstdio>

#include "platform/core/exception.h"

namespace tolvex {

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string TrimText(std::string_view s) {
  return std::string(TrimView(s));
}

bool TryStrToInt(std::string_view s, int32_t& out) {
  const std::string_view t = TrimView(s);
  size_t i = 0;
  bool neg = false;
  // A sign is optional. A sign with no digits after it fails the digits check below.
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  int64_t v = 0;
  bool digits = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + (t[i] - '0');
    digits = true;
    // Accumulates in 64 bits and stops once the value passes 2147483648, the magnitude of
    // INT32_MIN. The value cannot overflow, and "-2147483648" is still accepted.
    if (v > 2147483648LL) return false;
  }
  if (!digits || i != t.size()) return false;
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(std::string_view s) {
  int32_t v = 0;
  if (!TryStrToInt(s, v))
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return v;
}

std::string Fmt(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full length needed. When that does not fit in buf, the arguments are
  // restarted with va_start for a second pass into a buffer one byte larger for the terminator,
  // which resize then drops.
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  return big;
}

bool TryStrToEndpoint(std::string_view text, TEndpoint& out) {
  // Splits at the last colon, so "a:b:80" gives host "a:b" and port 80.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view portText = TrimView(text.substr(colon + 1));
  int32_t port = 0;
  // Digits only: no sign, so that "-0" or "+80" are not taken for ports.
  if (portText.empty() || portText.front() < '0' || portText.front() > '9' ||
      !TryStrToInt(portText, port) || port > 65535)
    return false;
  out.Host = TrimText(text.substr(0, colon));
  out.Port = port;
  return true;
}

TEndpoint StrToEndpoint(std::string_view text) {
  TEndpoint ep;
  if (!TryStrToEndpoint(text, ep))
    throw EConvertError("'" + std::string(text) + "' is not a valid host:port");
  return ep;
}

}  // namespace tolvex
