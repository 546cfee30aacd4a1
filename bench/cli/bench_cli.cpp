// tolvexctl as a whole process: `tolvexctl list --format csv` of 100 000 keywords (start, login,
// the list through the server, the CSV on standard output, exit) against the sqlite3 shell printing
// the same rows and columns as CSV straight from the server's keyword database file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/harness/list_server.h"

extern char** environ;

namespace {

using namespace tolvex;

constexpr int kRows = 100000;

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
tools::TDemoListServer& Server() {
  static tools::TDemoListServer server(
      "tolvex_bench_cli", kRows,
      "CASE i%3 WHEN 0 THEN '鲜花速递' WHEN 1 THEN '家政服务' ELSE '分组'||(i%7) END");
  return server;
}

void BM_ListCsv_Ours(benchmark::State& state) {
  tools::TDemoListServer& s = Server();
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
  tools::TDemoListServer& s = Server();
  if (!s.Error().empty()) return state.SkipWithError(s.Error().c_str());
  // The page's columns and order, RemainDays computed as the list's query does. "+DSCode" keeps
  // the shell's plan of before the server's t02_list index (a sort): the shell would otherwise
  // read the table through that index with its small page cache and be slower than it can be.
  const std::vector<std::string> args = {
      "sqlite3", "-csv", "-header", s.KeywordsDb(),
      "SELECT DSCode AS \"group\", keyword2 AS keyword, TimeStart AS last_recharge, TimeEnd AS "
      "expiry, CASE WHEN TimeEnd > datetime('now','localtime') THEN "
      "CAST(julianday(date(TimeEnd)) - julianday(date('now','localtime')) AS INTEGER) ELSE 0 END "
      "AS remaining_days, mBaiduDown AS drop_down, mBaiduNum AS characters, mBaiduPos AS "
      "position, rec_id FROM t02 WHERE username = 10001 AND task_type = 18 ORDER BY +DSCode, "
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
