#include "tools/harness/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tools/harness/pg_scratch.h"
#include "tools/harness/seed_data.h"

namespace tolvex::tools {

namespace fs = std::filesystem;

std::string ExecutableFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

std::string MakeScratchFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a scratch folder: " + std::string(strerror(errno)));
  return pattern;
}

void RemoveFolder(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

TServerProcess::~TServerProcess() {
  Stop();
}

void TServerProcess::Start(const std::string& program, const std::string& dataDir, bool demo,
                           int timeoutMs, const std::vector<std::string>& extraArgs) {
  fs::create_directories(dataDir + "/settings");
  // On PostgreSQL: a scratch database of the cluster (kept over restarts, dropped with this
  // object).
  const std::string cluster = TestBackendClusterUrl();
  if (!cluster.empty() && !fPgDatabase)
    fPgDatabase = std::make_unique<TPgScratchDatabase>(cluster, "tool");
  const std::string pgUrl = fPgDatabase ? fPgDatabase->Url() : "";
  if (!pgUrl.empty()) std::ofstream(dataDir + "/" + kDatabaseUrlFile) << pgUrl << "\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string log = dataDir + "/server.log";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    std::vector<std::string> args = {program, "--listen",   "127.0.0.1:0",        "--data",
                                     dataDir, "--settings", dataDir + "/settings"};
    if (demo) args.push_back("--demo");
    if (!pgUrl.empty()) args.insert(args.end(), {"--database", pgUrl});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  fPid = pid;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);  // the server writes nothing else to standard output
  const size_t colon = text.find(':');
  if (text.rfind("listening ", 0) != 0 || colon == std::string::npos) {
    Stop(1000);
    throw std::runtime_error("tolvex-server did not start (see " + log + ")");
  }
  fPort = std::atoi(text.c_str() + colon + 1);
}

int TServerProcess::Stop(int timeoutMs) {
  if (fPid <= 0) return -1;
  ::kill(fPid, SIGTERM);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const pid_t r = ::waitpid(fPid, &status, WNOHANG);
    if (r == fPid || r < 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fPid = -1;
  return status;
}

TProcStats ReadProcStats(pid_t pid) {
  TProcStats s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++s.Fds;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) s.Threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.RssKb = std::atol(line.c_str() + 6);
  }
  return s;
}

}  // namespace tolvex::tools
