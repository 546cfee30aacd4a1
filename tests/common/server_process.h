// tolvex-server as a child process with its demo data in a scratch folder, and the few process
// helpers around it, for every end-to-end test folder. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvex::testing_support {

inline std::string BinDir() {
  const char* dir = std::getenv("TOLVEX_BIN_DIR");
  return dir ? dir : "bin";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with standard input from inPath (or /dev/null), its standard output into out
// (truncated) and its standard error appended to err (several children may share one). Returns
// its pid, -1 when it could not be started.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err, const std::vector<std::string>& extraEnv = {},
                   const std::string& inPath = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore(extraEnv);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits at most limit for the child; kills it when it overstays. Its exit code, -1 when killed.
inline int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TServerProcess {
 public:
  explicit TServerProcess(std::string folder) : fFolder(std::move(folder)) {}
  ~TServerProcess() { Stop(); }
  // Further options of the server (for example --without-request-ids), given before Start.
  std::vector<std::string> ExtraArgs;
  // True when the server listens; its port is then Port(). Port 0 lets the system choose; a
  // restart may ask for the port it had.
  bool Start(int port = 0) {
    const std::string out = fFolder + "/server.out";
    std::vector<std::string> args = {BinDir() + "/tolvex-server",
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--data",
                                     fFolder + "/data",
                                     "--demo",
                                     "--settings",
                                     fFolder + "/server-settings",
                                     "--record-statements",
                                     fFolder + "/statements.tsv"};
    args.insert(args.end(), ExtraArgs.begin(), ExtraArgs.end());
    fPid = Spawn(args, out, fFolder + "/server.log");
    if (fPid <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(out).find("listening") == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string line = ReadFile(out);
    fPort = std::stoi(line.substr(line.rfind(':') + 1));
    return true;
  }
  // Stops a running server; its exit code (-1: not running, or killed after 10 s).
  int Stop() {
    if (fPid <= 0) return -1;
    kill(fPid, SIGTERM);
    const int code = WaitChild(fPid, std::chrono::seconds(10));
    fPid = -1;
    return code;
  }
  bool Running() const { return fPid > 0; }
  int Port() const { return fPort; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(fPort); }
  std::string Log() const { return ReadFile(fFolder + "/server.log"); }
  std::string DataFolder() const { return fFolder + "/data"; }
  // Every statement the clients sent, one line each: operation, what the server took it as (a
  // catalogue entry, or REFUSED), the text.
  std::string StatementRecord() const { return ReadFile(fFolder + "/statements.tsv"); }
  // The lines of the record that the server did not recognise (empty when every one was).
  std::string RefusedStatements() const {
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

 private:
  std::string fFolder;
  pid_t fPid = -1;
  int fPort = 0;
};

}  // namespace tolvex::testing_support
