/*
 * TStream's shared helpers are built only on the virtual calls, so a stream gets sizing, exact
 * reads and writes and copying once it implements Read, Write, Seek and SetSize. TFileStream maps
 * those calls onto the descriptor functions, looping over partial transfers and retrying calls
 * that a signal interrupted.
 */
#include "platform/core/stream.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/core/exception.h"
#include "platform/core/file_system.h"

namespace tolvex {

int64_t TStream::GetSize() {
  // Costs three seeks and puts the position back; a stream whose Seek fails reports -1.
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  const int64_t result = count;
  // The buffer is at most 61440 bytes and no larger than count: copying 100 000 bytes moves a
  // 61440-byte chunk, then a 38 560-byte one.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(count, 61440)));
  while (count > 0) {
    const int32_t n =
        static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(buf.size())));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    count -= n;
  }
  return result;
}

TFileStream::TFileStream(const std::string& fileName, Mode mode) : fFileName(fileName) {
  if (mode == fmCreate) {
    fHandle = OpenFileDescriptor(fileName, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fHandle < 0)
      throw EFCreateError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
  } else {
    fHandle = OpenFileDescriptor(fileName, mode == fmOpenRead ? O_RDONLY : O_RDWR, 0);
    if (fHandle < 0)
      throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  }
}

TFileStream::~TFileStream() {
  if (fHandle >= 0) CloseFileDescriptor(fHandle);
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t done = 0;
  while (done < count) {
    const long long n = ReadFileDescriptor(fHandle, static_cast<char*>(buffer) + done,
                                           static_cast<unsigned>(count - done));
    // An interrupted call is retried; 0 (end of file) or any other error ends the loop with the
    // bytes done so far, e.g. 60 of 100 asked.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t done = 0;
  while (done < count) {
    const long long n = WriteFileDescriptor(fHandle, static_cast<const char*>(buffer) + done,
                                            static_cast<unsigned>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, int origin) {
  // Any origin other than soBeginning or soCurrent is treated as soEnd.
  int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  const long long r = SeekFileDescriptor(fHandle, offset, whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t newSize) {
  if (TruncateFileDescriptor(fHandle, newSize) != 0)
    throw EStreamError("Cannot set the size of \"" + fFileName + "\". " + std::strerror(errno));
  // A position past the new end moves back to it: at 500 after truncating to 200 it becomes 200;
  // growing the file leaves it where it was.
  if (Seek(0, soCurrent) > newSize) Seek(newSize, soBeginning);
}

}  // namespace tolvex
