/*
 * Implements the UTF-8 file calls twice, chosen at compile time: over the wide Windows APIs and
 * the C runtime's descriptor functions, or over POSIX calls that take the UTF-8 bytes as they are.
 * On Windows each name becomes UTF-16 just before the call and Win32 error codes are mapped to
 * errno values, so callers of either half test the same -1, false and errno results.
 */
#include "platform/core/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tolvex {

#ifdef _WIN32

namespace {

// Only the codes listed get a specific errno; any other Win32 failure is reported as EIO.
int ErrnoOf(DWORD winError) {
  switch (winError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

}  // namespace

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Two passes: with a null buffer the call returns how many UTF-16 units are needed (for "é", two
  // UTF-8 bytes, n is 1), then a string of exactly that size is filled. A failed first call gives
  // n = 0 and an empty result.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n,
                        nullptr, nullptr);
  return s;
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(WideFromUtf8(utf8));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  return Utf8FromWide(path.native());
}

bool MoveFileReplacing(const std::string& from, const std::string& to, int& error) {
  // MOVEFILE_REPLACE_EXISTING gives the replacing move that rename has on POSIX, and
  // MOVEFILE_COPY_ALLOWED lets a move to another volume go through as a copy followed by deleting
  // the source.
  if (::MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0)
    return true;
  error = ErrnoOf(::GetLastError());
  return false;
}

int OpenFileDescriptor(const std::string& utf8Name, int flags, int mode) {
  // _O_BINARY turns off CRLF translation and _O_NOINHERIT keeps the descriptor from child
  // processes. Windows files are only read-only or writable, so the owner's write bit picks one:
  // 0644 gives _S_IREAD | _S_IWRITE, 0444 gives _S_IREAD.
  return ::_wopen(WideFromUtf8(utf8Name).c_str(), flags | _O_BINARY | _O_NOINHERIT,
                  (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}

int CloseFileDescriptor(int fd) {
  return ::_close(fd);
}
long long ReadFileDescriptor(int fd, void* buffer, unsigned count) {
  return ::_read(fd, buffer, count);
}
long long WriteFileDescriptor(int fd, const void* buffer, unsigned count) {
  return ::_write(fd, buffer, count);
}
long long SeekFileDescriptor(int fd, long long offset, int whence) {
  return ::_lseeki64(fd, offset, whence);
}
int TruncateFileDescriptor(int fd, long long size) {
  // _chsize_s returns its error instead of setting errno; copying it into errno and returning -1
  // gives the same contract as ftruncate.
  const errno_t e = ::_chsize_s(fd, size);
  if (e != 0) errno = e;
  return e == 0 ? 0 : -1;
}

bool RemoveFileUtf8(const std::string& utf8Name) {
  if (::DeleteFileW(WideFromUtf8(utf8Name).c_str()) != 0) return true;
  const DWORD e = ::GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

#else

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  return path.native();
}

bool MoveFileReplacing(const std::string& from, const std::string& to, int& error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}

int OpenFileDescriptor(const std::string& utf8Name, int flags, int mode) {
  return ::open(utf8Name.c_str(), flags | O_CLOEXEC, mode);
}

int CloseFileDescriptor(int fd) {
  return ::close(fd);
}
long long ReadFileDescriptor(int fd, void* buffer, unsigned count) {
  return ::read(fd, buffer, count);
}
long long WriteFileDescriptor(int fd, const void* buffer, unsigned count) {
  return ::write(fd, buffer, count);
}
long long SeekFileDescriptor(int fd, long long offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}
int TruncateFileDescriptor(int fd, long long size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}

bool RemoveFileUtf8(const std::string& utf8Name) {
  // errno is only read when unlink failed, because || stops at a successful call.
  return ::unlink(utf8Name.c_str()) == 0 || errno == ENOENT;
}

#endif

}  // namespace tolvex
