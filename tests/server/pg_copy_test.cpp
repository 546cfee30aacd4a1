// tolvex-server --copy-to: a data folder moved into PostgreSQL whole, byte for byte, once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/database.h"
#include "server/pg_copy.h"
#include "tests/server/pg_cluster.h"

namespace tolvex::server {
namespace {

// Each test gets a fresh SQLite data folder, seeded with the demo data plus a few rows, that the
// copy reads as its source.
class PgCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::ClusterUrl().empty())
      GTEST_SKIP() << "no PostgreSQL cluster (TOLVEX_PG_URL): run through ./test.sh";
    // The process id in the name keeps runs in parallel processes apart; the scratch PostgreSQL
    // database is named the same way.
    folder_ =
        std::filesystem::temp_directory_path() / ("tolvex_copy_" + std::to_string(::getpid()));
    // Clears a folder left by an earlier run that had the same process id, so seeding starts
    // empty.
    std::filesystem::remove_all(folder_);
    // The handle is closed when SetUp returns, so each test opens the folder again itself.
    Database db(folder_.string());
    // A fatal failure in SetUp keeps the test body from running on a half-seeded folder.
    ASSERT_TRUE(db.SeedDemo());
    // What the demo lacks: a fee row, a request id, and a text COPY must escape.
    db.Exec(
        "INSERT INTO Norvane.Customer_Fee (FeeID, CustID, FeeWordNum, FeeDate) VALUES "
        "('F1', 10001, 2, '2026-12-01');"
        "INSERT INTO main.applied_request VALUES (10001, 'req-1', '2026-12-01 10:00:00.000');"
        "INSERT INTO main.t02 (rec_id, username, keyword1, keyword2, task_type, TimeEnd) VALUES "
        "(500, 10001, 'tab\tline\nback\\slash', '鲜花', 18, '2027-01-02 03:04:05.678');");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(PgCopy, CopiesEveryTableWholeAndOnlyIntoAnEmptyDatabase) {
  test::TScratchDatabase target("copy");
  const auto counts = CopyToPostgres(folder_.string(), target.OwnerConninfo());
  // The copy reports source and target row counts for four tables.
  ASSERT_EQ(counts.size(), 4u);
  for (const TCopyCount& n : counts) {
    SCOPED_TRACE(n.Table);
    // A table with no rows would pass the equality trivially, so each must have some.
    EXPECT_GT(n.Source, 0);
    EXPECT_EQ(n.Target, n.Source);
  }

  TPgConnection pg(target.OwnerConninfo());
  Database source(folder_.string());
  auto sqliteText = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(source.Handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Copied into a std::string before finalize, which invalidates the pointer sqlite3_column_text
    // returned.
    std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  };
  // Hashes, balances, texts and times arrive unchanged.
  EXPECT_EQ(
      pg.Query("SELECT customer_pw FROM customer_index WHERE customer_name = 'demo'").Text(0, 0),
      sqliteText("SELECT customer_pw FROM Norvane.Customer_Index WHERE Customer_Name = 'demo'"));
  // The copy charges nothing: the balance stays what the source's fee row left (25 - 2).
  EXPECT_EQ(pg.Query("SELECT yuaccount FROM customer_index WHERE customer_id = 10001").Text(0, 0),
            sqliteText("SELECT YuAccount FROM Norvane.Customer_Index WHERE Customer_ID = 10001"));
  // PostgreSQL prints a boolean as "t" or "f", so this checks that the flag arrived false.
  EXPECT_EQ(pg.Query("SELECT available FROM customer_index WHERE customer_id = 10003").Text(0, 0),
            "f");
  const TPgResult row = pg.Query(
      "SELECT keyword1, keyword2, to_char(timeend, 'YYYY-MM-DD HH24:MI:SS.MS') FROM t02 "
      "WHERE rec_id = 500");
  // Tab, newline and backslash are the characters COPY's text format treats specially.
  EXPECT_EQ(row.Text(0, 0), "tab\tline\nback\\slash");
  EXPECT_EQ(row.Text(0, 1), "鲜花");
  // to_char with MS shows that the milliseconds (.678) survived.
  EXPECT_EQ(row.Text(0, 2), "2027-01-02 03:04:05.678");
  // New keywords are numbered after the copied ones.
  EXPECT_EQ(pg.Query("INSERT INTO t02 (username, task_type) VALUES (10001, 57) RETURNING rec_id")
                .Int(0, 0),
            501);

  // A second copy would merge: refused, and nothing changes.
  const long long keywords = pg.Query("SELECT count(*) FROM t02").Int(0, 0);
  // Reaching ADD_FAILURE means the second copy returned instead of throwing.
  try {
    CopyToPostgres(folder_.string(), target.OwnerConninfo());
    ADD_FAILURE() << "a copy into a database with data was accepted";
  } catch (const EPgError& e) {
    EXPECT_NE(std::string(e.what()).find("a copy goes into an empty database only"),
              std::string::npos)
        << e.what();
  }
  // An unchanged count shows the refused copy wrote nothing.
  EXPECT_EQ(pg.Query("SELECT count(*) FROM t02").Int(0, 0), keywords);
}

TEST_F(PgCopy, AFolderWithoutDataIsRefused) {
  test::TScratchDatabase target("copy_none");
  // SetUp never creates the "nothing" subfolder, so there is no data to copy; the error type is
  // ECopyError, not EPgError.
  EXPECT_THROW(CopyToPostgres((folder_ / "nothing").string(), target.OwnerConninfo()), ECopyError);
}

}  // namespace
}  // namespace tolvex::server
