/*
 * Writes fixtures into a tolvex-server data folder and reads results back, without going through
 * the server. Each public function first looks for a database URL file in the folder. When it
 * names a PostgreSQL database the function works there through TPgConnection. Otherwise it opens
 * keywords.db with customers.db attached, so both schemas answer on one SQLite connection. Handles
 * and statements are held by unique_ptr deleters, so they close on every exit, a throw included.
 */
#include "tools/harness/seed_data.h"

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "server/password_hash.h"
#include "server/pg_connection.h"
#include "server/pg_storage.h"

namespace tolvex::tools {

namespace {

struct TDbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using TDb = std::unique_ptr<sqlite3, TDbCloser>;

TDb OpenServerFiles(const std::string& dataDir) {
  sqlite3* raw = nullptr;
  const std::string keywords = dataDir + "/keywords.db";
  // READWRITE without CREATE makes a missing keywords.db fail here rather than be created empty.
  // SQLite may hand back a handle even on failure, so it is closed before raising.
  if (sqlite3_open_v2(keywords.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + keywords);
  }
  TDb db(raw);
  // Waits up to 10 s on a lock held by another connection, such as a running server, instead of
  // failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 10000);
  // The alias lets statements qualify customers.db tables. Unqualified names are looked up in
  // keywords.db first, then in the attached file, which is how ReadBalances finds Customer_Index.
  const std::string attach = "ATTACH DATABASE '" + dataDir + "/customers.db' AS Norvane";
  if (sqlite3_exec(raw, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot attach customers.db: " + std::string(sqlite3_errmsg(raw)));
  return db;
}

struct TStmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using TStmt = std::unique_ptr<sqlite3_stmt, TStmtCloser>;

TStmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("SQL: ") + sqlite3_errmsg(db) + " in " + sql);
  return TStmt(s);
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("SQL: " + text + " in " + sql);
  }
}

// Only for statements that return no rows: anything but SQLITE_DONE raises. The reset lets the
// same statement be rebound and run again, and every loop pass rebinds all its parameters.
void Step(sqlite3* db, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE)
    throw std::runtime_error(std::string("SQL step: ") + sqlite3_errmsg(db));
  sqlite3_reset(s);
}

std::string Text(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// The server of dataDir on PostgreSQL: a connection to its database (server_process.h writes the
// URL into the folder); nothing when it serves from the folder's SQLite files.
std::unique_ptr<server::TPgConnection> OpenServerDatabase(const std::string& dataDir) {
  std::ifstream f(dataDir + "/" + kDatabaseUrlFile);
  std::string url;
  // A missing file, or an empty first line, selects the SQLite files.
  if (!f || !std::getline(f, url) || url.empty()) return nullptr;
  auto db = std::make_unique<server::TPgConnection>(url);
  // Local times, as the server stores them.
  db->Query("SELECT set_config('TimeZone', $1, false)", {server::LocalTimeZoneName()});
  return db;
}

std::map<int64_t, int64_t> PgMap(server::TPgConnection& db, const char* sql) {
  const server::TPgResult r = db.Query(sql);
  std::map<int64_t, int64_t> out;
  // Column 0 is the key and column 1 the value; a repeated key keeps the last row's value.
  for (int i = 0; i < r.Rows(); ++i) out[r.Int(i, 0)] = r.Int(i, 1);
  return out;
}

}  // namespace

void SeedCustomer(const std::string& dataDir, int64_t id, const std::string& name,
                  const std::string& password, int balance) {
  // Both paths write the same fixed agent, employee, group, product and fee values; only the id,
  // name, password hash and balance vary.
  if (auto pg = OpenServerDatabase(dataDir)) {
    pg->Query(
        "INSERT INTO customer_index (customer_id, agent_code, employee_code, customer_name, "
        "customer_pw, create_time, available, customer_group, product_code, yuaccount, feemode, "
        "feeprice, isdk, jsprice) VALUES ($1, 'A001', 'E01', $2, $3, localtimestamp, true, 1, "
        "'BDXL', $4, 1, 60.0, true, 45.0)",
        {std::to_string(id), name, server::HashPassword(password, 1000), std::to_string(balance)});
    return;
  }
  TDb db = OpenServerFiles(dataDir);
  // %f writes seconds with three decimals, the same shape as the .MS pattern ReadKeywords uses on
  // PostgreSQL.
  TStmt s = Prepare(db.get(),
                    "INSERT INTO Norvane.Customer_Index (Customer_ID, Agent_Code, Employee_Code, "
                    "Customer_Name, customer_pw, create_time, Available, Customer_Group, "
                    "Product_Code, YuAccount, FeeMode, FeePrice, IsDK, JSPrice) VALUES "
                    "(?, 'A001', 'E01', ?, ?, strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'), "
                    "1, 1, 'BDXL', ?, 1, 60.0, 1, 45.0)");
  sqlite3_bind_int64(s.get(), 1, id);
  sqlite3_bind_text(s.get(), 2, name.c_str(), -1, SQLITE_TRANSIENT);
  const std::string hash = server::HashPassword(password, 1000);
  sqlite3_bind_text(s.get(), 3, hash.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s.get(), 4, balance);
  Step(db.get(), s.get());
}

void SeedKeywords(const std::string& dataDir, int64_t customer, const std::string& group,
                  const std::string& prefix, int count, int endDays) {
  if (auto pg = OpenServerDatabase(dataDir)) {
    // The group row (task_type 57, empty keywords) is inserted before the keyword rows, inside
    // InTransaction.
    pg->InTransaction([&] {
      pg->Query(
          "INSERT INTO t02 (username, task_type, dscode, keyword1, keyword2) VALUES ($1, 57, $2, "
          "'', '')",
          {std::to_string(customer), group});
      // generate_series yields i = 1..count, and every third keyword is marked down. For i = 3,
      // mBaiduNum is 1 + 3 % 5 = 4 and mBaiduPos is 1 + 3 % 9 = 4, while i = 4 gets false, 0, 0. A
      // count of 0 adds no keyword rows.
      pg->Query(
          "INSERT INTO t02 (username, keyword1, keyword2, url, task_type, timestart, timeend, "
          "agent_id, add_count, isds, dscode, adduser, mbaidudown, mbaidunum, mbaidupos) SELECT "
          "$1, $2 || i, $2 || i, '', 18, localtimestamp - interval '1 day', localtimestamp + $3 * "
          "interval '1 day', 'A001', 1, false, $4, 'seed', i % 3 = 0, CASE WHEN i % 3 = 0 THEN 1 "
          "+ i % 5 ELSE 0 END, CASE WHEN i % 3 = 0 THEN 1 + i % 9 ELSE 0 END FROM "
          "generate_series(1, $5::integer) AS i",
          {std::to_string(customer), prefix, std::to_string(endDays), group,
           std::to_string(count)});
    });
    return;
  }
  TDb db = OpenServerFiles(dataDir);
  // IMMEDIATE takes the write lock before the first insert, waiting up to the busy timeout. On a
  // throw the statements are finalized before the connection closes, and closing rolls back the
  // open transaction.
  Exec(db.get(), "BEGIN IMMEDIATE");
  TStmt g = Prepare(db.get(),
                    "INSERT INTO t02 (username, task_type, DSCode, keyword1, keyword2) "
                    "VALUES (?, 57, ?, '', '')");
  sqlite3_bind_int64(g.get(), 1, customer);
  sqlite3_bind_text(g.get(), 2, group.c_str(), -1, SQLITE_TRANSIENT);
  Step(db.get(), g.get());
  TStmt k = Prepare(
      db.get(),
      "INSERT INTO t02 (username, keyword1, keyword2, url, task_type, TimeStart, TimeEnd, "
      "Agent_ID, Add_Count, IsDS, DSCode, AddUser, mBaiduDown, mBaiduNum, mBaiduPos) VALUES "
      "(?1, ?2, ?2, '', 18, strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime', '-1 days'), "
      "strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime', ?3), 'A001', 1, 0, ?4, 'seed', "
      "?5, ?6, ?7)");
  // Text for a SQLite date modifier: endDays 30 gives '30 days', so TimeEnd is now plus 30 days,
  // while TimeStart is one day ago.
  const std::string end = std::to_string(endDays) + " days";
  for (int i = 1; i <= count; ++i) {
    const std::string word = prefix + std::to_string(i);
    sqlite3_bind_int64(k.get(), 1, customer);
    sqlite3_bind_text(k.get(), 2, word.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(k.get(), 3, end.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(k.get(), 4, group.c_str(), -1, SQLITE_TRANSIENT);
    // The same pattern as the PostgreSQL path: i = 3 binds 1, 4, 4 and i = 4 binds 0, 0, 0.
    sqlite3_bind_int(k.get(), 5, i % 3 == 0);
    sqlite3_bind_int(k.get(), 6, i % 3 == 0 ? 1 + i % 5 : 0);
    sqlite3_bind_int(k.get(), 7, i % 3 == 0 ? 1 + i % 9 : 0);
    Step(db.get(), k.get());
  }
  Exec(db.get(), "COMMIT");
}

std::vector<TKeywordRow> ReadKeywords(const std::string& dataDir) {
  if (auto pg = OpenServerDatabase(dataDir)) {
    // Only task_type 18 rows are read, which leaves out the group rows. to_char gives the SQLite
    // text form with milliseconds, and NULLs read as empty on both paths.
    const server::TPgResult r = pg->Query(
        "SELECT rec_id, username, coalesce(keyword1, ''), coalesce(keyword2, ''), "
        "coalesce(dscode, ''), coalesce(to_char(timeend, 'YYYY-MM-DD HH24:MI:SS.MS'), '') FROM "
        "t02 WHERE task_type = 18 ORDER BY rec_id");
    std::vector<TKeywordRow> rows;
    for (int i = 0; i < r.Rows(); ++i)
      rows.push_back(
          {r.Int(i, 0), r.Int(i, 1), r.Text(i, 2), r.Text(i, 3), r.Text(i, 4), r.Text(i, 5)});
    return rows;
  }
  TDb db = OpenServerFiles(dataDir);
  TStmt s = Prepare(db.get(),
                    "SELECT rec_id, username, ifnull(keyword1, ''), ifnull(keyword2, ''), "
                    "ifnull(DSCode, ''), ifnull(TimeEnd, '') FROM t02 WHERE task_type = 18 "
                    "ORDER BY rec_id");
  std::vector<TKeywordRow> rows;
  while (sqlite3_step(s.get()) == SQLITE_ROW)
    rows.push_back({sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1),
                    Text(s.get(), 2), Text(s.get(), 3), Text(s.get(), 4), Text(s.get(), 5)});
  return rows;
}

std::map<int64_t, int64_t> ReadBalances(const std::string& dataDir) {
  // A NULL YuAccount reads as 0.
  if (auto pg = OpenServerDatabase(dataDir))
    return PgMap(*pg, "SELECT customer_id, coalesce(yuaccount, 0) FROM customer_index");
  TDb db = OpenServerFiles(dataDir);
  TStmt s = Prepare(db.get(), "SELECT Customer_ID, ifnull(YuAccount, 0) FROM Customer_Index");
  std::map<int64_t, int64_t> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW)
    out[sqlite3_column_int64(s.get(), 0)] = sqlite3_column_int64(s.get(), 1);
  return out;
}

std::map<int64_t, int64_t> ReadFeeCards(const std::string& dataDir) {
  // Sums FeeWordNum per customer; a customer with no Customer_Fee rows is absent from the map.
  if (auto pg = OpenServerDatabase(dataDir))
    return PgMap(*pg,
                 "SELECT custid, sum(coalesce(feewordnum, 0)) FROM customer_fee GROUP BY custid");
  TDb db = OpenServerFiles(dataDir);
  TStmt s = Prepare(db.get(),
                    "SELECT CustID, sum(ifnull(FeeWordNum, 0)) FROM Customer_Fee GROUP BY CustID");
  std::map<int64_t, int64_t> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW)
    out[sqlite3_column_int64(s.get(), 0)] = sqlite3_column_int64(s.get(), 1);
  return out;
}

// An in-memory SQLite database serves only for julianday. The result is b minus a in days, so b
// twelve hours after a gives 0.5, and a value julianday cannot parse yields 0.
double DaysBetween(const std::string& a, const std::string& b) {
  sqlite3* raw = nullptr;
  sqlite3_open(":memory:", &raw);
  TDb db(raw);
  TStmt s = Prepare(raw, "SELECT julianday(?2) - julianday(?1)");
  sqlite3_bind_text(s.get(), 1, a.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 2, b.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL)
    return 0;
  return sqlite3_column_double(s.get(), 0);
}

}  // namespace tolvex::tools
