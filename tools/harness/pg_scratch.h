// A database of its own on a PostgreSQL cluster for one run of a tool (the soak, the load), made
// empty at the start and dropped at the end, so that tolvex-server can be started on it with
// --database and --copy-to can fill it.
//
// Resource type: not copyable; the destructor drops the database unless Keep() was called.
#pragma once

#include <string>

namespace tolvex::tools {

// The cluster that servers started for tests run on: TOLVEX_PG_URL when TOLVEX_TEST_BACKEND is
// "postgresql" (the "_pg" tests), else empty (SQLite).
std::string TestBackendClusterUrl();

// url with its database name replaced (postgresql://user:pw@host:port/dbname?options).
std::string WithDatabase(const std::string& url, const std::string& dbname);

class TPgScratchDatabase {
 public:
  // clusterUrl: a role that may create databases. Raises std::runtime_error when it cannot.
  TPgScratchDatabase(const std::string& clusterUrl, const std::string& purpose);
  ~TPgScratchDatabase();
  TPgScratchDatabase(const TPgScratchDatabase&) = delete;
  TPgScratchDatabase& operator=(const TPgScratchDatabase&) = delete;

  const std::string& Url() const { return fUrl; }
  void Keep() { fKeep = true; }
  // Runs statements on the database as the cluster's role (a test's change behind a server's
  // back). Raises std::runtime_error when they fail.
  void Exec(const std::string& sql) const;

 private:
  std::string fClusterUrl, fName, fUrl;
  bool fKeep = false;
};

// Runs program --data dataDir --copy-to url (at most two minutes), its output into log. Raises
// std::runtime_error when it fails.
void CopyFolderToDatabase(const std::string& program, const std::string& dataDir,
                          const std::string& url, const std::string& log);

}  // namespace tolvex::tools
