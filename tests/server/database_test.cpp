/*
 * Tests the server's database layer: password hashing, one-time demo seeding, the client's T-SQL
 * statements after translation, date functions, and the storage's read connections. The fixture
 * gives each test a fresh Database in its own temporary directory. Its Query helper translates
 * T-SQL, binds named integer parameters and returns every cell as text. Tests that need rows call
 * SeedDemo first; the storage test then wraps the same Database in a TSqliteStorage and runs work
 * through RunAs.
 */
#include "server/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/date_time.h"
#include "server/password_hash.h"
#include "server/sql_dialect.h"
#include "server/storage.h"

namespace tolvex::server {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and test name make the directory distinct per test; removing it first clears
    // files left by an earlier run that did not reach TearDown.
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvex_db_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    db_ = std::make_unique<Database>(dir_.string());
  }
  void TearDown() override {
    // The database is closed before its directory is deleted, so no open handle still points into
    // removed files.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Runs translated T-SQL with named integer parameters and returns the rows as text cells.
  std::vector<std::vector<std::string>> Query(
      const std::string& tsql, std::vector<std::pair<std::string, int64_t>> params = {}) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = TranslateSql(tsql);
    // EXPECT rather than ASSERT lets a failed prepare be reported while the helper still returns;
    // the step loop ends at the first non-row result, so an error yields only the rows gathered so
    // far.
    EXPECT_EQ(sqlite3_prepare_v2(db_->Handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_->Handle()) << "\n"
        << sql;
    for (auto& [name, value] : params)
      sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, (":" + name).c_str()), value);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        auto* t = sqlite3_column_text(st, c);
        // NULL cells become "<null>" so tests can tell them from empty text.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

TEST(PasswordHash, VerifiesOnlyTheRightPassword) {
  const std::string stored = HashPassword("demo123", 1000);
  // rfind at position 0 is a prefix check: the stored form starts with the scheme and the
  // iteration count.
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_EQ(stored.find("demo123"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("demo123", stored));
  EXPECT_FALSE(VerifyPassword("demo124", stored));
  EXPECT_FALSE(VerifyPassword("", stored));
  // Hashing the same password again gives a different string because each hash gets its own salt.
  EXPECT_NE(HashPassword("demo123", 1000), stored);  // salted
  // Empty, unprefixed, truncated and malformed stored strings must each verify as false rather
  // than throw.
  for (const char* bad :
       {"", "demo123", "pbkdf2-sha256$", "pbkdf2-sha256$x$00$00", "pbkdf2-sha256$1000$zz$00"})
    EXPECT_FALSE(VerifyPassword("demo123", bad)) << bad;
}

TEST_F(DatabaseTest, DemoSeedOnceAndTheClientStatementsRun) {
  // The first call seeds and returns true; the second finds data already present and returns
  // false.
  EXPECT_TRUE(db_->SeedDemo());
  EXPECT_FALSE(db_->SeedDemo());
  // The keyword-list template with and without the week filter.
  const std::string list =
      "select username,keyword1,keyword2,url,task_type,  0  as PayNum, rec_id,TimeStart,TimeEnd, "
      "CAST(0 as bit) as "
      "SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,\n"
      "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
      "RemainDays,LockStartTime,\n"
      "  mBaiduDown, mBaiduNum, mBaiduPos\n  from t02\n  Where (username=:UserName) and "
      "(task_type=18)\n"
      "  and (100 = 100)";
  // IsNull maps a missing Pos_Now to 10000, so unpositioned rows sort after positioned ones within
  // each DSCode.
  const std::string order = "\n    order by DSCode, IsNull(Pos_Now, 10000) ";
  auto all = Query(list + order, {{"UserName", 10001}});
  ASSERT_EQ(all.size(), 9u);
  // The end is compared with the date text seven days ahead; a NULL timeend makes the comparison
  // unknown, so that row is dropped.
  auto week = Query(list + " and (timeend<convert(char(10),getdate()+7,120)) " + order,
                    {{"UserName", 10001}});
  // Expired, ending today, due in 3 and 5.5 days; the one without an end time is not "before"
  // anything.
  EXPECT_EQ(week.size(), 4u);
  for (const auto& row : all) {
    // Column 14 is RemainDays and column 2 is keyword2; the CASE yields 0 once timeend is not
    // after now.
    if (row[2] == "杭州家政公司") {  // expired: 0 days left
      EXPECT_EQ(row[14], "0");
    }
    if (row[2] == "保姆月嫂服务") {  // added today
      EXPECT_EQ(row[14], "30");
    }
    if (row[2] == "月嫂培训") {  // locked while worked in
      // Column 15 is LockStartTime.
      EXPECT_NE(row[15], "");
    }
  }
  auto groups = Query(
      "select distinct DSCode\n  from t02\n  Where (username=:UserName) and (task_type=57)\n"
      "    order by DSCode",
      {{"UserName", 10001}});
  // The demo's task_type 57 rows for this user fall into two DSCode groups.
  EXPECT_EQ(groups.size(), 2u);
}

TEST_F(DatabaseTest, FeeStatementSpendsPointCardsOnlyForPointCardAccounts) {
  db_->SeedDemo();
  const std::string fee =
      "insert into "
      "Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,FeeMode,FeePrice,"
      "FeeWordNum,IsJS,JSPrice)\n\t\tselect Replace(newid(), '-', ''), Agent_Code, Customer_ID, "
      "Customer_Name, '', "
      "convert(char(10),getdate(),120), FeeMode, FeePrice ,\n\t\t:WordCount, 0, JSPrice\n\t\tfrom "
      "Norvane.dbo.Customer_index b where b.Customer_ID=:Customer_ID and (Isnull(b.IsDK,0)=1)";
  // The insert copies one row from the customer index only when IsDK is 1; IsNull counts a missing
  // flag as 0.
  Query(fee, {{"WordCount", 3}, {"Customer_ID", 10001}});
  Query(fee, {{"WordCount", 3}, {"Customer_ID", 10002}});  // not a point-card account: no row
  auto fees = Query("select FeeID, FeeDate, FeeWordNum, CustID from Norvane.dbo.Customer_Fee");
  ASSERT_EQ(fees.size(), 1u);
  // newid gives a 36-character GUID; removing its 4 hyphens leaves 32.
  EXPECT_EQ(fees[0][0].size(), 32u);
  EXPECT_EQ(fees[0][1], DateToStr(Now()));
  EXPECT_EQ(fees[0][2], "3");
  auto balance = Query("select YuAccount from Norvane.dbo.Customer_Index where Customer_ID=10001");
  // The only write since seeding is the fee insert, so this value pins down what that insert does
  // to the customer's balance.
  EXPECT_EQ(balance[0][0], "22");
}

TEST_F(DatabaseTest, DateFunctions) {
  // Counts are boundaries crossed: 23:59 to 00:01 is 1 day, 10:59 to 12:00 is 2 hours, Jan 31 to
  // Mar 1 is 2 months, and the last value of 2025 to 2026-01-01 is 1 year.
  auto r = Query(
      "select DATEDIFF(DAY, '2026-12-13 23:59:00.000', '2026-12-14 00:01:00.000'), "
      "DATEDIFF(HOUR, '2026-12-13 10:59:00', '2026-12-13 12:00:00'), "
      "DATEDIFF(MONTH, '2026-01-31', '2026-03-01'), "
      "convert(char(10), '2026-12-13 08:09:10.000', 120), convert(char(19), '2026-12-13 "
      "08:09:10.000', 120), "
      // Units in any case; texts that are not of the stored form go through the general parser.
      "DATEDIFF(yy, '2025-12-31 23:59:59', '2026-01-01'), DATEDIFF(dd, ' 2026-12-13', "
      "'2026-12-20 1:02:03'), DATEDIFF(Day, '2026-12-13', 'no date')");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (std::vector<std::string>{"1", "2", "2", "2026-12-13", "2026-12-13 08:09:10", "1",
                                            "7", "<null>"}));
  // An unknown unit fails the statement: no row.
  EXPECT_TRUE(Query("select DATEDIFF(WEEKDAYS, '2026-12-13', '2026-12-14')").empty());
}

// The read connections: a customer's read runs in a deferred transaction beside other reads, and a
// read connection writes nothing, not even through the session's own triggers.
TEST_F(DatabaseTest, ReadConnectionsReadSideBySideAndWriteNothing) {
  db_->SeedDemo();
  TSqliteStorage storage(*db_, 2);
  ASSERT_EQ(storage.ReadConnectionCount(), 2);
  auto count = [](TSqliteConnection& c) {
    // Statements go through the connection's guard, so s_t02 is read as the session's view for
    // customer 10001.
    sqlite3_stmt* st = c.Guard().Statement("SELECT count(*) FROM s_t02");
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    return sqlite3_column_int64(st, 0);
  };
  int64_t before = 0;
  storage.RunAs(TAccess::Read, 10001,
                [&](TStorageConnection& c) { before = count(static_cast<TSqliteConnection&>(c)); });
  EXPECT_GT(before, 0);

  // Two reads hold their transactions at the same time: each waits (bounded) inside its
  // transaction until the other has begun.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool bothInside[2] = {false, false};
  auto read = [&](int i) {
    storage.RunAs(TAccess::Read, 10001, [&](TStorageConnection& c) {
      count(static_cast<TSqliteConnection&>(c));
      std::unique_lock<std::mutex> lock(m);
      ++inside;
      cv.notify_all();
      // The predicate makes wait_for return true only if both readers got inside within 10
      // seconds; a storage that ran reads one at a time fails here instead of hanging.
      bothInside[i] = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; });
    });
  };
  // One worker thread and the main thread give the two concurrent readers.
  std::thread other(read, 1);
  read(0);
  other.join();
  EXPECT_TRUE(bothInside[0] && bothInside[1]);

  // A write through the session's view, which the writer would run, fails on a reader.
  const std::string insert =
      "INSERT INTO s_t02 (keyword1, task_type, TimeEnd) VALUES ('x', 18, NULL)";
  EXPECT_THROW(storage.RunAs(TAccess::Read, 10001,
                             [&](TStorageConnection& c) {
                               sqlite3_stmt* st =
                                   static_cast<TSqliteConnection&>(c).Guard().Statement(insert);
                               // A failed step is turned into EDatabaseError so EXPECT_THROW can
                               // observe the reader's refusal.
                               if (sqlite3_step(st) != SQLITE_DONE)
                                 throw EDatabaseError(
                                     sqlite3_errmsg(static_cast<TSqliteConnection&>(c).Handle()));
                             }),
               EDatabaseError);
  int64_t after = 0;
  storage.RunAs(TAccess::Read, 10001,
                [&](TStorageConnection& c) { after = count(static_cast<TSqliteConnection&>(c)); });
  // An unchanged count shows the rejected insert left no row behind.
  EXPECT_EQ(after, before);
  // A request id is the writer's to record.
  EXPECT_THROW(storage.RunAs(
                   TAccess::Read, 10001, [](TStorageConnection&) {}, "r-1"),
               EDatabaseError);
}

}  // namespace
}  // namespace tolvex::server
