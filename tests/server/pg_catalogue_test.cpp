// The statement catalogue's PostgreSQL texts give the rows its SQLite texts give, in the same
// order, over the same data (a demo folder copied with --copy-to), run as a customer's session
// role under row security.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/date_time.h"
#include "server/database.h"
#include "server/pg_copy.h"
#include "server/session_guard.h"
#include "server/sql_runner.h"
#include "server/statement_catalogue.h"
#include "tests/server/pg_cluster.h"

namespace tolvex::server {
namespace {

using TRows = std::vector<std::vector<std::string>>;

// One cell as both sides can agree on: date-times in the stored form, booleans as 0 and 1,
// numbers in one spelling ("60.0" and "60").
std::string Normal(std::string v) {
  // t and f are PostgreSQL's boolean text; SQLite stores 1 and 0.
  if (v == "t") return "1";
  if (v == "f") return "0";
  // Text that parses entirely as a number is respelled with %.15g, so 60.0 and 60 both become 60.
  // An empty text is kept as it is.
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (!v.empty() && end == v.c_str() + v.size()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", d);
    return text;
  }
  double t;
  // Only text shaped like yyyy-mm-dd hh:mm:ss (dash at index 4, space at 10, at least 19
  // characters) is tried as a date-time. It is then rewritten in DateTimeText's form, so both
  // backends' spellings meet.
  if (v.size() >= 19 && v[4] == '-' && v[10] == ' ' && TryStrToDateTime(v, t))
    return DateTimeText(t);
  return v;
}

// The customer every statement is built for and run as.
constexpr int64_t kDemo = 10001;

class PgCatalogue : public ::testing::Test {
 protected:
  // Without a cluster this returns with sPg null, and SetUp turns that into a skip for each test.
  // Otherwise one demo folder is seeded, extended and copied for the whole suite.
  static void SetUpTestSuite() {
    if (test::ClusterUrl().empty()) return;
    sFolder = std::filesystem::temp_directory_path() /
              ("tolvex_pg_catalogue_" + std::to_string(::getpid()));
    std::filesystem::remove_all(sFolder);
    {
      // Closed at the block's end, before CopyToPostgres reads the folder.
      Database db(sFolder.string());
      db.SeedDemo();
      // Texts whose order depends on bytes and case, and a keyword with no group.
      db.Exec(
          "INSERT INTO t02 (username, keyword1, keyword2, task_type, DSCode, TimeEnd) VALUES "
          "(10001, 'apple', 'apple', 18, 'Zeta', '2027-01-01 00:00:00.000'),"
          "(10001, 'Apple', 'Apple', 18, 'zeta', '2027-01-01 00:00:00.000'),"
          "(10001, 'nogroup', 'nogroup', 18, NULL, NULL),"
          "(10002, 'other customer', 'other customer', 18, 'Zeta', NULL)");
    }
    sDatabase = std::make_unique<test::TScratchDatabase>("catalogue");
    CopyToPostgres(sFolder.string(), sDatabase->OwnerConninfo());
    sPg = std::make_unique<TPgConnection>(sDatabase->OwnerConninfo());
  }
  static void TearDownTestSuite() {
    sPg.reset();
    sDatabase.reset();
    if (!sFolder.empty()) std::filesystem::remove_all(sFolder);
  }
  void SetUp() override {
    if (!sPg) GTEST_SKIP() << "no PostgreSQL cluster (TOLVEX_PG_URL): run through ./test.sh";
  }

  // Opens a fresh Database over the same folder and runs the SQLite form under a session guard as
  // kDemo. Cells go through Normal, and NULL becomes the text NULL.
  static TRows SqliteRows(const TStatementMatch& m, const Variant& params) {
    const TServerStatement s = ServerStatement(m, 30001, params, kDemo, TSqlBackend::SQLite);
    Database db(sFolder.string());
    TSessionGuard guard(db);
    TRows rows;
    guard.RunAs(kDemo, [&] {
      sqlite3_stmt* st = guard.Statement(s.Sql);
      BindNamed(st, s.Bind);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const unsigned char* v = sqlite3_column_text(st, i);
          row.push_back(v ? Normal(reinterpret_cast<const char*>(v)) : "NULL");
        }
        rows.push_back(std::move(row));
      }
    });
    return rows;
  }

  static TRows PgRows(const TStatementMatch& m, const Variant& params) {
    const TServerStatement s = ServerStatement(m, 30001, params, kDemo, TSqlBackend::PostgreSQL);
    std::vector<std::optional<std::string>> values;
    // Bind values are passed as text, by position, in the order s.Bind lists them.
    for (const auto& [name, v] : s.Bind) values.push_back(v.ToString());
    // The session role of the customer: what the server's PostgreSQL sessions run as.
    test::BeginSession(*sPg, kDemo);
    TRows rows;
    try {
      const TPgResult r = sPg->Query(s.Sql, values);
      for (int i = 0; i < r.Rows(); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < r.Columns(); ++c)
          row.push_back(r.IsNull(i, c) ? "NULL" : Normal(r.Text(i, c)));
        rows.push_back(std::move(row));
      }
    } catch (...) {
      sPg->Exec("ROLLBACK");
      throw;
    }
    sPg->Exec("ROLLBACK");
    return rows;
  }

  static inline std::filesystem::path sFolder;
  static inline std::unique_ptr<test::TScratchDatabase> sDatabase;
  static inline std::unique_ptr<TPgConnection> sPg;
};

// The list statement's common head on one line; the cases append their filter and order text to
// it.
const char* const kList =
    "select username,keyword1,keyword2,url,task_type, 0 as PayNum, rec_id,TimeStart,TimeEnd, "
    "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode, (CASE when timeend > "
    "GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as RemainDays,LockStartTime, "
    "mBaiduDown, mBaiduNum, mBaiduPos from t02 Where (username=:UserName) and (task_type=18) ";

TEST_F(PgCatalogue, EveryQueryGivesTheSameRowsInTheSameOrderOnBothDatabases) {
  const struct {
    std::string text;
    size_t rows;  // what the demo customer has: the check is not two empty results
  } cases[] = {
      {"select distinct DSCode from t02 Where (username=:UserName) and (task_type=57) and "
       "(100 = 100) order by DSCode",
       2},
      {std::string(kList) + "order by DSCode, IsNull(Pos_Now, 10000)", 12},
      {std::string(kList) + "and (timeend<convert(char(10),getdate()+7,120)) order by DSCode, "
                            "IsNull(Pos_Now, 10000)",
       4},
      {std::string(kList) + "and [keyword2] LIKE '%鲜花%' AND [task_type] = 18 order by DSCode, "
                            "IsNull(Pos_Now, 10000)",
       3},
      {std::string(kList) + "and [keyword2] LIKE 'APPLE' order by keyword2", 2},
      {std::string(kList) + "and [TimeEnd] > '2026-01-01' and [mBaiduNum] >= 2 order by "
                            "RemainDays DESC, keyword2",
       4},
      {std::string(kList) + "Order By keyword2 DESC,DSCode", 12},
      {std::string(kList) + "Order By DSCode DESC, TimeEnd", 12},
      {"select * from Norvane.dbo.Customer_Index Where Customer_ID=:Customer_ID", 1},
      {"select username,keyword1,keyword2,url,task_type, 0 as PayNum, rec_id,TimeStart,TimeEnd, "
       "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,AddUser, (CASE when "
       "timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as RemainDays from "
       "t02 Where (1=0)",
       0},
  };
  // Each text is matched as a query, built for each backend with null parameters and kDemo as the
  // customer, and compared row by row after Normal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TStatementMatch m = MatchStatement(c.text, TStatementUse::Query);
    const TRows sqlite = SqliteRows(m, Variant::Null());
    const TRows pg = PgRows(m, Variant::Null());
    EXPECT_EQ(sqlite.size(), c.rows);
    EXPECT_EQ(pg, sqlite);
  }
  // The named query of the list, with the week filter.
  const TStatementMatch named =
      MatchNamedQuery("qryBaiduXL_sh", " and (timeend<convert(char(10),getdate()+7,120))");
  // MatchNamedQuery's text with the week filter must give the same rows on both backends.
  EXPECT_EQ(PgRows(named, Variant::Null()), SqliteRows(named, Variant::Null()));
}

// The only test here that commits, so its fee row and balance change stay in the copied data.
TEST_F(PgCatalogue, TheFeeRowSpendsThroughTheSameStatementShape) {
  const TStatementMatch m = MatchStatement(
      "insert into Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,"
      "FeeMode,FeePrice,FeeWordNum,IsJS,JSPrice) select Replace(newid(), '-', ''), Agent_Code, "
      "Customer_ID, Customer_Name, '', convert(char(10),getdate(),120), FeeMode, FeePrice , "
      ":WordCount, 0, JSPrice from Norvane.dbo.Customer_index b where b.Customer_ID=:Customer_ID "
      "and (Isnull(b.IsDK,0)=1)",
      TStatementUse::Exec);
  // Only WordCount is passed; the expected fee row and balance change are customer 10001's.
  const Variant params = Variant::ArrayOf({Variant::ArrayOf({Variant("WordCount"), Variant(2LL)})});
  const TServerStatement s = ServerStatement(m, 1, params, kDemo, TSqlBackend::PostgreSQL);
  std::vector<std::optional<std::string>> values;
  for (const auto& [name, v] : s.Bind) values.push_back(v.ToString());
  // Read on the owner connection before the session starts, as the baseline for the expected drop.
  const long long before =
      sPg->Query("SELECT yuaccount FROM customer_index WHERE customer_id = 10001").Int(0, 0);
  test::BeginSession(*sPg, kDemo);
  sPg->Query(s.Sql, values);
  const TPgResult fee = sPg->Query("SELECT feeid, feewordnum, custname FROM customer_fee");
  // Unlike PgRows' ROLLBACK, COMMIT keeps the fee row and the balance change.
  sPg->Exec("COMMIT");
  ASSERT_EQ(fee.Rows(), 1);
  // 32 characters: a 36-character newid with its four dashes removed by Replace.
  EXPECT_EQ(fee.Text(0, 0).size(), 32u);
  EXPECT_EQ(fee.Text(0, 1), "2");
  EXPECT_EQ(fee.Text(0, 2), "demo");
  // The balance is expected to fall by the WordCount of 2.
  EXPECT_EQ(sPg->Query("SELECT yuaccount FROM customer_index WHERE customer_id = 10001").Int(0, 0),
            before - 2);
}

}  // namespace
}  // namespace tolvex::server
