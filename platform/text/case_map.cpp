/*
 * Upper-cases one code point without the user's locale: on Windows through LCMapStringEx with the
 * invariant locale, using UTF-16; elsewhere through towupper_l with a C.UTF-8 locale (C when that
 * is missing) made once per process.
 */
#include "platform/text/case_map.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

namespace tolvex {

#ifdef _WIN32

char32_t UpperCaseOf(char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-16 form, so they come back unchanged.
  if (cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  wchar_t in[2];
  int n = 1;
  if (cp < 0x10000) {
    in[0] = static_cast<wchar_t>(cp);
  } else {
    // E.g. U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, low bits 0x200 give 0xDE00.
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  }
  wchar_t out[4] = {};
  const int got =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1) return static_cast<char32_t>(out[0]);
  if (got == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  // A failed call or a result of another length leaves the code point as it was.
  return cp;
}

#else

namespace {

locale_t UpperLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr))
      l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

char32_t UpperCaseOf(char32_t cp) {
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), UpperLocale()));
}

#endif

}  // namespace tolvex
