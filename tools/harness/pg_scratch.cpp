/*
 * Manages throwaway PostgreSQL databases for test tools. TestBackendClusterUrl picks the cluster
 * from the environment, TPgScratchDatabase creates a uniquely named database there and drops it in
 * its destructor, and WithDatabase derives the URL that points at it. CopyFolderToDatabase runs
 * the server program as a child process to fill such a database from a data folder, within two
 * minutes.
 */
#include "tools/harness/pg_scratch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/pg_connection.h"

namespace tolvex::tools {

namespace {
// Together with the process id this makes names unique across concurrent processes and within one:
// the first database of process 4242 for purpose soak is tolvex_soak_4242_0.
std::atomic<int> gScratchDatabases{0};  // databases made by this process, for unique names
}  // namespace

std::string TestBackendClusterUrl() {
  const char* backend = std::getenv("TOLVEX_TEST_BACKEND");
  const char* url = std::getenv("TOLVEX_PG_URL");
  // Both variables must be set and the backend must be exactly postgresql; anything else selects
  // SQLite.
  if (!backend || std::string(backend) != "postgresql" || !url) return "";
  return url;
}

std::string WithDatabase(const std::string& url, const std::string& dbname) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("not a postgresql:// URL: " + url);
  const size_t path = url.find('/', scheme + 3);
  const size_t query = url.find('?', scheme + 3);
  const std::string authority = url.substr(
      0, std::min(path, query) == std::string::npos ? url.size() : std::min(path, query));
  return authority + "/" + dbname + (query == std::string::npos ? "" : url.substr(query));
}

TPgScratchDatabase::TPgScratchDatabase(const std::string& clusterUrl, const std::string& purpose)
    : fClusterUrl(clusterUrl),
      fName("tolvex_" + purpose + "_" + std::to_string(::getpid()) + "_" +
            std::to_string(gScratchDatabases.fetch_add(1))) {
  try {
    server::TPgConnection admin(fClusterUrl);
    // Dropping first clears a leftover of the same name, such as one kept by Keep() in an earlier
    // process with the same id; FORCE ends sessions still connected to it.
    admin.Exec("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
    admin.Exec("CREATE DATABASE " + fName);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot make a scratch database on the cluster: " +
                             std::string(e.what()));
  }
  fUrl = WithDatabase(fClusterUrl, fName);
}

TPgScratchDatabase::~TPgScratchDatabase() {
  if (fKeep) return;
  // Errors are swallowed because a destructor must not throw.
  try {
    server::TPgConnection admin(fClusterUrl);
    admin.Exec("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster went first; a throwaway cluster takes the database with it.
  }
}

void TPgScratchDatabase::Exec(const std::string& sql) const {
  try {
    // A new connection for each call; the message is kept, but the exception becomes a
    // std::runtime_error.
    server::TPgConnection(fUrl).Exec(sql);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

void CopyFolderToDatabase(const std::string& program, const std::string& dataDir,
                          const std::string& url, const std::string& log) {
  std::vector<std::string> args = {program, "--data", dataDir, "--copy-to", url};
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + program);
  // The child sends stdout to log, truncated, then stderr to the same file in append mode, and
  // exits with 127 if execv fails.
  if (pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Polls every 50 ms with WNOHANG. On timeout the child is killed and reaped before raising, so
  // no zombie is left behind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error("--copy-to did not end in two minutes; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A child ended by a signal counts as a failure, as does any nonzero exit, 127 included.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("--copy-to failed; see " + log);
}

}  // namespace tolvex::tools
