#include "platform/text/ansi_string.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>

#include "platform/text/code_page_table.h"
#include "platform/text/iconv_convert.h"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/core/exception.h"
#include "platform/text/utf8_sequence.h"

namespace tolvex {
namespace {

std::atomic<int> gCodePage{936};

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int AnsiCodePage() {
  return gCodePage.load(std::memory_order_relaxed);
}
void SetAnsiCodePage(int codePage) {
  // The code page in use is not checked again: every program sets the one of its settings at
  // start, mostly the default, and checking opens the system's converter for it (on Linux, loads
  // its module), which a command that converts nothing would pay for.
  if (codePage == AnsiCodePage()) return;
  CodePageCharset(codePage);  // validates
  gCodePage.store(codePage, std::memory_order_relaxed);
}

#ifdef _WIN32

// Windows converts through its own code page tables. UTF-8 and UTF-16 are converted here by hand
// with the same rules for bad input as the C library's conversions elsewhere, so that both systems
// replace alike: a malformed UTF-8 sequence becomes one "?" and skips as many bytes as its lead
// byte announces, an unpaired surrogate becomes one "?".
namespace {

void AppendUtf16(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  }
}

std::u16string DecodeUtf8(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(c);
    bool ok = len > 1 && i + len <= n;
    char32_t cp = 0;
    if (ok) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      unsigned lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no encoded surrogates
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
      ok = c1 >= lo && c1 <= hi;
      for (size_t k = 2; ok && k < len; ++k)
        ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
      if (ok) {
        cp = c & (0xFFu >> (len + 1));
        for (size_t k = 1; k < len; ++k)
          cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      }
    }
    if (!ok) {
      out += u'?';
      i += std::min(len, n - i);
      continue;
    }
    AppendUtf16(cp, out);
    i += len;
  }
  return out;
}

std::string EncodeUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size() * 3);
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      } else {
        out += '?';
        continue;
      }
    }
    AppendUtf8(cp, out);
  }
  return out;
}

const wchar_t* W(const char16_t* p) {
  return reinterpret_cast<const wchar_t*>(p);
}

// UTF-16 to the code page; false when a character had no form there (or the call failed).
bool ToCodePage(int cp, std::u16string_view in, std::string& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  int n = ::WideCharToMultiByte(cp, flags, W(in.data()), static_cast<int>(in.size()), nullptr, 0,
                                "?", &usedDefault);
  if (n == 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {  // code pages that take no flags
    flags = 0;
    n = ::WideCharToMultiByte(cp, flags, W(in.data()), static_cast<int>(in.size()), nullptr, 0, "?",
                              &usedDefault);
  }
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(cp, flags, W(in.data()), static_cast<int>(in.size()), out.data(), n, "?",
                        &usedDefault);
  return usedDefault == FALSE;
}

std::string Utf16ToCodePage(int cp, std::u16string_view in) {
  if (cp == CP_UTF8) return EncodeUtf8(in);
  std::string out;
  if (ToCodePage(cp, in, out)) return out;
  // Character by character, so that each one without a form becomes exactly one "?".
  out.clear();
  std::string one;
  for (size_t i = 0; i < in.size(); ++i) {
    size_t len = 1;
    if (in[i] >= 0xD800 && in[i] <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF)
      len = 2;
    const bool lone = len == 1 && in[i] >= 0xD800 && in[i] <= 0xDFFF;
    if (!lone && ToCodePage(cp, in.substr(i, len), one))
      out += one;
    else
      out += '?';
    i += len - 1;
  }
  return out;
}

bool FromCodePage(int cp, std::string_view in, std::u16string& out) {
  const int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(),
                                      static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), u'\0');
  ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                        reinterpret_cast<wchar_t*>(out.data()), n);
  return true;
}

std::u16string CodePageToUtf16(int cp, std::string_view in) {
  if (cp == CP_UTF8) return DecodeUtf8(in);
  std::u16string out;
  if (in.empty() || FromCodePage(cp, in, out)) return out;
  // A byte that starts no character becomes "?" and is skipped alone.
  out.clear();
  std::u16string one;
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    if (i + 1 < in.size() && ::IsDBCSLeadByteEx(cp, b) && FromCodePage(cp, in.substr(i, 2), one)) {
      out += one;
      i += 2;
    } else if (FromCodePage(cp, in.substr(i, 1), one)) {
      out += one;
      ++i;
    } else {
      out += u'?';
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string CodePageCharset(int codePage) {
  if (codePage <= 0 || codePage > 65535 || ::IsValidCodePage(static_cast<UINT>(codePage)) == 0)
    throw EConvertError("Code page " + std::to_string(codePage) + " is not supported");
  return codePage == 65001   ? "UTF-8"
         : codePage == 20127 ? "ASCII"
                             : "CP" + std::to_string(codePage);
}

AnsiString Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return AnsiString(utf8);
  const int cp = AnsiCodePage();
  if (cp == CP_UTF8) return AnsiString(EncodeUtf8(DecodeUtf8(utf8)));
  return AnsiString(Utf16ToCodePage(cp, DecodeUtf8(utf8)));
}

std::string AnsiToUtf8(std::string_view ansiBytes) {
  if (IsAscii(ansiBytes)) return std::string(ansiBytes);
  return EncodeUtf8(CodePageToUtf16(AnsiCodePage(), ansiBytes));
}

std::string AnsiToUtf8(const AnsiString& ansi) {
  return AnsiToUtf8(std::string_view(ansi.bytes()));
}

// Windows' conversions need no descriptor to set up: these only spare the caller a string.
void AppendUtf8AsAnsi(std::string_view utf8, std::string& out) {
  if (IsAscii(utf8)) {
    out.append(utf8);
    return;
  }
  out += Utf8ToAnsi(utf8).bytes();
}

void AppendAnsiAsUtf8(std::string_view ansiBytes, std::string& out) {
  if (IsAscii(ansiBytes)) {
    out.append(ansiBytes);
    return;
  }
  out += AnsiToUtf8(ansiBytes);
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  if (IsAscii(utf8)) return std::u16string(utf8.begin(), utf8.end());
  return DecodeUtf8(utf8);
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  return EncodeUtf8(utf16);
}

AnsiString Utf16ToAnsi(std::u16string_view utf16) {
  return AnsiString(Utf16ToCodePage(AnsiCodePage(), utf16));
}

std::u16string AnsiToUtf16(const AnsiString& ansi) {
  return CodePageToUtf16(AnsiCodePage(), ansi.bytes());
}

#else

namespace {

// The name of the current code page, made once per thread and code page: the code page was
// checked when it was set, so no value pays for opening a descriptor to check it again.
const std::string& AnsiCharset() {
  thread_local int codePage = 0;
  thread_local std::string name;
  const int now = AnsiCodePage();
  if (now != codePage) {
    name = IconvCharsetName(now);
    codePage = now;
  }
  return name;
}

std::string Convert(std::string_view in, std::string_view to, std::string_view from,
                    std::string_view replacement, TSkip skip) {
  std::string out;
  IconvAppend(in, to, from, replacement, skip, out);
  return out;
}

std::string_view AsBytes(std::u16string_view s) {
  return {reinterpret_cast<const char*>(s.data()), s.size() * 2};
}

std::u16string FromBytes(const std::string& bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace

std::string CodePageCharset(int codePage) {
  std::string name = IconvCharsetName(codePage);
  iconv_t cd = iconv_open(name.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw EConvertError("Code page " + std::to_string(codePage) + " is not supported");
  iconv_close(cd);
  return name;
}

// Single- and double-byte code pages convert through their tables; the others through iconv, with
// the same results for bad input.
void AppendUtf8AsAnsi(std::string_view utf8, std::string& out) {
  if (IsAscii(utf8)) {
    out.append(utf8);
    return;
  }
  if (const TCodePageTable* table = TCodePageTable::Of(AnsiCodePage()))
    table->AppendUtf8As(utf8, out);
  else
    IconvAppend(utf8, AnsiCharset(), "UTF-8", "?", TSkip::Utf8Sequence, out);
}

void AppendAnsiAsUtf8(std::string_view ansiBytes, std::string& out) {
  if (IsAscii(ansiBytes)) {
    out.append(ansiBytes);
    return;
  }
  if (const TCodePageTable* table = TCodePageTable::Of(AnsiCodePage()))
    table->AppendAsUtf8(ansiBytes, out);
  else
    IconvAppend(ansiBytes, "UTF-8", AnsiCharset(), "?", TSkip::OneByte, out);
}

// A short value is converted on the stack and copied once at its length, so that a result of up
// to 15 bytes allocates nothing.
constexpr size_t kShortValue = 128;

AnsiString Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return AnsiString(utf8);
  const TCodePageTable* table = TCodePageTable::Of(AnsiCodePage());
  if (table != nullptr && utf8.size() <= kShortValue) {
    char buf[kShortValue];
    const size_t n = table->EncodeInto(utf8, buf);
    if (n != TCodePageTable::kNotAlone) return AnsiString(buf, n);
  }
  std::string out;
  AppendUtf8AsAnsi(utf8, out);
  return AnsiString(std::move(out));
}

std::string AnsiToUtf8(std::string_view ansiBytes) {
  if (IsAscii(ansiBytes)) return std::string(ansiBytes);
  const TCodePageTable* table = TCodePageTable::Of(AnsiCodePage());
  if (table != nullptr && ansiBytes.size() <= kShortValue) {
    char buf[3 * kShortValue + 4];
    return std::string(buf, table->DecodeInto(ansiBytes, buf));
  }
  std::string out;
  AppendAnsiAsUtf8(ansiBytes, out);
  return out;
}

std::string AnsiToUtf8(const AnsiString& ansi) {
  return AnsiToUtf8(std::string_view(ansi.bytes()));
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  if (IsAscii(utf8)) return std::u16string(utf8.begin(), utf8.end());
  return FromBytes(
      Convert(utf8, "UTF-16LE", "UTF-8", std::string_view("?\0", 2), TSkip::Utf8Sequence));
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  bool ascii = true;
  for (char16_t c : utf16)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(utf16.begin(), utf16.end());
  return Convert(AsBytes(utf16), "UTF-8", "UTF-16LE", "?", TSkip::TwoBytes);
}

AnsiString Utf16ToAnsi(std::u16string_view utf16) {
  return AnsiString(Convert(AsBytes(utf16), AnsiCharset(), "UTF-16LE", "?", TSkip::TwoBytes));
}

std::u16string AnsiToUtf16(const AnsiString& ansi) {
  return FromBytes(
      Convert(ansi.bytes(), "UTF-16LE", AnsiCharset(), std::string_view("?\0", 2), TSkip::OneByte));
}

#endif

std::vector<std::string> CharsOutsideCodePage(std::string_view utf8) {
  std::vector<std::string> out;
  if (IsAscii(utf8)) return out;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n =
        std::min(Utf8SequenceLength(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
    const std::string_view one = utf8.substr(i, n);
    i += n;
    if (one.size() == 1 && static_cast<unsigned char>(one[0]) < 0x80) continue;
    // A character is kept only when it converts and reads back as itself ("?" stands for a
    // character the conversion could not hold).
    if (AnsiToUtf8(Utf8ToAnsi(one)) == one) continue;
    if (std::find(out.begin(), out.end(), one) == out.end()) out.emplace_back(one);
  }
  return out;
}

}  // namespace tolvex
