/*
 * Runs statements through RunSql against a Database created fresh in a temporary directory for
 * each test. It checks that named parameters are bound rather than pasted into the text, and that
 * result columns carry a kind and size taken from the table. It also checks that empty results
 * still describe their columns and that failures raise EDatabaseError holding SQLite's message.
 */
#include "server/sql_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvex::server {
namespace {

class SqlRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / "tolvex_sqlrunner";
    // Clears whatever an earlier run left, so each test starts from an empty database.
    std::filesystem::remove_all(dir_);
    db_ = std::make_unique<Database>(dir_.string());
  }
  void TearDown() override {
    // The database is destroyed before its directory is removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(SqlRunnerTest, BindsByNameAndTypesTheColumns) {
  const double when = EncodeDateTime({2026, 12, 13, 8, 30, 0, 0});
  // :K appears twice and is bound from one entry, and the null G leaves DSCode null.
  RunSql(*db_,
         "insert into t02 (username, keyword1, keyword2, task_type, TimeEnd, IsDS, DSCode) "
         "values (:U, :K, :K, 18, :T, :B, :G)",
         {{"U", Variant(static_cast<long long>(10001))},
          {"K", Variant(Utf8ToAnsi("鲜花"))},  // ANSI text is stored as Unicode
          {"T", Variant::FromDate(when)},
          {"B", Variant(true)},
          {"G", Variant::Null()}});
  TResultSet r = RunSql(*db_,
                        "select rec_id, username, keyword2, TimeEnd, IsDS, DSCode, 1.5 as f from "
                        "t02 where username=:U",
                        {{"U", Variant(10001)}, {"Unused", Variant(1)}});
  ASSERT_EQ(r.Rows.size(), 1u);
  ASSERT_EQ(r.Columns.size(), 7u);
  EXPECT_EQ(r.Columns[1].Kind, TColumnKind::LargeInt);
  EXPECT_EQ(r.Columns[2].Kind, TColumnKind::String);
  // String sizes follow the column declarations: 100 for keyword2 here and 50 for keyword1 in the
  // next test.
  EXPECT_EQ(r.Columns[2].Size, 100);
  EXPECT_EQ(r.Columns[3].Kind, TColumnKind::DateTime);
  EXPECT_EQ(r.Columns[4].Kind, TColumnKind::Boolean);
  EXPECT_EQ(r.Columns[6].Kind, TColumnKind::Float);
  EXPECT_EQ(r.Rows[0][2].ToString(), "鲜花");
  EXPECT_DOUBLE_EQ(r.Rows[0][3].ToDateTime(), when);
  EXPECT_TRUE(r.Rows[0][4].ToBoolean());
  EXPECT_TRUE(r.Rows[0][5].IsNull());
}

TEST_F(SqlRunnerTest, EmptyResultsKeepTheirColumnsAndErrorsCarrySqliteText) {
  TResultSet r = RunSql(*db_, "select username, keyword1 from t02 where (1=0)", {});
  EXPECT_TRUE(r.Rows.empty());
  ASSERT_EQ(r.Columns.size(), 2u);
  EXPECT_EQ(r.Columns[1].Size, 50);
  try {
    RunSql(*db_, "select nosuch from t02", {});
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find("nosuch"), std::string::npos);
  }
  // A parameter value cannot become SQL.
  RunSql(*db_, "insert into t02 (keyword1) values (:K)",
         {{"K", Variant("x'); drop table t02; --")}});
  // The quote and semicolon stayed inside the bound value: the insert added exactly one row and
  // t02 still answers.
  EXPECT_EQ(RunSql(*db_, "select count(*) as n from t02", {}).Rows[0][0].ToInteger(), 1);
}

}  // namespace
}  // namespace tolvex::server
