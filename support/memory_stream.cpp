#include "support/memory_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/core/exception.h"

namespace tolvex {

ThMemoryStream::~ThMemoryStream() {
  Clear();
}

uint8_t* ThMemoryStream::Realloc(int32_t& newCapacity) {
  if (newCapacity > 0 && newCapacity != FSize) {
    int64_t rounded = (static_cast<int64_t>(newCapacity) + (kGrowStep - 1)) / kGrowStep * kGrowStep;
    if (rounded > INT32_MAX) throw EStreamError("ThMemoryStream: 内存不足！");
    newCapacity = static_cast<int32_t>(rounded);
  }
  if (newCapacity == FCapacity) return FMemory;
  if (newCapacity <= 0) {
    std::free(FMemory);
    fAllocated = 0;
    newCapacity = 0;
    return nullptr;
  }
  // The capacity moves in 8 KiB steps, but the block behind it grows by half again at least: a
  // stream written piece by piece would otherwise be copied at every step wherever the allocator
  // cannot extend the block in place (16 MiB in 64-byte pieces took over a minute under the
  // address sanitizer). A smaller capacity gives the rest of the block back.
  int64_t block = newCapacity;
  if (newCapacity > fAllocated) {
    block = std::max<int64_t>(block, fAllocated + fAllocated / 2);
    block = std::min<int64_t>((block + kGrowStep - 1) / kGrowStep * kGrowStep, INT32_MAX);
  } else if (newCapacity >= FCapacity) {
    return FMemory;  // grows within the block
  }
  // No huge-page advice here: the system moves a large block on growth by remapping it, and for
  // huge pages that means splitting them every time.
  void* p = std::realloc(FMemory, static_cast<size_t>(block));
  if (p == nullptr && block > newCapacity) {  // the room to spare cannot be had: the capacity alone
    block = newCapacity;
    p = std::realloc(FMemory, static_cast<size_t>(block));
  }
  if (p == nullptr) throw EStreamError("ThMemoryStream: 内存不足！");
  fAllocated = static_cast<int32_t>(block);
  return static_cast<uint8_t*>(p);
}

void ThMemoryStream::SetCapacity(int32_t newCapacity) {
  FMemory = Realloc(newCapacity);
  FCapacity = newCapacity;
}

int32_t ThMemoryStream::Read(void* buffer, int32_t count) {
  if (FPosition < 0 || count < 0) return 0;
  int32_t n = FSize - FPosition;
  if (n <= 0) return 0;
  n = std::min(n, count);
  std::memcpy(buffer, FMemory + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t ThMemoryStream::WriteGrowing(const void* buffer, int32_t count) {
  if (FPosition < 0 || count < 0) return 0;
  const int64_t end = static_cast<int64_t>(FPosition) + count;
  if (end <= 0) return 0;
  if (end > INT32_MAX) throw EStreamError("ThMemoryStream: 内存不足！");
  if (end > FSize) {
    if (end > FCapacity) SetCapacity(static_cast<int32_t>(end));
    // No stale bytes may stay between the old end and where this write starts.
    if (FPosition > FSize) std::memset(FMemory + FSize, 0, static_cast<size_t>(FPosition - FSize));
    FSize = static_cast<int32_t>(end);
  }
  if (count > 0) std::memcpy(FMemory + FPosition, buffer, static_cast<size_t>(count));
  FPosition = static_cast<int32_t>(end);
  return count;
}

int64_t ThMemoryStream::Seek(int64_t offset, int origin) {
  const int32_t off = static_cast<int32_t>(offset);
  switch (origin) {
    case soBeginning:
      FPosition = off;
      break;
    case soCurrent:
      FPosition += off;
      break;
    case soEnd:
      FPosition = FSize + off;
      break;
    default:
      break;
  }
  return FPosition;
}

void ThMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0 || newSize > INT32_MAX) throw EStreamError("ThMemoryStream: 内存不足！");
  const int32_t oldPosition = FPosition;
  SetCapacity(static_cast<int32_t>(newSize));
  FSize = static_cast<int32_t>(newSize);
  if (oldPosition > FSize) Seek(0, soEnd);
}

void ThMemoryStream::Clear() {
  SetCapacity(0);
  FSize = 0;
  FPosition = 0;
}

int64_t ThMemoryStream::CutFrom(ThMemoryStream& source) {
  if (&source == this) return FSize;
  if (FSize > 0) Clear();
  if (source.FMemory != nullptr) {
    if (FMemory != nullptr) SetCapacity(0);
    FMemory = source.FMemory;
    FSize = source.FSize;
    FCapacity = source.FCapacity;
    fAllocated = source.fAllocated;
    FPosition = 0;
    source.FMemory = nullptr;
    source.FSize = source.FPosition = source.FCapacity = source.fAllocated = 0;
  }
  return FSize;
}

int64_t ThMemoryStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  const int64_t sourcePos = source.GetPosition();
  if (sourcePos < 0 || FPosition < 0) return 0;
  const int64_t left = source.GetSize() - sourcePos;
  count = std::max<int64_t>(0, std::min(count, left));
  if (FPosition + count > FSize) {
    const int32_t oldSize = FSize;
    const int32_t pos = FPosition;
    SetSize(FPosition + count);
    if (pos > oldSize) std::memset(FMemory + oldSize, 0, static_cast<size_t>(pos - oldSize));
  }
  if (auto* mem = dynamic_cast<ThMemoryStream*>(&source)) {
    std::memcpy(FMemory + FPosition, mem->FMemory + mem->FPosition, static_cast<size_t>(count));
    mem->FPosition += static_cast<int32_t>(count);
  } else {
    source.ReadBuffer(FMemory + FPosition, static_cast<int32_t>(count));
  }
  FPosition += static_cast<int32_t>(count);
  return count;
}

void ThMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  const int64_t size = stream.GetSize();
  SetSize(size);
  if (size != 0) stream.ReadBuffer(FMemory, static_cast<int32_t>(size));
}

void ThMemoryStream::SaveToStream(TStream& stream) const {
  if (FSize != 0) stream.WriteBuffer(FMemory, FSize);
}

void ThMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, TFileStream::fmOpenRead);
  LoadFromStream(file);
}

void ThMemoryStream::SaveToFile(const std::string& fileName) const {
  TFileStream file(fileName, TFileStream::fmCreate);
  SaveToStream(file);
}

std::unique_ptr<ThMemoryStream> NewMemoryStream() {
  return std::make_unique<ThMemoryStream>();
}

}  // namespace tolvex
