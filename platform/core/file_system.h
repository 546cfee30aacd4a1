// Files named by UTF-8 text. Windows reads narrow file names in the ANSI code page, so every file
// name of the system goes through PathFromUtf8 (wide file APIs there) before it reaches the
// runtime's file functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex {

// The path for a UTF-8 file name; on Windows its wide form holds the same characters.
std::filesystem::path PathFromUtf8(std::string_view utf8);
// The UTF-8 text of a path (generic or native separators as the path holds them).
std::string Utf8FromPath(const std::filesystem::path& path);

// Moves `from` onto `to`, replacing a file that is already there (std::rename does not replace
// on Windows). False with errno-style `error` set when the move failed.
bool MoveFileReplacing(const std::string& from, const std::string& to, int& error);

// Opens a file descriptor (binary, not inherited by child processes) for a UTF-8 name; flags are
// the runtime's O_* flags without the platform-only ones. -1 with errno set on failure.
int OpenFileDescriptor(const std::string& utf8Name, int flags, int mode);

// The runtime's descriptor calls under names that exist on every system.
int CloseFileDescriptor(int fd);
long long ReadFileDescriptor(int fd, void* buffer, unsigned count);
long long WriteFileDescriptor(int fd, const void* buffer, unsigned count);
long long SeekFileDescriptor(int fd, long long offset, int whence);
int TruncateFileDescriptor(int fd, long long size);

// Removes a file; a missing file is no error. False when it stayed.
bool RemoveFileUtf8(const std::string& utf8Name);

#ifdef _WIN32
// UTF-8 text as the wide (UTF-16) text of the Windows APIs, and back.
std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);
#endif

}  // namespace tolvex
