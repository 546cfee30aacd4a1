// The server on PostgreSQL answers with the very bytes it sends from SQLite: every catalogue query
// over the same data (copied with --copy-to) encodes to the same data packet, field kinds, sizes,
// ORIGIN and TABLE_NAME, NULLs, date-times to the millisecond, booleans and texts in the client's
// code page included. And the database's own wall holds when the server's statements name another
// customer than the session's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/client_dataset.h"
#include "platform/dataset/params.h"
#include "platform/net/tcp_socket.h"
#include "server/data_service.h"
#include "server/database.h"
#include "server/pg_copy.h"
#include "server/pg_storage.h"
#include "server/statement_catalogue.h"
#include "server/storage.h"
#include "tests/server/pg_cluster.h"

namespace tolvex::server {
namespace {

constexpr int64_t kDemo = 10001;

const char* const kList =
    "select username,keyword1,keyword2,url,task_type, 0 as PayNum, rec_id,TimeStart,TimeEnd, "
    "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode, (CASE when timeend > "
    "GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as RemainDays,LockStartTime, "
    "mBaiduDown, mBaiduNum, mBaiduPos from t02 Where (username=:UserName) and (task_type=18) ";
const char* const kCustomer =
    "select * from Norvane.dbo.Customer_Index Where Customer_ID=:Customer_ID";
const char* const kFee =
    "insert into Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,"
    "FeeMode,FeePrice,FeeWordNum,IsJS,JSPrice) select Replace(newid(), '-', ''), Agent_Code, "
    "Customer_ID, Customer_Name, '', convert(char(10),getdate(),120), FeeMode, FeePrice , "
    ":WordCount, 0, JSPrice from Norvane.dbo.Customer_index b where b.Customer_ID=:Customer_ID "
    "and (Isnull(b.IsDK,0)=1)";

Variant Packed(const std::vector<std::pair<std::string, Variant>>& values) {
  TParams p;
  for (const auto& [name, v] : values)
    p.CreateParam(v.VarType() == varInt64 ? TFieldType::ftLargeint : TFieldType::ftInteger, name,
                  TParamType::ptInput)
        .SetValue(v);
  return PackParams(p);
}

// Where two packets part (for the failure message): the offset and the bytes from a little before.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "equal";
  auto show = [&](const std::vector<uint8_t>& v) {
    std::string out;
    for (size_t i = at > 24 ? at - 24 : 0; i < std::min(v.size(), at + 24); ++i) {
      if (i == at) out += "|";
      out += v[i] >= 32 && v[i] < 127 ? std::string(1, static_cast<char>(v[i]))
                                      : "\\" + std::to_string(v[i]);
    }
    return out;
  };
  return "offset " + std::to_string(at) + " of " + std::to_string(a.size()) + "/" +
         std::to_string(b.size()) + ": " + show(a) + "  vs  " + show(b);
}

class PgPackets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::ClusterUrl().empty()) return;
    sFolder = std::filesystem::temp_directory_path() /
              ("tolvex_pg_packets_" + std::to_string(::getpid()));
    std::filesystem::remove_all(sFolder);
    sSqlite = std::make_unique<Database>(sFolder.string());
    sSqlite->SeedDemo();
    // Values of every kind the list shows: texts of the ANSI code page (VARCHAR) and beyond it
    // (NVARCHAR), NULLs, milliseconds, booleans set and clear, and another customer's row.
    sSqlite->Exec(
        "INSERT INTO t02 (username, keyword1, keyword2, url, task_type, TimeStart, TimeEnd, "
        "Agent_ID, Add_Count, IsDS, DSCode, AddUser, LockStartTime, mBaiduDown, mBaiduNum, "
        "mBaiduPos, Pos_Now) VALUES "
        "(10001, '鲜花速递', '鲜花 ☃ snow', 'http://例子.cn/?a=1&b=''x''', 18, "
        "'2026-01-02 03:04:05.006', '2027-03-04 05:06:07.890', 'A1', 3, 1, 'Zeta', 'u', "
        "'2026-05-06 07:08:09.100', 0, 7, 2, 5),"
        "(10001, '', NULL, NULL, 18, NULL, '2026-12-31 23:59:59.999', NULL, NULL, 0, NULL, NULL, "
        "NULL, 1, NULL, NULL, NULL),"
        "(10002, 'other customer', 'other customer', NULL, 18, NULL, NULL, NULL, NULL, NULL, "
        "'Zeta', NULL, NULL, NULL, NULL, NULL, NULL)");
    sDatabase = std::make_unique<test::TScratchDatabase>("packets");
    CopyToPostgres(sFolder.string(), sDatabase->OwnerConninfo());
  }
  static void TearDownTestSuite() {
    sSqlite.reset();
    sDatabase.reset();
    if (!sFolder.empty()) std::filesystem::remove_all(sFolder);
  }
  void SetUp() override {
    if (!sDatabase) GTEST_SKIP() << "no PostgreSQL cluster (TOLVEX_PG_URL): run through ./test.sh";
  }

  // The packet of a client's query as storage's engine encodes it for the demo customer.
  static std::vector<uint8_t> Packet(TStorage& storage, const TStatementMatch& m,
                                     const Variant& params, size_t maxRows = 0) {
    std::vector<uint8_t> bytes;
    storage.RunAs(TAccess::Read, kDemo, [&](TStorageConnection& c) {
      const TServerStatement s = ServerStatement(m, 30001, params, c.Customer(), c.Backend());
      bytes = c.Query(s, TResultLimits{}, maxRows).Encode().PageBytes(0, 1000000);
    });
    return bytes;
  }

  static inline std::filesystem::path sFolder;
  static inline std::unique_ptr<Database> sSqlite;
  static inline std::unique_ptr<test::TScratchDatabase> sDatabase;
};

TEST_F(PgPackets, EveryQueryEncodesToTheSameBytesFromBothEngines) {
  TSqliteStorage sqlite(*sSqlite, 1);
  TPgStorage pg(sDatabase->OwnerConninfo(), 2);
  const std::string order = "order by DSCode, IsNull(Pos_Now, 10000)";
  const struct {
    std::string text;
    size_t minBytes;  // more than an empty result's head: the rows are compared too
  } cases[] = {
      {"select distinct DSCode from t02 Where (username=:UserName) and (task_type=57) and "
       "(100 = 100) order by DSCode",
       60},
      {std::string(kList) + order, 1500},
      {std::string(kList) + "and (timeend<convert(char(10),getdate()+7,120)) " + order, 600},
      {std::string(kList) + "and [keyword2] LIKE '%鲜花%' AND [task_type] = 18 " + order, 600},
      {std::string(kList) + "and [TimeEnd] > '2026-01-01' and [mBaiduNum] >= 2 order by "
                            "RemainDays DESC, keyword2",
       600},
      {std::string(kList) + "Order By keyword2 DESC,DSCode", 1500},
      {kCustomer, 500},
      {"select username,keyword1,keyword2,url,task_type, 0 as PayNum, rec_id,TimeStart,TimeEnd, "
       "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,AddUser, (CASE when "
       "timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as RemainDays from "
       "t02 Where (1=0)",
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TStatementMatch m = MatchStatement(c.text, TStatementUse::Query);
    const std::vector<uint8_t> fromSqlite = Packet(sqlite, m, Variant::Null());
    EXPECT_GT(fromSqlite.size(), c.minBytes);
    const std::vector<uint8_t> fromPg = Packet(pg, m, Variant::Null());
    EXPECT_TRUE(fromPg == fromSqlite) << FirstDifference(fromPg, fromSqlite);
  }
  // The list as Protect_OpenData names it, and its first rows only (DBTopCount).
  const TStatementMatch named = MatchNamedQuery("qryBaiduXL_sh", "");
  EXPECT_EQ(Packet(pg, named, Variant::Null()), Packet(sqlite, named, Variant::Null()));
  EXPECT_EQ(Packet(pg, named, Variant::Null(), 3), Packet(sqlite, named, Variant::Null(), 3));
}

// With the server's own customer check switched off (its statements run for another customer),
// a session still reads and writes only its own customer's rows: row-level security stops it.
TEST_F(PgPackets, TheDatabaseKeepsASessionToItsCustomerWhenTheServerNamesAnother) {
  constexpr int64_t kOther = 10002;
  auto storage = std::make_unique<TPgStorage>(sDatabase->OwnerConninfo(), 2);
  TPgStorage& pg = *storage;
  TDataService data(std::move(storage), [](const std::string&) {});
  TServerSession session(std::make_unique<TTCPBlockSocket>(), 1);
  session.SetCustomerID(kDemo);
  TPgConnection owner(sDatabase->OwnerConninfo());
  auto scalar = [&](const std::string& sql) { return owner.Query(sql).Text(0, 0); };
  const std::string otherRows = "select count(*) from t02 where username = 10002";
  const std::string otherState =
      "select string_agg(rec_id || ':' || coalesce(keyword2, '') || ':' || "
      "coalesce(timeend::text, ''), ',' order by rec_id) || '/' || (select yuaccount from "
      "customer_index where customer_id = 10002) || '/' || (select count(*) from customer_fee) "
      "from t02 where username = 10002";
  ASSERT_EQ(scalar(otherRows), "1");
  const std::string before = scalar(otherState);

  // The check in place: asking for the other customer's list is refused by the server.
  const Variant otherUser = Packed({{"UserName", Variant(static_cast<long long>(kOther))}});
  std::string sql = std::string(kList) + "order by DSCode";
  EXPECT_TRUE(data.GetData(session, sql, 30001, otherUser).IsNull());
  EXPECT_NE(sql.find("logged-in customer"), std::string::npos) << sql;

  pg.SetStatementCustomerForTests([](int64_t) { return kOther; });
  // Reads: the server's statements now ask for customer 10002's rows; none come back.
  for (const std::string& query :
       {std::string(kList) + "order by DSCode", std::string(kCustomer)}) {
    SCOPED_TRACE(query);
    std::string text = query;
    const Variant packet = data.GetData(
        session, text, query == kCustomer ? 1 : 30001,
        query == kCustomer ? Packed({{"Customer_ID", Variant(static_cast<long long>(kOther))}})
                           : otherUser);
    ASSERT_FALSE(packet.IsNull()) << text;
    TClientDataSet ds;
    ds.SetData(packet);
    EXPECT_EQ(ds.RecordCount(), 0);
  }
  // Writes: a fee row for the other customer pays nothing of its balance; keyword rows of the
  // other customer are neither changed nor added.
  std::string fee = kFee;
  data.ExecSQL(session, fee, 1,
               Packed({{"WordCount", Variant(1)},
                       {"Customer_ID", Variant(static_cast<long long>(kOther))}}));
  const int64_t otherRec = std::stoll(scalar("select min(rec_id) from t02 where username = 10002"));
  int64_t changed = -1;
  pg.RunAs(TAccess::Write, kDemo, [&](TStorageConnection& c) {
    changed =
        c.WriteKeywords("UPDATE t02 SET keyword2 = :k WHERE rec_id = :key AND username = :Customer",
                        {{"k", Variant("taken")},
                         {"key", Variant(static_cast<long long>(otherRec))},
                         {"Customer", Variant(static_cast<long long>(c.Customer()))}});
  });
  EXPECT_EQ(changed, 0);
  EXPECT_THROW(pg.RunAs(TAccess::Write, kDemo,
                        [&](TStorageConnection& c) {
                          c.WriteKeywords(
                              "INSERT INTO t02 (username, keyword2, task_type) VALUES "
                              "(:Customer, 'planted', 18)",
                              {{"Customer", Variant(static_cast<long long>(c.Customer()))}});
                        }),
               Exception);
  EXPECT_EQ(scalar(otherState), before);
  EXPECT_EQ(scalar(otherRows), "1");
}

}  // namespace
}  // namespace tolvex::server
