// The data operations of tolvex-server, called through the services' proxies over a real channel:
// queries to packets, batches, the paged list and its kept result, statements, the four update
// operations with their ErrorIndex and transaction, the named keyword list, and the client's own
// workflows (adding keywords, recharging, editing) from its templates and the resolver's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

#include "live_server.h"
#include "platform/dataset/data_packet.h"
#include "tests/common/eventually.h"

namespace tolvex::server {
namespace {

std::vector<std::string> Column(TClientDataSet& ds, const std::string& name) {
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName(name)->AsString());
  return out;
}

std::vector<std::string> FieldNames(TClientDataSet& ds) {
  std::vector<std::string> out;
  for (int i = 0; i < ds.FieldCount(); ++i) out.push_back(ds.Field(i)->FieldName());
  return out;
}

TEST(DataServices, QueriesAnswerAddressedPacketsAndErrorTexts) {
  TLiveServer server("queries");
  auto db = Connect(server);
  // The customer record: its own row, the hash empty, addressed for a delta.
  std::string sql = kCustMainSql;
  Variant packet = db->Intf_QWServer->GetDataADO(
      sql, 1, Packed({{"Customer_ID", TFieldType::ftLargeint, Variant(10001LL)}}));
  ASSERT_FALSE(packet.IsNull()) << sql;
  TPacketReader reader(packet);
  ASSERT_NE(reader.OptParams().Find("TABLE_NAME"), nullptr);
  EXPECT_EQ(reader.OptParams().Find("TABLE_NAME")->Value.ToString(), "Customer_Index");
  EXPECT_EQ(reader.Fields()[0].OptParams.Find("ORIGIN")->Value.ToString(),
            "Customer_Index.Customer_ID");
  TClientDataSet cust;
  cust.SetData(packet);
  ASSERT_EQ(cust.RecordCount(), 1);
  EXPECT_EQ(cust.FieldByName("Customer_ID")->AsLargeInt(), 10001);
  EXPECT_EQ(cust.FieldByName("customer_pw")->AsString(), "");
  EXPECT_EQ(cust.FieldByName("YuAccount")->AsInteger(), 25);
  EXPECT_TRUE(cust.FieldByName("IsDK")->AsBoolean());
  EXPECT_EQ(cust.FieldByName("customer_pw")->DataType(), TFieldType::ftString);

  // Failures come back as Null with the reason in SQL: a text that is not one of the client's
  // queries, a database that is not the query's.
  const std::pair<std::string, int32_t> failures[] = {
      {"select nosuch from t02", 30001},
      {"select top 5 * from t02", 30001},
      {ListSql("  and [keyword2] = @word"), 30001},
  };
  for (const auto& [text, appId] : failures) {
    sql = text;
    EXPECT_TRUE(db->Intf_QWServer->GetDataADO(sql, appId, OwnUser()).IsNull()) << text;
    EXPECT_NE(sql.find("statement not accepted"), std::string::npos) << sql;
  }
  sql = kDSCodeSql;
  EXPECT_TRUE(db->Intf_QWServer->GetDataADO(sql, 777, OwnUser()).IsNull());
  EXPECT_NE(sql.find("AppID 777"), std::string::npos) << sql;
  sql = kDSCodeSql;
  EXPECT_TRUE(db->Intf_QWServer->GetDataADO(sql, 1, OwnUser()).IsNull());
  EXPECT_NE(sql.find("keyword database"), std::string::npos) << sql;
}

TEST(DataServices, BatchOpenOfTheLoginDatasets) {
  TLiveServer server("batch");
  auto db = Connect(server);
  Array_GetData queries;
  queries.Add().SQL = kDSCodeSql;
  queries.Items(0)->Params = Packed({{"UserName", TFieldType::ftLargeint, Variant(10001LL)}});
  queries.Add().SQL = kWordsAddSql;
  std::unique_ptr<Array_Results> results;
  EXPECT_EQ(db->Intf_QWServer->GetDataADOBatch(&queries, 30001, results), "");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->Count(), 2);
  TClientDataSet groups, add;
  groups.SetData(results->Items(0)->Data);
  EXPECT_EQ(Column(groups, "DSCode"), (std::vector<std::string>{"家政服务", "鲜花速递"}));
  add.SetData(results->Items(1)->Data);
  EXPECT_EQ(add.RecordCount(), 0);
  EXPECT_EQ(FieldNames(add), (std::vector<std::string>{
                                 "username", "keyword1", "keyword2", "url", "task_type", "PayNum",
                                 "rec_id", "TimeStart", "TimeEnd", "SelectFlag", "Agent_ID",
                                 "Add_Count", "IsDS", "DSCode", "AddUser", "RemainDays"}));
  EXPECT_EQ(add.FieldByName("rec_id")->DataType(), TFieldType::ftAutoInc);
  EXPECT_EQ(add.FieldByName("SelectFlag")->DataType(), TFieldType::ftBoolean);
  EXPECT_EQ(add.FieldByName("TimeEnd")->DataType(), TFieldType::ftDateTime);
  EXPECT_EQ(add.FieldByName("keyword2")->DataType(), TFieldType::ftString);

  // One failing statement fails the batch with its text and answers no packets.
  queries.Add().SQL = "select * from nosuch";
  const std::string error = db->Intf_QWServer->GetDataADOBatch(&queries, 30001, results);
  EXPECT_NE(error.find("statement not accepted"), std::string::npos) << error;
  EXPECT_TRUE(!results || results->Count() == 0);
}

TEST(DataServices, PagesComeFromTheKeptResultUntilItIsReleased) {
  TLiveServer server("paging");
  server.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
      "INSERT INTO t02 (username, keyword1, keyword2, task_type, DSCode) "
      "SELECT 10001, 'w' || i, 'w' || i, 18, 'P' FROM n;");
  auto db = Connect(server);
  struct LogOnFailure {
    TLiveServer& s;
    ~LogOnFailure() {
      if (::testing::Test::HasFailure() || std::uncaught_exceptions()) std::cerr << s.Log();
    }
  } logOnFailure{server};
  // The list with a title filter and a sort, as a paged grid writes them into its template.
  const std::string query = ListSql("   and [DSCode] = 'P'", " Order By rec_id");
  const Variant params = Packed({{"UserName", TFieldType::ftLargeint, Variant(10001LL)}});
  std::vector<std::string> seen;
  int32_t from = -1;
  for (int page = 0; page < 4; ++page) {
    std::string sql = query;
    int32_t recOut = 200, total = 0;
    const Variant packet = db->Intf_QWServer->GetDataListADO(sql, recOut, total, 30001, "list1",
                                                             200, from, params, "", "", 0);
    ASSERT_FALSE(packet.IsNull()) << sql;
    TClientDataSet ds;
    ds.SetData(packet);
    EXPECT_EQ(total, 450);  // the kept result's count, even after more rows were added
    EXPECT_EQ(recOut, page < 2 ? 200 : (page == 2 ? 50 : 0));
    EXPECT_EQ(ds.RecordCount(), recOut);
    for (const std::string& w : Column(ds, "keyword2")) seen.push_back(w);
    from = static_cast<int32_t>(seen.size());
    if (page == 0)  // rows added after the first page are not in the kept result
      server.Exec(
          "INSERT INTO t02 (username, keyword2, task_type, DSCode) VALUES "
          "(10001, 'late', 18, 'P');");
  }
  ASSERT_EQ(seen.size(), 450u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "w" + std::to_string(i + 1));

  // DBTopCount keeps the first rows only; a new first request runs the query again.
  std::string sql = query;
  int32_t recOut = 0, total = 0;
  db->Intf_QWServer->GetDataListADO(sql, recOut, total, 30001, "list1", 10, -1, params, "", "",
                                    100);
  EXPECT_EQ(total, 100);
  EXPECT_EQ(recOut, 10);
  sql = query;
  db->Intf_QWServer->GetDataListADO(sql, recOut, total, 30001, "list2", 10, -1, params, "", "", 0);
  EXPECT_EQ(total, 451);

  EXPECT_GT(server.Data().CachedBytes(), 0u);
  EXPECT_TRUE(db->Intf_QWServer->DestroyCacheADO(0, "list1"));
  EXPECT_FALSE(db->Intf_QWServer->DestroyCacheADO(0, "list1"));
  // A page of a result not kept here is not made up from a fresh run: the client is told to open
  // the list again (it may have been opened on another server).
  sql = query;
  recOut = 10;
  EXPECT_TRUE(db->Intf_QWServer
                  ->GetDataListADO(sql, recOut, total, 30001, "list1", 10, 200, params, "", "", 0)
                  .IsNull());
  EXPECT_EQ(sql, kListNotKeptText);
  EXPECT_GT(server.Data().CachedBytes(), 0u);  // list2 is still kept
  db.reset();                                  // the connection closes: its results go
  EXPECT_TRUE(Eventually([&] { return server.Data().CachedBytes() == 0; }));
}

TEST(DataServices, KeptResultsAreBounded) {
  TCacheLimits limits;
  limits.PerResult.MaxRows = 5;
  TLiveServer server("bounded", limits);
  auto db = Connect(server);
  std::string sql = ListSql();
  int32_t recOut = 0, total = 0;
  EXPECT_TRUE(
      db->Intf_QWServer->GetDataListADO(sql, recOut, total, 30001, "g", 2, -1, OwnUser(), "", "", 0)
          .IsNull());
  EXPECT_NE(sql.find("more than 5 rows"), std::string::npos) << sql;
  EXPECT_EQ(server.Data().CachedBytes(), 0u);

  // One customer's kept results have a bound of their own (here room for one list). Keeping one
  // more releases the customer's least recently used result, on any of its connections, and never
  // another customer's.
  TCacheLimits small;
  small.MaxBytesPerCustomer = 3000;
  TLiveServer server2("bounded2", small);
  auto db2 = Connect(server2);
  auto db3 = Connect(server2);  // the same customer's second client
  auto other = Connect(server2, "other", "other123");
  auto ask = [&](TClientDB& c, const char* id, int64_t customer, int32_t from) {
    std::string text = ListSql();
    return c.Intf_QWServer
                   ->GetDataListADO(text, recOut, total, 30001, id, 2, from, OwnUser(customer), "",
                                    "", 0)
                   .IsNull()
               ? text
               : "";
  };
  EXPECT_EQ(ask(*db2, "a", 10001, -1), "");
  EXPECT_EQ(ask(*other, "a", 10004, -1), "");
  const size_t kept = server2.Data().CachedBytes();
  EXPECT_EQ(ask(*db3, "b", 10001, -1), "");  // no failure: db2's "a" is released for it
  EXPECT_EQ(ask(*db3, "b", 10001, 2), "");
  EXPECT_EQ(ask(*db2, "a", 10001, 2), kListNotKeptText);
  EXPECT_EQ(ask(*other, "a", 10004, 2), "");
  EXPECT_EQ(server2.Data().CachedBytes(), kept);  // db3's "b" in place of db2's "a"
  // db2 opens "a" again: now db3's "b" is the one released.
  EXPECT_EQ(ask(*db2, "a", 10001, -1), "");
  EXPECT_EQ(ask(*db3, "b", 10001, 2), kListNotKeptText);
  EXPECT_EQ(ask(*db2, "a", 10001, 2), "");

  // A result larger than the bound by itself is refused, and nothing is released for it.
  std::string rows;
  for (int i = 0; i < 60; ++i)
    rows +=
        std::string(rows.empty() ? "" : ",") + "(10001, 'more" + std::to_string(i) + "', 18, 'P')";
  server2.Exec("INSERT INTO t02 (username, keyword2, task_type, DSCode) VALUES " + rows + ";");
  sql = ask(*db3, "big", 10001, -1);
  EXPECT_NE(sql.find("alone would exceed"), std::string::npos) << sql;
  EXPECT_EQ(ask(*db2, "a", 10001, 2), "");
  EXPECT_EQ(server2.Data().CachedBytes(), kept);
}

TEST(DataServices, TheKeywordListIsTheServersNamedQuery) {
  TLiveServer server("named");
  auto db = Connect(server);
  TClientDataSet list;
  OpenKeywordList(*db, list);
  EXPECT_EQ(FieldNames(list),
            (std::vector<std::string>{"username", "keyword1", "keyword2", "url", "task_type",
                                      "PayNum", "rec_id", "TimeStart", "TimeEnd", "SelectFlag",
                                      "Agent_ID", "Add_Count", "IsDS", "DSCode", "RemainDays",
                                      "LockStartTime", "mBaiduDown", "mBaiduNum", "mBaiduPos"}));
  // By group, then by drop-down position (none last).
  EXPECT_EQ(Column(list, "keyword2"),
            (std::vector<std::string>{"钟点工价格", "杭州家政公司", "保姆月嫂服务", "家庭保洁",
                                      "月嫂培训", "杭州鲜花速递", "生日鲜花", "玫瑰花预订",
                                      "西湖区鲜花店"}));
  TClientDataSet week;
  OpenKeywordList(*db, week, kWeekFilterText);
  EXPECT_EQ(Column(week, "keyword2"),
            (std::vector<std::string>{"钟点工价格", "杭州家政公司", "生日鲜花", "玫瑰花预订"}));
  for (week.First(); !week.Eof(); week.Next())
    EXPECT_LE(week.FieldByName("RemainDays")->AsInteger(), 7);

  // Title-filter conditions narrow the customer's own list; they never widen it.
  TClientDataSet flowers;
  OpenKeywordList(*db, flowers, " and [keyword2] LIKE '%鲜花%' AND [task_type] = 18");
  EXPECT_EQ(Column(flowers, "keyword2"),
            (std::vector<std::string>{"杭州鲜花速递", "生日鲜花", "西湖区鲜花店"}));
  TClientDataSet foreign;
  OpenKeywordList(*db, foreign, " and [username] = 10004");
  EXPECT_EQ(foreign.RecordCount(), 0);
  std::string error;
  for (const char* filter :
       {" and [keyword2] = 'x' or 1=1", " and [keyword2] = 'x' --", " and [customer_pw] = 'x'",
        " and (timeend<convert(char(10),getdate()+7,121))"}) {
    EXPECT_TRUE(db->Intf_LogicServer
                    ->Protect_OpenData(50001, 30001, "qryBaiduXL_sh", filter, OwnUser(), error)
                    .IsNull());
    EXPECT_NE(error.find("statement not accepted"), std::string::npos) << filter << ": " << error;
  }
  // The same list opened from its template, sorted by a header (a paged grid's ORDER BY).
  std::string sql = ListSql("  and (100 = 100)", " Order By keyword2 DESC,DSCode");
  TClientDataSet sorted;
  sorted.SetData(db->Intf_QWServer->GetDataADO(sql, 30001, OwnUser()));
  ASSERT_EQ(sorted.RecordCount(), 9) << sql;
  std::vector<std::string> words = Column(sorted, "keyword2");
  EXPECT_TRUE(std::is_sorted(words.rbegin(), words.rend())) << words.front();

  EXPECT_TRUE(
      db->Intf_LogicServer->Protect_OpenData(50001, 30001, "qryOther", "", Variant::Null(), error)
          .IsNull());
  EXPECT_NE(error.find("no query named qryOther"), std::string::npos) << error;
}

// The add dataset with new keyword rows for customer 10001, and the batch that adds them with the
// fee row paying one point card each.
void AddKeywordsBatch(TClientDB& db, const std::vector<std::string>& words, Array_UpData& batch) {
  std::string sql = kWordsAddSql;
  TClientDataSet add;
  add.SetData(db.Intf_QWServer->GetDataADO(sql, 30001, Variant::Null()));
  EXPECT_TRUE(add.Active()) << sql;
  const TDateTime now = db.GetServerNow();
  for (const std::string& word : words) {
    add.Append();
    add.FieldByName("username")->SetAsLargeInt(10001);
    add.FieldByName("keyword1")->SetAsString(word);
    add.FieldByName("keyword2")->SetAsString(word);
    add.FieldByName("url")->SetAsString("");
    add.FieldByName("task_type")->SetAsInteger(18);
    add.FieldByName("TimeStart")->SetValue(Variant::FromDate(now));
    add.FieldByName("TimeEnd")->SetValue(Variant::FromDate(now + 30));
    add.FieldByName("Agent_ID")->SetAsString("A001");
    add.FieldByName("Add_Count")->SetAsInteger(1);
    add.FieldByName("IsDS")->SetValue(Variant(false));
    add.FieldByName("DSCode")->SetAsString("鲜花速递");
    add.FieldByName("AddUser")->SetAsString("demo");
    add.Post();
  }
  MarkKey(add, "rec_id");
  AddDelta(batch, 0, add.GetDelta());
  AddStatement(batch, 1, kFeeSql, FeeParams(static_cast<int32_t>(words.size())));
}

TEST(DataServices, TheClientsWorkflowsAddRechargeAndEdit) {
  TLiveServer server("workflows");
  auto db = Connect(server);
  // Adding keywords: new rows into the empty add dataset plus the fee row, in one transaction.
  const TDateTime now = db->GetServerNow();
  Array_UpData batch;
  AddKeywordsBatch(*db, {"新词一", "新词二", "新词三"}, batch);
  int32_t errorIndex = -1;
  EXPECT_EQ(db->Intf_QWServer->UpdateDataTrans(&batch, 30001, 2, errorIndex), "");
  EXPECT_EQ(server.Balance(10001), 22);
  EXPECT_EQ(server.Scalar("select count(*) from t02 where keyword2 like '新词%' and username=10001 "
                          "and TimeEnd > '2000-01-01'"),
            "3");

  // Recharging two keywords by a month, paid by a fee row of two.
  TClientDataSet list;
  OpenKeywordList(*db, list);
  MarkKey(list, "rec_id");
  int ticked = 0;
  for (list.First(); !list.Eof() && ticked < 2; list.Next()) {
    const Variant end = list.FieldByName("TimeEnd")->Value();
    list.Edit();
    list.FieldByName("TimeEnd")->SetValue(Variant::FromDate(
        end.IsNull() || end.ToDateTime() < now ? now + 30 : end.ToDateTime() + 30));
    list.Post();
    ++ticked;
  }
  Array_UpData recharge;
  AddDelta(recharge, 0, list.GetDelta());
  AddStatement(recharge, 1, kFeeSql, FeeParams(2));
  EXPECT_EQ(db->Intf_QWServer->UpdateDataTrans(&recharge, 30001, 2, errorIndex), "");
  EXPECT_EQ(server.Balance(10001), 20);

  // Editing keyword texts costs nothing (the save of the list: its delta alone).
  list.MergeChangeLog();
  list.First();
  list.Edit();
  list.FieldByName("keyword2")->SetAsString("改过的词");
  list.Post();
  Array_UpData save;
  AddDelta(save, 0, list.GetDelta());
  EXPECT_EQ(db->Intf_QWServer->UpdateDataTrans(&save, 30001, 2, errorIndex), "");
  EXPECT_EQ(server.Scalar("select count(*) from t02 where keyword2 = '改过的词'"), "1");
  EXPECT_EQ(server.Balance(10001), 20);
  EXPECT_EQ(server.Scalar("select count(*) || ':' || sum(FeeWordNum) from Norvane.Customer_Fee"),
            "2:5");
}

// A save of many changed rows, of two column sets in turn: every row is written, or none when one
// of them, far into the save, is no longer the customer's.
TEST(DataServices, ASaveOfManyRowsIsWrittenWholeOrNotAtAll) {
  TLiveServer server("many_rows");
  server.Scalar(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 150) insert into "
      "t02 (username, task_type, keyword1, keyword2, DSCode) select 10001, 18, 'k' || i, 'old', "
      "'g' from n");
  auto db = Connect(server);
  TClientDataSet list;
  OpenKeywordList(*db, list);
  MarkKey(list, "rec_id");
  ASSERT_GT(list.RecordCount(), 150);
  int changed = 0, shortened = 0;
  int64_t farRow = 0, shortRow = 0;
  for (list.First(); !list.Eof(); list.Next(), ++changed) {
    list.Edit();
    list.FieldByName("keyword2")->SetAsString("new" + std::to_string(changed));
    // Ending earlier is free: these rows change both columns.
    const Variant end = list.FieldByName("TimeEnd")->Value();
    if (!end.IsNull()) {
      list.FieldByName("TimeEnd")->SetValue(Variant::FromDate(end.ToDateTime() - 1));
      if (shortened++ == 0) shortRow = list.FieldByName("rec_id")->AsLargeInt();
    }
    list.Post();
    if (changed == 120) farRow = list.FieldByName("rec_id")->AsLargeInt();
  }
  ASSERT_GT(shortened, 0);
  const Variant delta = list.GetDelta();
  const std::string far = std::to_string(farRow);

  server.Scalar("update t02 set username = 10003 where rec_id = " + far);
  const std::string before = server.Snapshot();
  const std::string error = db->Intf_QWServer->UpdateDataADO(delta, "rec_id", 30001, 2);
  EXPECT_NE(error.find("not one of the customer's rows"), std::string::npos) << error;
  EXPECT_EQ(server.Snapshot(), before);

  server.Scalar("update t02 set username = 10001 where rec_id = " + far);
  const std::string endBefore =
      server.Scalar("select TimeEnd from t02 where rec_id = " + std::to_string(shortRow));
  const int64_t balance = server.Balance(10001);
  EXPECT_EQ(db->Intf_QWServer->UpdateDataADO(delta, "rec_id", 30001, 2), "");
  EXPECT_NE(server.Scalar("select TimeEnd from t02 where rec_id = " + std::to_string(shortRow)),
            endBefore);
  EXPECT_EQ(server.Balance(10001), balance);
  EXPECT_EQ(
      server.Scalar("select count(*) from t02 where username = 10001 and keyword2 like 'new%'"),
      std::to_string(changed));
  EXPECT_EQ(server.Scalar("select keyword2 from t02 where rec_id = " + far), "new120");
}

TEST(DataServices, UpdateOperationsReportErrorIndexAndTransactionsWriteAllOrNothing) {
  TLiveServer server("updates");
  auto db = Connect(server);
  TClientDataSet list;
  OpenKeywordList(*db, list);
  MarkKey(list, "rec_id");
  list.First();
  list.Edit();
  list.FieldByName("keyword2")->SetAsString("第一");
  list.Post();
  const Variant delta = list.GetDelta();

  // UpdateDataADO: the delta alone.
  EXPECT_EQ(db->Intf_QWServer->UpdateDataADO(delta, "rec_id", 30001, 2), "");
  EXPECT_EQ(server.Scalar("select count(*) from t02 where keyword2 = '第一'"), "1");

  // A non-transactional batch stops at the failing entry; the ones before it stay applied.
  list.MergeChangeLog();
  list.Edit();
  list.FieldByName("keyword2")->SetAsString("第二");
  list.Post();
  Array_UpData batch;
  AddDelta(batch, 0, list.GetDelta());
  AddStatement(batch, 2, "update t02 set nosuch = 1", Variant::Null());
  int32_t errorIndex = -1;
  std::string error = db->Intf_QWServer->UpdateDataADOBatch(&batch, 30001, 2, errorIndex);
  EXPECT_NE(error.find("statement not accepted"), std::string::npos) << error;
  EXPECT_EQ(errorIndex, 2);
  EXPECT_EQ(server.Scalar("select count(*) from t02 where keyword2 = '第二'"), "1");

  // The same as one transaction: nothing of it is written.
  list.MergeChangeLog();
  list.Edit();
  list.FieldByName("keyword2")->SetAsString("第三");
  list.Post();
  Array_UpData trans;
  AddDelta(trans, 0, list.GetDelta());
  AddStatement(trans, 1, kFeeSql, FeeParams(1));
  AddStatement(trans, 2, "update t02 set nosuch = 1", Variant::Null());
  const std::string before = server.Snapshot();
  error = db->Intf_QWServer->UpdateDataTrans(&trans, 30001, 2, errorIndex);
  EXPECT_NE(error.find("statement not accepted"), std::string::npos) << error;
  EXPECT_EQ(errorIndex, 2);
  EXPECT_EQ(server.Snapshot(), before);

  // UpdateADOUseSQL names the tables by its two forms; the client changes keyword rows with it,
  // and never deletes them.
  list.CancelUpdates();
  list.Last();
  const int64_t recId = list.FieldByName("rec_id")->AsLargeInt();
  list.Edit();
  list.FieldByName("keyword2")->SetAsString("第四");
  list.Post();
  EXPECT_EQ(
      db->Intf_QWServer->UpdateADOUseSQL("Select * From t02", "Select * From t02",
                                         "Delete From t02", list.GetDelta(), "rec_id", 30001, 2),
      "");
  EXPECT_EQ(server.Scalar("select keyword2 from t02 where rec_id = " + std::to_string(recId)),
            "第四");
  error = db->Intf_QWServer->UpdateADOUseSQL("Select * From t02; drop table t02", "", "",
                                             list.GetDelta(), "rec_id", 30001, 2);
  EXPECT_NE(error.find("Refused"), std::string::npos) << error;
  error = db->Intf_QWServer->UpdateADOUseSQL("Select * From Customer_Index", "", "",
                                             list.GetDelta(), "rec_id", 30001, 2);
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;
  list.MergeChangeLog();
  list.Delete();
  const std::string beforeDelete = server.Snapshot();
  error =
      db->Intf_QWServer->UpdateADOUseSQL("Select * From t02", "Select * From t02",
                                         "Delete From t02", list.GetDelta(), "rec_id", 30001, 2);
  EXPECT_NE(error.find("never deletes"), std::string::npos) << error;
  EXPECT_EQ(server.Snapshot(), beforeDelete);

  // Stored procedures: SQLite has none, and the server defines none.
  Array_UpData proc;
  Struct_UpData& p = proc.Add();
  p.DSIndex = 0;
  p.UpdateKind = -2;
  p.ExtInfo = "sp_Recalc";
  error = db->Intf_QWServer->UpdateDataADOBatch(&proc, 30001, 2, errorIndex);
  EXPECT_NE(error.find("sp_Recalc is not defined"), std::string::npos) << error;
  Variant params = Variant::Null();
  EXPECT_ANY_THROW(db->Intf_QWServer->ExecStoredProc("sp_Recalc", 30001, params));
}

TEST(DataServices, StatementsAndTheOperationsThisServerDoesNotOffer) {
  TLiveServer server("statements");
  auto db = Connect(server);
  // The one statement the client executes is its fee row; a fee row alone pays and adds nothing.
  std::string sql = kFeeSql;
  EXPECT_TRUE(db->Intf_QWServer->ExecSQL(sql, 30001, FeeParams(0))) << sql;
  EXPECT_EQ(server.Scalar("select count(*) from Norvane.Customer_Fee"), "1");
  sql = "update t02 set url = 'http://x' where (username=:UserName) and task_type = 18";
  EXPECT_FALSE(db->Intf_QWServer->ExecSQL(sql, 30001, OwnUser()));
  EXPECT_NE(sql.find("statement not accepted"), std::string::npos) << sql;
  EXPECT_EQ(server.Scalar("select count(*) from t02 where url = 'http://x'"), "0");

  sql = "select 1";
  EXPECT_FALSE(db->Intf_QWServer->ExecSQL_Go(sql, 30001));
  EXPECT_EQ(sql, "ExecSQL_Go is not offered by this server");
  std::string error;
  EXPECT_FALSE(db->Intf_LogicServer->JiFen2Card(50001, 10001, 5, error));
  EXPECT_EQ(error, "JiFen2Card is not offered by this server");
  EXPECT_ANY_THROW(db->Intf_QWServer->ReturnValue("select 1", 30001, 0));
}

TEST(DataServices, ABatchUnderARequestIdIsAppliedOncePerCustomer) {
  TLiveServer server("once");
  auto db = Connect(server);
  auto count = [&] {
    return server.Scalar("select count(*) from t02 where keyword2 like '一次%' and username=10001");
  };
  Array_UpData batch;
  AddKeywordsBatch(*db, {"一次甲", "一次乙"}, batch);
  int32_t errorIndex = -1;
  EXPECT_EQ(db->Intf_QWServer->UpdateDataTransOnce("{r-1}", &batch, 30001, 2, errorIndex), "");
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(server.Balance(10001), 23);
  // Sent again (its answer was lost): answered as applied, nothing added or paid twice.
  EXPECT_EQ(db->Intf_QWServer->UpdateDataTransOnce("{r-1}", &batch, 30001, 2, errorIndex), "");
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(server.Balance(10001), 23);
  EXPECT_NE(server.Log().find("{r-1} answered as applied"), std::string::npos) << server.Log();
  // Without an id the same batch is a new one.
  EXPECT_EQ(db->Intf_QWServer->UpdateDataTrans(&batch, 30001, 2, errorIndex), "");
  EXPECT_EQ(count(), "4");

  // A batch that fails records nothing: its id still applies the corrected batch.
  Array_UpData unpaid;
  AddKeywordsBatch(*db, {"一次丙"}, unpaid);
  unpaid.Items(1)->Params = FeeParams(0);
  EXPECT_NE(db->Intf_QWServer->UpdateDataTransOnce("r-2", &unpaid, 30001, 2, errorIndex), "");
  EXPECT_EQ(count(), "4");
  Array_UpData paid;
  AddKeywordsBatch(*db, {"一次丙"}, paid);
  EXPECT_EQ(db->Intf_QWServer->UpdateDataTransOnce("r-2", &paid, 30001, 2, errorIndex), "");
  EXPECT_EQ(count(), "5");

  // Ids are short plain texts; anything else is refused before the batch is looked at.
  const std::string before = server.Snapshot();
  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a b"),
                                std::string("x';drop table t02;--")}) {
    const std::string error =
        db->Intf_QWServer->UpdateDataTransOnce(id, &paid, 30001, 2, errorIndex);
    EXPECT_NE(error.find("Refused: a request id"), std::string::npos) << id << ": " << error;
  }
  EXPECT_EQ(server.Snapshot(), before);
  // The table of applied ids is the server's own.
  std::string sql = "select * from applied_request";
  EXPECT_TRUE(db->Intf_QWServer->GetDataADO(sql, 30001, Variant::Null()).IsNull());
  EXPECT_NE(sql.find("statement not accepted"), std::string::npos) << sql;
  // An empty batch changes nothing, and its id is not remembered.
  const std::string remembered = server.Scalar("select count(*) from applied_request");
  Array_UpData empty;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(db->Intf_QWServer->UpdateDataTransOnce("empty-" + std::to_string(i), &empty, 30001, 2,
                                                     errorIndex),
              "");
  EXPECT_EQ(server.Scalar("select count(*) from applied_request"), remembered);
}

TEST(DataServices, TheLoginIsSentAgainWhenTheConnectionWasReplaced) {
  TLiveServer server("relogin");
  auto db = Connect(server);
  auto accepted = [&] {
    const std::string log = server.Log();
    size_t n = 0;
    for (size_t at = log.find("accepted (customer 10001)"); at != std::string::npos;
         at = log.find("accepted (customer 10001)", at + 1))
      ++n;
    return n;
  };
  ASSERT_EQ(accepted(), 1u);
  // The connection goes; the channel connects again on its own, and the server knows no login
  // on the new connection.
  db->ROSuperTcpChannel.Worker().CloseConnection();
  ASSERT_TRUE(Eventually(
      [&] {
        return server.Log().find("connection 2") != std::string::npos &&
               db->ROSuperTcpChannel.Connected();
      },
      std::chrono::milliseconds(15000)))
      << server.Log();
  std::string sql = kDSCodeSql;
  const Variant packet = db->Intf_QWServer->GetDataADO(sql, 30001, OwnUser());
  EXPECT_FALSE(packet.IsNull()) << sql;
  EXPECT_EQ(accepted(), 2u) << server.Log();
  EXPECT_NE(server.Log().find("Not logged in"), std::string::npos);

  // A module that never logged in does not try: the refusal stays a silent abort.
  auto stranger = std::make_unique<TClientDB>();
  ASSERT_TRUE(ConnectServer(*stranger, server.Endpoint()));
  EXPECT_THROW(stranger->Intf_QWServer->GetDataADO(sql, 30001, Variant::Null()), EServerAbort);
  EXPECT_EQ(accepted(), 2u);
}

}  // namespace
}  // namespace tolvex::server
