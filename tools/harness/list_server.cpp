/*
 * Prepares a scratch tolvex-server with a long keyword list. A first start creates the demo
 * databases, then the server is stopped and rows keywords are appended to keywords.db in one SQL
 * statement. The server is then started again on the same folder, and failures are stored in
 * fError, never thrown.
 */
#include "tools/harness/list_server.h"

#include <sqlite3.h>

#include <exception>

namespace tolvex::tools {

TDemoListServer::TDemoListServer(const std::string& prefix, int rows, const std::string& groupSql) {
  try {
    fFolder = MakeScratchFolder(prefix);
    const std::string program = ExecutableFolder() + "/tolvex-server";
    const std::string data = fFolder + "/data";
    fServer.Start(program, data, true, 30000);  // creates the demo databases
    // Stopped so the rows are written while no server has the files open.
    fServer.Stop();
    sqlite3* db = nullptr;
    if (sqlite3_open(KeywordsDb().c_str(), &db) != SQLITE_OK) {
      fError = db != nullptr ? sqlite3_errmsg(db) : "cannot open keywords.db";
      sqlite3_close(db);
      return;
    }
    // The recursive CTE yields i = 1..rows (rows 3 gives 1, 2, 3). groupSql is pasted in as an
    // expression of i, and even i gets a NULL Pos_Now.
    const std::string seed =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(rows) +
        ") INSERT INTO t02 (username, keyword1, keyword2, url, task_type, TimeStart, TimeEnd, "
        "Agent_ID, Add_Count, IsDS, DSCode, AddUser, mBaiduDown, mBaiduNum, mBaiduPos, Pos_Now) "
        "SELECT 10001, '关键词'||i, '关键词'||i, '', 18, '2026-12-01 10:00:00', "
        "'2027-01-01 10:00:00', 'A001', 1, 0, " +
        groupSql + ", 'demo', i%2, i%5, i%9, CASE i%2 WHEN 1 THEN i%9 ELSE NULL END FROM n;";
    char* error = nullptr;
    if (sqlite3_exec(db, seed.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      fError = error != nullptr ? error : "seed failed";
      sqlite3_free(error);
    }
    sqlite3_close(db);
    if (fError.empty()) fServer.Start(program, data, true, 30000);
  } catch (const std::exception& e) {
    fError = e.what();
  }
}

TDemoListServer::~TDemoListServer() {
  fServer.Stop();
  if (!fFolder.empty()) RemoveFolder(fFolder);
}

}  // namespace tolvex::tools
