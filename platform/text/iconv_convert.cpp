#include "platform/text/iconv_convert.h"

#ifndef _WIN32

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/core/exception.h"
#include "platform/text/utf8_sequence.h"

namespace tolvex {
namespace {

// iconv descriptors are not thread-safe and costly to open: each thread keeps one per direction,
// found without building a key, so that a loop over many values opens nothing.
class TConverterCache {
 public:
  TConverterCache() = default;
  TConverterCache(const TConverterCache&) = delete;
  TConverterCache& operator=(const TConverterCache&) = delete;
  ~TConverterCache() {
    for (const TSlot& s : fSlots) iconv_close(s.Cd);
  }
  iconv_t Get(std::string_view to, std::string_view from) {
    for (const TSlot& s : fSlots)
      if (s.To == to && s.From == from) return s.Cd;
    TSlot s{std::string(to), std::string(from), nullptr};
    s.Cd = iconv_open(s.To.c_str(), s.From.c_str());
    if (s.Cd == reinterpret_cast<iconv_t>(-1))
      throw EConvertError("No conversion from " + s.From + " to " + s.To);
    fSlots.push_back(std::move(s));
    return fSlots.back().Cd;
  }

 private:
  struct TSlot {
    std::string To, From;
    iconv_t Cd;
  };
  std::vector<TSlot> fSlots;
};

iconv_t Converter(std::string_view to, std::string_view from) {
  thread_local TConverterCache cache;
  iconv_t cd = cache.Get(to, from);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  return cd;
}

size_t SkipLength(TSkip skip, unsigned char lead) {
  switch (skip) {
    case TSkip::Utf8Sequence:
      return Utf8SequenceLength(lead);
    case TSkip::OneByte:
      return 1;
    case TSkip::TwoBytes:
      return 2;
  }
  return 1;
}

}  // namespace

void IconvAppend(std::string_view in, std::string_view to, std::string_view from,
                 std::string_view replacement, TSkip skip, std::string& out) {
  iconv_t cd = Converter(to, from);
  const size_t start = out.size();
  out.resize(start + in.size() * 2 + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  size_t used = start;
  while (inLeft > 0) {
    char* outp = out.data() + used;
    size_t outLeft = out.size() - used;
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    used = out.size() - outLeft;
    if (r != static_cast<size_t>(-1)) break;
    // Grown by what is left of this value, not by the whole buffer, which may hold many values.
    if (errno == E2BIG) {
      out.resize(out.size() + inLeft * 2 + 16);
    } else {  // EILSEQ or EINVAL: an unconvertible or malformed sequence
      size_t n = std::min(inLeft, SkipLength(skip, static_cast<unsigned char>(*inp)));
      inp += n;
      inLeft -= n;
      if (out.size() - used < replacement.size())
        out.resize(out.size() + inLeft * 2 + 16 + replacement.size());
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
}

std::string IconvCharsetName(int codePage) {
  return codePage == 65001   ? "UTF-8"
         : codePage == 20127 ? "ASCII"
                             : "CP" + std::to_string(codePage);
}

}  // namespace tolvex

#endif
