/*
 * Starts a test program as a child process with its standard input, output and error on files and
 * with a chosen environment, then waits for it within a time limit or kills it. Start builds the
 * command line or argv and the environment, opens the three files for the child and spawns it. The
 * resulting TChildProcess owns the process handle or pid on its own. Wait, Kill and the destructor
 * release it and leave the object empty, so a finished or moved-from object does nothing more.
 */
#include "tests/common/child_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/core/file_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace tolvex::testing_support {

namespace {

// "NAME=value" -> "NAME".
std::string VariableName(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// True when extraEnv names the entry's variable, so the inherited entry is dropped; for example
// "PATH=/x" in extraEnv replaces an inherited "PATH=/usr/bin".
bool Overridden(const std::string& entry, const std::vector<std::string>& extraEnv) {
  const std::string name = VariableName(entry);
  for (const auto& e : extraEnv)
#ifdef _WIN32
    if (_stricmp(VariableName(e).c_str(), name.c_str()) == 0) return true;  // names ignore case
#else
    if (VariableName(e) == name) return true;
#endif
  return false;
}

#ifdef _WIN32
// One argument as CommandLineToArgvW (and the C runtime) splits it back out.
std::wstring QuoteArgument(const std::wstring& arg) {
  // An argument with no blank, quote or line break goes out as it is; an empty one must be quoted
  // so that it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  // Example: a, one backslash, a quote, then b comes out quoted with three backslashes before the
  // quote; backslashes that are not before a quote stay as they are.
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  return out + L"\"";
}

HANDLE OpenInherited(const std::string& path, DWORD access, DWORD disposition) {
  // bInheritHandle TRUE lets CreateProcessW hand the file to the child as a standard stream; the
  // share flags let several children and the test open the same file at once.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(WideFromUtf8(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace

TChildProcess::TChildProcess(TChildProcess&& other) noexcept {
  *this = std::move(other);
}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  if (this != &other) {
    // The process this object already owns is killed first, so that none is left without an owner;
    // the source is left empty, so its destructor does nothing.
    Kill();
#ifdef _WIN32
    fHandle = std::exchange(other.fHandle, nullptr);
#else
    fPid = std::exchange(other.fPid, -1);
#endif
  }
  return *this;
}

TChildProcess::~TChildProcess() {
  Kill();
}

#ifdef _WIN32

std::wstring WindowsCommandLine(const std::vector<std::string>& args) {
  std::wstring commandLine;
  for (const auto& a : args) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += QuoteArgument(WideFromUtf8(a));
  }
  return commandLine;
}

TChildProcess TChildProcess::Start(const std::vector<std::string>& args, const std::string& outPath,
                                   const std::string& errPath,
                                   const std::vector<std::string>& extraEnv,
                                   const std::string& inPath) {
  TChildProcess child;
  std::wstring commandLine = WindowsCommandLine(args);
  // The environment block: the inherited variables that extraEnv does not name, then extraEnv.
  std::wstring environment;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      const std::string entry = Utf8FromWide(e);
      // Entries that begin with '=' give an empty name, so they are always kept instead of being
      // compared.
      if (entry.empty() || entry[0] == '=' || !Overridden(entry, extraEnv)) {
        environment += e;
        environment += L'\0';
      }
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& e : extraEnv) {
    environment += WideFromUtf8(e);
    environment += L'\0';
  }
  environment += L'\0';

  HANDLE in = OpenInherited(inPath.empty() ? "NUL" : inPath, GENERIC_READ, OPEN_EXISTING);
  HANDLE out = OpenInherited(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  // CREATE_ALWAYS truncates the output file; FILE_APPEND_DATA with OPEN_ALWAYS puts each write of
  // standard error at the end, even when children share the file.
  HANDLE err = OpenInherited(errPath, FILE_APPEND_DATA, OPEN_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  // The child is started only when all three files opened; otherwise child stays empty and
  // Started() is false.
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                     &startup, &info)) {
    CloseHandle(info.hThread);
    child.fHandle = info.hProcess;
  }
  // With inheritance on, the child holds its own copies of these handles, so the parent's copies
  // are closed whether or not it started.
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return child;
}

bool TChildProcess::Started() const {
  return fHandle != nullptr;
}

void TChildProcess::RequestStop() {
  if (fHandle) TerminateProcess(fHandle, 1);
}

int TChildProcess::Wait(std::chrono::milliseconds limit) {
  if (!fHandle) return -1;
  const DWORD waited = WaitForSingleObject(fHandle, static_cast<DWORD>(limit.count()));
  DWORD code = 0;
  // A timed-out wait, or a failed read of the exit code, counts as not ended: the child is killed
  // and -1 is returned.
  const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(fHandle, &code);
  if (!ended) Kill();
  CloseHandle(std::exchange(fHandle, nullptr));
  return ended ? static_cast<int>(code) : -1;
}

void TChildProcess::Kill() {
  if (!fHandle) return;
  TerminateProcess(fHandle, 1);
  // Waits up to 10 seconds for the termination to take effect before the handle is closed.
  WaitForSingleObject(fHandle, 10000);
  CloseHandle(std::exchange(fHandle, nullptr));
}

void SetEnvironment(const std::string& name, const std::string& value) {
  // The C runtime's copy, which getenv reads, and the system's, which children inherit.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableW(WideFromUtf8(name).c_str(),
                          value.empty() ? nullptr : WideFromUtf8(value).c_str());
}

#else

TChildProcess TChildProcess::Start(const std::vector<std::string>& args, const std::string& outPath,
                                   const std::string& errPath,
                                   const std::vector<std::string>& extraEnv,
                                   const std::string& inPath) {
  TChildProcess child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = inPath.empty() ? "/dev/null" : inPath;
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // extraEnv comes first, then each inherited entry it does not name; envStore owns the strings
  // that envp points into, so it must live until posix_spawn returns.
  std::vector<std::string> envStore(extraEnv);
  for (char** e = environ; *e; ++e)
    if (!Overridden(*e, extraEnv)) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is used as a path as given, since posix_spawn does not search PATH; pid is kept only
  // when the spawn succeeds.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
    child.fPid = pid;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

bool TChildProcess::Started() const {
  return fPid > 0;
}

void TChildProcess::RequestStop() {
  if (fPid > 0) ::kill(fPid, SIGTERM);
}

int TChildProcess::Wait(std::chrono::milliseconds limit) {
  if (fPid <= 0) return -1;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polls without blocking every 5 ms, because waitpid returns 0 while the child still runs; past
  // the limit the child is killed and -1 is returned.
  while (waitpid(fPid, &status, WNOHANG) != fPid) {
    if (std::chrono::steady_clock::now() > end) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Cleared because the child has been reaped, so its pid may already belong to another process.
  fPid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TChildProcess::Kill() {
  if (fPid <= 0) return;
  ::kill(fPid, SIGKILL);
  int status = 0;
  // The blocking waitpid reaps the killed child, so that no zombie stays behind.
  waitpid(fPid, &status, 0);
  fPid = -1;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  if (value.empty())
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), value.c_str(), 1);
}

#endif

std::string BinDir() {
  const char* dir = std::getenv("TOLVEX_BIN_DIR");
  // A relative "bin" resolves against the test's current working folder.
  return dir ? dir : "bin";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tolvex::testing_support
