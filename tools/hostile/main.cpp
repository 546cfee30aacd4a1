// tolvex-hostile: 16 customers keep working while one hostile neighbour tries each denial class.
//
//   tolvex-hostile [--seconds S] [--customers N] [--classes a,b,...] [--server PATH]
//
// Starts tolvex-server (beside this program, or --server) on a loopback port with a scratch data
// folder and N customers (default 16) of 10 keywords each. The customers connect from 127.0.0.1
// and loop: GetNow, then the whole list of their 10 keywords (Protect_OpenData), 20 ms apart. The
// hostile peer comes from 127.0.0.2 and runs each class in turn for S seconds (default 20):
//   baseline         nothing (the figures without a neighbour)
//   stalled-reader   greets, sends up to 100 000 GetNow per connection and never reads
//   element-bomb     ~100 KB compressed messages declaring 26 million (and 3 million) variants,
//                    anonymous and as a logged-in customer of its own
//   frame-claims     frame heads claiming 16 MiB on 60 connections (10 of them logged in), then
//                    a few bytes only
//   slot-exhaustion  as many connections as it can hold, greeted and silent or never greeting,
//                    reopened as soon as they are dropped
//   login-guessing   8 connections guessing demo's password and unknown names, as fast as answered
//   log-flood        login names that carry newlines and forged log lines; connect-and-close churn
// For each class it prints one JSON line: the customers' GetNow and list p99 in ms, their failed
// calls, the server's peak resident size in MB, and whether the bars held (GetNow p99 < 50 ms,
// list p99 < 500 ms, no failed call, resident < 200 MB). Exit 0 when every bar held, 1 otherwise,
// 2 on a usage error. Every loop ends with its class; everything talks to loopback only.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/process_hooks.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "tools/harness/latency.h"
#include "tools/harness/option_pairs.h"
#include "tools/harness/seed_data.h"
#include "tools/harness/server_process.h"
#include "tools/hostile/raw_peer.h"
#include "tools/load/load_session.h"

namespace {

using namespace tolvex;
using namespace tolvex::tools;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: tolvex-hostile [--seconds S] [--customers N] [--classes a,b,...] [--server PATH]\n"
    "                      [--latency-factor F] [--rss-bar-mb N]\n"
    "  --latency-factor F  multiplies the two latency bars (default 1): the quick form run among\n"
    "                      the tests checks that the customers are served, the bars themselves\n"
    "                      are the full run's, on a quiet machine\n"
    "  --rss-bar-mb N      the resident-size bar (default 200; a sanitizer build's shadow memory\n"
    "                      makes resident size no measure of the server's own)\n"
    "  classes: baseline stalled-reader element-bomb frame-claims slot-exhaustion\n"
    "           login-guessing log-flood (default: all, in this order)\n";
constexpr const char* kHostileAddress = "127.0.0.2";
constexpr int64_t kHostileCustomer = 29999;
constexpr double kNowBarMs = 50, kListBarMs = 500;

struct THostileOptions {
  int Seconds = 20;
  int Customers = 16;
  std::vector<std::string> Classes = {"baseline",     "stalled-reader",  "element-bomb",
                                      "frame-claims", "slot-exhaustion", "login-guessing",
                                      "log-flood"};
  std::string Server;
  double LatencyFactor = 1;
  double RssBarMb = 200;
};

// The hostile side of one class: runs until stop is set. Every loop checks stop.
using THostileRun = std::function<void(int32_t port, const std::atomic<bool>& stop)>;

void Sleep(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  const auto end = Clock::now() + d;
  while (!stop && Clock::now() < end) std::this_thread::sleep_for(10ms);
}

// Runs n copies of body on threads of their own until stop.
void Many(int n, const std::atomic<bool>& stop, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!stop) body(i);
    });
  for (auto& t : threads) t.join();
}

std::unique_ptr<TRawPeer> HostileCustomer(int32_t port) {
  auto p = std::make_unique<TRawPeer>(port, kHostileAddress);
  if (!p->Login("hostile", "hostilepw", 1).Accepted) return nullptr;
  return p;
}

std::vector<uint8_t> ClaimHead(int32_t id) {
  TSendPackHead head;
  head.DataID = id;
  head.PackSize = 16 * 1024 * 1024 - 64;
  std::vector<uint8_t> raw(kSendPackHeadSize);
  EncodeSendPackHead(head, raw.data());
  raw.insert(raw.end(), 100, 'x');
  return raw;
}

std::map<std::string, THostileRun> HostileClasses() {
  std::map<std::string, THostileRun> c;
  c["baseline"] = [](int32_t, const std::atomic<bool>& stop) { Sleep(24h, stop); };
  c["stalled-reader"] = [](int32_t port, const std::atomic<bool>& stop) {
    std::vector<uint8_t> frames;
    const std::vector<uint8_t> now = GetNowMessage();
    for (int32_t id = 0; id < 1000; ++id) {
      auto f = EncodeClientFrame(kMessageExtByte, id, now.data(), static_cast<int32_t>(now.size()));
      frames.insert(frames.end(), f.begin(), f.end());
    }
    Many(4, stop, [&](int) {
      TRawPeer p(port, kHostileAddress);
      if (!p.Greeted()) {
        // Refused (connection rate or count): the server's part is an accept and a close. Spinning
        // on it would only burn this machine's processor, which the customers share on loopback.
        Sleep(20ms, stop);
        return;
      }
      const int small = 4096;
      ::setsockopt(p.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      for (int round = 0; round < 100 && !stop && p.Send(frames); ++round) {
      }
      // Stalled: wait to be dropped, never reading.
      for (int i = 0; i < 300 && !stop; ++i) {
        if (!p.Send(CommHeadBytes(CmdPing, i, 0))) break;
        std::this_thread::sleep_for(50ms);
      }
    });
  };
  c["element-bomb"] = [](int32_t port, const std::atomic<bool>& stop) {
    const std::vector<uint8_t> bomb = MessageWithEmptyVariants(26 * 1000 * 1000, true);
    const std::vector<uint8_t> smaller = MessageWithEmptyVariants(3 * 1000 * 1000, true);
    Many(3, stop, [&](int i) {
      if (i == 0) {  // as a customer
        auto p = HostileCustomer(port);
        for (int32_t id = 2; p && !stop && id < 1000; ++id) {
          if (!p->Request(kMessageExtByte, id, id % 2 ? bomb : smaller)) break;
          p->Next(10000);
        }
        Sleep(100ms, stop);
        return;
      }
      TRawPeer p(port, kHostileAddress);
      p.Request(kMessageExtByte, 1, bomb);
      p.ClosedWithin(1000);
    });
  };
  c["frame-claims"] = [](int32_t port, const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<TRawPeer>> held(60);
    for (int round = 0; !stop; ++round) {
      for (size_t i = 0; i < held.size() && !stop; ++i) {
        if (held[i] && !held[i]->Closed()) continue;
        held[i] =
            i < 10 ? HostileCustomer(port) : std::make_unique<TRawPeer>(port, kHostileAddress);
        if (held[i]) held[i]->Send(ClaimHead(static_cast<int32_t>(i)));
      }
      for (auto& p : held)
        if (p) p->Recv(4096, 1);  // notices closed ones
      Sleep(200ms, stop);
    }
  };
  c["slot-exhaustion"] = [](int32_t port, const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<TRawPeer>> held(70);
    while (!stop) {
      for (size_t i = 0; i < held.size() && !stop; ++i) {
        if (held[i] && !held[i]->Closed()) continue;
        held[i] = std::make_unique<TRawPeer>(port, kHostileAddress, i % 2 == 0);
      }
      for (auto& p : held)
        if (p) p->Recv(4096, 1);
      Sleep(100ms, stop);
    }
  };
  c["login-guessing"] = [](int32_t port, const std::atomic<bool>& stop) {
    Many(8, stop, [&](int i) {
      TRawPeer p(port, kHostileAddress);
      std::mt19937 rng(static_cast<unsigned>(i));
      for (int32_t id = 1; !stop && !p.Closed() && id < 100000; ++id) {
        const std::string user = i % 2 ? "demo" : "nobody" + std::to_string(rng() % 1000);
        p.Login(user, "guess" + std::to_string(rng()), id, 2000);
      }
      Sleep(50ms, stop);
    });
  };
  c["log-flood"] = [](int32_t port, const std::atomic<bool>& stop) {
    Many(4, stop, [&](int i) {
      if (i == 0) {
        TRawPeer p(port, kHostileAddress);
        const std::string forged =
            "x\n2026-01-01 00:00:00 connection 1: login of \"demo\" accepted " +
            std::string(40, '\r');
        for (int32_t id = 1; !stop && !p.Closed() && id < 1000; ++id)
          p.Login(forged, "y", id, 2000);
        Sleep(50ms, stop);
        return;
      }
      TRawPeer churn(port, kHostileAddress, false);  // connect and close
    });
  };
  return c;
}

struct TClassResult {
  TLatency Now, List;
  long PeakRssKb = 0;
};

std::string Fixed(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

int Run(const THostileOptions& o) {
  const auto classes = HostileClasses();
  for (const std::string& name : o.Classes)
    if (!classes.count(name)) {
      std::cerr << "tolvex-hostile: unknown class " << name << "\n" << kUsage;
      return 2;
    }
  const std::string dir = MakeScratchFolder("tolvex-hostile");
  UseSettingsFolder(dir + "/client");
  TServerProcess server;
  server.Start(o.Server.empty() ? ExecutableFolder() + "/tolvex-server" : o.Server, dir + "/data",
               true, 20000, {"--max-per-address", std::to_string(o.Customers + 8)});
  for (int i = 0; i < o.Customers; ++i) {
    SeedCustomer(dir + "/data", 20001 + i, "cust" + std::to_string(i + 1),
                 "pw" + std::to_string(i + 1), 10);
    SeedKeywords(dir + "/data", 20001 + i, "邻居组", "邻居词", 10, 60);
  }
  SeedCustomer(dir + "/data", kHostileCustomer, "hostile", "hostilepw", 10);
  LogEnabled = false;
  RegisterChannelProcessObjects();
  int exitCode = 0;
  {
    TProcessObjects objects;
    std::vector<std::unique_ptr<TLoadSession>> sessions;
    for (int i = 0; i < o.Customers; ++i) {
      auto s = std::make_unique<TLoadSession>();
      if (!s->Login(server.Endpoint(), "cust" + std::to_string(i + 1),
                    "pw" + std::to_string(i + 1))) {
        std::cerr << "tolvex-hostile: customer " << i + 1 << ": " << s->LastError() << "\n";
        server.Stop();
        RemoveFolder(dir);
        return 1;
      }
      sessions.push_back(std::move(s));
    }
    std::vector<TClassResult> results(o.Classes.size());
    std::atomic<int> current{-1};  // the class running; -1 between classes (not measured)
    std::atomic<bool> done{false};
    std::mutex lock;
    std::map<std::string, int> errors;
    std::vector<std::thread> customers;
    for (int i = 0; i < o.Customers; ++i)
      customers.emplace_back([&, i] {
        TLoadSession& s = *sessions[static_cast<size_t>(i)];
        std::vector<TClassResult> mine(o.Classes.size());
        std::map<std::string, int> myErrors;
        while (!done) {
          for (int op = 0; op < 2 && !done; ++op) {
            const int k = current;
            const auto t = Clock::now();
            const bool ok = op == 0 ? s.Now() : s.List() && s.Rows() == 10;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
            if (k < 0) continue;
            TLatency& l =
                op == 0 ? mine[static_cast<size_t>(k)].Now : mine[static_cast<size_t>(k)].List;
            if (ok) {
              l.Add(ms);
            } else {
              l.AddFailure();
              ++myErrors[o.Classes[static_cast<size_t>(k)] + ": " +
                         (op == 0 ? "GetNow: " : "list: ") + s.LastError()];
            }
          }
          std::this_thread::sleep_for(20ms);
        }
        std::lock_guard<std::mutex> g(lock);
        for (size_t k = 0; k < mine.size(); ++k) {
          results[k].Now.Merge(mine[k].Now);
          results[k].List.Merge(mine[k].List);
        }
        for (auto& [text, n] : myErrors) errors[text] += n;
      });
    std::thread monitor([&] {
      while (!done) {
        const int k = current;
        const long rss = ReadProcStats(server.Pid()).RssKb;
        if (k >= 0) {
          std::lock_guard<std::mutex> g(lock);
          results[static_cast<size_t>(k)].PeakRssKb =
              std::max(results[static_cast<size_t>(k)].PeakRssKb, rss);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    for (size_t k = 0; k < o.Classes.size(); ++k) {
      std::atomic<bool> stop{false};
      current = static_cast<int>(k);
      std::thread hostile([&] { classes.at(o.Classes[k])(server.Port(), stop); });
      std::this_thread::sleep_for(std::chrono::seconds(o.Seconds));
      stop = true;
      hostile.join();
      current = -1;
      std::this_thread::sleep_for(1s);  // the server settles; not measured
    }
    done = true;
    for (auto& t : customers) t.join();
    monitor.join();
    for (size_t k = 0; k < o.Classes.size(); ++k) {
      const TClassResult& r = results[k];
      const double nowP99 = r.Now.Percentile(99), listP99 = r.List.Percentile(99);
      const uint64_t failed = r.Now.Failures() + r.List.Failures();
      const double rssMb = static_cast<double>(r.PeakRssKb) / 1024.0;
      const bool pass = nowP99 < kNowBarMs * o.LatencyFactor &&
                        listP99 < kListBarMs * o.LatencyFactor && failed == 0 &&
                        rssMb < o.RssBarMb && r.Now.Count() > 0 && r.List.Count() > 0;
      if (!pass) exitCode = 1;
      std::cout << "{\"class\":\"" << o.Classes[k] << "\",\"getnow_calls\":" << r.Now.Count()
                << ",\"getnow_p99_ms\":" << Fixed(nowP99) << ",\"list_calls\":" << r.List.Count()
                << ",\"list_p99_ms\":" << Fixed(listP99) << ",\"failed\":" << failed
                << ",\"peak_rss_mb\":" << Fixed(rssMb) << ",\"pass\":" << (pass ? "true" : "false")
                << "}" << std::endl;
    }
    for (auto& [text, n] : errors) std::cerr << "tolvex-hostile: " << n << "x " << text << "\n";
    sessions.clear();
  }
  server.Stop();
  RemoveFolder(dir);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  THostileOptions o;
  const int usage = ReadOptionPairs(argc, argv, "tolvex-hostile", kUsage,
                                    [&](const std::string& name, const std::string& v) {
                                      try {
                                        if (name == "--seconds") {
                                          o.Seconds = std::stoi(v);
                                          return o.Seconds >= 1 && o.Seconds <= 3600;
                                        }
                                        if (name == "--customers") {
                                          o.Customers = std::stoi(v);
                                          return o.Customers >= 1 && o.Customers <= 48;
                                        }
                                        if (name == "--latency-factor") {
                                          o.LatencyFactor = std::stod(v);
                                          return o.LatencyFactor >= 1 && o.LatencyFactor <= 100;
                                        }
                                        if (name == "--rss-bar-mb") {
                                          o.RssBarMb = std::stod(v);
                                          return o.RssBarMb >= 1 && o.RssBarMb <= 65536;
                                        }
                                        if (name == "--server") {
                                          o.Server = v;
                                          return true;
                                        }
                                        if (name == "--classes") {
                                          o.Classes.clear();
                                          std::stringstream s(v);
                                          for (std::string c; std::getline(s, c, ',');)
                                            if (!c.empty()) o.Classes.push_back(c);
                                          return !o.Classes.empty();
                                        }
                                      } catch (const std::exception&) {
                                      }
                                      return false;
                                    });
  if (usage >= 0) return usage;
  try {
    return Run(o);
  } catch (const std::exception& e) {
    std::cerr << "tolvex-hostile: " << e.what() << "\n";
    return 1;
  }
}
