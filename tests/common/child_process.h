// Child processes for the tests that run programs (tolvexctl, tolvex-server): started with their
// standard streams on files, waited for with a limit, killed when they overstay. posix_spawn on
// Linux, CreateProcessW on Windows. Every wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolvex::testing_support {

class TChildProcess {
 public:
  TChildProcess() = default;
  TChildProcess(TChildProcess&& other) noexcept;
  TChildProcess& operator=(TChildProcess&& other) noexcept;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // A child still running is killed.
  ~TChildProcess();

  // Runs args[0] (a path; on Windows ".exe" may be left off) with standard input from inPath
  // (empty: the null device), standard output into outPath (truncated) and standard error
  // appended to errPath (several children may share one). extraEnv ("NAME=value") adds to or
  // replaces the inherited environment. Started() is false when it could not be started.
  static TChildProcess Start(const std::vector<std::string>& args, const std::string& outPath,
                             const std::string& errPath,
                             const std::vector<std::string>& extraEnv = {},
                             const std::string& inPath = "");

  bool Started() const;
  // Asks the child to end: SIGTERM on Linux. Windows has no such request for a console program:
  // there it is ended at once (exit code 1).
  void RequestStop();
  // Waits at most limit for the child; kills it when it overstays. Its exit code; -1 when it was
  // killed, died of a signal or never started.
  int Wait(std::chrono::milliseconds limit);

 private:
  void Kill();
#ifdef _WIN32
  void* fHandle = nullptr;
#else
  int fPid = -1;
#endif
};

// The folder of the test programs and tolvexctl of this build (TOLVEX_BIN_DIR, else "bin").
std::string BinDir();
// A whole file as bytes ("" when it cannot be read); the name is UTF-8.
std::string ReadFile(const std::string& path);
#ifdef _WIN32
// The command line that the C runtime splits back into args.
std::wstring WindowsCommandLine(const std::vector<std::string>& args);
#endif
// Sets (or with an empty value removes) a variable of this process's environment.
void SetEnvironment(const std::string& name, const std::string& value);

}  // namespace tolvex::testing_support
