#include "support/memory_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <vector>

#include "platform/core/exception.h"
#include "support/data_id.h"

namespace tolvex {
namespace {

std::vector<uint8_t> Contents(const ThMemoryStream& s) {
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

TEST(MemoryStream, CapacityGrowsInSteps) {
  ThMemoryStream s;
  uint8_t b = 7;
  EXPECT_EQ(s.Write(&b, 1), 1);
  EXPECT_EQ(s.Size(), 1);
  EXPECT_EQ(s.Capacity(), 8192);
  s.SetSize(8193);
  EXPECT_EQ(s.Capacity(), 16384);
  s.Clear();
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

// A stream of megabytes written in small pieces grows 8 KiB at a time, thousands of times: each
// growth must stay cheap (with huge pages advised on the block the system split and moved them at
// every growth, and where a block cannot grow in place it was copied every time: these 16 MiB took
// most of a minute instead of milliseconds).
TEST(MemoryStream, ManySmallWritesGrowCheaply) {
  ThMemoryStream s;
  uint8_t piece[64];
  std::iota(piece, piece + 64, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < (16 << 20) / 64; ++i) ASSERT_EQ(s.Write(piece, 64), 64);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.Size(), 16 << 20);
  EXPECT_EQ(s.Capacity(), 16 << 20);  // still the 8 KiB steps, whatever the block behind it
  EXPECT_EQ(s.Memory()[(16 << 20) - 1], 63);
  EXPECT_LT(took, std::chrono::seconds(5));
  // Shrinking keeps the bytes below the new size; growing again writes after them.
  s.SetSize(100);
  EXPECT_EQ(s.Capacity(), 8192);
  s.Seek(0, soEnd);
  ASSERT_EQ(s.Write(piece, 64), 64);
  EXPECT_EQ(s.Size(), 164);
  EXPECT_EQ(s.Memory()[99], 35);
  EXPECT_EQ(s.Memory()[163], 63);
}

TEST(MemoryStream, SetSizeBelowPositionMovesToEnd) {
  ThMemoryStream s;
  std::vector<uint8_t> data(100, 1);
  s.Write(data.data(), 100);
  EXPECT_EQ(s.Position(), 100);
  s.SetSize(40);
  EXPECT_EQ(s.Position(), 40);
  s.Seek(10, soBeginning);
  s.SetSize(60);
  EXPECT_EQ(s.Position(), 10);
}

TEST(MemoryStream, NegativePositionOrCountMovesNothing) {
  ThMemoryStream s;
  uint8_t buf[4] = {1, 2, 3, 4};
  s.Write(buf, 4);
  EXPECT_EQ(s.Seek(-5, soBeginning), -5);
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Write(buf, 4), 0);
  s.Seek(0, soBeginning);
  EXPECT_EQ(s.Read(buf, -1), 0);
  EXPECT_EQ(s.Write(buf, -1), 0);
  EXPECT_EQ(s.Size(), 4);
  // Seeking does not clamp, and an unknown origin keeps the position.
  EXPECT_EQ(s.Seek(10, soEnd), 14);
  EXPECT_EQ(s.Seek(3, 7), 14);
}

TEST(MemoryStream, ReadStopsAtEnd) {
  ThMemoryStream s;
  const char text[] = "abcdef";
  s.Write(text, 6);
  s.Seek(4, soBeginning);
  char out[10] = {};
  EXPECT_EQ(s.Read(out, 10), 2);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(s.Read(out, 10), 0);
}

TEST(MemoryStream, WriteBeyondEndZeroFillsTheGap) {
  ThMemoryStream s;
  // Leave old bytes in the buffer beyond the size.
  std::vector<uint8_t> junk(1000, 0xAB);
  s.Write(junk.data(), 1000);
  s.SetSize(10);
  s.Seek(500, soBeginning);
  uint8_t b = 0x55;
  s.Write(&b, 1);
  ASSERT_EQ(s.Size(), 501);
  for (int i = 10; i < 500; ++i) ASSERT_EQ(s.Memory()[i], 0) << i;
  EXPECT_EQ(s.Memory()[500], 0x55);
}

TEST(MemoryStream, CutFromTakesTheBufferWithoutCopying) {
  ThMemoryStream a, b;
  std::vector<uint8_t> data(3000);
  std::iota(data.begin(), data.end(), 0);
  a.Write(data.data(), 3000);
  uint8_t* buffer = a.Memory();
  b.Write(data.data(), 10);
  EXPECT_EQ(b.CutFrom(a), 3000);
  EXPECT_EQ(b.Memory(), buffer);
  EXPECT_EQ(b.Position(), 0);
  EXPECT_EQ(Contents(b), data);
  EXPECT_EQ(a.Memory(), nullptr);
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(a.Position(), 0);
  EXPECT_EQ(a.Capacity(), 0);
  // Cutting from an empty stream empties the target.
  EXPECT_EQ(b.CutFrom(a), 0);
}

TEST(MemoryStream, CopyFrom) {
  ThMemoryStream src, dst;
  src.Write("0123456789", 10);
  // Count 0 copies the whole source from its beginning.
  EXPECT_EQ(dst.CopyFrom(src, 0), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.Memory()), dst.Size()), "0123456789");
  EXPECT_EQ(src.Position(), 10);
  // Count is limited to what the source has left from its position.
  src.Seek(7, soBeginning);
  dst.Seek(2, soBeginning);
  EXPECT_EQ(dst.CopyFrom(src, 100), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.Memory()), dst.Size()), "0178956789");
  EXPECT_EQ(dst.Position(), 5);
}

TEST(MemoryStream, FilesRoundTrip) {
  auto path = std::filesystem::temp_directory_path() / "tolvex_ms_test.bin";
  ThMemoryStream s;
  s.Write("hello", 5);
  s.SaveToFile(path.string());
  ThMemoryStream t;
  t.Seek(3, soBeginning);
  t.LoadFromFile(path.string());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.Memory()), t.Size()), "hello");
  EXPECT_EQ(t.Position(), 3);  // loading does not move the position
  std::filesystem::remove(path);
  EXPECT_THROW(t.LoadFromFile(path.string()), EFOpenError);
}

TEST(DataID, StartsAtOneAndWraps) {
  SetDataIDCounter(0);
  EXPECT_EQ(NewDataID(), 1);
  EXPECT_EQ(NewDataID(), 2);
  SetDataIDCounter(2147483646);
  EXPECT_EQ(NewDataID(), 2147483647);
  EXPECT_EQ(NewDataID(), 1);
}

}  // namespace
}  // namespace tolvex
