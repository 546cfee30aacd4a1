// tolvex-server [--listen HOST:PORT] [--data DIR] [--demo] [--settings DIR] [--max-connections N]
//               [--record-statements FILE]
// The stand-in server: speaks the channel protocol and serves the two remote services over SQLite.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/settings/settings.h"
#include "platform/text/date_time.h"
#include "platform/text/text_helpers.h"
#include "server/database.h"
#include "server/login_handler.h"
#include "server/server.h"
#include "server/service_dispatcher.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

constexpr const char* kUsage =
    "usage: tolvex-server [--listen HOST:PORT] [--data DIR] [--demo] [--settings DIR]\n"
    "                     [--max-connections N] [--record-statements FILE]\n"
    "                     [--without-request-ids]\n"
    "  --listen HOST:PORT  address to serve (default 127.0.0.1:12001; port 0 picks a free one)\n"
    "  --data DIR          folder of the SQLite files (default ~/.local/share/tolvex-server)\n"
    "  --demo              create and seed the demo data when the databases are empty\n"
    "  --settings DIR      settings store folder (the password key is Security/PasswordKey)\n"
    "  --max-connections N connections served at once, 1 to 4096 (default 64); beyond them a new\n"
    "                      connection is closed at once\n"
    "  --record-statements FILE\n"
    "                      append every statement customers send to FILE, one line each:\n"
    "                      operation, the catalogue entry it was taken as (or REFUSED), text\n"
    "  --without-request-ids  answer UpdateDataTransOnce as unknown (the plain contract)\n";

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

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvex;
  using namespace tolvex::server;
  TServerConfig config;
  std::string data = DefaultDataFolder();
  bool demo = false, requestIds = true;
  std::string recordFile;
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
    } else if (a == "--record-statements") {
      recordFile = value();
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "tolvex-server: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  ApplyProcessSettings();
  // Two malloc arenas instead of one per core and thread: the reader threads of connections that
  // come and go then share their freed blocks instead of each keeping arenas of their own.
  ::mallopt(M_ARENA_MAX, 2);
  std::mutex logLock;
  auto log = [&logLock](const std::string& line) {
    std::lock_guard<std::mutex> lock(logLock);
    std::cerr << FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) << " " << line << std::endl;
  };
  try {
    Database db(data);
    if (demo && db.SeedDemo()) log("demo data created in " + data);
    const std::string passwordKey = SettingPasswordKey();
    TServiceDispatcher services(db, log);
    services.OfferRequestIds = requestIds;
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
            return HandleUserPackage(db, passwordKey, session, request, log);
          return services.Handle(session, request);
        },
        log);
    server.Start();
    // The port line is for scripts that start the server on port 0.
    std::cout << "listening " << config.Host << ":" << server.Port() << std::endl;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Once a minute, and whenever the last connection has gone: the memory that threads freed
    // goes back to the system (connections come and go with threads of their own, whose freed
    // blocks would otherwise stay resident); the minute's status line says what the server holds.
    auto lastStatus = std::chrono::steady_clock::now();
    int32_t connections = 0;
    while (!gStop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int32_t now = server.ConnectionCount();
      if (now == 0 && connections > 0) ::malloc_trim(0);
      connections = now;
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
