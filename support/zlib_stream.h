// zlib-format compression of the rest of one stream onto another. The direct forms run between two
// ThMemoryStreams without intermediate copies; the chunked forms work on any streams through
// 32 KiB buffers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/exception.h"

namespace tolvex {

class TStream;

// Level indexes 0..3 -> zlib levels 0, 1, default (6), 9. Every caller passes 2.
enum TZCompressionLevel : int { zcNone = 0, zcFastest = 1, zcDefault = 2, zcMax = 3 };

// The largest output a decompression may produce unless the caller says otherwise: the channel's
// largest accepted package.
constexpr int64_t kDefaultMaxInflateSize = 104857600;

class EZLibError : public Exception {
 public:
  // The message is the table entry of the zlib result code ("Data error" for -3, ...).
  explicit EZLibError(int code);
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};
class EZCompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};
class EZDecompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};

// The message of a zlib result code (2 .. -6); "" for other codes.
std::string ZLibErrorMessage(int code);

// Compresses inStream from its position to its end and appends the result to outStream (at its
// end for the direct form, at its position for the chunked form). inStream's position is kept
// by the direct form and moved to the end by the chunked form.
void ZCompressStream(TStream& inStream, TStream& outStream, int level = zcDefault);
void ZCompressStreamChunked(TStream& inStream, TStream& outStream, int level = zcDefault);

// Inflates the zlib data at inStream's position and appends it to outStream. sizeHint (0: none) is
// the expected size and the growth step of the direct form. A hint or an output above maxOutput
// raises EZDecompressionError (code -5, "Buffer error") before the memory is taken, so a hostile
// size field or a zip bomb cannot exhaust memory. Data that ends early is not an error.
void ZDecompressStream(TStream& inStream, TStream& outStream, int32_t sizeHint = 0,
                       int64_t maxOutput = kDefaultMaxInflateSize);
// The chunked form leaves inStream just after the compressed data.
void ZDecompressStreamChunked(TStream& inStream, TStream& outStream,
                              int64_t maxOutput = kDefaultMaxInflateSize);

}  // namespace tolvex
