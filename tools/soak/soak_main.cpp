// tolvex-soak: the whole system on a bad network. Starts tolvex-server with demo data, the
// fault-injecting proxy in front of it and 16 tolvex-soak-client processes (two per customer) that
// run the shared workflows in a seeded mix through the proxy; then checks the database against
// what the clients were told, and the server and one long-running client for leaks.
//
//   tolvex-soak [--seconds S] [--seed N] [--clients N] [--balance N] [--keep]
//               [--database postgresql://... [--servers 2]]
//
// S defaults to $TOLVEX_SOAK_SECONDS, else 180. The first fifth (at most 30 s) is a warm-up round
// of clients that then leave; the server's threads, descriptors and resident size are taken once
// they are gone, and again after the main round. Prints one summary line; exit 0 when every check
// passed. The server forgets a login with its connection; the clients' data modules log in again
// on the new connection (the summary counts the logins beyond each client's first, from the
// server's log). Details of a failure, the proxy's faults (for replay with the same --seed) and
// every client's report stay in the scratch folder named on standard error when a check fails or
// with --keep.
//
// --database: the data lives in a scratch database made on that PostgreSQL cluster (the seeded
// folder is copied there with --copy-to). --servers 2: a second server on the same database; every
// client has it (behind a fault proxy of its own) in its server list after the first server's
// proxy, and the first server is stopped halfway through
// the warm-up, so that every client fails over to the second: the checks then cover both.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/fault_proxy/fault_proxy.h"
#include "tools/harness/pg_scratch.h"
#include "tools/harness/seed_data.h"
#include "tools/harness/server_process.h"

namespace {

using namespace tolvex::tools;
using Clock = std::chrono::steady_clock;

constexpr int kSeedKeywordsPerClient = 10;
constexpr int64_t kFirstCustomer = 20001;
// The server's figures are taken once its connections have been gone for this long: beyond the
// 5 s after which an idle server returns its freed memory to the system, so that both figures are
// of memory held, not of how much was freed since.
constexpr auto kQuietFor = std::chrono::seconds(7);
constexpr int kGraceSeconds = 150;  // beyond its time, a client that has not ended is hung

struct TClientProcess {
  int Number = 0;
  pid_t Pid = -1;
  std::string Out;
  bool Killed = false;
  int Status = 0;
};

std::string Name(int client) {
  return "soak" + std::to_string((client + 1) / 2);
}
int64_t CustomerOf(int client) {
  return kFirstCustomer + (client - 1) / 2;
}

TClientProcess StartClient(const std::string& dir, const std::string& phase, int client,
                           const std::string& endpoint, const std::string& failover, uint64_t seed,
                           int seconds, int warmup) {
  TClientProcess p;
  p.Number = client;
  p.Out = dir + "/client-" + phase + "-" + std::to_string(client) + ".out";
  const std::string err = dir + "/client-" + phase + "-" + std::to_string(client) + ".err";
  const std::string settings = dir + "/settings-" + phase + "-" + std::to_string(client);
  std::vector<std::string> args = {ExecutableFolder() + "/tolvex-soak-client",
                                   "--endpoint",
                                   endpoint,
                                   "--user",
                                   Name(client),
                                   "--group",
                                   "soak-g" + std::to_string(client),
                                   "--client",
                                   std::to_string(client),
                                   "--seed",
                                   std::to_string(seed),
                                   "--seconds",
                                   std::to_string(seconds),
                                   "--warmup",
                                   std::to_string(warmup),
                                   "--settings",
                                   settings};
  if (!failover.empty()) {
    args.push_back("--failover");
    args.push_back(failover);
  }
  p.Pid = ::fork();
  if (p.Pid == 0) {
    std::freopen(p.Out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    ::setenv("TOLVEX_PASSWORD", (Name(client) + "pw").c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return p;
}

// Waits for every client, killing one that outlives its time by the grace period.
void WaitAll(std::vector<TClientProcess>& clients, Clock::time_point deadline) {
  for (auto& c : clients) {
    while (true) {
      const pid_t r = ::waitpid(c.Pid, &c.Status, WNOHANG);
      if (r == c.Pid || r < 0) break;
      if (Clock::now() > deadline) {
        ::kill(c.Pid, SIGKILL);
        ::waitpid(c.Pid, &c.Status, 0);
        c.Killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// The server once its connections have gone: descriptors unchanged for two seconds (at most 30 s).
TProcStats QuietStats(pid_t server) {
  TProcStats last = ReadProcStats(server);
  auto stableSince = Clock::now();
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const TProcStats now = ReadProcStats(server);
    if (now.Fds != last.Fds || now.Threads != last.Threads) stableSince = Clock::now();
    last = now;
    if (Clock::now() - stableSince >= kQuietFor) break;
  }
  return last;
}

struct TReports {
  std::map<std::string, int> ToldAdded;  // keyword -> times told
  std::set<std::string> AttemptedAdd;
  std::map<int64_t, int> ToldRecharged;  // rec_id -> times told
  std::map<int64_t, std::string> LastSaved;
  std::map<std::string, long> Ops;  // step -> clicks
  long Clicks = 0, Retries = 0, Hung = 0, Done = 0, Relogins = 0;
  std::vector<std::string> HungLines;
  std::map<std::string, std::vector<long>> Stats;  // "warm"/"end" of the long-running client
};

void ReadReport(const TClientProcess& c, bool longRunning, TReports& r) {
  std::ifstream in(c.Out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string tag;
    s >> tag;
    if (tag == "TOLD-ADDED") {
      std::string k;
      s >> k;
      ++r.ToldAdded[k];
    } else if (tag == "ATTEMPT-ADD") {
      std::string k;
      s >> k;
      r.AttemptedAdd.insert(k);
    } else if (tag == "TOLD-RECHARGED") {
      int64_t id;
      s >> id;
      ++r.ToldRecharged[id];
    } else if (tag == "TOLD-SAVED") {
      int64_t id;
      std::string text;
      s >> id >> text;
      r.LastSaved[id] = text;
    } else if (tag == "OP") {
      std::string step, result;
      s >> step >> result;
      ++r.Ops[step];
      ++r.Clicks;
    } else if (tag == "HUNG") {
      ++r.Hung;
      r.HungLines.push_back("client " + std::to_string(c.Number) + ": " + line);
    } else if (tag == "DONE") {
      long clicks, retries;
      s >> clicks >> retries;
      r.Retries += retries;
      ++r.Done;
    } else if (tag == "STATS" && longRunning) {
      std::string when;
      long threads, fds, rss;
      s >> when >> threads >> fds >> rss;
      r.Stats[when] = {threads, fds, rss};
    }
  }
  if (c.Killed) {
    ++r.Hung;
    r.HungLines.push_back("client " + std::to_string(c.Number) + " did not end and was killed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 180;
  if (const char* env = std::getenv("TOLVEX_SOAK_SECONDS"); env && std::atoi(env) > 0)
    seconds = std::atoi(env);
  uint64_t seed = 1;
  int clientCount = 16;
  int balance = 0;  // 0: two point cards per second of the run, so that they run out late in it
  bool keep = false;
  std::string cluster;  // a PostgreSQL cluster's URL: the data lives there
  int serverCount = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--seconds")
      seconds = std::atoi(value().c_str());
    else if (a == "--seed")
      seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--clients")
      clientCount = std::atoi(value().c_str());
    else if (a == "--balance")
      balance = std::atoi(value().c_str());
    else if (a == "--keep")
      keep = true;
    else if (a == "--database")
      cluster = value();
    else if (a == "--servers")
      serverCount = std::atoi(value().c_str());
    else {
      std::cerr
          << "usage: tolvex-soak [--seconds S] [--seed N] [--clients N] [--balance N] [--keep]"
             " [--database postgresql://... [--servers 2]]\n";
      return 2;
    }
  }
  if (serverCount < 1 || serverCount > 2 || (serverCount == 2 && cluster.empty())) {
    std::cerr << "tolvex-soak: --servers 1 or 2; two servers need --database\n";
    return 2;
  }
  if (seconds < 20 || seconds > 24 * 3600 || clientCount < 2 || clientCount > 60) {
    std::cerr << "tolvex-soak: seconds 20..86400, clients 2..60\n";
    return 2;
  }
  if (balance <= 0) balance = 2 * seconds;
  const int warmup = std::min(30, seconds / 5);
  const std::string dir = MakeScratchFolder("tolvex-soak");
  std::vector<std::string> failures;
  TReports reports;
  std::array<uint64_t, kFaultKindCount> faults{};
  uint64_t proxied = 0;
  std::unique_ptr<TPgScratchDatabase> database;
  try {
    TServerProcess server, second;
    // Every client comes through the fault proxy, so from one address.
    const std::vector<std::string> bounds = {"--max-per-address", std::to_string(clientCount + 4),
                                             "--max-connects-per-second", "1000"};
    const std::string program = ExecutableFolder() + "/tolvex-server";
    server.Start(program, dir + "/data", true, 15000, bounds);
    const std::string data = dir + "/data";
    const int customers = (clientCount + 1) / 2;
    for (int c = 0; c < customers; ++c)
      SeedCustomer(data, kFirstCustomer + c, "soak" + std::to_string(c + 1),
                   "soak" + std::to_string(c + 1) + "pw", balance);
    for (int client = 1; client <= clientCount; ++client)
      SeedKeywords(data, CustomerOf(client), "soak-g" + std::to_string(client),
                   "soak-s" + std::to_string(client) + "-", kSeedKeywordsPerClient, 100);
    // With a database: the seeded folder copied there, and the servers on it. The folder then
    // names the database (seed_data.h), so the checks below read it.
    if (!cluster.empty()) {
      server.Stop();
      database = std::make_unique<TPgScratchDatabase>(cluster, "soak");
      if (keep) database->Keep();
      CopyFolderToDatabase(program, data, database->Url(), dir + "/copy.log");
      std::ofstream(data + "/" + kDatabaseUrlFile) << database->Url() << "\n";
      std::vector<std::string> args = bounds;
      args.insert(args.end(), {"--database", database->Url()});
      server.Start(program, data, false, 15000, args);
      if (serverCount == 2) second.Start(program, dir + "/data2", false, 15000, args);
    }
    std::map<int64_t, TKeywordRow> initial;
    for (const TKeywordRow& k : ReadKeywords(data)) initial[k.RecID] = k;
    const auto startBalances = ReadBalances(data);

    std::ofstream proxyLog(dir + "/proxy.log");
    TFaultProxyOptions po;
    po.UpstreamPort = server.Port();
    po.Plan.Seed = seed;
    po.Plan.MeanGapBytes = 8192;
    po.Plan.Weights = {30, 30, 5, 20, 3};
    po.Plan.MaxDelayMs = 150;
    po.Plan.MaxStallMs = 2500;
    po.Log = [&](const std::string& line) { proxyLog << line << '\n'; };
    TFaultProxy proxy(po);
    proxy.Start();
    const std::string endpoint = "127.0.0.1:" + std::to_string(proxy.Port());
    // The second server behind a fault proxy of its own, so that the clients that fail over to it
    // still meet a bad network.
    std::ofstream secondProxyLog(dir + "/proxy2.log");
    po.UpstreamPort = second.Running() ? second.Port() : server.Port();
    po.Plan.Seed = seed + 1000003;
    po.Log = [&](const std::string& line) { secondProxyLog << line << '\n'; };
    TFaultProxy secondProxy(po);
    if (second.Running()) secondProxy.Start();
    const std::string failover =
        second.Running() ? "127.0.0.1:" + std::to_string(secondProxy.Port()) : "";

    // Balances never below zero: sampled every second while the clients run.
    std::map<int64_t, int64_t> lowest = startBalances;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        try {
          for (auto& [id, b] : ReadBalances(data)) lowest[id] = std::min(lowest[id], b);
        } catch (const std::exception&) {
          // A busy database: the next sample.
        }
        for (int i = 0; i < 10 && sampling; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });

    auto round = [&](const std::string& phase, int length, uint64_t roundSeed) {
      std::vector<TClientProcess> clients;
      for (int client = 1; client <= clientCount; ++client)
        clients.push_back(StartClient(dir, phase, client, endpoint, failover,
                                      roundSeed * 1000 + client, length, std::max(1, length / 5)));
      // With a second server, the first one stops halfway through the warm-up: its clients fail
      // over, and the main round's clients find it gone when they log in. The second server has
      // taken its load before its figures are first taken for the leak checks.
      if (phase == "warm" && second.Running()) {
        const auto halfway = Clock::now() + std::chrono::seconds(length / 2);
        while (Clock::now() < halfway) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.Stop();
      }
      WaitAll(clients, Clock::now() + std::chrono::seconds(length + kGraceSeconds));
      for (const auto& c : clients) {
        ReadReport(c, phase == "main" && c.Number == 1, reports);
        if (!c.Killed && !(WIFEXITED(c.Status) && WEXITSTATUS(c.Status) == 0))
          failures.push_back("client " + std::to_string(c.Number) + " (" + phase +
                             ") ended with status " + std::to_string(c.Status));
      }
    };

    // The server that is still there at the end is the one checked for leaks.
    const pid_t watched = second.Running() ? second.Pid() : server.Pid();
    round("warm", warmup, seed);
    const TProcStats serverWarm = QuietStats(watched);
    round("main", seconds - warmup, seed + 1);
    const TProcStats serverEnd = QuietStats(watched);
    sampling = false;
    sampler.join();
    proxy.Stop();
    faults = proxy.Counts();
    proxied = proxy.Connections();
    if (second.Running()) {
      secondProxy.Stop();
      for (size_t f = 0; f < faults.size(); ++f) faults[f] += secondProxy.Counts()[f];
      proxied += secondProxy.Connections();
    }
    server.Stop();
    second.Stop();
    // Logins beyond each client's first: the data modules' logins on new connections.
    {
      long accepted = 0;
      for (const std::string& folder : {data, dir + "/data2"}) {
        std::ifstream log(folder + "/server.log");
        std::string line;
        while (std::getline(log, line))
          if (line.find("\" accepted (customer ") != std::string::npos) ++accepted;
      }
      reports.Relogins = std::max(0L, accepted - 2L * clientCount);
    }

    // 1. Keywords added: each one the clients were told of exists once, and no other.
    std::map<std::string, int> inDb;
    for (const TKeywordRow& k : ReadKeywords(data))
      if (k.Keyword1.rfind("soak-a", 0) == 0) ++inDb[k.Keyword1];
    int addProblems = 0;
    for (const auto& [k, told] : reports.ToldAdded)
      if (inDb[k] != 1 || told != 1) {
        if (++addProblems <= 5)
          failures.push_back("added keyword " + k + ": told " + std::to_string(told) +
                             " time(s), " + std::to_string(inDb[k]) + " row(s)");
      }
    for (const auto& [k, n] : inDb)
      if (n > 0 && !reports.ToldAdded.count(k)) {
        if (++addProblems <= 10)
          failures.push_back("keyword " + k + " is stored (" + std::to_string(n) +
                             " row(s)) but no client was told it was added" +
                             (reports.AttemptedAdd.count(k) ? " (its add had no answer)" : ""));
      }
    // 2. Recharges: each told one moved the end time by exactly 30 days; nothing else moved.
    int rechargeProblems = 0;
    const auto finalRows = ReadKeywords(data);
    for (const TKeywordRow& k : finalRows) {
      auto it = initial.find(k.RecID);
      if (it == initial.end()) continue;
      const int told = reports.ToldRecharged.count(k.RecID) ? reports.ToldRecharged[k.RecID] : 0;
      const double moved = DaysBetween(it->second.TimeEnd, k.TimeEnd);
      if ((it->second.TimeEnd.empty() != k.TimeEnd.empty()) ||
          std::fabs(moved - 30.0 * told) > 1.0 / 86400) {
        if (++rechargeProblems <= 5)
          failures.push_back("rec_id " + std::to_string(k.RecID) + " (" + k.Keyword1 +
                             "): end time moved " + std::to_string(moved) + " days, told " +
                             std::to_string(told) + " recharge(s)");
      }
    }
    // 3. Balances: the start minus the point cards of the fee rows, never below 0.
    const auto finalBalances = ReadBalances(data);
    const auto fees = ReadFeeCards(data);
    for (const auto& [id, start] : startBalances) {
      const int64_t spent = fees.count(id) ? fees.at(id) : 0;
      const int64_t now = finalBalances.count(id) ? finalBalances.at(id) : 0;
      if (now != start - spent)
        failures.push_back("customer " + std::to_string(id) + ": balance " + std::to_string(now) +
                           " is not " + std::to_string(start) + " - " + std::to_string(spent));
      if (lowest[id] < 0 || now < 0)
        failures.push_back("customer " + std::to_string(id) + ": balance went below 0 (" +
                           std::to_string(std::min(lowest[id], now)) + ")");
    }
    // 4. No call hung; no leak in the server or in the long-running client.
    for (const auto& h : reports.HungLines) failures.push_back("hung: " + h);
    if (serverEnd.Threads != serverWarm.Threads || serverEnd.Fds != serverWarm.Fds)
      failures.push_back("server threads/descriptors " + std::to_string(serverWarm.Threads) + "/" +
                         std::to_string(serverWarm.Fds) + " after warm-up, " +
                         std::to_string(serverEnd.Threads) + "/" + std::to_string(serverEnd.Fds) +
                         " at the end");
    if (serverEnd.RssKb * 10 >= serverWarm.RssKb * 11)
      failures.push_back("server resident size grew from " + std::to_string(serverWarm.RssKb) +
                         " kB to " + std::to_string(serverEnd.RssKb) + " kB");
    const auto& w = reports.Stats["warm"];
    const auto& e = reports.Stats["end"];
    if (w.size() != 3 || e.size() != 3) {
      failures.push_back("the long-running client reported no resource figures");
    } else {
      if (w[0] != e[0] || w[1] != e[1])
        failures.push_back("long-running client threads/descriptors " + std::to_string(w[0]) + "/" +
                           std::to_string(w[1]) + " after warm-up, " + std::to_string(e[0]) + "/" +
                           std::to_string(e[1]) + " at the end");
      if (e[2] * 10 >= w[2] * 11)
        failures.push_back("long-running client resident size grew from " + std::to_string(w[2]) +
                           " kB to " + std::to_string(e[2]) + " kB");
    }
    std::ofstream(dir + "/figures.txt")
        << "server warm " << serverWarm.Threads << " threads " << serverWarm.Fds << " fds "
        << serverWarm.RssKb << " kB\nserver end " << serverEnd.Threads << " threads "
        << serverEnd.Fds << " fds " << serverEnd.RssKb << " kB\nclient warm "
        << (w.size() == 3 ? std::to_string(w[0]) + " threads " + std::to_string(w[1]) + " fds " +
                                std::to_string(w[2]) + " kB"
                          : "-")
        << "\nclient end "
        << (e.size() == 3 ? std::to_string(e[0]) + " threads " + std::to_string(e[1]) + " fds " +
                                std::to_string(e[2]) + " kB"
                          : "-")
        << "\n";
  } catch (const std::exception& ex) {
    failures.push_back(std::string("soak could not run: ") + ex.what());
  }

  uint64_t faultTotal = 0;
  for (uint64_t f : faults) faultTotal += f;
  std::ostringstream ops;
  bool first = true;
  for (const auto& [step, n] : reports.Ops) {
    ops << (first ? "" : " ") << step << " " << n;
    first = false;
  }
  std::cout << "soak " << seconds << "s seed " << seed << ": " << clientCount << " clients"
            << (cluster.empty()
                    ? std::string()
                    : " on PostgreSQL with " + std::to_string(serverCount) + " server(s)")
            << ", " << reports.Clicks << " operations (" << ops.str() << "), " << reports.Retries
            << " retries, " << reports.Relogins << " logins after a reconnect, "
            << reports.ToldAdded.size() << " keywords added, " << reports.ToldRecharged.size()
            << " keywords recharged; " << faultTotal << " faults on " << proxied
            << " connections (delay " << faults[0] << " split " << faults[1] << " stall "
            << faults[2] << " throttle " << faults[3] << " reset " << faults[4] << "); "
            << (failures.empty() ? "all checks passed (added once, recharges 30 days, balances, "
                                   "no hang or leak)"
                                 : std::to_string(failures.size()) + " check failure(s)")
            << std::endl;
  for (const auto& f : failures) std::cerr << "  " << f << "\n";
  if (failures.empty() && !keep) {
    RemoveFolder(dir);
  } else {
    std::cerr << "details in " << dir << " (replay with --seed " << seed << ")\n";
    if (database) {
      database->Keep();
      std::cerr << "the data in " << database->Url() << "\n";
    }
  }
  return failures.empty() ? 0 : 1;
}
