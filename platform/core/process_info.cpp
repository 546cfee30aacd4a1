/*
 * Answers the process's questions about itself through Win32 on Windows and through /proc, getpid,
 * the gettid system call and isatty elsewhere. The Windows half reads the executable path and the
 * command line in their wide forms and turns them into UTF-8 through Utf8FromPath.
 */
#include "platform/core/process_info.h"

#include <filesystem>
#include <system_error>

#include "platform/core/file_system.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tolvex {

#ifdef _WIN32

std::string ProgramFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "./";
    // GetModuleFileNameW truncates and returns the buffer size when the path does not fit, so only
    // n below the size means the whole path arrived; otherwise the buffer doubles: 260, 520, 1040
    // and on.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return "./";  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
  // Forward slashes, as the rest of the system joins paths with them (Windows takes both).
  std::string folder = Utf8FromPath(std::filesystem::path(buf).parent_path().generic_wstring());
  if (folder.empty()) return "./";
  if (folder.back() != '/') folder += '/';
  return folder;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}
uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(::GetCurrentThreadId());
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // When the wide command line cannot be split, the narrow argv is used without argv[0]; argc 0
  // gives an empty list.
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(Utf8FromPath(std::filesystem::path(wide[i])));
  ::LocalFree(wide);
  return args;
}

void PrepareConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

bool IsTerminal(TStdStream stream) {
  const DWORD which = stream == TStdStream::Input    ? STD_INPUT_HANDLE
                      : stream == TStdStream::Output ? STD_OUTPUT_HANDLE
                                                     : STD_ERROR_HANDLE;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so a stream redirected to a file or pipe
  // reports false.
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

#else

std::string ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "./";
  std::string folder = exe.parent_path().string();
  // For "/usr/bin/app" the parent is "/usr/bin" and the result "/usr/bin/"; a program at the root
  // gets "/", which already ends in a slash.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}
uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void PrepareConsole() {}

bool IsTerminal(TStdStream stream) {
  const int fd = stream == TStdStream::Input    ? STDIN_FILENO
                 : stream == TStdStream::Output ? STDOUT_FILENO
                                                : STDERR_FILENO;
  return ::isatty(fd) != 0;
}

#endif

}  // namespace tolvex
