#include "tools/harness/pg_scratch.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "server/pg_connection.h"

namespace tolvex::tools {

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
    : fClusterUrl(clusterUrl), fName("tolvex_" + purpose + "_" + std::to_string(::getpid())) {
  try {
    server::TPgConnection admin(fClusterUrl);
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
  try {
    server::TPgConnection admin(fClusterUrl);
    admin.Exec("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster went first; a throwaway cluster takes the database with it.
  }
}

}  // namespace tolvex::tools
