// tolvex-server as a child process for the data module's end-to-end tests, and the few process
// helpers around it. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/password_protection.h"
#include "platform/text/ansi_string.h"

extern char** environ;

namespace tolvex::e2e {

using namespace std::chrono_literals;

inline std::string BinDir() {
  const char* dir = std::getenv("TOLVEX_BIN_DIR");
  return dir ? dir : "bin";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 20 ms for at most `limit`.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Runs a program; its standard output and error go to files. Returns the pid.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err, const std::vector<std::string>& extraEnv = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << args[0];
  return pid;
}

// Waits for a child at most `limit`; kills it when it overstays. Returns its exit code (-1:
// killed).
inline int Wait(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// tolvex-server as a child process with demo data in a scratch folder.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& folder) : fFolder(folder) {}
  ~ServerProcess() { Stop(); }
  void Start(int32_t port = 0) {
    const std::string out = fFolder + "/server.out";
    fPid = Spawn({BinDir() + "/tolvex-server", "--listen", "127.0.0.1:" + std::to_string(port),
                  "--data", fFolder + "/data", "--demo", "--settings", fFolder + "/settings"},
                 out, fFolder + "/server.log");
    ASSERT_TRUE(
        Eventually([&] { return ReadFile(out).find("listening") != std::string::npos; }, 20s))
        << ReadFile(fFolder + "/server.log");
    const std::string line = ReadFile(out);
    fPort = std::stoi(line.substr(line.rfind(':') + 1));
  }
  void Stop() {
    if (fPid > 0) {
      kill(fPid, SIGTERM);
      EXPECT_EQ(Wait(fPid, 10s), 0);
      fPid = -1;
    }
  }
  int32_t Port() const { return fPort; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(fPort); }
  std::string Log() const { return ReadFile(fFolder + "/server.log"); }

 private:
  std::string fFolder;
  pid_t fPid = -1;
  int32_t fPort = 0;
};

inline AnsiString Protected(const std::string& password) {
  return AnsiString(DesEncryptStr(Utf8ToAnsi(password).bytes(), "KestrelMinor"));
}

}  // namespace tolvex::e2e
