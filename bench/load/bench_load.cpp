// The keyword list of a customer with 10 000 keywords through tolvex-server (one client: the whole
// list, a page of 200, the save of one edited keyword), against the same queries run in process by
// SQLite on a copy of the same files. The server is started from the build's bin folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "channel/process_hooks.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "tools/harness/seed_data.h"
#include "tools/harness/server_process.h"
#include "tools/load/load_session.h"

namespace tolvex {
namespace {

// The same count is seeded into the server's files and passed to tolvex-load as --keywords. With
// kPage it gives 10000 / 200 = 50 pages, so page offsets run 0, 200, …, 9800.
constexpr int kKeywords = 10000;
constexpr int kPage = 200;

// The list's query in SQLite's own terms: what the server runs for the template.
const char* kListSQLite =
    "select username,keyword1,keyword2,url,task_type, 0 as PayNum, rec_id,TimeStart,TimeEnd, "
    "CAST(0 as bit) as SelectFlag, Agent_ID, Add_Count,IsDS,DSCode, "
    "(CASE when timeend > strftime('%Y-%m-%d %H:%M:%f','now','localtime') THEN "
    "CAST(julianday(date(timeend)) - julianday(date('now','localtime')) AS INTEGER) ELSE 0 END) "
    "as RemainDays,LockStartTime, mBaiduDown, mBaiduNum, mBaiduPos from t02 "
    "Where (username=?1) and (task_type=18) and (100 = 100) "
    "order by DSCode, ifnull(Pos_Now, 10000) ";

// Built once in main and shared through gWorld by every case. A failure while building is not
// thrown on: it is kept in Problem, and each server case skips with that text.
struct TWorld {
  std::string Data, Copy, Settings;
  tools::TServerProcess Server;
  std::unique_ptr<tools::TLoadSession> Session;
  sqlite3* Db = nullptr;
  std::string Problem;

  TWorld() {
    try {
      Settings = tools::MakeScratchFolder("tolvex-bench-load-settings");
      UseSettingsFolder(Settings);
      Data = tools::MakeScratchFolder("tolvex-bench-load");
      Server.Start(tools::ExecutableFolder() + "/tolvex-server", Data, true);
      // Customer 10001 gets kKeywords keywords. The SQLite baselines bind the same 10001 as the
      // username.
      tools::SeedKeywords(Data, 10001, "负载测试", "负载词", kKeywords, 60);
      Copy = tools::MakeScratchFolder("tolvex-bench-load-copy");
      // The baseline reads and writes copies of the seeded files, not the files in the server's
      // folder.
      for (const char* f : {"keywords.db", "customers.db"})
        std::filesystem::copy_file(Data + "/" + f, Copy + "/" + f);
      sqlite3_open((Copy + "/keywords.db").c_str(), &Db);
      // Attaching puts customers.db in the same connection under the schema name Norvane, next to
      // keywords.db.
      const std::string attach = "ATTACH DATABASE '" + Copy + "/customers.db' AS Norvane";
      sqlite3_exec(Db, attach.c_str(), nullptr, nullptr, nullptr);
      Session = std::make_unique<tools::TLoadSession>();
      // When login fails, the session is kept and its error becomes the world's Problem.
      if (!Session->Login(Server.Endpoint(), "demo", "demo123")) Problem = Session->LastError();
    } catch (const std::exception& e) {
      Problem = e.what();
    }
  }
  // The session is dropped before the server stops. A folder is removed only if its name was set,
  // so a constructor that threw partway still cleans up.
  ~TWorld() {
    Session.reset();
    Server.Stop();
    if (Db) sqlite3_close(Db);
    for (const auto& d : {Data, Copy, Settings})
      if (!d.empty()) tools::RemoveFolder(d);
  }
};

// Set only while RunSpecifiedBenchmarks runs; the case functions dereference it without a check.
TWorld* gWorld = nullptr;

// Steps the statement to its end reading every column, as a packet writer would.
int64_t StepAll(sqlite3_stmt* s) {
  // Returns the number of rows. The reset lets the same prepared statement run again on the next
  // iteration with its bindings kept.
  int64_t n = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(s); ++c)
      benchmark::DoNotOptimize(sqlite3_column_text(s, c));
    ++n;
  }
  sqlite3_reset(s);
  return n;
}

void ListOurs(benchmark::State& state) {
  if (!gWorld->Problem.empty()) return state.SkipWithError(gWorld->Problem.c_str());
  for (auto _ : state)
    if (!gWorld->Session->List()) return state.SkipWithError(gWorld->Session->LastError().c_str());
}

void ListBaseline(benchmark::State& state) {
  sqlite3_stmt* s = nullptr;
  // Prepared once, outside the loop, so only stepping and column reads are timed.
  sqlite3_prepare_v2(gWorld->Db, kListSQLite, -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, 10001);
  for (auto _ : state) benchmark::DoNotOptimize(StepAll(s));
  sqlite3_finalize(s);
}

void PageOurs(benchmark::State& state) {
  if (!gWorld->Problem.empty()) return state.SkipWithError(gWorld->Problem.c_str());
  std::mt19937 rng(1);
  for (auto _ : state)
    if (!gWorld->Session->Page(static_cast<int32_t>(rng() % (kKeywords / kPage)) * kPage, kPage))
      return state.SkipWithError(gWorld->Session->LastError().c_str());
}

void PageBaseline(benchmark::State& state) {
  sqlite3_stmt* s = nullptr;
  // ?2 and ?3 follow ?1 of the list query. The generator has the same seed and formula as
  // PageOurs, so both sides ask for the same sequence of offsets.
  const std::string sql = std::string(kListSQLite) + " LIMIT ?2 OFFSET ?3";
  sqlite3_prepare_v2(gWorld->Db, sql.c_str(), -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, 10001);
  sqlite3_bind_int(s, 2, kPage);
  std::mt19937 rng(1);
  for (auto _ : state) {
    sqlite3_bind_int(s, 3, static_cast<int>(rng() % (kKeywords / kPage)) * kPage);
    benchmark::DoNotOptimize(StepAll(s));
  }
  sqlite3_finalize(s);
}

void SaveOurs(benchmark::State& state) {
  if (!gWorld->Problem.empty()) return state.SkipWithError(gWorld->Problem.c_str());
  // One page is loaded before the timed saves. SaveEdit then gets row index n % kPage, which is
  // between 0 and 199.
  if (!gWorld->Session->Page(-1, kPage))
    return state.SkipWithError(gWorld->Session->LastError().c_str());
  int n = 0;
  for (auto _ : state) {
    ++n;
    // n starts at 1, so the indexes run 1..199 and then 0. The text differs on every save.
    if (!gWorld->Session->SaveEdit(n % kPage, "负载改" + std::to_string(n)))
      return state.SkipWithError(gWorld->Session->LastError().c_str());
  }
}

void SaveBaseline(benchmark::State& state) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(gWorld->Db, "UPDATE t02 SET keyword2 = ?1 WHERE rec_id = ?2", -1, &s, nullptr);
  int n = 0;
  for (auto _ : state) {
    const std::string text = "负载改" + std::to_string(++n);
    // SQLITE_TRANSIENT makes SQLite take its own copy, because text is destroyed at the end of the
    // iteration.
    sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    // rec_id cycles through 10..209; n = 1 updates rec_id 11.
    sqlite3_bind_int(s, 2, 10 + n % kPage);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
}

// tolvex-load (beside this program, with a server of its own) with n clients for 10 s: the time of
// one call in all, 1 / calls per second, as the iteration's time; the list's p99 and GetNow's p99
// as counters. Zero calls or a failed run skip the case.
void LoadRun(benchmark::State& state, int clients) {
  // With Iterations(1) this runs tolvex-load once, for about 10 s. Its stderr is discarded and its
  // whole stdout is read into out.
  for (auto _ : state) {
    const std::string cmd = tools::ExecutableFolder() + "/tolvex-load --clients " +
                            std::to_string(clients) + " --keywords 10000 --seconds 10 2>/dev/null";
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    // {"clients":..,"seconds":S,"operations":{"list":{"calls":N,..,"p99_ms":X},...}}
    auto number = [&](size_t from, const std::string& key) {
      // Skips the key's two quotes and colon (key.size() + 3) and parses the number after them. An
      // absent key gives -1.
      const size_t at = out.find("\"" + key + "\":", from);
      return at == std::string::npos ? -1.0
                                     : std::strtod(out.c_str() + at + key.size() + 3, nullptr);
    };
    const double seconds = number(0, "seconds");
    double calls = 0;
    // Each operation's "calls" is searched from that operation's name, so the first calls field
    // after the name is added. A missing operation adds nothing.
    for (const char* op : {"\"list\"", "\"page\"", "\"save\"", "\"now\""}) {
      const size_t at = out.find(op);
      if (at != std::string::npos) calls += number(at, "calls");
    }
    if (seconds <= 0 || calls <= 0) {
      state.SkipWithError("tolvex-load gave no figures");
      return;
    }
    // Manual time per call: 10 s and 50 000 calls give 0.2 ms.
    state.SetIterationTime(seconds / calls);
    state.counters["calls_per_s"] = calls / seconds;
    // If "list" is absent, find gives npos, the search from npos also fails, and the counter is
    // -1.
    state.counters["list_p99_ms"] = number(out.find("\"list\""), "p99_ms");
    state.counters["now_p99_ms"] = number(out.find("\"now\""), "p99_ms");
  }
}

}  // namespace
}  // namespace tolvex

int main(int argc, char** argv) {
  using namespace tolvex;
  // Process objects are registered and started before TWorld is built, and stopped only after it
  // is destroyed.
  LogEnabled.store(false);
  RegisterChannelProcessObjects();
  StartProcessObjects();
  benchmark::Initialize(&argc, argv);
  {
    // The block makes the world stop the server and remove its folders before Shutdown and
    // StopProcessObjects.
    TWorld world;
    gWorld = &world;
    benchmark::RegisterBenchmark("load_list_10k/ours", ListOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("load_list_10k/baseline", ListBaseline)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("load_page_200/ours", PageOurs)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("load_page_200/baseline", PageBaseline)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("load_save_edit/ours", SaveOurs)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("load_save_edit/baseline", SaveBaseline)
        ->Unit(benchmark::kMicrosecond);
    // Calls per second with 64 clients against those with 1 (the server's use of its cores).
    benchmark::RegisterBenchmark("load_clients_64_vs_1/ours", LoadRun, 64)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    // One client is the baseline; calls_per_s of the two cases is what is compared.
    benchmark::RegisterBenchmark("load_clients_64_vs_1/baseline", LoadRun, 1)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    gWorld = nullptr;
  }
  benchmark::Shutdown();
  StopProcessObjects();
  return 0;
}
