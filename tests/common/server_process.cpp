#include "tests/common/server_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/core/file_system.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tolvex::testing_support {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// Wine's name of a Windows path on the host ("" outside Wine).
std::string HostPath(const std::string& path) {
  using TUnixName = char*(__cdecl*)(const wchar_t*);
  const auto unixName = reinterpret_cast<TUnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return "";
  char* name = unixName(std::filesystem::absolute(PathFromUtf8(path)).wstring().c_str());
  if (!name) return "";
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Starts a program of the host (under Wine, a Linux program; args[0] its Windows path, e.g.
// Z:\bin\sh). Wine gives no handle for such a process, so nothing waits for it here.
bool StartHostProgram(const std::vector<std::string>& args) {
  std::wstring commandLine = WindowsCommandLine(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info))
    return false;
  if (info.hThread) CloseHandle(info.hThread);
  if (info.hProcess) CloseHandle(info.hProcess);
  return true;
}

// A number written on a line of its own by the guard script; "" until the line is complete.
std::string ReadNumberLine(const std::string& path) {
  const std::string text = ReadFile(path);
  if (text.empty() || text.back() != '\n') return "";
  return text.substr(0, text.size() - 1);
}
#endif

}  // namespace

bool TServerProcess::Start(int port) {
  if (fRunning) return false;
  const std::string out = fFolder + "/server.out";
  std::filesystem::remove(PathFromUtf8(out));
#ifdef _WIN32
  const char* binDir = std::getenv("TOLVEX_SERVER_BIN_DIR");
  const std::string folder = HostPath(fFolder);
  if (!binDir || folder.empty()) return false;
  std::filesystem::remove(PathFromUtf8(fFolder + "/server.pid"));
  std::filesystem::remove(PathFromUtf8(fFolder + "/server.code"));
#else
  const std::string folder = fFolder;
  const std::string binDir = BinDir();
#endif
#ifdef TOLVEX_TEST_PG
  // On PostgreSQL: a scratch database of the cluster for this server (kept over restarts,
  // dropped with the server process object).
  const std::string cluster = tools::TestBackendClusterUrl();
  if (!cluster.empty() && !fPgDatabase) {
    try {
      fPgDatabase = std::make_unique<tools::TPgScratchDatabase>(cluster, "proc");
    } catch (const std::exception&) {
      return false;
    }
  }
#endif
  std::vector<std::string> args = {std::string(binDir) + "/tolvex-server",
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--data",
                                   folder + "/data",
                                   "--demo",
                                   "--settings",
                                   folder + "/server-settings",
                                   "--record-statements",
                                   folder + "/statements.tsv"};
#ifdef TOLVEX_TEST_PG
  if (fPgDatabase) args.insert(args.end(), {"--database", fPgDatabase->Url()});
#endif
  args.insert(args.end(), ExtraArgs.begin(), ExtraArgs.end());
#ifdef _WIN32
  // The guard: runs the server (for at most 15 minutes, should this test program die without
  // stopping it), records its process id, waits for it and records its exit code.
  const std::string guard =
      "d=$1; shift; \"$@\" >\"$d/server.out\" 2>>\"$d/server.log\" </dev/null & "
      "echo $! >\"$d/server.pid\"; wait $!; echo $? >\"$d/server.code\"";
  std::vector<std::string> command = {"Z:\\bin\\sh",      "-c", guard, "guard", folder,
                                      "/usr/bin/timeout", "900"};
  command.insert(command.end(), args.begin(), args.end());
  if (!StartHostProgram(command)) return false;
  const auto pidEnd = Clock::now() + std::chrono::seconds(20);
  while ((fHostPid = ReadNumberLine(fFolder + "/server.pid")).empty()) {
    if (Clock::now() > pidEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#else
  fChild = TChildProcess::Start(args, out, fFolder + "/server.log");
  if (!fChild.Started()) return false;
#endif
  fRunning = true;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (ReadFile(out).find("listening") == std::string::npos) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string line = ReadFile(out);
  fPort = std::stoi(line.substr(line.rfind(':') + 1));
  return true;
}

int TServerProcess::Stop() {
  if (!fRunning) return -1;
  fRunning = false;
#ifdef _WIN32
  // timeout(1) passes the signal on to the server and ends with the server's exit code.
  const std::string codeFile = fFolder + "/server.code";
  for (const char* signal : {"-TERM", "-KILL"}) {
    StartHostProgram({"Z:\\bin\\kill", signal, fHostPid});
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      const std::string code = ReadNumberLine(codeFile);
      if (!code.empty()) return signal[1] == 'T' ? std::stoi(code) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return -1;
#else
  fChild.RequestStop();
  return fChild.Wait(std::chrono::seconds(10));
#endif
}

TServerProcess::~TServerProcess() {
  Stop();
}

std::string TServerProcess::RefusedStatements() const {
  std::string out;
  const std::string all = StatementRecord();
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    if (line.find("\tREFUSED\t") != std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace tolvex::testing_support
