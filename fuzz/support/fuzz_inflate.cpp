// Inflating hostile bytes: both forms must end in data or EZDecompressionError, within the bound.
#include <cstddef>
#include <cstdint>

#include "support/memory_stream.h"
#include "support/zlib_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;
  constexpr int64_t kLimit = 1 << 20;
  ThMemoryStream in;
  in.Write(data, static_cast<int32_t>(size));
  for (int form = 0; form < 2; ++form) {
    ThMemoryStream out;
    in.Seek(0, soBeginning);
    try {
      if (form == 0)
        ZDecompressStream(in, out, size > 0 ? data[0] * 64 : 0, kLimit);
      else
        ZDecompressStreamChunked(in, out, kLimit);
    } catch (const EZDecompressionError&) {
    }
    if (out.Size() > kLimit + 32768) __builtin_trap();
  }
  return 0;
}
