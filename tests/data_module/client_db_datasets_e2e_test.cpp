// The data module's dataset operations end to end: TClientDB against tolvex-server as a real
// process with its demo data, logged in as the demo customer (10001, 25 point cards, 9 keywords
// in two groups), with the datasets and statements of the client's own workflows.
//
// A test that needs an operation the server answers as "not offered" is skipped with that reason;
// any other failure of the operation fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "data/client_db.h"
#include "data/client_values.h"
#include "platform/core/process_info.h"
#include "platform/rpc/abort.h"
#include "tests/data_module/server_process.h"

namespace tolvex {
namespace {

using namespace tolvex::e2e;

struct TRecordingUI : IClientDBUserInterface {
  std::vector<std::string> Messages, Clipboard;
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void SetClipboardText(const std::string& text) override { Clipboard.push_back(text); }
};

// The channel's reason for an exception reply saying the server does not offer the operation.
bool IsNotOfferedText(const std::string& why) {
  return why.find("not served") != std::string::npos || why.find("not offer") != std::string::npos;
}

// True when the call ended in the silent abort because the server does not offer the operation.
bool NotOffered(TClientDB& db, const std::function<void()>& call, std::string& why) {
  try {
    call();
    return false;
  } catch (const EAbort&) {
    why = db.ROSuperTcpChannel.LastErrorStr();
    return IsNotOfferedText(why);
  }
}

#define SKIP_UNLESS_OFFERED(...)                                                   \
  do {                                                                             \
    std::string why_;                                                              \
    if (NotOffered(                                                                \
            *db, [&] { __VA_ARGS__; }, why_))                                      \
      GTEST_SKIP() << "tolvex-server does not offer this operation yet: " << why_; \
  } while (0)

template <class F>
F* Flagged(F* f, TProviderFlags flags, bool readOnly = false) {
  f->ProviderFlags = flags;
  f->ReadOnly = readOnly;
  return f;
}

// Template lines by index; the lines not given are empty.
void SetTemplate(ThDataSet& ds, size_t count,
                 const std::vector<std::pair<size_t, std::string>>& at) {
  std::vector<std::string> lines(count);
  for (const auto& [i, text] : at) lines[i] = text;
  ds.SQL.Assign(lines);
}

const char* kListHead =
    "select username,keyword1,keyword2,url,task_type,  0  as PayNum, "
    "rec_id,TimeStart,TimeEnd, CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,";
const char* kRemainDays =
    "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
    "RemainDays";
const char* kWeekFilter = " and (timeend<convert(char(10),getdate()+7,120)) ";

// The window's datasets, as the workflows define them.
struct TWorkflowSets {
  ThDataSet qryDSCode, qryWords_Add, qryCustMain, qryBaiduXL_sh, qryFeeAdd;

  TWorkflowSets() {
    qryDSCode.SetName("qryDSCode");
    SetTemplate(qryDSCode, 16,
                {{0, "select distinct DSCode"},
                 {2, "  "},
                 {3, "  from t02"},
                 {6, "  Where (username=:UserName) and (task_type=57)"},
                 {9, "  and (100 = 100)"},
                 {12, "    order by DSCode"}});
    qryDSCode.zFilterLine = 9;
    qryDSCode.zOrderByLine = 12;
    qryDSCode.zFromLine = 3;
    qryDSCode.Params.ParamByName("UserName").SetAsLargeInt(LoginUserID);
    qryDSCode.PacketRecords = 200;
    qryDSCode.FetchOnDemand = false;

    qryWords_Add.SetName("qryWords_Add");
    SetTemplate(qryWords_Add, 16,
                {{0, std::string(kListHead) + "AddUser,"},
                 {1, std::string(kRemainDays) + " "},
                 {2, "  "},
                 {3, "  "},
                 {4, "  from t02 "},
                 {7, "  Where (1=0)"}});
    qryWords_Add.PacketRecords = 200;
    qryWords_Add.FetchOnDemand = false;
    AddKeywordFields(qryWords_Add, true);

    qryCustMain.SetName("qryCustMain");
    SetTemplate(qryCustMain, 10,
                {{0, "select *"},
                 {4, "  from Norvane.dbo.Customer_Index"},
                 {5, "  Where Customer_ID=:Customer_ID"}});
    qryCustMain.zFlagAppID = 1;
    qryCustMain.Params.ParamByName("Customer_ID").SetAsLargeInt(LoginUserID);

    qryBaiduXL_sh.SetName("qryBaiduXL_sh");
    SetTemplate(qryBaiduXL_sh, 19,
                {{0, kListHead},
                 {1, std::string(kRemainDays) + ",LockStartTime,"},
                 {2, "  mBaiduDown, mBaiduNum, mBaiduPos"},
                 {4, "  "},
                 {5, "  "},
                 {6, "  from t02"},
                 {9, "  Where (username=:UserName) and (task_type=18)"},
                 {12, "  and (100 = 100)"},
                 {15, "    order by DSCode, IsNull(Pos_Now, 10000) "}});
    qryBaiduXL_sh.zFilterLine = 12;
    qryBaiduXL_sh.zOrderByLine = 15;
    qryBaiduXL_sh.zFromLine = 6;
    qryBaiduXL_sh.zFlagAppID = 30001;
    qryBaiduXL_sh.PacketRecords = 200;
    qryBaiduXL_sh.FetchOnDemand = false;
    TParam& user = qryBaiduXL_sh.Params.ParamByName("UserName");
    user.SetAsLargeInt(LoginUserID);
    user.ParamType = TParamType::ptInput;
    AddKeywordFields(qryBaiduXL_sh, false);

    qryFeeAdd.SetName("qryFeeAdd");
    std::vector<std::string> fee = {
        "insert into Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,"
        "FeeMode,FeePrice,FeeWordNum,IsJS,JSPrice)",
        "\t\tselect Replace(newid(), '-', ''), Agent_Code, Customer_ID, Customer_Name, '', "
        "convert(char(10),getdate(),120), FeeMode, FeePrice ,",
        "\t\t:WordCount, 0, JSPrice",
        "\t\tfrom Norvane.dbo.Customer_index b where b.Customer_ID=:Customer_ID and "
        "(Isnull(b.IsDK,0)=1)"};
    fee.resize(20, " ");
    qryFeeAdd.SQL.Assign(fee);
    TParam& words = qryFeeAdd.Params.ParamByName("WordCount");
    words.DataType = TFieldType::ftInteger;
    words.Size = 4;
    words.ParamType = TParamType::ptInput;
    TParam& cust = qryFeeAdd.Params.ParamByName("Customer_ID");
    cust.DataType = TFieldType::ftLargeint;
    cust.Size = 8;
    cust.ParamType = TParamType::ptInput;
  }

  // The persistent fields of the keyword datasets with their provider flags.
  static void AddKeywordFields(ThDataSet& ds, bool adding) {
    const TProviderFlags def = kDefaultProviderFlags;
    Flagged(ds.AddField<TAutoIncField>("rec_id"), pfInUpdate | pfInWhere | pfInKey, true);
    ds.AddField<TLargeintField>("username");
    ds.AddField<ThStringField>("keyword1", 50);
    ds.AddField<ThStringField>("keyword2", 100);
    ds.AddField<ThStringField>("url", 500);
    ds.AddField<TIntegerField>("task_type");
    Flagged(ds.AddField<TIntegerField>("RemainDays"), 0, true);
    ds.AddField<TDateTimeField>("TimeStart");
    ds.AddField<TDateTimeField>("TimeEnd");
    Flagged(ds.AddField<TIntegerField>("PayNum"), 0);
    Flagged(ds.AddField<TBooleanField>("SelectFlag"), 0);
    Flagged(ds.AddField<ThStringField>("Agent_ID", 50), adding ? def : pfInWhere);
    Flagged(ds.AddField<TIntegerField>("Add_Count"), pfInUpdate);
    ds.AddField<TBooleanField>("IsDS");
    ds.AddField<ThStringField>("DSCode", 50);
    if (adding) {
      ds.AddField<ThStringField>("AddUser", 50);
      return;
    }
    ds.AddField<TBooleanField>("mBaiduDown");
    ds.AddField<TIntegerField>("mBaiduNum");
    ds.AddField<TIntegerField>("mBaiduPos");
    ds.AddField<TDateTimeField>("LockStartTime");
  }
};

std::vector<int32_t> RecIds(ThDataSet& ds) {
  std::vector<int32_t> ids;
  for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("rec_id")->AsInteger());
  return ids;
}

class DataSetsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = std::filesystem::temp_directory_path() /
              ("tolvex_dsops_" + std::to_string(CurrentProcessId()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    server = std::make_unique<ServerProcess>(fFolder.string());
    server->Start();
    db = std::make_unique<TClientDB>();
    db->SetUserInterface(&ui);
    ASSERT_TRUE(ConnectServer(*db, server->Endpoint()));
    std::string error;
    LoginUserName = AnsiString("demo");
    ASSERT_EQ(db->SendLoginInfo(LoginUserName, Protected("demo123"), error), lrAccepted) << error;
    ASSERT_EQ(LoginUserID, 10001);
    sets = std::make_unique<TWorkflowSets>();
  }
  void TearDown() override {
    sets.reset();
    db.reset();
    server.reset();
    std::filesystem::remove_all(fFolder);
  }

  // The keyword list as the page change loads it.
  void LoadList(const std::string& filter = "") {
    sets->qryBaiduXL_sh.SQL.Set(12, filter);
    db->OpenProtectData(sets->qryBaiduXL_sh, "qryBaiduXL_sh", filter, 30001);
  }
  int32_t Balance() {
    db->OpenDataBatch({&sets->qryCustMain}, 1);
    EXPECT_TRUE(sets->qryCustMain.Active());
    return sets->qryCustMain.Active() ? sets->qryCustMain.FieldByName("YuAccount")->AsInteger()
                                      : -1;
  }
  // Appends new keywords to qryWords_Add as the add workflow fills them.
  void AppendKeywords(const std::vector<std::string>& words, const std::string& group) {
    ThDataSet& add = sets->qryWords_Add;
    const TDateTime now = db->GetServerNow();
    for (const std::string& w : words) {
      add.Append();
      add.FieldByName("username")->SetAsLargeInt(LoginUserID);
      add.FieldByName("keyword1")->SetAsString(w);
      add.FieldByName("keyword2")->SetAsString(w);
      add.FieldByName("url")->SetAsString("");
      add.FieldByName("task_type")->SetAsInteger(18);
      add.FieldByName("TimeStart")->SetAsDateTime(now);
      add.FieldByName("TimeEnd")->SetAsDateTime(now + 30);
      add.FieldByName("Agent_ID")->SetAsString("A001");
      add.FieldByName("Add_Count")->SetAsInteger(1);
      add.FieldByName("IsDS")->SetAsBoolean(false);
      add.FieldByName("DSCode")->SetAsString(group);
      add.FieldByName("AddUser")->SetAsString("demo");
      add.Post();
    }
    sets->qryFeeAdd.Params.ParamByName("WordCount")
        .SetAsInteger(static_cast<int32_t>(words.size()));
    sets->qryFeeAdd.Params.ParamByName("Customer_ID").SetAsLargeInt(LoginUserID);
  }
  std::string ServerLog() const { return ReadFile(fFolder.string() + "/server.log"); }

  std::filesystem::path fFolder;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<TClientDB> db;
  std::unique_ptr<TWorkflowSets> sets;
  TRecordingUI ui;
};

TEST_F(DataSetsEndToEnd, LoginBatchOpensAndTheProtectedList) {
  SKIP_UNLESS_OFFERED({
    std::unique_ptr<Array_Results> r;
    Array_GetData none;
    db->Intf_QWServer->GetDataADOBatch(&none, 30001, r);
  });
  SKIP_UNLESS_OFFERED({
    std::string e;
    db->Intf_LogicServer->Protect_OpenData(50001, 30001, "qryBaiduXL_sh", "", Variant::Null(), e);
  });
  db->OpenDataBatch({&sets->qryDSCode, &sets->qryWords_Add}, 30001);
  ASSERT_TRUE(sets->qryDSCode.Active()) << ServerLog();
  EXPECT_EQ(sets->qryDSCode.RecordCount(), 2);
  ASSERT_TRUE(sets->qryWords_Add.Active());
  EXPECT_EQ(sets->qryWords_Add.RecordCount(), 0);
  EXPECT_TRUE(sets->qryWords_Add.IsOpenData);

  EXPECT_EQ(Balance(), 25);
  ThDataSet& cust = sets->qryCustMain;
  EXPECT_TRUE(cust.FieldByName("IsDK")->AsBoolean());
  EXPECT_EQ(cust.FieldByName("customer_pw")->AsString(), "");  // never the hash

  LoadList();
  ThDataSet& list = sets->qryBaiduXL_sh;
  ASSERT_TRUE(list.Active()) << (ui.Messages.empty() ? "" : ui.Messages.back());
  EXPECT_EQ(list.RecordCount(), 9);
  // Ordered by group, then by drop-down position with the keywords not showing last.
  list.First();
  EXPECT_EQ(list.FieldByName("DSCode")->AsString(), "家政服务");
  EXPECT_EQ(list.FieldByName("keyword2")->AsString(), "钟点工价格");
  EXPECT_GE(list.FieldByName("RemainDays")->AsInteger(), 5);  // 5.5 days: 5 or 6 day boundaries
  EXPECT_LE(list.FieldByName("RemainDays")->AsInteger(), 6);

  LoadList(kWeekFilter);
  EXPECT_EQ(list.RecordCount(), 4);  // due within a week, or expired
  EXPECT_TRUE(ui.Messages.empty());

  // An unknown query: the server's text is shown and the list keeps what it had.
  db->OpenProtectData(list, "qryNoSuchQuery", "", 30001);
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_FALSE(ui.Messages[0].empty());
  EXPECT_EQ(list.RecordCount(), 4);
}

TEST_F(DataSetsEndToEnd, OpenDataAndPagesThroughTheListWithThePageCache) {
  SKIP_UNLESS_OFFERED({
    std::string sql = "select 1";
    db->Intf_QWServer->GetDataADO(sql, 30001, Variant::Null());
  });
  SKIP_UNLESS_OFFERED({
    std::string sql = "select rec_id from t02 where username=10001";
    int32_t out = 0, total = 0;
    db->Intf_QWServer->GetDataListADO(sql, out, total, 30001, "PROBE", 1, -1, Variant::Null(), "",
                                      "", 0);
  });
  ThDataSet& list = sets->qryBaiduXL_sh;
  list.OpenData();  // through the hook
  ASSERT_TRUE(list.Active()) << (ui.Clipboard.empty() ? ServerLog() : ui.Clipboard.back());
  const std::vector<int32_t> all = RecIds(list);
  ASSERT_EQ(all.size(), 9u);

  // Pages of 4: 4, 4, 1 rows; back and forth through the page cache.
  list.PacketRecords = 4;
  list.OpenList();
  ASSERT_TRUE(list.Active()) << (ui.Messages.empty() ? "" : ui.Messages.back());
  EXPECT_EQ(list.GetAllCount(), 9);
  EXPECT_TRUE(list.NeedDestroyCache());
  std::vector<std::vector<int32_t>> pages = {RecIds(list)};
  while (list.GetNextPage()) pages.push_back(RecIds(list));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].size(), 1u);
  std::vector<int32_t> joined;
  for (const auto& p : pages) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(joined, all);
  ASSERT_TRUE(list.GetPriorPage());
  EXPECT_EQ(RecIds(list), pages[1]);
  ASSERT_TRUE(list.GetPriorPage());
  EXPECT_EQ(RecIds(list), pages[0]);
  EXPECT_FALSE(list.GetPriorPage());
  ASSERT_TRUE(list.GetNextPage());
  EXPECT_EQ(RecIds(list), pages[1]);

  // The server loses the kept result (as after a failover to another server): the next page is
  // still the right one; the client opened the list again there.
  list.FetchOnDemand = false;
  list.OpenList();
  ASSERT_TRUE(db->Intf_QWServer->DestroyCacheADO(0, list.GlobalID()));
  ASSERT_TRUE(list.GetNextPage());
  EXPECT_EQ(RecIds(list), pages[1]);
  ASSERT_TRUE(db->Intf_QWServer->DestroyCacheADO(0, list.GlobalID()));  // kept again
  ASSERT_TRUE(list.GetNextPage());
  EXPECT_EQ(RecIds(list), pages[2]);

  // Fetch on demand: moving to the end brings the remaining rows in one request.
  list.FetchOnDemand = true;
  list.OpenList();
  list.Last();
  EXPECT_EQ(RecIds(list), all);

  // The whole result in one request (-2).
  Variant data;
  int32_t n = -2;
  db->GetDataList(&list, data, n);
  ThDataSet whole;
  whole.SetData(data);
  EXPECT_EQ(RecIds(whole), all);

  EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(DataSetsEndToEnd, ReopeningAListReleasesTheServersResult) {
  SKIP_UNLESS_OFFERED(db->Intf_QWServer->DestroyCacheADO(0, "PROBE"));
  ThDataSet& list = sets->qryBaiduXL_sh;
  ThDataSet& groups = sets->qryDSCode;
  groups.zFlagAppID = 30001;
  for (ThDataSet* ds : {&list, &groups}) {
    ds->PacketRecords = 3;
    ds->OpenList();
    ASSERT_TRUE(ds->NeedDestroyCache()) << ds->GetName();
  }
  // OpenData releases the kept result first (the hook); the server holds the other list's still.
  list.OpenData();
  EXPECT_FALSE(list.NeedDestroyCache());
  EXPECT_EQ(list.RecordCount(), 9);
  EXPECT_FALSE(db->Intf_QWServer->DestroyCacheADO(0, list.GlobalID()));
  EXPECT_TRUE(db->Intf_QWServer->DestroyCacheADO(0, groups.GlobalID()));
  EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(DataSetsEndToEnd, OpenList2AsksTheDatabaseTenAbove) {
  SKIP_UNLESS_OFFERED({
    std::string sql = "select rec_id from t02 where username=10001";
    int32_t out = 0, total = 0;
    db->Intf_QWServer->GetDataListADO(sql, out, total, 30001, "PROBE", 1, -1, Variant::Null(), "",
                                      "", 0);
  });
  ThDataSet& list = sets->qryBaiduXL_sh;
  list.zFlagAppID = 29991;  // the keyword database is 30001
  list.PacketRecords = 3;
  db->OpenList2(&list);
  ASSERT_TRUE(list.Active()) << (ui.Messages.empty() ? "" : ui.Messages.back());
  EXPECT_EQ(list.zFlagDBTopCount, 10000);
  EXPECT_EQ(list.GetAllCount(), 9);
  EXPECT_EQ(list.RecordCount(), 3);
  EXPECT_EQ(list.RememberRecNo, 3);
  EXPECT_FALSE(list.IsOpenData);
  EXPECT_TRUE(list.NeedDestroyCache());

  list.zFlagAppID = 5;  // 15 names no database: the server's text is shown
  db->OpenList2(&list);
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_NE(ui.Messages[0].find(": " + list.CommandText()), std::string::npos);
}

TEST_F(DataSetsEndToEnd, ServerErrorsOfTheOpens) {
  SKIP_UNLESS_OFFERED({
    std::string sql = "select 1";
    db->Intf_QWServer->GetDataADO(sql, 30001, Variant::Null());
  });
  SKIP_UNLESS_OFFERED({
    std::unique_ptr<Array_Results> r;
    Array_GetData none;
    db->Intf_QWServer->GetDataADOBatch(&none, 30001, r);
  });
  ThDataSet bad;
  bad.SetName("qryBad");
  bad.zFlagAppID = 30001;
  bad.SQL.Assign({"select NoSuchColumn from t02 where username=:UserName"});
  bad.Params.ParamByName("UserName").SetAsLargeInt(LoginUserID);

  // OpenData: the server's text on the clipboard, nothing shown, the dataset closed.
  bad.OpenData();
  EXPECT_FALSE(bad.Active());
  ASSERT_EQ(ui.Clipboard.size(), 1u);
  EXPECT_FALSE(ui.Clipboard[0].empty());
  EXPECT_TRUE(ui.Messages.empty());

  // GetDataList for all rows: nothing changes, nothing is shown.
  Variant data = Variant(std::string("untouched"));
  int32_t n = -2;
  db->GetDataList(&bad, data, n);
  EXPECT_EQ(data.ToString(), "untouched");
  EXPECT_TRUE(ui.Messages.empty());

  // OpenList: shown with the command text.
  bad.PacketRecords = 10;
  bad.OpenList();
  EXPECT_FALSE(bad.Active());
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_NE(ui.Messages[0].find(": " + bad.CommandText()), std::string::npos);

  // A batch with one failing statement reloads none of its datasets and shows nothing.
  db->OpenDataBatch({&sets->qryDSCode}, 30001);
  ASSERT_EQ(sets->qryDSCode.RecordCount(), 2);
  sets->qryDSCode.SQL.Set(9, "  and (DSCode='鲜花速递')");
  db->OpenDataBatch({&sets->qryDSCode, &bad}, 30001);
  EXPECT_EQ(sets->qryDSCode.RecordCount(), 2);
  EXPECT_EQ(ui.Messages.size(), 1u);

  // A string parameter without a size: raised before anything is sent or changed.
  ThDataSet byCode;
  byCode.SetName("qryByCode");
  byCode.SQL.Assign({"select DSCode from t02 where (username=:UserName) and (DSCode=:Code)"});
  byCode.Params.ParamByName("UserName").SetAsLargeInt(LoginUserID);
  byCode.Params.ParamByName("Code").SetAsString("鲜花速递");
  EXPECT_THROW(db->OpenDataBatch({&sets->qryDSCode, &byCode}, 1), EDatabaseError);
  EXPECT_EQ(sets->qryDSCode.zFlagAppID, 30001);
  byCode.Params.ParamByName("Code").Size = 50;
  // Sent, it is no statement of this client's: the server refuses the batch, nothing reloads.
  db->OpenDataBatch({&sets->qryDSCode, &byCode}, 30001);
  EXPECT_EQ(sets->qryDSCode.RecordCount(), 2);
  EXPECT_FALSE(byCode.Active());
  // A title filter written into the template's filter line narrows the reopened list.
  sets->qryDSCode.SQL.Set(9, "  and (DSCode='鲜花速递')");
  db->OpenDataBatch({&sets->qryDSCode}, 30001);
  EXPECT_EQ(sets->qryDSCode.RecordCount(), 1);
}

TEST_F(DataSetsEndToEnd, AddingKeywordsIsOneTransaction) {
  SKIP_UNLESS_OFFERED({
    Array_UpData none;
    int32_t i = 0;
    db->Intf_QWServer->UpdateDataTrans(&none, 30001, 2, i);
  });
  db->OpenDataBatch({&sets->qryWords_Add}, 30001);
  AppendKeywords({"e2e one", "e2e two", "e2e three"}, "鲜花速递");
  EXPECT_TRUE(db->UpdateDataBatchTrans({&sets->qryWords_Add, &sets->qryFeeAdd}, rlmNone, 30001, 2))
      << ServerLog();
  EXPECT_EQ(sets->qryWords_Add.ChangeCount(), 3);  // ReLoadMode 0 keeps the change log
  EXPECT_EQ(Balance(), 22);
  LoadList();
  EXPECT_EQ(sets->qryBaiduXL_sh.RecordCount(), 12);
  EXPECT_TRUE(sets->qryBaiduXL_sh.Locate("keyword2", Variant(std::string("e2e two"))));
}

TEST_F(DataSetsEndToEnd, ATransactionFailingHalfWayWritesNothing) {
  SKIP_UNLESS_OFFERED({
    Array_UpData none;
    int32_t i = 0;
    db->Intf_QWServer->UpdateDataTrans(&none, 30001, 2, i);
  });
  ThDataSet failing;  // a last entry that cannot run: after the rows and the fee were applied
  failing.SetName("qryFailing");
  failing.SetzSPName("up_NoSuchProcedure");
  ThDataSet badStatement;
  badStatement.SetName("qryBadStatement");
  badStatement.SQL.Assign({"update t02 set NoSuchColumn=1 where username=:UserName"});
  badStatement.Params.ParamByName("UserName").SetAsLargeInt(LoginUserID);
  for (ThDataSet* last : {&failing, &badStatement}) {
    db->OpenDataBatch({&sets->qryWords_Add}, 30001);
    AppendKeywords({"half one", "half two"}, "鲜花速递");
    EXPECT_FALSE(
        db->UpdateDataBatchTrans({&sets->qryWords_Add, &sets->qryFeeAdd, last}, rlmMerge, 30001, 2))
        << last->GetName();
    EXPECT_EQ(sets->qryWords_Add.ChangeCount(), 2);  // nothing reconciled
    EXPECT_EQ(Balance(), 25) << last->GetName();
    LoadList();
    EXPECT_EQ(sets->qryBaiduXL_sh.RecordCount(), 9) << last->GetName();
  }
  EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(DataSetsEndToEnd, SavingEditsAndRechargingTheList) {
  SKIP_UNLESS_OFFERED({
    Array_UpData none;
    int32_t i = 0;
    db->Intf_QWServer->UpdateDataTrans(&none, 30001, 2, i);
  });
  ThDataSet& list = sets->qryBaiduXL_sh;
  LoadList();
  ASSERT_EQ(list.RecordCount(), 9);

  // Save a keyword edit (ReLoadMode 1 merges the change log).
  ASSERT_TRUE(list.Locate("keyword2", Variant(std::string("西湖区鲜花店"))));
  list.Edit();
  list.FieldByName("keyword2")->SetAsString("西湖区鲜花速递");
  list.Post();
  ASSERT_TRUE(db->UpdateDataBatchTrans({&list}, rlmMerge, 30001, 2)) << ServerLog();
  EXPECT_EQ(list.ChangeCount(), 0);
  EXPECT_EQ(list.FieldByName("keyword2")->AsString(), "西湖区鲜花速递");
  LoadList();
  EXPECT_TRUE(list.Locate("keyword2", Variant(std::string("西湖区鲜花速递"))));

  // Recharge two ticked keywords by a month, paid by a fee row for two cards.
  std::map<int32_t, TDateTime> ends;
  for (const char* word : {"玫瑰花预订", "钟点工价格"}) {
    ASSERT_TRUE(list.Locate("keyword2", Variant(std::string(word))));
    list.Edit();
    list.FieldByName("SelectFlag")->SetAsBoolean(true);
    const TDateTime end = list.FieldByName("TimeEnd")->AsDateTime() + 30;
    list.FieldByName("TimeEnd")->SetAsDateTime(end);
    ends[list.FieldByName("rec_id")->AsInteger()] = end;
    list.Post();
  }
  sets->qryFeeAdd.Params.ParamByName("WordCount").SetAsInteger(2);
  sets->qryFeeAdd.Params.ParamByName("Customer_ID").SetAsLargeInt(LoginUserID);
  ASSERT_TRUE(db->UpdateDataBatchTrans({&list, &sets->qryFeeAdd}, rlmNone, 30001, 2))
      << ServerLog();
  db->OpenDataBatch({&list, &sets->qryCustMain}, 30001);
  EXPECT_EQ(sets->qryCustMain.FieldByName("YuAccount")->AsInteger(), 23);
  for (const auto& [id, end] : ends) {
    ASSERT_TRUE(list.Locate("rec_id", Variant(id)));
    EXPECT_NEAR(list.FieldByName("TimeEnd")->AsDateTime(), end, 1.0 / 86400) << id;
  }
  EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(DataSetsEndToEnd, AFailedBatchReconcilesTheDatasetsTheServerApplied) {
  SKIP_UNLESS_OFFERED({
    Array_UpData none;
    int32_t i = 0;
    db->Intf_QWServer->UpdateDataADOBatch(&none, 30001, 2, i);
  });
  ThDataSet& list = sets->qryBaiduXL_sh;
  db->OpenDataBatch({&sets->qryDSCode, &list}, 30001);
  ASSERT_EQ(list.RecordCount(), 9);
  ASSERT_TRUE(list.Locate("keyword2", Variant(std::string("家庭保洁"))));
  list.Edit();
  list.FieldByName("keyword2")->SetAsString("家庭保洁公司");
  list.Post();
  ThDataSet bad;
  bad.SetName("qryBad");
  bad.SQL.Assign({"update t02 set NoSuchColumn=1 where username=:UserName"});
  bad.Params.ParamByName("UserName").SetAsLargeInt(LoginUserID);

  // Entries DSIndex 1 (the list's delta) and 2 (the statement); the unchanged group list at
  // position 0 sends nothing. The statement fails after the delta was applied: positions 0 and 1
  // were applied and are reconciled.
  EXPECT_FALSE(db->UpdateDataADOBatch({&sets->qryDSCode, &list, &bad}, rlmMerge, 30001, 2, false));
  EXPECT_EQ(list.ChangeCount(), 0) << ServerLog();
  LoadList();
  EXPECT_TRUE(list.Locate("keyword2", Variant(std::string("家庭保洁公司"))));

  // Nothing to send: no request, true.
  EXPECT_TRUE(db->UpdateDataADOBatch({&sets->qryDSCode, &list}, rlmMerge, 30001, 2, false));
}

TEST_F(DataSetsEndToEnd, SingleUpdatesStatementsAndProcedures) {
  SKIP_UNLESS_OFFERED({ db->Intf_QWServer->UpdateDataADO(Variant::Null(), "rec_id", 30001, 2); });
  SKIP_UNLESS_OFFERED(
      { db->Intf_QWServer->UpdateADOUseSQL("", "", "", Variant::Null(), "rec_id", 30001, 2); });
  SKIP_UNLESS_OFFERED({
    std::string sql = "select 1";
    db->Intf_QWServer->ExecSQL(sql, 30001, Variant::Null());
  });
  ThDataSet& list = sets->qryBaiduXL_sh;
  list.OpenData();
  ASSERT_EQ(list.RecordCount(), 9) << (ui.Clipboard.empty() ? "" : ui.Clipboard.back());
  std::vector<int32_t> ids = RecIds(list);
  auto edit = [&](int32_t id, const std::string& text) {
    ASSERT_TRUE(list.Locate("rec_id", Variant(id)));
    list.Edit();
    list.FieldByName("keyword2")->SetAsString(text);  // posted by the update
  };
  // Nothing to send: true from UpdateDataADO, false from UpdateADOUseSQL.
  EXPECT_TRUE(db->UpdateDataADO(list, "rec_id", rlmMerge, 30001, 2));
  EXPECT_FALSE(db->UpdateADOUseSQL("t02", list, "rec_id", rlmMerge, 30001, 2));

  edit(ids[0], "single one");
  EXPECT_TRUE(db->UpdateDataADO(list, "rec_id", rlmMerge, 30001, 2)) << ServerLog();
  EXPECT_EQ(list.ChangeCount(), 0);
  edit(ids[1], "single two");
  EXPECT_TRUE(db->UpdateADOUseSQL("t02", list, "rec_id", rlmReopen, 30001, 2)) << ServerLog();
  edit(ids[2], "single three");
  EXPECT_TRUE(db->UpdateADOUseSQL("t02", "t02", "t02", list, "rec_id", rlmReopen, 30001, 2));
  LoadList();
  for (const char* text : {"single one", "single two", "single three"})
    EXPECT_TRUE(list.Locate("keyword2", Variant(std::string(text)))) << text;

  // Statements: the fee row with the dataset's parameters (a fee of 0 point cards); as text
  // without its parameters it lacks the word count; an error text comes back.
  sets->qryFeeAdd.Params.ParamByName("WordCount").SetAsInteger(0);
  sets->qryFeeAdd.Params.ParamByName("Customer_ID").SetAsLargeInt(LoginUserID);
  EXPECT_TRUE(db->ExecSQL(sets->qryFeeAdd, 30001)) << ServerLog();
  std::string feeText;
  for (int i = 0; i < sets->qryFeeAdd.SQL.Count(); ++i) feeText += sets->qryFeeAdd.SQL[i] + "\n";
  EXPECT_FALSE(db->ExecSQL("  " + feeText + "  ", 30001));
  EXPECT_NE(ServerLog().find("FeeWordNum of a fee row"), std::string::npos) << ServerLog();
  std::string sql = "update t02 set NoSuchColumn=1 where username=10001";
  EXPECT_FALSE(db->ExecSQLWithReturn(sql, 30001));
  EXPECT_NE(sql.find("statement not accepted"), std::string::npos) << sql;
}

TEST_F(DataSetsEndToEnd, AStoredProcedureTheServerDoesNotDefine) {
  ThDataSet proc;
  proc.SetName("qryProc");
  proc.zFlagAppID = 30001;
  proc.SetzSPName("up_NoSuchProcedure");
  proc.Params.CreateParam(TFieldType::ftInteger, "Cards", TParamType::ptInputOutput)
      .SetAsInteger(2);
  std::string why;
  try {
    proc.ExecStoredProc();  // through the hook
    FAIL() << "an unknown procedure ran";
  } catch (const EAbort&) {
    why = db->ROSuperTcpChannel.LastErrorStr();
  }
  if (IsNotOfferedText(why))
    GTEST_SKIP() << "tolvex-server does not offer ExecStoredProc yet: " << why;
  // The server's error reaches the caller with its reason in the channel; the parameters stay.
  EXPECT_NE(why.find("ExecStoredProc"), std::string::npos) << why;
  EXPECT_EQ(proc.Params.ParamByName("Cards").AsInteger(), 2);
}

TEST(DataSetsWithoutAServer, TheMissingConnection) {
  TRecordingUI ui;
  TClientDB db;
  db.SetUserInterface(&ui);
  ThDataSet ds;
  ds.SetName("qryAny");
  ds.zFlagAppID = 30001;
  ds.SQL.Assign({"select 1"});
  ds.OpenData();  // dropped silently
  EXPECT_FALSE(ds.Active());
  ds.PacketRecords = 10;
  ds.OpenList();  // shown as the abort text
  EXPECT_EQ(ui.Messages, std::vector<std::string>{EAbort().what()});
  db.OpenDataBatch({&ds}, 30001);  // dropped silently
  EXPECT_EQ(ui.Messages.size(), 1u);
  EXPECT_THROW(db.ExecSQL("select 1", 30001), EAbort);
  EXPECT_THROW(db.OpenProtectData(ds, "qryBaiduXL_sh", "", 30001), EAbort);  // the channel's own
  EXPECT_TRUE(ui.Clipboard.empty());
}

}  // namespace
}  // namespace tolvex
