// ThMemoryStream: the growable in-memory byte stream in which every message body, frame and user
// package travels. Capacity grows in steps of 8 KiB (the block behind it by half again at least);
// CutFrom hands a buffer over without copying.
// Not synchronised: a stream belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/core/stream.h"

namespace tolvex {

class ThMemoryStream : public TStream {
 public:
  static constexpr int32_t kGrowStep = 8192;

  ThMemoryStream() = default;
  ~ThMemoryStream() override;

  // Positions and counts are signed 32-bit; a negative position or count reads and writes nothing.
  int32_t Read(void* buffer, int32_t count) override;
  // Writing beyond the end fills the gap between the old end and the position with zero bytes.
  int32_t Write(const void* buffer, int32_t count) override {
    // A write that fits the capacity from a position inside the stream: no growth, no gap.
    if (FPosition >= 0 && FPosition <= FSize && count > 0 && count <= FCapacity - FPosition) {
      std::memcpy(FMemory + FPosition, buffer, static_cast<size_t>(count));
      FPosition += count;
      if (FPosition > FSize) FSize = FPosition;
      return count;
    }
    return WriteGrowing(buffer, count);
  }
  // Origin 0/1/2 (beginning/current/end); the position is not clamped. Other origins keep it.
  int64_t Seek(int64_t offset, int origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override { return FSize; }
  void Clear();

  // Takes over Source's buffer (Source is left empty, nothing is copied); returns the new size.
  int64_t CutFrom(ThMemoryStream& source);
  // Count 0 copies all of Source from its beginning; Count is limited to what Source has left.
  int64_t CopyFrom(TStream& source, int64_t count) override;

  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName) const;

  uint8_t* Memory() const { return FMemory; }
  int32_t Size() const { return FSize; }
  int32_t Position() const { return FPosition; }
  int32_t Capacity() const { return FCapacity; }
  void SetCapacity(int32_t newCapacity);

 protected:
  // Rounds NewCapacity (when > 0 and != FSize) up to a multiple of 8192 and returns the buffer for
  // it (a block of at least that size); raises EStreamError "ThMemoryStream: 内存不足！" when no
  // memory can be had.
  virtual uint8_t* Realloc(int32_t& newCapacity);

 private:
  int32_t WriteGrowing(const void* buffer, int32_t count);

  uint8_t* FMemory = nullptr;
  int32_t FSize = 0;
  int32_t FPosition = 0;
  int32_t FCapacity = 0;
  int32_t fAllocated = 0;  // bytes of the block behind FMemory, FCapacity or more
};

// A new empty stream, owned by the caller.
std::unique_ptr<ThMemoryStream> NewMemoryStream();

}  // namespace tolvex
