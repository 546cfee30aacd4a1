/*
 * Tests the zlib stream helpers on memory streams: the plain pair compresses from the input's
 * current position and appends to the output, putting both positions back, while the chunked pair
 * leaves each stream just past what it used. Output is checked against zlib's own uncompress, so
 * the format is covered, not only the round trip. Decompression takes a size hint that does not
 * cap the output and a limit that raises an error instead of growing past it; corrupt input
 * raises, truncated input yields the prefix it could inflate.
 */
#include "support/zlib_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/memory_stream.h"

namespace tolvex {
namespace {

// Copies bytes from offset from to the end, whatever the position.
std::string Text(const ThMemoryStream& s, int from = 0) {
  return std::string(reinterpret_cast<const char*>(s.Memory()) + from, s.Size() - from);
}

// Writes at the current position and moves it, so callers seek back to 0 before reading.
void Put(ThMemoryStream& s, const std::string& text) {
  s.Write(text.data(), static_cast<int32_t>(text.size()));
}

std::string MixedText(size_t n) {
  // A fixed seed gives the same bytes every run; resize may cut a multibyte word, which matters
  // little since only bytes are compared.
  std::mt19937 rng(7);
  std::string s;
  const char* words[] = {"关键词 ", "drop-down ", "推广", "12345 ", "\n", "suggestion ", "百度 "};
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

// A plain zlib inflate of the whole buffer, independent of the code under test.
std::string Inflate(const std::string& z) {
  // 4 MiB of room; every payload inflated here is far smaller, and a larger one would fail the
  // Z_OK check.
  std::vector<Bytef> out(1 << 22);
  uLongf n = out.size();
  EXPECT_EQ(uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK);
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

TEST(ZLib, DirectRoundTripKeepsHeaderAndPositions) {
  const std::string payload = MixedText(200000);
  ThMemoryStream in, out;
  Put(in, payload);
  in.Seek(0, soBeginning);
  Put(out, "HEAD");
  // From position 1 inside the header, the checks show the data is appended after "HEAD" and both
  // positions are restored.
  out.Seek(1, soBeginning);
  ZCompressStream(in, out, zcDefault);
  EXPECT_EQ(in.Position(), 0);
  EXPECT_EQ(out.Position(), 1);
  EXPECT_EQ(Text(out).substr(0, 4), "HEAD");
  EXPECT_EQ(Inflate(Text(out, 4)), payload);

  ThMemoryStream back;
  out.Seek(4, soBeginning);
  // Starts at offset 4, where the compressed stream begins.
  ZDecompressStream(out, back, 0);
  EXPECT_EQ(Text(back), payload);
}

TEST(ZLib, EmptyRemainderIsACompleteStream) {
  ThMemoryStream in, out;
  Put(in, "abc");  // position at the end: nothing left to compress
  ZCompressStream(in, out, zcDefault);
  // The 6 bytes are the 2-byte header and 4-byte Adler-32, so more than 6 means a final block is
  // there.
  EXPECT_GT(out.Size(), 6);  // header, empty final block, checksum
  EXPECT_EQ(Inflate(Text(out)), "");
}

TEST(ZLib, HintSmallerThanDataStillInflatesAll) {
  const std::string payload = MixedText(100000);
  ThMemoryStream in, z;
  Put(in, payload);
  in.Seek(0, soBeginning);
  ZCompressStream(in, z);
  // Hints from 0 to twice the size give the same output, so the hint never limits what is
  // inflated.
  for (int32_t hint : {0, 1, 100, 99999, 100000, 200000}) {
    ThMemoryStream back;
    z.Seek(0, soBeginning);
    ZDecompressStream(z, back, hint);
    EXPECT_EQ(Text(back), payload) << "hint " << hint;
  }
}

TEST(ZLib, LevelsAllProduceValidStreams) {
  const std::string payload = MixedText(5000);
  for (int level : {zcNone, zcFastest, zcDefault, zcMax}) {
    ThMemoryStream in, out;
    Put(in, payload);
    in.Seek(0, soBeginning);
    ZCompressStream(in, out, level);
    EXPECT_EQ(Inflate(Text(out)), payload) << level;
  }
}

TEST(ZLib, CorruptDataRaisesDataError) {
  ThMemoryStream in, out;
  Put(in, "this is not zlib data at all");
  in.Seek(0, soBeginning);
  try {
    ZDecompressStream(in, out, 0);
    FAIL() << "no error";
  } catch (const EZDecompressionError& e) {
    // -3 is zlib's Z_DATA_ERROR.
    EXPECT_EQ(e.ErrorCode(), -3);
    EXPECT_EQ(e.Message(), "Data error");
  }
}

TEST(ZLib, MessageTable) {
  const std::pair<int, const char*> table[] = {
      {2, "Need dictionary"},      {1, "Stream end"},    {0, "OK"},
      {-1, "File error"},          {-2, "Stream error"}, {-3, "Data error"},
      {-4, "Insufficient memory"}, {-5, "Buffer error"}, {-6, "Incompatible version"}};
  for (auto [code, text] : table) {
    EZCompressionError e(code);
    EXPECT_EQ(e.Message(), text);
    EXPECT_EQ(e.ErrorCode(), code);
  }
}

TEST(ZLib, TruncatedDataYieldsWhatCouldBeInflated) {
  const std::string payload = MixedText(50000);
  ThMemoryStream in, z;
  Put(in, payload);
  in.Seek(0, soBeginning);
  ZCompressStream(in, z);
  // Half the compressed bytes: no error is raised, and back holds a prefix of the payload.
  z.SetSize(z.Size() / 2);
  z.Seek(0, soBeginning);
  ThMemoryStream back;
  ZDecompressStream(z, back, 0);
  EXPECT_GT(back.Size(), 0);
  EXPECT_LT(back.Size(), static_cast<int32_t>(payload.size()));
  EXPECT_EQ(Text(back), payload.substr(0, back.Size()));
}

TEST(ZLib, OutputLimitStopsZipBombsAndHostileHints) {
  std::string zeros(4 << 20, '\0');
  ThMemoryStream in, z;
  Put(in, zeros);
  in.Seek(0, soBeginning);
  ZCompressStream(in, z);
  // 4 MiB of zeros shrink under 10000 bytes, over 400 to 1.
  ASSERT_LT(z.Size(), 10000);
  for (bool chunked : {false, true}) {
    ThMemoryStream back;
    z.Seek(0, soBeginning);
    try {
      if (chunked)
        ZDecompressStreamChunked(z, back, 1 << 20);
      else
        ZDecompressStream(z, back, 0, 1 << 20);
      FAIL() << "no error";
    } catch (const EZDecompressionError& e) {
      EXPECT_EQ(e.ErrorCode(), -5);
    }
    // The output may pass the 1 MiB limit by up to 32768 bytes before the error.
    EXPECT_LE(back.Size(), (1 << 20) + 32768);
  }
  ThMemoryStream back;
  z.Seek(0, soBeginning);
  // A hint above the limit fails before any output, so back stays empty.
  EXPECT_THROW(ZDecompressStream(z, back, 2000000000, 1 << 20), EZDecompressionError);
  EXPECT_EQ(back.Size(), 0);
  // Exactly at the limit is fine.
  z.Seek(0, soBeginning);
  // back is still empty from the failed call, so its size is this output alone: exactly 4 MiB,
  // equal to the limit.
  ZDecompressStream(z, back, 0, 4 << 20);
  EXPECT_EQ(back.Size(), 4 << 20);
}

TEST(ZLib, ChunkedFormsLeaveInputJustAfterTheData) {
  const std::string payload = MixedText(120000);
  ThMemoryStream in, z;
  Put(in, payload);
  in.Seek(0, soBeginning);
  ZCompressStreamChunked(in, z);
  EXPECT_EQ(in.Position(), static_cast<int32_t>(payload.size()));
  const int32_t end = z.Size();
  Put(z, "TRAILER");
  z.Seek(0, soBeginning);
  ThMemoryStream back;
  ZDecompressStreamChunked(z, back);
  EXPECT_EQ(Text(back), payload);
  // Decompression stops at the end of the compressed data, leaving "TRAILER" unread.
  EXPECT_EQ(z.Position(), end);
}

}  // namespace
}  // namespace tolvex
