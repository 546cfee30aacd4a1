// The ANSI conversions of a single- or double-byte code page (CP936, CP1252 and the like) as plain
// table lookups (not on Windows).
//
// The tables are read out of iconv itself the first time a code page is used, so that a value
// converts exactly as iconv_convert.h converts it: decoding, a byte that starts no character
// becomes "?" and is passed over alone; encoding, a UTF-8 sequence that is malformed or has no
// form in the code page becomes "?" and is passed over as far as its lead byte announces. Per value
// this costs a lookup per character where iconv costs a converter's set-up and its steps.
#pragma once

#ifndef _WIN32

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

class TCodePageTable {
 public:
  // The tables of a code page, built on the first call for it and kept to the end of the process;
  // nullptr for a code page they cannot express (UTF-8, GB18030's four-byte sequences, a stateful
  // or unknown code page), whose text stays on the iconv path. Thread-safe.
  static const TCodePageTable* Of(int codePage);
  // Reads the decoding table of an iconv charset out of iconv (the encoding table follows on first
  // use); nullptr when the charset is not a plain single- or double-byte one. Of() keeps one per
  // code page; this is for tests and measurements.
  static std::unique_ptr<TCodePageTable> Build(const std::string& charset);

  TCodePageTable(const TCodePageTable&) = delete;
  TCodePageTable& operator=(const TCodePageTable&) = delete;

  const std::string& Charset() const { return fCharset; }
  // Appends ansi decoded to UTF-8.
  void AppendAsUtf8(std::string_view ansi, std::string& out) const;
  // Writes ansi decoded to UTF-8 at out, which has room for 3 * ansi.size() + 4 bytes; returns the
  // bytes written.
  size_t DecodeInto(std::string_view ansi, char* out) const;
  // Appends utf8 encoded in the code page. The first call builds the encoding table (thread-safe);
  // a code page whose encoder that table cannot express encodes through iconv.
  void AppendUtf8As(std::string_view utf8, std::string& out) const;
  // Writes utf8 encoded at out, which has room for utf8.size() bytes; returns the bytes written,
  // or kNotAlone when the text needs iconv (a code point beyond the BMP, or no encoding table),
  // for AppendUtf8As to convert.
  static constexpr size_t kNotAlone = static_cast<size_t>(-1);
  size_t EncodeInto(std::string_view utf8, char* out) const;

 private:
  explicit TCodePageTable(std::string charset);
  bool BuildDecoder();
  void BuildEncoder() const;
  bool Encoder() const;  // builds the encoding table on first use; false when there is none
  size_t EncodeRun(std::string_view utf8, size_t& i, char* out) const;

  std::string fCharset;
  // Per byte: its character as UTF-8 bytes packed in memory order, kInvalid or kLead. Per lead
  // byte, fLeadSlot[] picks its 256 entries of fPairs, one per trail byte.
  uint32_t fSingle[256];
  uint8_t fLeadSlot[256];
  std::vector<uint32_t> fPairs;
  // Per BMP code point: the code page's byte (< 0x100), lead and trail (lead << 8 | trail), or
  // kUnmappable. Built on first use; empty when the encoder needs iconv.
  mutable std::once_flag fEncoderOnce;
  mutable std::vector<uint16_t> fEncode;
};

}  // namespace tolvex

#endif
