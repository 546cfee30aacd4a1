// tolvex-server as a child process with its demo data in a scratch folder, for every end-to-end
// test folder. Every wait is bounded.
//
// The server is a Linux program. The Windows test programs run under Wine, which starts a Linux
// program named to CreateProcessW but hands back no process handle for it: there the server of
// the Linux build (TOLVEX_SERVER_BIN_DIR, a Unix path) is started through /bin/sh, which writes
// the server's process id and, when it ends, its exit code into the folder, and it is stopped
// with /bin/kill. On Windows proper there is no server to start (Start() fails).
//
// With TOLVEX_TEST_BACKEND=postgresql and TOLVEX_PG_URL (Linux; the "_pg" tests) the server serves
// from a scratch database of the run's PostgreSQL cluster, made by psql at the first start and
// dropped with this object; the data folder then holds nothing of the server's data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/common/child_process.h"
#ifdef TOLVEX_TEST_PG
#include "tools/harness/pg_scratch.h"
#endif

namespace tolvex::testing_support {

class TServerProcess {
 public:
  explicit TServerProcess(std::string folder) : fFolder(std::move(folder)) {}
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  ~TServerProcess();
  // Further options of the server (for example --without-request-ids), given before Start.
  std::vector<std::string> ExtraArgs;
  // True when the server listens; its port is then Port(). Port 0 lets the system choose; a
  // restart may ask for the port it had.
  bool Start(int port = 0);
  // Stops a running server (SIGTERM); its exit code (-1: not running, or killed after 10 s).
  int Stop();
  bool Running() const { return fRunning; }
  int Port() const { return fPort; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(fPort); }
  std::string Log() const { return ReadFile(fFolder + "/server.log"); }
  std::string DataFolder() const { return fFolder + "/data"; }
  // Every statement the clients sent, one line each: operation, what the server took it as (a
  // catalogue entry, or REFUSED), the text.
  std::string StatementRecord() const { return ReadFile(fFolder + "/statements.tsv"); }
  // The lines of the record that the server did not recognise (empty when every one was).
  std::string RefusedStatements() const;
#ifdef TOLVEX_TEST_PG
  // The database the server serves from on PostgreSQL; null when it serves from SQLite files.
  const tools::TPgScratchDatabase* PgDatabase() const { return fPgDatabase.get(); }
#endif

 private:
  std::string fFolder;
  bool fRunning = false;
  int fPort = 0;
#ifdef _WIN32
  std::string fHostPid;  // the Linux process id of the server's guard (see server_process.cpp)
#else
  TChildProcess fChild;
#endif
#ifdef TOLVEX_TEST_PG
  std::unique_ptr<tools::TPgScratchDatabase> fPgDatabase;  // the servers' database on PostgreSQL
#endif
};

}  // namespace tolvex::testing_support
