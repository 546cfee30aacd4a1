// TServerProcess: tolvex-server as a child process on a loopback port of its own choosing, for the
// load and soak programs and their tests. Its standard error goes to <data>/server.log.
// With TOLVEX_TEST_BACKEND=postgresql and TOLVEX_PG_URL the server serves from a scratch database
// of that PostgreSQL cluster (made at the first start, dropped with this object).
//
// Resource type: not copyable; the destructor stops a server that is still running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/harness/pg_scratch.h"

namespace tolvex::tools {

// The folder of the running program (where the build puts every executable).
std::string ExecutableFolder();
// A fresh folder under the system's temporary folder; removed by RemoveFolder.
std::string MakeScratchFolder(const std::string& prefix);
void RemoveFolder(const std::string& path);

class TServerProcess {
 public:
  TServerProcess() = default;
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  ~TServerProcess();

  // Starts program --listen 127.0.0.1:0 --data dataDir [--demo] --settings dataDir/settings
  // [extraArgs] and waits (at most timeoutMs) for its "listening HOST:PORT" line. Raises
  // std::runtime_error when it does not come.
  void Start(const std::string& program, const std::string& dataDir, bool demo,
             int timeoutMs = 15000, const std::vector<std::string>& extraArgs = {});
  // SIGTERM, then SIGKILL after timeoutMs; returns the exit status as waitpid gives it (-1 when
  // it was not running).
  int Stop(int timeoutMs = 10000);
  bool Running() const { return fPid > 0; }
  pid_t Pid() const { return fPid; }
  int32_t Port() const { return fPort; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(fPort); }

 private:
  pid_t fPid = -1;
  int32_t fPort = 0;
  std::unique_ptr<TPgScratchDatabase> fPgDatabase;
};

// What /proc says of a process: its threads, open descriptors and resident size.
struct TProcStats {
  int Threads = 0;
  int Fds = 0;
  long RssKb = 0;
};
TProcStats ReadProcStats(pid_t pid);

}  // namespace tolvex::tools
