#include "platform/text/code_page_table.h"

#ifndef _WIN32

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/text/ansi_string.h"
#include "platform/text/iconv_convert.h"
#include "platform/text/utf8_sequence.h"

namespace tolvex {
namespace {

// Entry values no UTF-8 sequence can take (0xFF and 0xFE never occur in UTF-8), the same in either
// byte order.
constexpr uint32_t kInvalid = 0xFFFFFFFFu;
constexpr uint32_t kLead = 0xFEFEFEFEu;
constexpr uint16_t kUnmappable = 0xFFFF;
constexpr uint8_t kNoSlot = 0xFF;

uint32_t PackUtf8(char32_t cp) {
  std::string s;
  AppendUtf8(cp, s);
  char bytes[4] = {};
  std::memcpy(bytes, s.data(), s.size());
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

size_t PackedLength(uint32_t v) {
  unsigned char b0;
  std::memcpy(&b0, &v, 1);
  return b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
}

char32_t ReadUtf32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<char32_t>(b[3]) << 24);
}

// One iconv descriptor of the build, closed with it.
class TProbe {
 public:
  TProbe(const std::string& to, const std::string& from)
      : fCd(iconv_open(to.c_str(), from.c_str())) {}
  ~TProbe() {
    if (Ok()) iconv_close(fCd);
  }
  TProbe(const TProbe&) = delete;
  TProbe& operator=(const TProbe&) = delete;
  bool Ok() const { return fCd != reinterpret_cast<iconv_t>(-1); }
  // One iconv call from a clean state; returns errno (0 when all of the input converted) and
  // advances in and out past what it consumed and produced.
  int Run(const char*& in, size_t& inLeft, char*& out, size_t& outLeft) {
    iconv(fCd, nullptr, nullptr, nullptr, nullptr);
    char* inp = const_cast<char*>(in);
    const size_t r = iconv(fCd, &inp, &inLeft, &out, &outLeft);
    in = inp;
    return r == static_cast<size_t>(-1) ? errno : 0;
  }
  // True when the conversion keeps a shift state to be closed at the end (a stateful code page).
  bool Shifts() {
    char buf[16];
    char* out = buf;
    size_t left = sizeof buf;
    iconv(fCd, nullptr, nullptr, &out, &left);
    return left != sizeof buf;
  }

 private:
  iconv_t fCd;
};

}  // namespace

TCodePageTable::TCodePageTable(std::string charset) : fCharset(std::move(charset)) {
  std::fill(std::begin(fSingle), std::end(fSingle), kInvalid);
  std::fill(std::begin(fLeadSlot), std::end(fLeadSlot), kNoSlot);
}

std::unique_ptr<TCodePageTable> TCodePageTable::Build(const std::string& charset) {
  std::unique_ptr<TCodePageTable> t(new TCodePageTable(charset));
  if (!t->BuildDecoder()) return nullptr;
  return t;
}

// Each byte alone tells whether it is a character, a lead byte (iconv asks for more) or nothing.
// Then per lead byte one input holds it before each of the 256 trail bytes: iconv converts pairs
// until one does not form a character, which is marked and passed over, and each such pair is
// tried once more alone, so that the calls per lead byte are one plus twice its invalid trail
// bytes. A code page where a pair is not exactly one character (longer sequences, shifts, one pair
// giving two characters or none) has no table.
bool TCodePageTable::BuildDecoder() {
  TProbe probe("UTF-32LE", fCharset);
  if (!probe.Ok()) return false;
  std::vector<int> leads;
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const char* in = &byte;
    size_t inLeft = 1;
    char buf[16];
    char* out = buf;
    size_t outLeft = sizeof buf;
    const int err = probe.Run(in, inLeft, out, outLeft);
    const size_t produced = sizeof buf - outLeft;
    if (err == 0 && produced == 4) {
      fSingle[b] = PackUtf8(ReadUtf32(buf));
    } else if (err == EINVAL && produced == 0) {
      if (leads.size() == kNoSlot) return false;
      fSingle[b] = kLead;
      fLeadSlot[b] = static_cast<uint8_t>(leads.size());
      leads.push_back(b);
    } else if (err != EILSEQ || produced != 0) {
      return false;
    }
    if (probe.Shifts()) return false;
  }
  fPairs.assign(leads.size() * 256, kInvalid);
  std::string input(512, '\0');
  std::string output(256 * 4, '\0');
  for (size_t slot = 0; slot < leads.size(); ++slot) {
    for (int t = 0; t < 256; ++t) {
      input[2 * t] = static_cast<char>(leads[slot]);
      input[2 * t + 1] = static_cast<char>(t);
    }
    size_t pos = 0;
    while (pos < input.size()) {
      const char* in = input.data() + pos;
      size_t inLeft = input.size() - pos;
      char* out = output.data();
      size_t outLeft = output.size();
      const int err = probe.Run(in, inLeft, out, outLeft);
      const size_t consumed = input.size() - pos - inLeft;
      const size_t chars = (output.size() - outLeft) / 4;
      if (consumed != 2 * chars) return false;
      for (size_t k = 0; k < chars; ++k)
        fPairs[slot * 256 + pos / 2 + k] = PackUtf8(ReadUtf32(output.data() + 4 * k));
      pos += consumed;
      if (err == EILSEQ)
        pos += 2;  // stays kInvalid
      else if (err != 0)
        return false;
    }
    // A pair refused before the next lead byte may be the start of a longer sequence (UTF-8,
    // GB18030's four bytes): alone, iconv then asks for more instead of refusing it.
    for (int t = 0; t < 256; ++t) {
      if (fPairs[slot * 256 + t] != kInvalid) continue;
      const char* in = input.data() + 2 * t;
      size_t inLeft = 2;
      char* out = output.data();
      size_t outLeft = output.size();
      if (probe.Run(in, inLeft, out, outLeft) != EILSEQ || inLeft != 2) return false;
    }
    if (probe.Shifts()) return false;
  }
  return true;
}

// All BMP code points in one UTF-32 input, converted until one has no form in the code page, which
// is marked and passed over. The output of a run is split into characters by the decoding table's
// lead bytes; a code page whose output does not split so has no encoding table.
void TCodePageTable::BuildEncoder() const {
  TProbe probe(fCharset, "UTF-32LE");
  if (!probe.Ok()) return;
  constexpr size_t kCodes = 0x10000;
  constexpr size_t kChunk = 32;
  std::string input(kCodes * 4, '\0');
  for (size_t cp = 0; cp < kCodes; ++cp) {
    input[4 * cp] = static_cast<char>(cp & 0xFF);
    input[4 * cp + 1] = static_cast<char>(cp >> 8);
  }
  std::vector<uint16_t> table(kCodes, kUnmappable);
  std::string output(kCodes * 2, '\0');
  size_t cp = 0;
  while (cp < kCodes) {
    // iconv converts a whole input into its own buffer before the step that refuses a code point,
    // then again up to it: short inputs keep that repeated work small.
    const size_t offered = std::min<size_t>(kChunk, kCodes - cp) * 4;
    const char* in = input.data() + 4 * cp;
    size_t inLeft = offered;
    char* out = output.data();
    size_t outLeft = output.size();
    const int err = probe.Run(in, inLeft, out, outLeft);
    const size_t codes = (offered - inLeft) / 4;
    const size_t produced = output.size() - outLeft;
    size_t o = 0;
    for (size_t k = 0; k < codes; ++k) {
      if (o >= produced) return;
      const auto lead = static_cast<unsigned char>(output[o]);
      uint16_t v = lead;
      if (fSingle[lead] == kLead) {
        if (o + 1 >= produced) return;
        v = static_cast<uint16_t>(lead << 8 | static_cast<unsigned char>(output[o + 1]));
        // An ASCII character in two bytes would outgrow the room the encoder reserves.
        if (v == kUnmappable || cp + k < 0x80) return;
        o += 2;
      } else {
        o += 1;
      }
      table[cp + k] = v;
    }
    if (o != produced) return;
    cp += codes;
    if (err == EILSEQ)
      ++cp;  // stays kUnmappable
    else if (err != 0)
      return;
  }
  if (probe.Shifts()) return;
  fEncode = std::move(table);
}

const TCodePageTable* TCodePageTable::Of(int codePage) {
  thread_local int lastCodePage = 0;
  thread_local const TCodePageTable* last = nullptr;
  if (codePage == lastCodePage) return last;
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<TCodePageTable>> tables;
  const TCodePageTable* found = nullptr;
  // UTF-8 and GB18030 are known not to fit; the build would find out, after a wasted probe.
  if (codePage != 65001 && codePage != 54936) {
    std::lock_guard lock(mutex);
    auto it = tables.find(codePage);
    if (it == tables.end()) it = tables.emplace(codePage, Build(IconvCharsetName(codePage))).first;
    found = it->second.get();
  }
  lastCodePage = codePage;
  last = found;
  return found;
}

size_t TCodePageTable::DecodeInto(std::string_view ansi, char* out) const {
  char* p = out;
  const auto* in = reinterpret_cast<const unsigned char*>(ansi.data());
  const size_t n = ansi.size();
  size_t i = 0;
  while (i < n) {
    uint32_t e = fSingle[in[i]];
    size_t used = 1;
    if (e == kLead) {
      e = i + 1 < n ? fPairs[fLeadSlot[in[i]] * 256u + in[i + 1]] : kInvalid;
      used = e == kInvalid ? 1 : 2;
    }
    if (e == kInvalid) {
      *p++ = '?';
    } else {
      std::memcpy(p, &e, 4);
      p += PackedLength(e);
    }
    i += used;
  }
  return static_cast<size_t>(p - out);
}

void TCodePageTable::AppendAsUtf8(std::string_view ansi, std::string& out) const {
  const size_t start = out.size();
  // At most three bytes of UTF-8 per byte of input, and room for a whole entry's four.
  out.resize(start + ansi.size() * 3 + 4);
  out.resize(start + DecodeInto(ansi, out.data() + start));
}

// Encodes from in[i] on until the end or a code point beyond the BMP, which is left at in[i];
// returns the bytes written at out (at most one per byte read).
size_t TCodePageTable::EncodeRun(std::string_view utf8, size_t& i, char* out) const {
  const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  char* p = out;
  while (i < n) {
    const unsigned char c = in[i];
    char32_t cp = c;
    size_t len = 1;
    if (c >= 0x80) {
      // The bounds of the second byte rule out overlong forms, surrogates and what lies above
      // U+10FFFF, as the C library's decoder does; a bad sequence passes over as many bytes as
      // its lead byte announces.
      len = Utf8SequenceLength(c);
      bool ok = len > 1 && i + len <= n;
      if (ok && len == 2) {
        ok = (in[i + 1] & 0xC0) == 0x80;
        cp = (c & 0x1Fu) << 6 | (in[i + 1] & 0x3Fu);
      } else if (ok && len == 3) {
        const unsigned char c1 = in[i + 1];
        ok = c1 >= (c == 0xE0 ? 0xA0 : 0x80) && c1 <= (c == 0xED ? 0x9F : 0xBF) &&
             (in[i + 2] & 0xC0) == 0x80;
        cp = (c & 0x0Fu) << 12 | (c1 & 0x3Fu) << 6 | (in[i + 2] & 0x3Fu);
      } else if (ok) {
        const unsigned char c1 = in[i + 1];
        ok = c1 >= (c == 0xF0 ? 0x90 : 0x80) && c1 <= (c == 0xF4 ? 0x8F : 0xBF) &&
             (in[i + 2] & 0xC0) == 0x80 && (in[i + 3] & 0xC0) == 0x80;
        if (ok) break;  // beyond the BMP
      }
      if (!ok) {
        *p++ = '?';
        i += std::min(len, n - i);
        continue;
      }
    }
    const uint16_t v = fEncode[cp];
    if (v == kUnmappable) {
      *p++ = '?';
    } else if (v < 0x100) {
      *p++ = static_cast<char>(v);
    } else {
      *p++ = static_cast<char>(v >> 8);
      *p++ = static_cast<char>(v & 0xFF);
    }
    i += len;
  }
  return static_cast<size_t>(p - out);
}

bool TCodePageTable::Encoder() const {
  std::call_once(fEncoderOnce, [this] { BuildEncoder(); });
  return !fEncode.empty();
}

size_t TCodePageTable::EncodeInto(std::string_view utf8, char* out) const {
  if (!Encoder()) return kNotAlone;
  size_t i = 0;
  const size_t written = EncodeRun(utf8, i, out);
  return i == utf8.size() ? written : kNotAlone;
}

void TCodePageTable::AppendUtf8As(std::string_view utf8, std::string& out) const {
  if (!Encoder()) {
    IconvAppend(utf8, fCharset, "UTF-8", "?", TSkip::Utf8Sequence, out);
    return;
  }
  size_t i = 0;
  while (true) {
    const size_t used = out.size();
    out.resize(used + (utf8.size() - i));
    out.resize(used + EncodeRun(utf8, i, out.data() + used));
    if (i == utf8.size()) return;
    // A code point beyond the BMP: its four bytes, through iconv.
    IconvAppend(utf8.substr(i, 4), fCharset, "UTF-8", "?", TSkip::Utf8Sequence, out);
    i += 4;
  }
}

}  // namespace tolvex

#endif
