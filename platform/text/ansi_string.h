// Text in the process-wide ANSI code page, and its conversions to and from Unicode.
//
// std::string holds UTF-8 throughout the system; AnsiString holds bytes of the ANSI code page
// (CP936 unless the setting General/CodePage says otherwise) and is a distinct type so that the
// two are never mixed by accident. Convert only at the edges (wire texts, the login record, files).
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

class AnsiString {
 public:
  AnsiString() = default;
  explicit AnsiString(std::string bytes) : fBytes(std::move(bytes)) {}
  explicit AnsiString(std::string_view bytes) : fBytes(bytes) {}
  explicit AnsiString(const char* bytes) : fBytes(bytes) {}
  AnsiString(const char* bytes, size_t n) : fBytes(bytes, n) {}

  const std::string& bytes() const& { return fBytes; }
  std::string&& bytes() && { return std::move(fBytes); }
  std::string& mutable_bytes() { return fBytes; }
  const char* data() const { return fBytes.data(); }
  const char* c_str() const { return fBytes.c_str(); }
  size_t size() const { return fBytes.size(); }
  bool empty() const { return fBytes.empty(); }
  AnsiString& operator+=(const AnsiString& other) {
    fBytes += other.fBytes;
    return *this;
  }
  friend AnsiString operator+(AnsiString a, const AnsiString& b) { return a += b; }
  friend bool operator==(const AnsiString&, const AnsiString&) = default;
  friend auto operator<=>(const AnsiString&, const AnsiString&) = default;

 private:
  std::string fBytes;
};

// The process-wide ANSI code page, as a Windows code page number (936 by default; 65001 is
// UTF-8). Set it once at start-up, before other threads convert text.
int AnsiCodePage();
void SetAnsiCodePage(int codePage);
// iconv's name for a code page number ("CP936", "UTF-8"); throws EConvertError for one that the
// C library cannot convert.
std::string CodePageCharset(int codePage);

// Conversions never fail: a character the target cannot hold becomes "?", and a malformed input
// sequence becomes "?" as well.
AnsiString Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(const AnsiString& ansi);
std::string AnsiToUtf8(std::string_view ansiBytes);
// The same conversions appended to out, for loops over many values: one buffer for them all, and
// the code page's tables (single- and double-byte code pages, built once per process) or its
// converter (once per thread) set up once, not per value.
void AppendUtf8AsAnsi(std::string_view utf8, std::string& out);
void AppendAnsiAsUtf8(std::string_view ansiBytes, std::string& out);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Appends one code point (at most U+10FFFF) as UTF-8.
void AppendUtf8(char32_t codePoint, std::string& out);
AnsiString Utf16ToAnsi(std::u16string_view utf16);
std::u16string AnsiToUtf16(const AnsiString& ansi);

// The characters of utf8 that the ANSI code page cannot hold (each once, in order of first
// appearance, as UTF-8); empty when the whole text converts and reads back unchanged. A malformed
// sequence counts as such a character.
std::vector<std::string> CharsOutsideCodePage(std::string_view utf8);

}  // namespace tolvex
