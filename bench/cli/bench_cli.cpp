// tolvexctl as a whole process: `tolvexctl list --format csv` of 100 000 keywords (start, login,
// the list through the server, the CSV on standard output, exit) against the sqlite3 shell printing
// the same rows and columns as CSV straight from the server's keyword database file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kRows = 100000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BinDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out,
            const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore(env);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const pid_t pid = Spawn(args, "/dev/null", env);
  if (pid <= 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The demo server with 100 000 more keywords of the demo customer, for the whole program.
class TListServer {
 public:
  TListServer() {
    fFolder =
        std::filesystem::temp_directory_path() / ("tolvex_bench_cli_" + std::to_string(getpid()));
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    Start();  // creates the demo databases
    Stop();
    sqlite3* db = nullptr;
    sqlite3_open(KeywordsDb().c_str(), &db);
    const std::string seed =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(kRows) +
        ") INSERT INTO t02 (username, keyword1, keyword2, url, task_type, TimeStart, TimeEnd, "
        "Agent_ID, Add_Count, IsDS, DSCode, AddUser, mBaiduDown, mBaiduNum, mBaiduPos, Pos_Now) "
        "SELECT 10001, '关键词'||i, '关键词'||i, '', 18, '2026-12-01 10:00:00', "
        "'2027-01-01 10:00:00', 'A001', 1, 0, CASE i%3 WHEN 0 THEN '鲜花速递' WHEN 1 THEN "
        "'家政服务' ELSE '分组'||(i%7) END, 'demo', i%2, i%5, i%9, CASE i%2 WHEN 1 THEN i%9 ELSE "
        "NULL END FROM n;";
    char* error = nullptr;
    if (sqlite3_exec(db, seed.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      fError = error ? error : "seed failed";
      sqlite3_free(error);
    }
    sqlite3_close(db);
    Start();
  }
  ~TListServer() {
    Stop();
    std::filesystem::remove_all(fFolder);
  }
  std::string KeywordsDb() const { return (fFolder / "data" / "keywords.db").string(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(fPort); }
  std::string Folder() const { return fFolder.string(); }
  const std::string& Error() const { return fError; }

 private:
  void Start() {
    const std::string out = (fFolder / "server.out").string();
    fPid = Spawn({BinDir() + "/tolvex-server", "--listen", "127.0.0.1:0", "--data",
                  (fFolder / "data").string(), "--demo", "--settings",
                  (fFolder / "server-settings").string()},
                 out);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(out).find("listening") == std::string::npos) {
      if (fPid <= 0 || std::chrono::steady_clock::now() > end) {
        fError = "tolvex-server did not start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string line = ReadFile(out);
    fPort = std::stoi(line.substr(line.rfind(':') + 1));
  }
  void Stop() {
    if (fPid > 0) {
      kill(fPid, SIGTERM);
      int status;
      waitpid(fPid, &status, 0);
      fPid = -1;
    }
  }

  std::filesystem::path fFolder;
  pid_t fPid = -1;
  int fPort = 0;
  std::string fError;
};

TListServer& Server() {
  static TListServer server;
  return server;
}

void BM_ListCsv_Ours(benchmark::State& state) {
  TListServer& s = Server();
  if (!s.Error().empty()) return state.SkipWithError(s.Error().c_str());
  const std::vector<std::string> args = {BinDir() + "/tolvexctl",
                                         "--settings",
                                         s.Folder() + "/cli-settings",
                                         "--endpoint",
                                         s.Endpoint(),
                                         "--user",
                                         "demo",
                                         "list",
                                         "--format",
                                         "csv"};
  for (auto _ : state)
    if (Run(args, {"TOLVEX_PASSWORD=demo123"}) != 0) return state.SkipWithError("tolvexctl failed");
}

void BM_ListCsv_Baseline(benchmark::State& state) {
  TListServer& s = Server();
  if (!s.Error().empty()) return state.SkipWithError(s.Error().c_str());
  // The page's columns and order, RemainDays computed as the list's query does.
  const std::vector<std::string> args = {
      "sqlite3", "-csv", "-header", s.KeywordsDb(),
      "SELECT DSCode AS \"group\", keyword2 AS keyword, TimeStart AS last_recharge, TimeEnd AS "
      "expiry, CASE WHEN TimeEnd > datetime('now','localtime') THEN "
      "CAST(julianday(date(TimeEnd)) - julianday(date('now','localtime')) AS INTEGER) ELSE 0 END "
      "AS remaining_days, mBaiduDown AS drop_down, mBaiduNum AS characters, mBaiduPos AS "
      "position, rec_id FROM t02 WHERE username = 10001 AND task_type = 18 ORDER BY DSCode, "
      "ifnull(Pos_Now, 10000)"};
  for (auto _ : state)
    if (Run(args) != 0)
      return state.SkipWithError("sqlite3 failed (is the sqlite3 shell installed?)");
}

}  // namespace

// Whole processes: the wall clock decides, and a few runs of each are enough.
BENCHMARK(BM_ListCsv_Ours)
    ->Name("tolvexctl_list_csv_100k/ours")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCsv_Baseline)
    ->Name("tolvexctl_list_csv_100k/baseline")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
