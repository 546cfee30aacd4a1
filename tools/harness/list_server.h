// TDemoListServer: tolvex-server with its demo data and many more keywords of the demo customer,
// for the benchmarks that measure a long list through the server. The keywords are written
// straight into the server's files between a first start (which creates them) and the second.
#pragma once

#include <string>

#include "tools/harness/server_process.h"

namespace tolvex::tools {

class TDemoListServer {
 public:
  // rows keywords 关键词1 .. 关键词<rows> of customer 10001; groupSql is the SQL expression (of
  // the row number i) that names each row's group. Failures are kept in Error(), not raised, so
  // that a benchmark can skip with the reason.
  TDemoListServer(const std::string& prefix, int rows, const std::string& groupSql);
  ~TDemoListServer();
  TDemoListServer(const TDemoListServer&) = delete;
  TDemoListServer& operator=(const TDemoListServer&) = delete;

  std::string Endpoint() const { return fServer.Endpoint(); }
  // The scratch folder: the server's data is in <Folder>/data; the rest is the caller's.
  const std::string& Folder() const { return fFolder; }
  std::string KeywordsDb() const { return fFolder + "/data/keywords.db"; }
  const std::string& Error() const { return fError; }

 private:
  std::string fFolder;
  TServerProcess fServer;
  std::string fError;
};

}  // namespace tolvex::tools
