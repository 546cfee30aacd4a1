// The runtime's Trim: drops blanks and control characters (bytes up to ' ') at both ends.
#pragma once

#include <string>

namespace tolvex {

inline std::string TrimText(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace tolvex
