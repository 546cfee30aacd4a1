// tolvex-load: many clients on one customer's long keyword list against a tolvex-server of its own.
//
//   tolvex-load [--clients 64] [--keywords 10000] [--seconds 20] [--max-calls N] [--page 200]
//               [--seed N] [--server PATH] [--endpoint HOST:PORT --user NAME --password-env VAR]
//               [--database postgresql://... [--servers N]]
//
// Without --endpoint it starts tolvex-server (beside this program, or --server) on a loopback port
// with a scratch data folder, seeds the demo customer with --keywords keywords and removes the
// folder afterwards. With --database the seeded folder is copied into a scratch database made on
// that PostgreSQL cluster (dropped afterwards) and --servers N (1 to 4) servers are started on it;
// the clients are spread over them in turn. Each client logs in, then until the time or the call
// budget is spent: lists the whole keyword list (1 in 10), asks the server's time through the
// remote call GetNow (1 in 10), saves a small edit of a keyword on its last page (2 in 10) or reads
// a page of the list at a random place (the rest; one page in eight opens the list afresh, running
// its query again). A separate connection, opened first, sends the channel's own ping every 20 ms
// throughout (the server it starts accepts the clients and the ping connection, all from 127.0.0.1,
// and lets the ping connection stay without a login: --max-connections, --max-per-address,
// --login-timeout-ms 0). Prints one JSON object: per operation the calls, failures, calls per
// second, p50 and p99 in ms (for pages also how many found their result released on the server and
// opened the list again); the ping's p50, p99 and max. Exit 0 when nothing failed and the ping's
// p99 stayed under 100 ms; 1 otherwise; 2 usage.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/process_hooks.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "tools/harness/latency.h"
#include "tools/harness/option_pairs.h"
#include "tools/harness/pg_scratch.h"
#include "tools/harness/seed_data.h"
#include "tools/harness/server_process.h"
#include "tools/load/channel_pinger.h"
#include "tools/load/load_session.h"

namespace {

using namespace tolvex;
using namespace tolvex::tools;
using Clock = std::chrono::steady_clock;

struct TLoadOptions {
  int Clients = 64;
  int Keywords = 10000;
  int Seconds = 20;
  long MaxCalls = 0;  // 0: only the time bounds the run
  int PageSize = 200;
  uint64_t Seed = 1;
  std::string Server;
  std::string Endpoint;
  std::string User = "demo";
  std::string Password = "demo123";
  std::string Cluster;  // a PostgreSQL cluster: the data lives in a scratch database there
  int Servers = 1;
};

constexpr const char* kUsage =
    "usage: tolvex-load [--clients N] [--keywords N] [--seconds S] [--max-calls N] [--page N]\n"
    "                   [--seed N] [--server PATH]\n"
    "                   [--endpoint HOST:PORT --user NAME --password-env VAR]\n"
    "                   [--database postgresql://... [--servers N]]\n";

enum TOp { opList, opPage, opSave, opNow, opCount };
const char* kOpNames[opCount] = {"list", "page", "save", "now"};

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string Fixed(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

int Run(const TLoadOptions& o) {
  std::vector<std::unique_ptr<TServerProcess>> servers;
  std::unique_ptr<TPgScratchDatabase> database;
  std::string dataDir;
  std::vector<std::string> endpoints;
  if (!o.Endpoint.empty()) endpoints.push_back(o.Endpoint);
  const std::string settings = MakeScratchFolder("tolvex-load-settings");
  UseSettingsFolder(settings);
  if (endpoints.empty()) {
    dataDir = MakeScratchFolder("tolvex-load");
    const std::string program =
        o.Server.empty() ? tools::ExecutableFolder() + "/tolvex-server" : o.Server;
    std::vector<std::string> args = {"--max-connections",         std::to_string(o.Clients + 1),
                                     "--max-per-address",         std::to_string(o.Clients + 1),
                                     "--max-connects-per-second", "1000",
                                     "--login-timeout-ms",        "0"};
    servers.push_back(std::make_unique<TServerProcess>());
    servers[0]->Start(program, dataDir, true, 15000, args);
    SeedKeywords(dataDir, 10001, "负载测试", "负载词", o.Keywords, 60);
    if (!o.Cluster.empty()) {
      servers[0]->Stop();
      database = std::make_unique<TPgScratchDatabase>(o.Cluster, "load");
      CopyFolderToDatabase(program, dataDir, database->Url(), dataDir + "/copy.log");
      args.insert(args.end(), {"--database", database->Url()});
      for (int i = 0; i < o.Servers; ++i) {
        if (i > 0) servers.push_back(std::make_unique<TServerProcess>());
        const std::string folder = dataDir + "/server" + std::to_string(i + 1);
        servers[static_cast<size_t>(i)]->Start(program, folder, false, 15000, args);
      }
    }
    for (const auto& server : servers) endpoints.push_back(server->Endpoint());
  }
  const std::string& endpoint = endpoints[0];
  LogEnabled = false;
  RegisterChannelProcessObjects();
  int exitCode = 0;
  {
    TProcessObjects objects;
    TChannelPinger pinger;
    if (!pinger.Connect("127.0.0.1", std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1))) {
      std::cerr << "tolvex-load: ping connection: " << pinger.LastError() << "\n";
      return 1;
    }
    std::vector<std::unique_ptr<TLoadSession>> sessions;
    for (int i = 0; i < o.Clients; ++i) {
      auto s = std::make_unique<TLoadSession>();
      if (!s->Login(endpoints[static_cast<size_t>(i) % endpoints.size()], o.User, o.Password)) {
        std::cerr << "tolvex-load: client " << i << ": " << s->LastError() << "\n";
        return 1;
      }
      sessions.push_back(std::move(s));
    }

    std::atomic<long> budget{o.MaxCalls > 0 ? o.MaxCalls : -1};
    std::atomic<bool> done{false};
    std::mutex mergeLock;
    TLatency merged[opCount];
    std::map<std::string, int> errors;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(o.Seconds);
    auto spend = [&] {
      if (o.MaxCalls <= 0) return true;
      return budget.fetch_sub(1) > 0;
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < o.Clients; ++i) {
      workers.emplace_back([&, i] {
        TLoadSession& s = *sessions[i];
        std::mt19937_64 rng(o.Seed * 1000003u + static_cast<uint64_t>(i));
        TLatency mine[opCount];
        std::map<std::string, int> myErrors;
        int edits = 0;
        bool havePage = false;
        while (Clock::now() < deadline && spend()) {
          const int pick = static_cast<int>(rng() % 10);
          const TOp op = pick == 0               ? opList
                         : pick == 1             ? opNow
                         : pick <= 3 && havePage ? opSave
                                                 : opPage;
          const auto t = Clock::now();
          bool ok = false;
          switch (op) {
            case opList:
              ok = s.List();
              break;
            case opPage: {
              // A fresh open of the list now and then; otherwise a page of the kept result.
              const int32_t pages = std::max(1, o.Keywords / o.PageSize);
              const int32_t from = !havePage || rng() % 8 == 0
                                       ? -1
                                       : static_cast<int32_t>(rng() % pages) * o.PageSize;
              ok = s.Page(from, o.PageSize);
              havePage = havePage || ok;
              break;
            }
            case opNow:
              ok = s.Now();
              break;
            case opSave:
              ok = s.SaveEdit(static_cast<int>(rng() % 1000),
                              "负载词" + std::to_string(i) + "-" + std::to_string(++edits));
              break;
            default:
              break;
          }
          if (ok) {
            mine[op].Add(MsSince(t));
          } else {
            mine[op].AddFailure();
            // The server's texts begin with their time; the same fault counts once.
            std::string text = s.LastError();
            const size_t stamp = text.find("(20");
            if (stamp != std::string::npos && text.find(") ", stamp) != std::string::npos)
              text.erase(stamp, text.find(") ", stamp) + 2 - stamp);
            ++myErrors[text];
          }
        }
        std::lock_guard<std::mutex> lock(mergeLock);
        for (int k = 0; k < opCount; ++k) merged[k].Merge(mine[k]);
        for (auto& [text, n] : myErrors) errors[text] += n;
      });
    }
    TLatency ping;
    std::thread pingThread([&] {
      while (!done) {
        const double ms = pinger.Ping();
        if (ms >= 0)
          ping.Add(ms);
        else
          ping.AddFailure();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    for (auto& w : workers) w.join();
    const double seconds = MsSince(start) / 1000.0;
    long reopened = 0;
    for (const auto& s : sessions) reopened += s->Reopened();
    done = true;
    pingThread.join();
    sessions.clear();

    uint64_t failures = ping.Failures();
    std::string json = "{\"clients\":" + std::to_string(o.Clients) +
                       ",\"keywords\":" + std::to_string(o.Keywords) +
                       ",\"seconds\":" + Fixed(seconds) + ",\"operations\":{";
    for (int k = 0; k < opCount; ++k) {
      failures += merged[k].Failures();
      json += std::string(k ? "," : "") + "\"" + kOpNames[k] +
              "\":{\"calls\":" + std::to_string(merged[k].Count()) +
              ",\"failures\":" + std::to_string(merged[k].Failures()) +
              ",\"calls_per_s\":" + Fixed(static_cast<double>(merged[k].Count()) / seconds) +
              ",\"p50_ms\":" + Fixed(merged[k].Percentile(50)) +
              ",\"p99_ms\":" + Fixed(merged[k].Percentile(99)) +
              (k == opPage ? ",\"reopened\":" + std::to_string(reopened) : std::string()) + "}";
    }
    const bool pingOk = ping.Count() > 0 && ping.Percentile(99) < 100.0;
    json += "},\"ping\":{\"calls\":" + std::to_string(ping.Count()) +
            ",\"failures\":" + std::to_string(ping.Failures()) +
            ",\"p50_ms\":" + Fixed(ping.Percentile(50)) +
            ",\"p99_ms\":" + Fixed(ping.Percentile(99)) + ",\"max_ms\":" + Fixed(ping.Max()) +
            ",\"under_100ms\":" + (pingOk ? "true" : "false") + "}}";
    std::cout << json << std::endl;
    for (auto& [text, n] : errors) std::cerr << n << " x " << text << "\n";
    exitCode = failures == 0 && pingOk ? 0 : 1;
  }
  for (auto& server : servers) server->Stop();
  if (!dataDir.empty()) RemoveFolder(dataDir);
  RemoveFolder(settings);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  TLoadOptions o;
  const int stop = ReadOptionPairs(argc, argv, "tolvex-load", kUsage,
                                   [&](const std::string& a, const std::string& v) {
                                     if (a == "--clients") {
                                       o.Clients = std::atoi(v.c_str());
                                     } else if (a == "--keywords") {
                                       o.Keywords = std::atoi(v.c_str());
                                     } else if (a == "--seconds") {
                                       o.Seconds = std::atoi(v.c_str());
                                     } else if (a == "--max-calls") {
                                       o.MaxCalls = std::atol(v.c_str());
                                     } else if (a == "--page") {
                                       o.PageSize = std::atoi(v.c_str());
                                     } else if (a == "--seed") {
                                       o.Seed = std::strtoull(v.c_str(), nullptr, 10);
                                     } else if (a == "--server") {
                                       o.Server = v;
                                     } else if (a == "--endpoint") {
                                       o.Endpoint = v;
                                     } else if (a == "--user") {
                                       o.User = v;
                                     } else if (a == "--database") {
                                       o.Cluster = v;
                                     } else if (a == "--servers") {
                                       o.Servers = std::atoi(v.c_str());
                                     } else if (a == "--password-env") {
                                       const char* p = std::getenv(v.c_str());
                                       o.Password = p ? p : "";
                                     } else {
                                       return false;
                                     }
                                     return true;
                                   });
  if (stop >= 0) return stop;
  // Bounded in count and time whatever is asked.
  if (o.Clients < 1 || o.Clients > 256 || o.Seconds < 1 || o.Seconds > 3600 || o.PageSize < 1 ||
      o.Keywords < 0 || o.Keywords > 1000000 || o.Servers < 1 || o.Servers > 4 ||
      (o.Servers > 1 && o.Cluster.empty()) || (!o.Cluster.empty() && !o.Endpoint.empty())) {
    std::cerr << "tolvex-load: clients 1..256, seconds 1..3600, keywords 0..1000000, servers "
                 "1..4 (more than one with --database), --database without --endpoint\n";
    return 2;
  }
  try {
    return Run(o);
  } catch (const std::exception& e) {
    std::cerr << "tolvex-load: " << e.what() << "\n";
    return 1;
  }
}
