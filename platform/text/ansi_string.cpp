#include "platform/text/ansi_string.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/core/exception.h"

namespace tolvex {
namespace {

std::atomic<int> gCodePage{936};

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte, so that we always advance).
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0xC2) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 1;
}

struct IconvHandle {
  iconv_t cd;
  explicit IconvHandle(iconv_t c) : cd(c) {}
  ~IconvHandle() { iconv_close(cd); }
};

// iconv descriptors are not thread-safe and costly to open: keep one per thread and direction.
iconv_t Converter(const std::string& to, const std::string& from) {
  thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<IconvHandle>> cache;
  auto& slot = cache[{to, from}];
  if (!slot) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
      throw EConvertError("No conversion from " + from + " to " + to);
    slot = std::make_unique<IconvHandle>(cd);
  }
  iconv(slot->cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  return slot->cd;
}

// Converts bytes between two charsets. On a sequence the target cannot hold or the source does not
// form, writes `replacement` and skips `skip(input)` bytes of the input.
template <typename Skip>
std::string Convert(std::string_view in, const std::string& to, const std::string& from,
                    std::string_view replacement, Skip skip) {
  iconv_t cd = Converter(to, from);
  std::string out;
  out.resize(in.size() * 2 + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  size_t used = 0;
  while (inLeft > 0) {
    char* outp = out.data() + used;
    size_t outLeft = out.size() - used;
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    used = out.size() - outLeft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else {  // EILSEQ or EINVAL: an unconvertible or malformed sequence
      size_t n = std::min(inLeft, skip(static_cast<unsigned char>(*inp), inLeft));
      inp += n;
      inLeft -= n;
      if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
      std::memcpy(out.data() + used, replacement.data(), replacement.size());
      used += replacement.size();
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // Flush any shift state.
  char* outp = out.data() + used;
  size_t outLeft = out.size() - used;
  iconv(cd, nullptr, nullptr, &outp, &outLeft);
  used = out.size() - outLeft;
  out.resize(used);
  return out;
}

std::string AnsiCharset() {
  return CodePageCharset(AnsiCodePage());
}

size_t SkipUtf8(unsigned char lead, size_t) {
  return Utf8SequenceLength(lead);
}
size_t SkipOne(unsigned char, size_t) {
  return 1;
}
size_t SkipUtf16(unsigned char, size_t) {
  return 2;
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

int AnsiCodePage() {
  return gCodePage.load(std::memory_order_relaxed);
}
void SetAnsiCodePage(int codePage) {
  CodePageCharset(codePage);  // validates
  gCodePage.store(codePage, std::memory_order_relaxed);
}

std::string CodePageCharset(int codePage) {
  std::string name = codePage == 65001   ? "UTF-8"
                     : codePage == 20127 ? "ASCII"
                                         : "CP" + std::to_string(codePage);
  iconv_t cd = iconv_open(name.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw EConvertError("Code page " + std::to_string(codePage) + " is not supported");
  iconv_close(cd);
  return name;
}

AnsiString Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return AnsiString(utf8);
  return AnsiString(Convert(utf8, AnsiCharset(), "UTF-8", "?", SkipUtf8));
}

std::string AnsiToUtf8(std::string_view ansiBytes) {
  if (IsAscii(ansiBytes)) return std::string(ansiBytes);
  return Convert(ansiBytes, "UTF-8", AnsiCharset(), "?", SkipOne);
}

std::string AnsiToUtf8(const AnsiString& ansi) {
  return AnsiToUtf8(std::string_view(ansi.bytes()));
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  if (IsAscii(utf8)) return std::u16string(utf8.begin(), utf8.end());
  return FromBytes(Convert(utf8, "UTF-16LE", "UTF-8", std::string_view("?\0", 2), SkipUtf8));
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  bool ascii = true;
  for (char16_t c : utf16)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(utf16.begin(), utf16.end());
  return Convert(AsBytes(utf16), "UTF-8", "UTF-16LE", "?", SkipUtf16);
}

AnsiString Utf16ToAnsi(std::u16string_view utf16) {
  return AnsiString(Convert(AsBytes(utf16), AnsiCharset(), "UTF-16LE", "?", SkipUtf16));
}

std::u16string AnsiToUtf16(const AnsiString& ansi) {
  return FromBytes(
      Convert(ansi.bytes(), "UTF-16LE", AnsiCharset(), std::string_view("?\0", 2), SkipOne));
}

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
