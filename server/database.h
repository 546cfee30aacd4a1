// The stand-in server's storage: two SQLite files under the data folder, the keyword database
// (application id 30001, file keywords.db, table t02) opened as "main" and the customer database
// (application id 1, file customers.db) attached as "Norvane", so that the client's statements
// reach both through one connection. T-SQL statements are translated (sql_dialect.h) and the few
// T-SQL functions they use are registered.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"

namespace tolvex::server {

inline constexpr int kCustomerAppID = 1;
inline constexpr int kKeywordAppID = 30001;
inline constexpr int kLogicAppID = 50001;

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// A column of the server's SQLite schema as it is declared there: the names as the schema spells
// them, the declared type, and whether it numbers new rows itself. Other engines describe their
// results with these, so that a result looks the same from any of them.
struct TStoredColumn {
  std::string Table;     // "Customer_Index", "Customer_Fee", "t02", "applied_request"
  std::string Column;    // "Customer_ID", "TimeEnd", ...
  std::string DeclType;  // "NVARCHAR(50)", "DATETIME", ...
  bool AutoIncrement = false;
};
// The column table.column of the schema (names compared without regard to ASCII case); null when
// there is none.
const TStoredColumn* FindStoredColumn(const std::string& table, const std::string& column);

// Date-times are stored as text "yyyy-mm-dd hh:nn:ss.zzz" (local server time), which sorts and
// compares correctly as text.
std::string DateTimeText(double tdatetime);
// The stored text as a TDateTime: "yyyy-mm-dd[ hh:nn:ss[.zzz]]" is read directly, any other text
// through the general parser; false when it is no date-time.
bool ParseStoredDateTime(std::string_view text, double& out);

// What a connection is for. The writer creates the files and their schema and commits with
// synchronous=FULL (the rollback journal: a transaction over both files commits through a
// super-journal, so that both files change or neither). A reader opens files that exist and reads
// in deferred transactions; its session guard makes it query-only (TSessionGuard).
enum class TConnectionRole { Writer, Reader };

// One connection to both databases. A resource type: not copyable. Calls on one Database must be
// serialised by the caller (Lock()).
class Database {
 public:
  // Opens (creating when missing) both files under folder and creates the schema if absent.
  explicit Database(const std::string& folder, TConnectionRole role = TConnectionRole::Writer);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* Handle() const { return fDb; }
  const std::string& Folder() const { return fFolder; }
  TConnectionRole Role() const { return fRole; }
  std::recursive_mutex& Lock() { return fLock; }

  // Runs one or more statements without parameters (schema, seeds).
  void Exec(const std::string& sql);

  // Seeds the demo data when the customer table is empty: the point-card customer "demo" (password
  // "demo123"), an account that is not a point-card account ("plain", password "plain123"), a
  // disabled account ("off", password "off123"), two keyword groups and keywords in every state the
  // list shows. Returns false when data was already there.
  bool SeedDemo();

 private:
  sqlite3* fDb = nullptr;
  std::string fFolder;
  TConnectionRole fRole;
  std::recursive_mutex fLock;
};

}  // namespace tolvex::server
