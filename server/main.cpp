// tolvex-server [--listen HOST:PORT] [--data DIR | --database postgresql://...] [--demo]
//               [--settings DIR] [--max-connections N] [--record-statements FILE]
//               [--without-request-ids]
// tolvex-server [--data DIR] --copy-to postgresql://...
//               [bounds: see kUsage and docs/SERVER.md]
// The stand-in server: speaks the channel protocol and serves the two remote services over SQLite
// (a data folder, the default) or PostgreSQL.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/settings/settings.h"
#include "platform/text/date_time.h"
#include "platform/text/text_helpers.h"
#include "server/database.h"
#include "server/login_handler.h"
#include "server/login_throttle.h"
#include "server/pg_copy.h"
#include "server/pg_storage.h"
#include "server/server.h"
#include "server/server_log.h"
#include "server/service_dispatcher.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

constexpr const char* kUsage =
    "usage: tolvex-server [--listen HOST:PORT] [--data DIR | --database URL] [--demo]\n"
    "                     [--settings DIR]\n"
    "                     [--max-connections N] [--record-statements FILE]\n"
    "                     [--without-request-ids]\n"
    "       tolvex-server [--data DIR] --copy-to postgresql://...\n"
    "  --listen HOST:PORT  address to serve (default 127.0.0.1:12001; port 0 picks a free one)\n"
    "  --data DIR          folder of the SQLite files (default ~/.local/share/tolvex-server)\n"
    "  --database URL      serve from PostgreSQL (postgresql://user:password@host:port/db);\n"
    "                      the server creates and migrates its schema there\n"
    "  --database-connections N  connections to PostgreSQL, 1 to 256 (default: workers +\n"
    "                      login workers)\n"
    "  --demo              create and seed the demo data when the databases are empty\n"
    "  --settings DIR      settings store folder (the password key is Security/PasswordKey)\n"
    "  --max-connections N connections served at once, 1 to 4096 (default 64); beyond them a new\n"
    "                      connection is closed at once\n"
    "  --record-statements FILE\n"
    "                      append every statement customers send to FILE, one line each:\n"
    "                      operation, the catalogue entry it was taken as (or REFUSED), text\n"
    "  --without-request-ids  answer UpdateDataTransOnce as unknown (the plain contract)\n"
    "  --copy-to URL       copy the data folder into an empty PostgreSQL database (created to\n"
    "                      the server's schema), print the rows on both sides, and exit\n"
    "bounds (see docs/SERVER.md, \"Bounds\"):\n"
    "  --max-per-address N        connections from one IP address at once (default 16)\n"
    "  --max-connects-per-second N  new connections from one address per second (default 20)\n"
    "  --max-in-flight N          requests queued or running per connection (default 16)\n"
    "  --max-queued N             requests queued or running in all (default 256)\n"
    "  --workers N                threads of the data lane and read connections (default 4)\n"
    "  --login-workers N          threads of the login lane (default 1)\n"
    "  --max-message-bytes N      largest request after login (default 16777216)\n"
    "  --max-message-bytes-before-login N  largest request before it (default 8192)\n"
    "  --max-requests-before-login N  requests before a login, logins included (default 32)\n"
    "  --send-timeout-ms N        a send without progress this long drops the peer (default "
    "10000)\n"
    "  --welcome-timeout-ms N     time for the greeting (default 10000)\n"
    "  --login-timeout-ms N       time from greeting to accepted login; 0: none (default 30000)\n"
    "  --login-free-failures N    failed logins per user and address before delays (default 3)\n"
    "  --login-delay-ms N         first delay, doubling per failure (default 1000)\n"
    "  --login-max-delay-ms N     longest delay (default 60000)\n"
    "  --login-user-free-failures N  failures of a user from anywhere before its guesses are\n"
    "                             spaced (default 10)\n"
    "  --login-user-spacing-ms N  spacing of those guesses (default 10000)\n";

// A statement on one line of the record: backslash, tab and line breaks escaped.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The resident size of this process in kB (0 when /proc cannot tell).
long ResidentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string DefaultDataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::string(xdg) + "/tolvex-server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/share/tolvex-server";
  return "tolvex-server-data";
}

struct TBoundOption {
  int32_t* Target;
  int32_t Min;
  int32_t Max;
};

// The numeric bound an option sets, if it is one.
std::optional<TBoundOption> Bounds(tolvex::server::TServerConfig& c,
                                   tolvex::server::TLoginThrottleConfig& t, const std::string& a) {
  constexpr int32_t kDay = 86400000;
  if (a == "--max-per-address") return TBoundOption{&c.MaxConnectionsPerAddress, 1, 4096};
  if (a == "--max-connects-per-second")
    return TBoundOption{&c.MaxConnectsPerSecondPerAddress, 1, 1000000};
  if (a == "--max-in-flight") return TBoundOption{&c.MaxRequestsPerConnection, 1, 4096};
  if (a == "--max-queued") return TBoundOption{&c.MaxQueuedRequests, 1, 65536};
  if (a == "--workers") return TBoundOption{&c.WorkerCount, 1, 64};
  if (a == "--login-workers") return TBoundOption{&c.LoginWorkerCount, 1, 16};
  if (a == "--max-message-bytes") return TBoundOption{&c.MaxMessageSize, 1024, 104857600};
  if (a == "--max-requests-before-login")
    return TBoundOption{&c.MaxRequestsBeforeLogin, 1, 1000000};
  if (a == "--max-message-bytes-before-login")
    return TBoundOption{&c.MaxMessageSizeBeforeLogin, 1024, 104857600};
  if (a == "--send-timeout-ms") return TBoundOption{&c.SendTimeoutMs, 100, kDay};
  if (a == "--welcome-timeout-ms") return TBoundOption{&c.WelcomeTimeoutMs, 100, kDay};
  if (a == "--login-timeout-ms") return TBoundOption{&c.LoginTimeoutMs, 0, kDay};
  if (a == "--login-free-failures") return TBoundOption{&t.FreeFailures, 0, 1000000};
  if (a == "--login-delay-ms") return TBoundOption{&t.BaseDelayMs, 0, kDay};
  if (a == "--login-max-delay-ms") return TBoundOption{&t.MaxDelayMs, 0, kDay};
  if (a == "--login-user-free-failures") return TBoundOption{&t.UserFreeFailures, 0, 1000000};
  if (a == "--login-user-spacing-ms") return TBoundOption{&t.UserSpacingMs, 0, kDay};
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvex;
  using namespace tolvex::server;
  TServerConfig config;
  TLoginThrottleConfig throttle;
  std::string data = DefaultDataFolder();
  bool demo = false, requestIds = true;
  std::string recordFile, copyTo, databaseUrl;
  int32_t databaseConnections = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "tolvex-server: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      TEndpoint endpoint;
      if (!TryStrToEndpoint(value(), endpoint)) {
        std::cerr << "tolvex-server: --listen needs HOST:PORT\n";
        return 2;
      }
      config.Host = endpoint.Host;
      config.Port = endpoint.Port;
    } else if (a == "--data") {
      data = value();
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--without-request-ids") {
      requestIds = false;
    } else if (a == "--settings") {
      UseSettingsFolder(value());
    } else if (a == "--max-connections") {
      const std::string text = value();
      int32_t n = 0;
      if (!TryStrToInt(text, n) || n < 1 || n > 4096) {
        std::cerr << "tolvex-server: --max-connections needs a number from 1 to 4096\n";
        return 2;
      }
      config.MaxConnections = n;
    } else if (a == "--database") {
      databaseUrl = value();
    } else if (a == "--database-connections") {
      const std::string text = value();
      if (!TryStrToInt(text, databaseConnections) || databaseConnections < 1 ||
          databaseConnections > 256) {
        std::cerr << "tolvex-server: --database-connections needs a number from 1 to 256\n";
        return 2;
      }
    } else if (a == "--copy-to") {
      copyTo = value();
    } else if (a == "--record-statements") {
      recordFile = value();
    } else if (auto bound = Bounds(config, throttle, a)) {
      const std::string text = value();
      int32_t n = 0;
      if (!TryStrToInt(text, n) || n < bound->Min || n > bound->Max) {
        std::cerr << "tolvex-server: " << a << " needs a number from " << bound->Min << " to "
                  << bound->Max << "\n";
        return 2;
      }
      *bound->Target = n;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "tolvex-server: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  ApplyProcessSettings();
  if (!copyTo.empty()) {
    try {
      for (const TCopyCount& n : CopyToPostgres(data, copyTo))
        std::cout << n.Table << ": " << n.Source << " in SQLite, " << n.Target
                  << " in PostgreSQL\n";
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "tolvex-server: the copy failed, nothing was copied: " << e.what() << "\n";
      return 1;
    }
  }
  // Two malloc arenas instead of one per core and thread: the reader threads of connections that
  // come and go then share their freed blocks instead of each keeping arenas of their own.
  ::mallopt(M_ARENA_MAX, 2);
  // A list's packet (megabytes) is built and sent on every call: blocks of that size stay in the
  // heap when freed instead of going back to the system, so that the next list writes into pages
  // already there instead of faulting in fresh ones (a fault costs as much as copying a few pages,
  // and a list of 100 000 keywords is 14 MB). An idle server still returns them (below).
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // Every line goes through the server log: control bytes escaped, lines capped.
  TServerLog serverLog([](const std::string& line) {
    std::cerr << FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) << " " << line << std::endl;
  });
  auto log = [&serverLog](const std::string& line) { serverLog.Line(line); };
  try {
    // SQLite: the writer connection (and a read connection per data worker, opened by the
    // storage). PostgreSQL: a pool shared by the data workers and the logins.
    std::unique_ptr<Database> db;
    std::unique_ptr<TServiceDispatcher> dispatcher;
    if (databaseUrl.empty()) {
      db = std::make_unique<Database>(data);
      if (demo && db->SeedDemo()) log("demo data created in " + data);
      dispatcher = std::make_unique<TServiceDispatcher>(*db, log, config.MaxMessageSize,
                                                        TCacheLimits{}, config.WorkerCount);
    } else {
      if (demo) {
        const std::string scratch = (std::filesystem::temp_directory_path() /
                                     ("tolvex-demo-seed-" + std::to_string(::getpid())))
                                        .string();
        if (SeedDemoPostgres(databaseUrl, scratch)) log("demo data created in PostgreSQL");
      }
      const int32_t connections = databaseConnections > 0
                                      ? databaseConnections
                                      : config.WorkerCount + config.LoginWorkerCount;
      dispatcher = std::make_unique<TServiceDispatcher>(
          std::make_unique<TPgStorage>(databaseUrl, connections), log, config.MaxMessageSize);
      log("serving from PostgreSQL with " + std::to_string(connections) + " connection(s)");
    }
    TServiceDispatcher& services = *dispatcher;
    const std::string passwordKey = SettingPasswordKey();
    TMessageLimits limits;
    limits.MaxInflateBeforeLogin = config.MaxMessageSizeBeforeLogin;
    services.SetMessageLimits(limits);
    services.OfferRequestIds = requestIds;
    TLoginThrottle logins(throttle);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> record(nullptr, &std::fclose);
    if (!recordFile.empty()) {
      record.reset(std::fopen(recordFile.c_str(), "a"));
      if (!record) throw std::runtime_error("cannot open " + recordFile + " for the statements");
      services.Data().SetStatementRecorder([f = record.get()](const std::string& op,
                                                              const std::string& entry,
                                                              const std::string& text) {
        const std::string line = op + "\t" + entry + "\t" + OneLine(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
      });
    }
    TServer server(
        config,
        [&](TServerSession& session,
            const TServerRequest& request) -> std::optional<std::vector<uint8_t>> {
          if (request.ExtByte == kUserPackExtByte)
            return HandleUserPackage(services.Data().Storage(), passwordKey, session, request, log,
                                     &logins);
          return services.Handle(session, request);
        },
        log);
    server.SetLaneRouter(&TServiceDispatcher::Lane);
    server.Start();
    // The port line is for scripts that start the server on port 0.
    std::cout << "listening " << config.Host << ":" << server.Port() << std::endl;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Once a minute, and when the server has had no connection for a while: the memory that
    // threads freed goes back to the system (connections come and go with threads of their own,
    // whose freed blocks would otherwise stay resident); the minute's status line says what the
    // server holds. Not at every last disconnect: a client that connects, lists and leaves again
    // and again would have the server fault its buffers back in on every call.
    constexpr auto kIdleBeforeTrim = std::chrono::seconds(5);
    auto lastStatus = std::chrono::steady_clock::now();
    auto lastBusy = lastStatus;
    bool trimmed = true;
    while (!gStop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      serverLog.Tick();
      if (server.ConnectionCount() > 0) {
        lastBusy = std::chrono::steady_clock::now();
        trimmed = false;
      } else if (!trimmed && std::chrono::steady_clock::now() - lastBusy >= kIdleBeforeTrim) {
        ::malloc_trim(0);
        trimmed = true;
      }
      if (std::chrono::steady_clock::now() - lastStatus < std::chrono::minutes(1)) continue;
      lastStatus = std::chrono::steady_clock::now();
      const long before = ResidentKb();
      ::malloc_trim(0);
      const struct mallinfo2 heap = ::mallinfo2();
      log("status: " + std::to_string(server.ConnectionCount()) + " connection(s), resident " +
          std::to_string(ResidentKb()) + " kB (" + std::to_string(before) +
          " kB before returning freed memory), heap in use " +
          std::to_string((heap.uordblks + heap.hblkhd) / 1024) + " kB, SQLite " +
          std::to_string(sqlite3_memory_used() / 1024) + " kB (highest " +
          std::to_string(sqlite3_memory_highwater(0) / 1024) + " kB), kept results " +
          std::to_string(services.Data().CachedBytes() / 1024) + " kB");
    }
    log("stopping");
    server.Stop();
  } catch (const std::exception& e) {
    log(std::string("tolvex-server: ") + e.what());
    return 1;
  }
  return 0;
}
