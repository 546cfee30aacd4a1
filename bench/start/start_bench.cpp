// Process start to the first connection: the time from starting `tolvexctl login` until its
// connection reaches a listener of this program, against a program that only opens the same
// connection. The command-line client's start-up (process objects, pools, threads, settings)
// lies between the two.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return fs::path(buf).parent_path();
}

// A loopback listener on an ephemeral port.
class TListener {
 public:
  TListener() {
    fFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fFd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fFd, reinterpret_cast<sockaddr*>(&addr), &len);
    fPort = ntohs(addr.sin_port);
  }
  ~TListener() { ::close(fFd); }
  int Port() const { return fPort; }
  // True when a connection arrived within the limit; it is closed at once.
  bool AcceptOne(int limitMs) {
    pollfd p{fFd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) != 1) return false;
    const int c = ::accept(fFd, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fFd = -1;
  int fPort = 0;
};

// One listener for both sides.
TListener& Listener() {
  static TListener listener;
  return listener;
}

// The peak resident size of a running process in kB (VmHWM), 0 when it cannot be read.
long PeakResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Starts argv, waits for its connection, then ends the child (it has done what is measured).
// With residentCounter, the child's largest peak resident size when its connection arrived goes
// into the counter figure_kB, which bench/run reports in place of the time.
void StartToConnect(benchmark::State& state, const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv, bool residentCounter = false) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  for (const auto& e : extraEnv) envText.push_back(e);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argText = args;
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  TListener& listener = Listener();
  long peak = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) {
      state.SkipWithError("cannot start the program");
      return;
    }
    const bool connected = listener.AcceptOne(10000);
    const auto end = std::chrono::steady_clock::now();
    const long resident = connected ? PeakResidentKb(pid) : 0;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!connected) {
      state.SkipWithError("no connection within 10 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    peak = std::max(peak, resident);
  }
  if (residentCounter) state.counters["figure_kB"] = static_cast<double>(peak);
}

const fs::path& SettingsFolder() {
  static const fs::path folder = [] {
    fs::path p = fs::temp_directory_path() / ("tolvex-start-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] { fs::remove_all(SettingsFolder()); });
    return p;
  }();
  return folder;
}

void StartTolvexctl(benchmark::State& state, bool residentCounter) {
  const std::string port = std::to_string(Listener().Port());
  StartToConnect(state,
                 {(ProgramFolder() / "tolvexctl").string(), "--settings", SettingsFolder().string(),
                  "--endpoint", "127.0.0.1:" + port, "--user", "bench", "login"},
                 {"TOLVEX_PASSWORD=bench"}, residentCounter);
}
void StartOurs(benchmark::State& state) {
  StartTolvexctl(state, false);
}

void StartBaseline(benchmark::State& state) {
  StartToConnect(state,
                 {(ProgramFolder() / "start_connect_only").string(), "127.0.0.1",
                  std::to_string(Listener().Port())},
                 {});
}

// The resident size of tolvexctl when it connects against the budget of 10 MB (a fixed figure,
// not a program: the ratio is the share of the budget used). Its time is the start's again.
void ResidentOurs(benchmark::State& state) {
  StartTolvexctl(state, true);
}
void ResidentBudget(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1e-3);
  state.counters["figure_kB"] = 10240;
}

BENCHMARK(ResidentOurs)
    ->Name("tolvexctl_start_resident/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ResidentBudget)
    ->Name("tolvexctl_start_resident/baseline")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StartOurs)
    ->Name("process_start_to_connect/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StartBaseline)
    ->Name("process_start_to_connect/baseline")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
