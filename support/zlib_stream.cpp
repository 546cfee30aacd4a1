/*
 * Compresses and decompresses zlib streams and picks a path by stream type. Two distinct memory
 * streams are worked on in place: the output memory grows as needed and its position is restored
 * afterwards. Any other pair goes through fixed 32 KB buffers that are read and written in turn.
 * zlib's functions are resolved once, on first use, and guards end each zlib stream on every exit.
 * Decompression refuses output above maxOutput by raising a buffer-error exception.
 */
#include "support/zlib_stream.h"

#include <zlib.h>

#include <algorithm>

#include "platform/core/shared_library.h"
#include "support/memory_stream.h"

namespace tolvex {
namespace {

// zlib's stream functions (platform/core/shared_library.h: linked in on Windows, elsewhere loaded
// with the first compression or decompression, which many of a program's runs never reach).
struct TZlib {
  decltype(&deflateInit_) DeflateInit;
  decltype(&deflate) Deflate;
  decltype(&deflateEnd) DeflateEnd;
  decltype(&inflateInit_) InflateInit;
  decltype(&inflate) Inflate;
  decltype(&inflateEnd) InflateEnd;
};

const TZlib& Zlib() {
  // The function-local static resolves all six functions on the first call, and the language makes
  // that initialisation thread-safe.
  static const TZlib z = [] {
    const TSharedLibrary lib("libz.so.1", "compression");
    TZlib f{};
    lib.Find("deflateInit_", f.DeflateInit, TOLVEX_LINKED(deflateInit_));
    lib.Find("deflate", f.Deflate, TOLVEX_LINKED(deflate));
    lib.Find("deflateEnd", f.DeflateEnd, TOLVEX_LINKED(deflateEnd));
    lib.Find("inflateInit_", f.InflateInit, TOLVEX_LINKED(inflateInit_));
    lib.Find("inflate", f.Inflate, TOLVEX_LINKED(inflate));
    lib.Find("inflateEnd", f.InflateEnd, TOLVEX_LINKED(inflateEnd));
    return f;
  }();
  return z;
}

// Passes the header's version and struct size, so zlib can report a mismatch with the library
// actually found.
int DeflateInit(z_stream& z, int level) {
  return Zlib().DeflateInit(&z, level, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
}
int InflateInit(z_stream& z) {
  return Zlib().InflateInit(&z, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
}

constexpr int kLevels[4] = {Z_NO_COMPRESSION, Z_BEST_SPEED, Z_DEFAULT_COMPRESSION,
                            Z_BEST_COMPRESSION};
constexpr int kChunk = 32768;

// Out-of-range indexes clamp to the ends: -1 gives no compression and 7 gives best compression.
int LevelOf(int index) {
  return kLevels[std::clamp(index, 0, 3)];
}

// Negative zlib codes are errors; positive ones such as Z_STREAM_END pass through to the caller.
int CheckCompress(int code) {
  if (code < 0) throw EZCompressionError(code);
  return code;
}
int CheckDecompress(int code) {
  if (code < 0) throw EZDecompressionError(code);
  return code;
}
// Inside the inflate loops a buffer error only means more room or input is needed.
int CheckInflateStep(int code) {
  return code == Z_BUF_ERROR ? code : CheckDecompress(code);
}

void TooLarge() {
  throw EZDecompressionError(Z_BUF_ERROR);
}

// Ends the zlib stream on every path out of a function.
struct DeflateGuard {
  z_stream& z;
  bool ended = false;
  // End raises on a failing end. The destructor, which runs only when End was not reached, ignores
  // the result, so it never throws during unwinding.
  void End() {
    ended = true;
    CheckCompress(Zlib().DeflateEnd(&z));
  }
  ~DeflateGuard() {
    if (!ended) Zlib().DeflateEnd(&z);
  }
};
struct InflateGuard {
  z_stream& z;
  bool ended = false;
  void End() {
    ended = true;
    CheckDecompress(Zlib().InflateEnd(&z));
  }
  ~InflateGuard() {
    if (!ended) Zlib().InflateEnd(&z);
  }
};

void CompressDirect(ThMemoryStream& in, ThMemoryStream& out, int level) {
  z_stream z{};
  CheckCompress(DeflateInit(z, LevelOf(level)));
  DeflateGuard guard{z};
  // Only the bytes from the input's position to its end are compressed; a negative position counts
  // as 0.
  const int64_t n = std::max<int32_t>(0, in.Size() - std::max<int32_t>(0, in.Position()));
  z.next_in = n > 0 ? in.Memory() + in.Position() : nullptr;
  z.avail_in = static_cast<uInt>(n);
  const int64_t oldSize = out.Size();
  const int32_t keepPosition = out.Position();
  // Initial output room is the input plus a tenth plus 12, rounded up to a multiple of 256: for n
  // = 1000, 1112 becomes 1280.
  int64_t e = (n + n / 10 + 12 + 255) / 256 * 256;
  int64_t produced = 0;
  int flush = Z_NO_FLUSH;
  int r = Z_OK;
  for (;;) {
    out.SetSize(oldSize + e);
    // The output pointer is taken afresh after each SetSize, and produced skips the bytes already
    // written.
    z.next_out = out.Memory() + oldSize + produced;
    z.avail_out = static_cast<uInt>(e - produced);
    r = CheckCompress(Zlib().Deflate(&z, flush));
    produced = static_cast<int64_t>(z.total_out);
    e += 256;
    if (r == Z_STREAM_END) break;
    // Z_FINISH is used only once all input has been taken; from then on deflate keeps finishing
    // until Z_STREAM_END, gaining 256 bytes of room each pass.
    if (flush == Z_NO_FLUSH && z.avail_in == 0) flush = Z_FINISH;
  }
  guard.End();
  // Cuts the unused room and puts the output's position back where it was before the call.
  out.SetSize(oldSize + produced);
  out.Seek(keepPosition, soBeginning);
}

void DecompressDirect(ThMemoryStream& in, ThMemoryStream& out, int32_t sizeHint,
                      int64_t maxOutput) {
  if (sizeHint < 0 || sizeHint > maxOutput) TooLarge();
  z_stream z{};
  CheckDecompress(InflateInit(z));
  InflateGuard guard{z};
  const int32_t pos = std::max<int32_t>(0, in.Position());
  const int64_t n = std::max<int32_t>(0, in.Size() - pos);
  z.next_in = n > 0 ? in.Memory() + pos : nullptr;
  z.avail_in = static_cast<uInt>(n);
  const int64_t oldSize = out.Size();
  const int32_t keepPosition = out.Position();
  // The growth step is the hint, or else the input size rounded up to 256 with a floor of 256;
  // 1000 input bytes give 1024.
  const int64_t d = sizeHint != 0 ? sizeHint : std::max<int64_t>(256, (n + 255) / 256 * 256);
  // One byte of room past the limit lets inflate show that the data really is larger.
  const int64_t room = maxOutput + 1;
  int64_t e = std::min(d, room);
  int64_t produced = 0;
  int r = Z_OK;
  try {
    // The inner loop grows the output by d each time inflate fills it, never past maxOutput + 1.
    while (r != Z_STREAM_END && z.avail_in > 0) {
      const uLong inBefore = z.total_in;
      const uLong outBefore = z.total_out;
      bool filled;
      do {
        out.SetSize(oldSize + e);
        z.next_out = out.Memory() + oldSize + produced;
        z.avail_out = static_cast<uInt>(e - produced);
        r = CheckInflateStep(Zlib().Inflate(&z, Z_NO_FLUSH));
        produced = static_cast<int64_t>(z.total_out);
        if (produced > maxOutput) TooLarge();
        filled = z.avail_out == 0;
        e = std::min(e + d, room);
      } while (r != Z_STREAM_END && filled);
      // Stops when a round neither consumed nor produced anything, as with truncated input,
      // instead of looping forever.
      if (z.total_in == inBefore && z.total_out == outBefore) break;  // no progress possible
    }
  } catch (...) {
    // On failure the output keeps only what inflate produced, without the unused room.
    out.SetSize(oldSize + produced);
    throw;
  }
  guard.End();
  if (out.Size() != oldSize + produced) out.SetSize(oldSize + produced);
  out.Seek(keepPosition, soBeginning);
}

}  // namespace

std::string ZLibErrorMessage(int code) {
  static const char* const kMessages[] = {
      "Need dictionary",     "Stream end",   "OK",
      "File error",          "Stream error", "Data error",
      "Insufficient memory", "Buffer error", "Incompatible version"};
  // zlib codes run from 2 down to -6, so 2 - code maps Z_NEED_DICT to 0 and Z_VERSION_ERROR to 8;
  // any other code gives an empty message.
  const int index = 2 - code;
  return index >= 0 && index < 9 ? kMessages[index] : std::string();
}

EZLibError::EZLibError(int code) : Exception(ZLibErrorMessage(code)), FErrorCode(code) {}

void ZCompressStreamChunked(TStream& in, TStream& out, int level) {
  z_stream z{};
  CheckCompress(DeflateInit(z, LevelOf(level)));
  DeflateGuard guard{z};
  Bytef inBuf[kChunk];
  Bytef outBuf[kChunk];
  // With an empty input the loop is skipped and the finishing step still writes a complete empty
  // stream.
  int32_t got = in.Read(inBuf, kChunk);
  int r = Z_OK;
  while (got > 0) {
    z.next_in = inBuf;
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0 && r != Z_STREAM_END) {
      z.next_out = outBuf;
      z.avail_out = kChunk;
      r = CheckCompress(Zlib().Deflate(&z, Z_NO_FLUSH));
      out.WriteBuffer(outBuf, kChunk - static_cast<int32_t>(z.avail_out));
    }
    got = in.Read(inBuf, kChunk);
  }
  // Finishing may fill several output chunks, so it repeats until zlib reports the stream end.
  do {
    z.next_out = outBuf;
    z.avail_out = kChunk;
    r = CheckCompress(Zlib().Deflate(&z, Z_FINISH));
    out.WriteBuffer(outBuf, kChunk - static_cast<int32_t>(z.avail_out));
  } while (r != Z_STREAM_END);
  guard.End();
}

void ZDecompressStreamChunked(TStream& in, TStream& out, int64_t maxOutput) {
  z_stream z{};
  CheckDecompress(InflateInit(z));
  InflateGuard guard{z};
  Bytef inBuf[kChunk];
  Bytef outBuf[kChunk];
  int32_t got = in.Read(inBuf, kChunk);
  int r = Z_OK;
  while (r != Z_STREAM_END && got > 0) {
    z.next_in = inBuf;
    z.avail_in = static_cast<uInt>(got);
    do {
      z.next_out = outBuf;
      z.avail_out = kChunk;
      r = CheckInflateStep(Zlib().Inflate(&z, Z_NO_FLUSH));
      const int32_t n = kChunk - static_cast<int32_t>(z.avail_out);
      // The running total is checked before the chunk is written, so output past maxOutput never
      // reaches out.
      if (static_cast<int64_t>(z.total_out) > maxOutput) TooLarge();
      out.WriteBuffer(outBuf, n);
      if (r == Z_BUF_ERROR) break;
    } while (z.avail_out == 0 && r != Z_STREAM_END);
    // Bytes read past the end of the compressed data are given back by seeking the input backwards
    // over them.
    if (r == Z_STREAM_END) {
      if (z.avail_in > 0) in.Seek(-static_cast<int64_t>(z.avail_in), soCurrent);
    } else if (r == Z_BUF_ERROR && z.avail_in > 0) {
      break;  // inflate cannot use the rest of this input
    } else {
      got = in.Read(inBuf, kChunk);
    }
  }
  guard.End();
}

void ZCompressStream(TStream& in, TStream& out, int level) {
  auto* mi = dynamic_cast<ThMemoryStream*>(&in);
  auto* mo = dynamic_cast<ThMemoryStream*>(&out);
  // The same stream given as both input and output takes the chunked path.
  if (mi != nullptr && mo != nullptr && mi != mo) return CompressDirect(*mi, *mo, level);
  ZCompressStreamChunked(in, out, level);
}

void ZDecompressStream(TStream& in, TStream& out, int32_t sizeHint, int64_t maxOutput) {
  auto* mi = dynamic_cast<ThMemoryStream*>(&in);
  auto* mo = dynamic_cast<ThMemoryStream*>(&out);
  if (mi != nullptr && mo != nullptr && mi != mo)
    return DecompressDirect(*mi, *mo, sizeHint, maxOutput);
  // The chunked path does not size by the hint but still refuses a bad one, as the in-place path
  // does.
  if (sizeHint < 0 || sizeHint > maxOutput) TooLarge();
  ZDecompressStreamChunked(in, out, maxOutput);
}

}  // namespace tolvex
