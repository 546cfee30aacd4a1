// The data module's dataset operations against in-process fakes of the two service interfaces:
// what each operation sends, what it does with the answers, and which failures it shows, drops
// or raises.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "data/client_db.h"
#include "platform/dataset/data_packet.h"
#include "platform/rpc/abort.h"

namespace tolvex {
namespace {

// Rows (rec_id, keyword2, DSCode) with rec_id start+1 .. start+n.
Variant Rows(int start, int n) {
  // Each row is written as rec_id i+1, keyword2 "k" followed by that number, and DSCode "g". For
  // example, Rows(10, 1) gives a single row with rec_id 11 and keyword2 "k11". Rows(start, 0)
  // gives the field list with no rows, which is what the list fake returns once a page starts past
  // the end.
  TPacketWriter w;
  w.AddOptionalParam("TABLE_NAME", Variant(std::string("t02")), true);
  w.AddField("rec_id", TFieldType::ftAutoInc);
  w.AddField("keyword2", TFieldType::ftString, 100);
  w.AddField("DSCode", TFieldType::ftString, 50);
  for (int i = start; i < start + n; ++i) {
    w.BeginRow();
    w.AddInteger(i + 1);
    w.AddText("k" + std::to_string(i + 1));
    w.AddText("g");
  }
  return w.FinishVariant();
}

// Turns a packed parameter Variant back into a TParams, so a test can read the kinds and values
// that a fake received.
TParams Unpacked(const Variant& packed) {
  TParams params;
  UnpackParams(packed, params);
  return params;
}

// Keeps both streams in call order. Tests compare the vectors to tell errors that are shown as
// messages from errors that only reach the clipboard.
struct TRecordingUI : IClientDBUserInterface {
  std::vector<std::string> Messages, Clipboard;
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void SetClipboardText(const std::string& text) override { Clipboard.push_back(text); }
};

// One Struct_UpData as the fake received it.
struct TSentEntry {
  // The entry's position in the dataset list given to the batch. The batch tests expect -4 in
  // UpdateKind for a dataset delta, -1 for a statement and -2 for a stored procedure.
  int32_t DSIndex;
  int32_t UpdateKind;
  std::string KeyFieldName, ExtInfo;
  Variant Delta, Params;
};

// Thrown by every interface method that the data module is not expected to call, so an unexpected
// call fails the test instead of quietly returning a default.
class EUnused : public Exception {
 public:
  EUnused() : Exception("not used by the data module") {}
};

// The SQL data service, scripted per operation; it records every call.
struct TFakeQW : IQW_MSSQL_Service {
  std::vector<std::string> Calls;
  // Set in SetUp to the module's FLockOpenList. While it is non-null, each GetDataListADO checks
  // whether the caller holds that lock.
  std::recursive_mutex* ListLock = nullptr;  // checked from another thread during a list call
  // True when the other thread could not take the lock during the call, meaning the module held it
  // across the request.
  bool ListLockHeld = false;

  // GetDataADO / GetDataListADO
  Variant Packet = Rows(0, 3);  // GetDataADO's answer; Null means failure
  std::string ErrorText = "server says no";
  // With a page size of 200, this yields pages of 200, 200 and 50 rows.
  int32_t TotalRows = 450;  // the list result the paged calls serve
  bool ListFails = false;
  struct TListCall {
    std::string SQL;
    int32_t RecOutNo, TotalNo, AppID, PackCount, NowRecNo, DBTopCount;
    std::string GlobalID, SQLCount, SQLTop;
    Variant Params;
  };
  // One snapshot per list call, in order, taken before the fake writes the out parameters.
  std::vector<TListCall> ListCalls;
  std::string LastSQL;
  int32_t LastAppID = 0;
  Variant LastParams;

  // batch open
  std::string BatchError;
  // Returned in this order however many requests arrive, so a test can give more or fewer results
  // than there are datasets.
  std::vector<Variant> BatchResults;
  std::vector<std::pair<std::string, Variant>> BatchRequests;

  // updates
  std::string UpdateError;
  // Copied into the error-index out parameter of every batch call, whether or not UpdateError is
  // empty.
  int32_t ErrorIndex = 0;
  std::vector<TSentEntry> Entries;
  Variant LastDelta;
  std::string LastKey, InsertSQL, UpdateSQL, DeleteSQL;
  int32_t LastUpdateMode = -1;
  std::string LastRequestID;

  // statements, procedures, cache
  bool ExecOk = true;
  Variant ProcResult;
  std::vector<std::string> Released;
  bool ReleaseThrows = false;

  // Reports failure the way the tests treat the server: a Null packet, with the error text written
  // back through the in-out SQL. LastSQL is recorded before that overwrite.
  Variant GetDataADO(std::string& SQL, int32_t AppID, const Variant& Params) override {
    Calls.push_back("GetDataADO");
    LastSQL = SQL;
    LastAppID = AppID;
    LastParams = Params;
    if (Packet.IsNull()) SQL = ErrorText;
    return Packet;
  }
  // Records each request's SQL and packed parameters, fills AResults from BatchResults, and
  // returns BatchError. An empty string is what the tests use for success.
  std::string GetDataADOBatch(const Array_GetData* ASQLParams, int32_t AppID,
                              std::unique_ptr<Array_Results>& AResults) override {
    Calls.push_back("GetDataADOBatch");
    LastAppID = AppID;
    for (const auto& item : ASQLParams->ItemsVector())
      BatchRequests.emplace_back(item->SQL, item->Params);
    // AResults is replaced even when BatchError is set, so tests can check that results are
    // ignored on failure.
    AResults = std::make_unique<Array_Results>();
    for (const Variant& v : BatchResults) AResults->Add().Data = v;
    return BatchError;
  }
  Variant GetDataListADO(std::string& SQL, int32_t& RecOutNo, int32_t& TotalNo, int32_t AppID,
                         const std::string& GlobalID, int32_t PackCount, int32_t NowRecNo,
                         const Variant& Params, const std::string& SQLCount,
                         const std::string& SQLTop, int32_t DBTopCount) override {
    Calls.push_back("GetDataListADO");
    // The in-out RecOutNo and TotalNo are recorded as the caller sent them, before this call
    // overwrites them.
    ListCalls.push_back({SQL, RecOutNo, TotalNo, AppID, PackCount, NowRecNo, DBTopCount, GlobalID,
                         SQLCount, SQLTop, Params});
    // The check runs on another thread because FLockOpenList is recursive: a try_lock on the
    // calling thread would succeed even while the lock is held. get() blocks until the probe
    // finishes, so the lock state is read during the call.
    if (ListLock)
      ListLockHeld = !std::async(std::launch::async, [m = ListLock] {
                        const bool got = m->try_lock();
                        if (got) m->unlock();
                        return got;
                      }).get();
    // On failure the error text goes back through SQL, RecOutNo becomes 0 and the packet is Null.
    // TotalNo keeps whatever the caller sent.
    if (ListFails) {
      SQL = ErrorText;
      RecOutNo = 0;
      return Variant::Null();
    }
    // The first list call sends NowRecNo -1, which counts as starting at row 0.
    const int32_t start = NowRecNo < 0 ? 0 : NowRecNo;
    // Page size is clamped to the rows left. For example, NowRecNo 400, PackCount 200 and
    // TotalRows 450 give min(200, 50) = 50. A start past the end gives 0 through the max.
    const int32_t n = std::max(0, std::min(PackCount, TotalRows - start));
    RecOutNo = n;
    TotalNo = TotalRows;
    return Rows(start, n);
  }
  // Records the delta, key, AppID and update mode, and returns UpdateError. An empty string counts
  // as success.
  std::string UpdateDataADO(const Variant& Data, const std::string& KeyFieldName, int32_t AppID,
                            int32_t UpdateMode) override {
    Calls.push_back("UpdateDataADO");
    LastDelta = Data;
    LastKey = KeyFieldName;
    LastAppID = AppID;
    LastUpdateMode = UpdateMode;
    return UpdateError;
  }
  // Shared by the three batch overrides. op is the name pushed to Calls, and every entry is copied
  // into Entries in list order.
  std::string Batch(const char* op, const Array_UpData* infos, int32_t AppID, int32_t UpdateMode,
                    int32_t& errorIndex) {
    Calls.push_back(op);
    LastAppID = AppID;
    LastUpdateMode = UpdateMode;
    for (const auto& e : infos->ItemsVector())
      Entries.push_back(
          {e->DSIndex, e->UpdateKind, e->KeyFieldName, e->ExtInfo, e->Delta, e->Params});
    errorIndex = ErrorIndex;
    return UpdateError;
  }
  std::string UpdateDataADOBatch(const Array_UpData* a, int32_t AppID, int32_t UpdateMode,
                                 int32_t& ErrorIndex) override {
    return Batch("UpdateDataADOBatch", a, AppID, UpdateMode, ErrorIndex);
  }
  std::string UpdateDataTrans(const Array_UpData* a, int32_t AppID, int32_t UpdateMode,
                              int32_t& ErrorIndex) override {
    return Batch("UpdateDataTrans", a, AppID, UpdateMode, ErrorIndex);
  }
  // Records the request id, then behaves exactly like the other batch calls.
  std::string UpdateDataTransOnce(const std::string& RequestID, const Array_UpData* a,
                                  int32_t AppID, int32_t UpdateMode, int32_t& ErrorIndex) override {
    LastRequestID = RequestID;
    return Batch("UpdateDataTransOnce", a, AppID, UpdateMode, ErrorIndex);
  }
  // Stores the three statements exactly as received, so tests can see the text built from table
  // names, including an empty one.
  std::string UpdateADOUseSQL(const std::string& ins, const std::string& upd,
                              const std::string& del, const Variant& Data,
                              const std::string& KeyFieldName, int32_t AppID,
                              int32_t UpdateMode) override {
    Calls.push_back("UpdateADOUseSQL");
    InsertSQL = ins;
    UpdateSQL = upd;
    DeleteSQL = del;
    LastDelta = Data;
    LastKey = KeyFieldName;
    LastAppID = AppID;
    LastUpdateMode = UpdateMode;
    return UpdateError;
  }
  // The release is recorded as "AppID:GlobalID" before the optional throw, so a throwing release
  // still shows up in Released.
  bool DestroyCacheADO(int32_t AppID, const std::string& GlobalID) override {
    Calls.push_back("DestroyCacheADO");
    Released.push_back(std::to_string(AppID) + ":" + GlobalID);
    if (ReleaseThrows) throw EAbort();
    return true;
  }
  // Failure returns false and writes the error text back through the in-out SQL, which
  // ExecSQLWithReturn hands on to its caller.
  bool ExecSQL(std::string& SQL, int32_t AppID, const Variant& Params) override {
    Calls.push_back("ExecSQL");
    LastSQL = SQL;
    LastAppID = AppID;
    LastParams = Params;
    if (!ExecOk) SQL = ErrorText;
    return ExecOk;
  }
  // Params is in-out. The sent parameters are recorded first, then replaced with ProcResult; this
  // is how returned output values reach the dataset.
  void ExecStoredProc(const std::string& SPName, int32_t AppID, Variant& Params) override {
    Calls.push_back("ExecStoredProc:" + SPName);
    LastAppID = AppID;
    LastParams = Params;
    Params = ProcResult;
  }
  // The remaining SQL-service methods are outside the data module's dataset operations here, so
  // each one throws.
  bool ExecSQL_Go(std::string&, int32_t) override { throw EUnused(); }
  Variant GetNow() override { throw EUnused(); }
  Variant ReturnValue(const std::string&, int32_t, int32_t) override { throw EUnused(); }
  Variant ReturnFieldItems(const std::string&, int32_t, Variant&) override { throw EUnused(); }
  void SetUserCode(const AnsiString&, const AnsiString&) override { throw EUnused(); }
  void GetWebIP(AnsiString&) override { throw EUnused(); }
  double GetUpdateVersion(int32_t, const std::string&, double) override { throw EUnused(); }
  std::string GetUpdateFileList(int32_t, const std::string&) override { throw EUnused(); }
  Variant GetUpdateFile(int32_t, const std::string&, int32_t, int32_t) override { throw EUnused(); }
  Variant GetUpdateFileCrc32(int32_t, const std::string&, int32_t&, bool) override {
    throw EUnused();
  }
  void SetHost(AnsiString&) override { throw EUnused(); }
};

// The business-logic service: only Protect_OpenData is the client's.
struct TFakeLogic : ILogicService {
  // Five rows, so a successful protected open can be told apart from OpenSet's two.
  Variant Packet = Rows(0, 5);
  std::string Error = "没有这个查询";
  int32_t AppID = 0, DataInAppID = 0;
  std::string QueryName, Filter;
  Variant Params;
  int Calls = 0;

  Variant Protect_OpenData(int32_t a, int32_t d, const std::string& q, const std::string& f,
                           const Variant& p, std::string& sError) override {
    ++Calls;
    AppID = a;
    DataInAppID = d;
    QueryName = q;
    Filter = f;
    Params = p;
    if (Packet.IsNull()) sError = Error;
    return Packet;
  }
  bool BaiDu_Word_Do_Year(int32_t, int64_t, const std::string&, std::string&) override {
    throw EUnused();
  }
  bool BaiDu_Word_Do_Month(int32_t, int64_t, const std::string&, std::string&) override {
    throw EUnused();
  }
  bool BaiDu_Word_Do_Num(int32_t, int64_t, int64_t, int32_t, std::string&) override {
    throw EUnused();
  }
  bool BaiDu_Kai_Do_Year(int32_t, int64_t, const std::string&, std::string&) override {
    throw EUnused();
  }
  bool BaiDu_Kai_Do_Month(int32_t, int64_t, const std::string&, std::string&) override {
    throw EUnused();
  }
  bool BaiDu_Kai_Do_Num(int32_t, int64_t, int64_t, int32_t, std::string&) override {
    throw EUnused();
  }
  bool BaiDu_Sougou_Do_Year(int32_t, int64_t, const std::string&, std::string&) override {
    throw EUnused();
  }
  bool BaiDu_Sougou_Do_Month(int32_t, int64_t, const std::string&, std::string&) override {
    throw EUnused();
  }
  bool BaiDu_Sougou_Do_Num(int32_t, int64_t, int64_t, int32_t, std::string&) override {
    throw EUnused();
  }
  bool ParentAgent_To_Agent_Money(int32_t, const std::string&, int32_t, int32_t,
                                  std::string&) override {
    throw EUnused();
  }
  bool Agent_Account_Self(int32_t, const std::string&, int32_t, std::string&) override {
    throw EUnused();
  }
  bool Cust_Account_Self(int32_t, const std::string&, int32_t, std::string&) override {
    throw EUnused();
  }
  int32_t Sum(int32_t, int32_t, int32_t) override { throw EUnused(); }
  Variant GetT02RandRecord(int32_t, int32_t) override { throw EUnused(); }
  bool Insert_dovLiuLiang(int32_t, int64_t, int32_t, const AnsiString&, const AnsiString&,
                          const AnsiString&, const AnsiString&, const AnsiString&,
                          const AnsiString&, const AnsiString&, std::string&) override {
    throw EUnused();
  }
  void CalcOnlineTime(int32_t, int64_t) override { throw EUnused(); }
  bool Friend_Add_Info(int32_t, int64_t, int64_t, const std::string&, std::string&) override {
    throw EUnused();
  }
  int32_t Friend_Take_Scores(int32_t, int64_t, int64_t) override { throw EUnused(); }
  bool Friend_Add_Confirm(int32_t, const AnsiString&, int32_t, std::string&) override {
    throw EUnused();
  }
  bool Insert_dovHint_SMS(int32_t, int64_t, const std::string&, const AnsiString&,
                          const AnsiString&, std::string&) override {
    throw EUnused();
  }
  bool JiFen2Card(int32_t, int64_t, int32_t, std::string&) override { throw EUnused(); }
};

// The data module with its connection state under the test's control and the fakes in place of
// the proxies.
class TTestClientDB : public TClientDB {
 public:
  // Read by ChannelConnected. Setting it to false lets a test see which operations abort, which
  // show the abort text and which skip silently.
  bool Connected = true;
  // Linked datasets call back while the module is whole (the test's connection state included).
  ~TTestClientDB() override { NotifyDestroying(); }

 protected:
  // Replaces the real channel check with the test's flag; no transport is involved.
  bool ChannelConnected() override { return Connected; }
};

// Each test gets a fresh module, fresh fakes and a recording UI, and the datasets it creates live
// in sets.
class ClientDBDataSetsTest : public ::testing::Test {
 protected:
  // The fixture keeps its own shared pointers to the fakes, so tests can read what they recorded
  // after the module has used them.
  void SetUp() override {
    db = std::make_unique<TTestClientDB>();
    db->Intf_QWServer = qw;
    db->Intf_LogicServer = logic;
    db->SetUserInterface(&ui);
    // Must come after the module is created, because the pointer refers to the module's own mutex.
    qw->ListLock = &db->FLockOpenList;
  }
  // Clearing the datasets first lets the datasets release their link while the module is still
  // alive.
  void TearDown() override {
    // Datasets go before the module, as the window's datasets go before the data module.
    sets.clear();
    db.reset();
  }

  // A dataset over the keyword template with a "UserName" parameter.
  ThDataSet& NewSet(const std::string& name, int32_t appId = 30001) {
    // The datasets are heap-allocated, so the references handed out stay valid when the vector
    // grows within a test.
    sets.push_back(std::make_unique<ThDataSet>());
    ThDataSet& ds = *sets.back();
    ds.SetName(name);
    ds.zFlagAppID = appId;
    // The :UserName placeholder creates the parameter that the next two lines set.
    ds.SQL.Assign({"select rec_id,keyword2,DSCode", "  from t02", "  Where (username=:UserName)",
                   "  and (100 = 100)", "    order by DSCode"});
    ds.Params.ParamByName("UserName").SetAsLargeInt(10001);
    // ptUnknown lets tests see which operations send it as ptInput and which send the kinds
    // unchanged.
    ds.Params.ParamByName("UserName").ParamType = TParamType::ptUnknown;
    return ds;
  }
  // An open dataset of n rows loaded straight from a packet (no request).
  ThDataSet& OpenSet(const std::string& name, int n = 3) {
    ThDataSet& ds = NewSet(name);
    // Loads the packet directly, so the dataset is active without any call reaching the fake.
    ds.SetData(Rows(0, n));
    return ds;
  }
  // A closed dataset holding an insert statement, as the fee record.
  ThDataSet& StatementSet(const std::string& name) {
    sets.push_back(std::make_unique<ThDataSet>());
    ThDataSet& ds = *sets.back();
    ds.SetName(name);
    // The :WordCount placeholder creates the parameter set next. The dataset stays closed.
    ds.SQL.Assign({"insert into Norvane.dbo.Customer_Fee(FeeWordNum) values (:WordCount)"});
    ds.Params.ParamByName("WordCount").SetAsInteger(3);
    return ds;
  }
  // Posting leaves exactly one change in the change log, so ChangeCount is 1 afterwards.
  static void EditFirst(ThDataSet& ds, const std::string& text) {
    ds.First();
    ds.Edit();
    ds.FieldByName("keyword2")->SetAsString(text);
    ds.Post();
  }

  std::shared_ptr<TFakeQW> qw = std::make_shared<TFakeQW>();
  std::shared_ptr<TFakeLogic> logic = std::make_shared<TFakeLogic>();
  TRecordingUI ui;
  std::unique_ptr<TTestClientDB> db;
  std::vector<std::unique_ptr<ThDataSet>> sets;
};

// ---- the hook slots ----

TEST_F(ClientDBDataSetsTest, HookSlotsPointAtTheModuleWhileItExists) {
  ThDataSet& ds = NewSet("qryList");
  ds.PacketRecords = 200;
  // Only GetDataListADO is recorded, so the list open does not issue any other service call first.
  ds.OpenList();  // through the slot
  ASSERT_EQ(qw->Calls, std::vector<std::string>{"GetDataListADO"});
  EXPECT_EQ(ds.GetLinkRomoteObject(), db.get());
  EXPECT_TRUE(ds.NeedDestroyCache());
  // The module going away releases the linked dataset's server result first, then empties the
  // slots.
  auto fake = qw;
  // Destroying the module while the dataset is still alive exercises the release-on-destroy path.
  db.reset();
  // The release carries AppID 0 rather than the dataset's 30001, the same as a direct
  // DestroyCache.
  EXPECT_EQ(fake->Released, std::vector<std::string>{"0:" + ds.GlobalID()});
  EXPECT_FALSE(ds.NeedDestroyCache());
  EXPECT_EQ(ds.GetLinkRomoteObject(), nullptr);
  // The static slots are empty once the module is gone. Each test's SetUp creates a new module,
  // which fills them again.
  EXPECT_FALSE(ThDataSet::GlobalOpenData);
  EXPECT_FALSE(ThDataSet::GlobalOpenList);
  EXPECT_FALSE(ThDataSet::GlobalFetchData);
  EXPECT_FALSE(ThDataSet::GlobalDestroyCache);
  EXPECT_FALSE(ThDataSet::GlobalExecSP);
}

// ---- OpenData ----

TEST_F(ClientDBDataSetsTest, OpenDataLoadsTheWholeResultWithInputParameters) {
  // An AppID of 1 checks that the dataset's zFlagAppID is what reaches the server.
  ThDataSet& ds = NewSet("qryCust", 1);
  ds.OpenData();
  ASSERT_TRUE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 3);
  EXPECT_EQ(qw->LastSQL, ds.CommandText());
  EXPECT_EQ(qw->LastAppID, 1);
  TParams sent = Unpacked(qw->LastParams);
  ASSERT_EQ(sent.Count(), 1);
  // The dataset holds the parameter as ptUnknown, but the request carries it as ptInput.
  EXPECT_EQ(sent[0].ParamType, TParamType::ptInput);
  EXPECT_EQ(sent[0].AsLargeInt(), 10001);
  EXPECT_TRUE(ui.Messages.empty());
  EXPECT_TRUE(ds.IsOpenData);
  // RememberRecNo ends up equal to the number of rows loaded, here 3.
  EXPECT_EQ(ds.RememberRecNo, 3);
}

TEST_F(ClientDBDataSetsTest, OpenDataFailuresLeaveTheDatasetClosedAndShowNothing) {
  // The dataset starts open, so the test shows that a failed open closes it.
  ThDataSet& ds = OpenSet("qryCust");
  qw->Packet = Variant::Null();  // the server's failure: Null, its text in SQL
  ds.OpenData();
  EXPECT_FALSE(ds.Active());
  // The server's text goes only to the clipboard. No message is shown.
  EXPECT_EQ(ui.Clipboard, std::vector<std::string>{"server says no"});
  EXPECT_TRUE(ui.Messages.empty());

  // Reopened from a packet so the disconnected attempt also starts from an active dataset.
  ds.SetData(Rows(0, 2));
  db->Connected = false;
  ds.OpenData();
  EXPECT_FALSE(ds.Active());
  // The count is still the single call from the first attempt.
  EXPECT_EQ(qw->Calls.size(), 1u);  // nothing sent without a connection
  EXPECT_EQ(ui.Clipboard.size(), 1u);
  EXPECT_TRUE(ui.Messages.empty());

  db->Connected = true;
  // A local dataset with no SQL; it is destroyed at the end of the test body, before TearDown.
  ThDataSet empty;
  empty.zFlagAppID = 1;
  empty.OpenData();  // no command text: nothing sent
  EXPECT_EQ(qw->Calls.size(), 1u);
}

// ---- OpenList, GetDataList and the page cache ----

TEST_F(ClientDBDataSetsTest, PagesThroughAListWithThePageCache) {
  ThDataSet& ds = NewSet("qryBaiduXL_sh");
  ds.PacketRecords = 200;
  // With FetchOnDemand off, moving through the rows fetches nothing, so only GetNextPage and
  // GetPriorPage drive requests.
  ds.FetchOnDemand = false;
  // Each line of SQLCount is sent with a trailing CRLF, as the expectation below shows.
  ds.SQLCount.Assign({"select count(*) from t02"});
  ds.zFlagDBTopCount = 7;
  ds.OpenList();
  ASSERT_TRUE(ds.Active());
  ASSERT_EQ(qw->ListCalls.size(), 1u);
  const auto& first = qw->ListCalls[0];
  EXPECT_EQ(first.SQL, ds.CommandText());
  EXPECT_EQ(first.RecOutNo, 0);
  EXPECT_EQ(first.TotalNo, 0);
  EXPECT_EQ(first.AppID, 30001);
  EXPECT_EQ(first.GlobalID, ds.GlobalID());
  EXPECT_EQ(first.PackCount, 200);
  // The first page asks from -1, which the fake treats as row 0.
  EXPECT_EQ(first.NowRecNo, -1);
  EXPECT_EQ(first.SQLCount, "select count(*) from t02\r\n");
  EXPECT_EQ(first.SQLTop, "");
  EXPECT_EQ(first.DBTopCount, 7);
  EXPECT_EQ(Unpacked(first.Params)[0].ParamType, TParamType::ptInput);
  // The module held FLockOpenList for the whole list call.
  EXPECT_TRUE(qw->ListLockHeld);
  // GetAllCount comes from the TotalNo the server returned (450), not from the rows loaded (200).
  EXPECT_EQ(ds.GetAllCount(), 450);
  EXPECT_EQ(ds.RememberCount, 200);
  EXPECT_EQ(ds.RecordCount(), 200);
  EXPECT_FALSE(ds.IsOpenData);

  // Forward: rows 201..400, then the short last page 401..450 (the lock is held each time).
  qw->ListLockHeld = false;
  // The second request starts at 200 and reports the 200 rows already held in RecOutNo.
  ASSERT_TRUE(ds.GetNextPage());
  EXPECT_EQ(qw->ListCalls[1].NowRecNo, 200);
  EXPECT_EQ(qw->ListCalls[1].PackCount, 200);
  EXPECT_EQ(qw->ListCalls[1].RecOutNo, 200);
  EXPECT_TRUE(qw->ListLockHeld);
  EXPECT_EQ(ds.FieldByName("rec_id")->AsInteger(), 201);
  // The third request starts at 400; the fake returns min(200, 450 - 400) = 50 rows.
  ASSERT_TRUE(ds.GetNextPage());
  EXPECT_EQ(qw->ListCalls[2].NowRecNo, 400);
  EXPECT_EQ(ds.RecordCount(), 50);
  EXPECT_FALSE(ds.GetNextPage());  // the end: no request
  // Back and forth from the cache: no request.
  ASSERT_TRUE(ds.GetPriorPage());
  EXPECT_EQ(ds.FieldByName("rec_id")->AsInteger(), 201);
  ASSERT_TRUE(ds.GetPriorPage());
  EXPECT_EQ(ds.FieldByName("rec_id")->AsInteger(), 1);
  ASSERT_TRUE(ds.GetNextPage());
  EXPECT_EQ(ds.FieldByName("rec_id")->AsInteger(), 201);
  EXPECT_EQ(qw->ListCalls.size(), 3u);
  // Another thread can take the lock once the calls are over.
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                const bool got = db->FLockOpenList.try_lock();
                if (got) db->FLockOpenList.unlock();
                return got;
              }).get());
  EXPECT_TRUE(ui.Messages.empty());
}

// FetchOnDemand is left at its default here, and moving to the last row fetches the rest.
TEST_F(ClientDBDataSetsTest, FetchOnDemandAppendsTheRemainingRows) {
  ThDataSet& ds = NewSet("qryList");
  ds.PacketRecords = 200;
  ds.OpenList();
  ds.Last();  // the dataset asks for everything that is left
  EXPECT_EQ(ds.RecordCount(), 450);
  ASSERT_EQ(qw->ListCalls.size(), 2u);
  EXPECT_EQ(qw->ListCalls[1].NowRecNo, 200);
  // The second request asks for 450 - 200 = 250 rows, the total minus the rows already held.
  EXPECT_EQ(qw->ListCalls[1].PackCount, 250);
}

// A failed list open is shown two ways: the clipboard gets the server text, and the message adds
// ": " followed by the command text.
TEST_F(ClientDBDataSetsTest, OpenListFailuresAreShown) {
  ThDataSet& ds = NewSet("qryList");
  ds.PacketRecords = 200;
  qw->ListFails = true;
  ds.OpenList();
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(ui.Clipboard, std::vector<std::string>{"server says no"});
  EXPECT_EQ(ui.Messages, std::vector<std::string>{"server says no: " + ds.CommandText()});
  // After a failed open there is no server result left to release.
  EXPECT_FALSE(ds.NeedDestroyCache());

  // Without a connection the platform's abort text is shown as a message rather than thrown, and
  // nothing is sent.
  db->Connected = false;
  ds.OpenList();
  EXPECT_EQ(ui.Messages.back(), EAbort().what());  // the platform's abort text
  EXPECT_EQ(qw->ListCalls.size(), 1u);
  EXPECT_TRUE(db->FLockOpenList.try_lock());  // released on the failing path
  db->FLockOpenList.unlock();
}

// OpenList2 replaces the dataset's AppID 30001 with 30011 in the request.
TEST_F(ClientDBDataSetsTest, OpenList2UsesTheSecondDatabaseAndTheTopCount) {
  ThDataSet& ds = NewSet("qryList");
  ds.PacketRecords = 200;
  ds.zFlagDBTopCount = 50;
  db->OpenList2(&ds);
  ASSERT_EQ(qw->ListCalls.size(), 1u);
  EXPECT_EQ(qw->ListCalls[0].AppID, 30011);
  // A top count of 50 is smaller than PacketRecords 200, so the page size sent is 50 and
  // PacketRecords is lowered to match.
  EXPECT_EQ(qw->ListCalls[0].PackCount, 50);
  EXPECT_EQ(ds.PacketRecords, 50);
  EXPECT_FALSE(ds.IsOpenData);
  EXPECT_EQ(ds.RememberRecNo, 50);
  EXPECT_EQ(ds.GetLinkRomoteObject(), db.get());

  ThDataSet& other = NewSet("qryOther");
  other.PacketRecords = 200;
  db->OpenList2(&other);  // a top count of 0 becomes 10000 and leaves 200 rows per page
  // The 0 is written back into the dataset as 10000. That is larger than 200, so the page stays at
  // 200 rows.
  EXPECT_EQ(other.zFlagDBTopCount, 10000);
  EXPECT_EQ(qw->ListCalls[1].PackCount, 200);
  EXPECT_EQ(qw->ListCalls[1].DBTopCount, 10000);
}

TEST_F(ClientDBDataSetsTest, GetDataListRules) {
  ThDataSet& ds = NewSet("qryList");
  // zFlagAppID -1 is the caller's error, raised before anything is sent.
  ds.zFlagAppID = -1;
  Variant data;
  // n is in-out: it carries the requested row count in and the delivered count out.
  int32_t n = 10;
  try {
    db->GetDataList(&ds, data, n);
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    // The message includes the dataset's name, and no call reaches the service.
    EXPECT_EQ(e.Message(), "qryList 没有设置：zFlagAppID ！");
  }
  EXPECT_TRUE(qw->Calls.empty());

  // The whole result (-2): a failing server changes nothing and shows nothing.
  ds.zFlagAppID = 30001;
  data = Variant(std::string("untouched"));
  n = -2;
  qw->Packet = Variant::Null();
  // A failed whole-result fetch leaves both data and n untouched, with nothing shown or copied.
  db->GetDataList(&ds, data, n);
  EXPECT_EQ(data.ToString(), "untouched");
  EXPECT_EQ(n, -2);
  EXPECT_TRUE(ui.Messages.empty());
  EXPECT_TRUE(ui.Clipboard.empty());
  // The whole result comes from GetDataADO, so data becomes the four-row packet.
  qw->Packet = Rows(0, 4);
  db->GetDataList(&ds, data, n);
  EXPECT_EQ(TPacketReader(data).RowCount(), 4u);
  // ...but a missing connection is shown.
  db->Connected = false;
  // Unlike a failed server answer, a missing connection is shown as the abort text instead of
  // being thrown.
  db->GetDataList(&ds, data, n);
  EXPECT_EQ(ui.Messages, std::vector<std::string>{EAbort().what()});
  db->Connected = true;

  // A page that fails is shown and delivers nothing.
  ui.Messages.clear();
  qw->ListFails = true;
  data = Variant(std::string("untouched"));
  // With a positive n, a list call is made. It starts at RememberRecNo (200) and sends TotalNo 0.
  n = 200;
  ds.RememberRecNo = 200;
  db->GetDataList(&ds, data, n);
  EXPECT_EQ(qw->ListCalls.back().NowRecNo, 200);
  EXPECT_EQ(qw->ListCalls.back().TotalNo, 0);
  // n takes the RecOutNo of the failed call, which is 0, while data is left as it was.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(data.ToString(), "untouched");
  EXPECT_EQ(ui.Messages, std::vector<std::string>{"server says no: " + ds.CommandText()});
}

TEST_F(ClientDBDataSetsTest, AFailedPageKeepsTheShownPage) {
  ThDataSet& ds = NewSet("qryList");
  ds.PacketRecords = 200;
  ds.FetchOnDemand = false;
  ds.OpenList();
  qw->ListFails = true;
  // A failed next page returns false and shows one message. The dataset keeps its current 200 rows
  // and its remembered counters.
  EXPECT_FALSE(ds.GetNextPage());
  ASSERT_TRUE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 200);
  EXPECT_EQ(ds.RememberRecNo, 200);
  EXPECT_EQ(ds.RememberCount, 200);
  EXPECT_EQ(ui.Messages.size(), 1u);
}

// ---- DestroyCache and ExecStoredProc ----

TEST_F(ClientDBDataSetsTest, DestroyCacheOnlyWhenConnectedAndNeverFails) {
  // Releases go out under AppID 0 with the dataset's GlobalID, even for a dataset never opened as
  // a list.
  ThDataSet& ds = NewSet("qryList");
  db->DestroyCache(&ds);
  EXPECT_EQ(qw->Released, std::vector<std::string>{"0:" + ds.GlobalID()});
  qw->ReleaseThrows = true;
  // The EAbort from the service does not escape DestroyCache.
  EXPECT_NO_THROW(db->DestroyCache(&ds));
  db->Connected = false;
  db->DestroyCache(&ds);
  // The count is 2: the first release plus the throwing one. Disconnected, nothing is sent and
  // nothing is shown.
  EXPECT_EQ(qw->Released.size(), 2u);
  EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(ClientDBDataSetsTest, ExecStoredProcReadsTheReturnedParameters) {
  // This dataset has no SQL, only a procedure name and explicitly created parameters.
  sets.push_back(std::make_unique<ThDataSet>());
  ThDataSet& ds = *sets.back();
  ds.zFlagAppID = 1;
  ds.SetzSPName("up_Balance");
  ds.Params.CreateParam(TFieldType::ftInteger, "CustID", TParamType::ptInput).SetAsInteger(10001);
  ds.Params.CreateParam(TFieldType::ftInteger, "Cards", TParamType::ptOutput);
  TParams back;
  back.CreateParam(TFieldType::ftInteger, "CustID", TParamType::ptInput).SetAsInteger(10001);
  back.CreateParam(TFieldType::ftInteger, "Cards", TParamType::ptOutput).SetAsInteger(25);
  // The service's reply is a packed parameter list in which Cards now holds 25.
  qw->ProcResult = PackParams(back);
  ds.ExecStoredProc();
  EXPECT_EQ(qw->Calls, std::vector<std::string>{"ExecStoredProc:up_Balance"});
  EXPECT_EQ(qw->LastAppID, 1);
  EXPECT_EQ(Unpacked(qw->LastParams)[1].ParamType, TParamType::ptOutput);  // kinds as they are
  // The output value from the reply ends up in the dataset's own parameter.
  EXPECT_EQ(ds.Params.ParamByName("Cards").AsInteger(), 25);
  db->Connected = false;
  // Without a connection, a stored procedure call throws EAbort, unlike DestroyCache and OpenData.
  EXPECT_THROW(ds.ExecStoredProc(), EAbort);
}

// ---- OpenDataBatch ----

TEST_F(ClientDBDataSetsTest, OpenDataBatchLoadsEachDatasetAndIgnoresExtraResults) {
  ThDataSet& a = NewSet("qryDSCode", 1);
  ThDataSet& b = NewSet("qryWords_Add", 1);
  b.PacketRecords = 200;
  b.OpenList();  // b holds a server result, which the batch releases
  // Three results for two datasets: the third is never used.
  qw->BatchResults = {Rows(0, 2), Rows(10, 1), Rows(20, 5)};
  db->OpenDataBatch({&a, &b}, 30001);
  ASSERT_EQ(qw->BatchRequests.size(), 2u);
  EXPECT_EQ(qw->BatchRequests[0].first, a.CommandText());
  EXPECT_EQ(Unpacked(qw->BatchRequests[1].second)[0].ParamType, TParamType::ptInput);
  EXPECT_EQ(qw->LastAppID, 30001);
  // b's earlier list result is released under AppID 0 as part of the batch.
  EXPECT_EQ(qw->Released, std::vector<std::string>{"0:" + b.GlobalID()});
  for (ThDataSet* ds : {&a, &b}) {
    // The batch's AppID overwrites each dataset's own (1 from NewSet).
    EXPECT_EQ(ds->zFlagAppID, 30001);
    EXPECT_TRUE(ds->IsOpenData);
    // Each dataset is loaded as a whole result, with no total, no cached pages and the provider at
    // its end.
    EXPECT_EQ(ds->GetAllCount(), 0);
    EXPECT_EQ(ds->RememberRecNo, ds->RecordCount());
    EXPECT_EQ(ds->DataList().size(), 0u);
    EXPECT_TRUE(ds->ProviderEOF());
  }
  EXPECT_EQ(a.RecordCount(), 2);
  EXPECT_EQ(b.RecordCount(), 1);
  // b gets the second result, Rows(10, 1), whose only row has rec_id 11.
  EXPECT_EQ(b.FieldByName("rec_id")->AsInteger(), 11);
}

// A string parameter needs a size for the batch. The check runs before any dataset is touched or
// request sent.
TEST_F(ClientDBDataSetsTest, OpenDataBatchRefusesAStringParameterWithoutSize) {
  ThDataSet& a = NewSet("qryA", 1);
  ThDataSet& b = NewSet("qryB", 1);
  b.SQL.Assign({"select * from t02 where DSCode=:Code"});
  b.Params.ParamByName("Code").SetAsString("g");  // a value, but no size
  try {
    db->OpenDataBatch({&a, &b}, 30001);
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "参数 Code 没有指定 size");
  }
  EXPECT_TRUE(qw->Calls.empty());
  // The AppID is still 1, so the refusal came before the batch overwrote anything.
  EXPECT_EQ(a.zFlagAppID, 1);  // nothing changed
  // Once the size is set, the same pair goes out in one batch call.
  b.Params.ParamByName("Code").Size = 50;
  qw->BatchResults = {Rows(0, 1), Rows(0, 1)};
  db->OpenDataBatch({&a, &b}, 30001);
  EXPECT_EQ(qw->Calls, std::vector<std::string>{"GetDataADOBatch"});
}

TEST_F(ClientDBDataSetsTest, OpenDataBatchFailuresReloadNothingAndShowNothing) {
  ThDataSet& a = OpenSet("qryA", 4);
  ThDataSet& b = OpenSet("qryB", 4);
  // A non-empty error makes the batch ignore the results that came with it.
  qw->BatchError = "Invalid column name 'x'";
  qw->BatchResults = {Rows(0, 1), Rows(0, 1)};
  db->OpenDataBatch({&a, &b}, 30001);
  EXPECT_EQ(a.RecordCount(), 4);
  EXPECT_EQ(b.RecordCount(), 4);
  // Fewer results than datasets: the rest keep their content.
  qw->BatchError.clear();
  // With only one result, a is reloaded to one row and b keeps its four.
  qw->BatchResults = {Rows(0, 1)};
  db->OpenDataBatch({&a, &b}, 30001);
  EXPECT_EQ(a.RecordCount(), 1);
  EXPECT_EQ(b.RecordCount(), 4);
  // No connection: dropped silently.
  db->Connected = false;
  EXPECT_NO_THROW(db->OpenDataBatch({&a, &b}, 30001));
  // The count is 2, from the two earlier batch calls. The disconnected one sends nothing, throws
  // nothing and shows nothing.
  EXPECT_EQ(qw->Calls.size(), 2u);
  EXPECT_TRUE(ui.Messages.empty());
  EXPECT_TRUE(ui.Clipboard.empty());
}

// ---- OpenProtectData ----

TEST_F(ClientDBDataSetsTest, OpenProtectDataLoadsOrShowsTheServersText) {
  // The dataset starts with two rows, so a successful load shows the logic fake's five.
  ThDataSet& ds = OpenSet("qryBaiduXL_sh", 2);
  db->OpenProtectData(ds, "qryBaiduXL_sh", " and (timeend<convert(char(10),getdate()+7,120)) ",
                      30001);
  // The module sends AppID 50001 itself, and passes the caller's 30001 as DataInAppID.
  EXPECT_EQ(logic->AppID, 50001);
  EXPECT_EQ(logic->DataInAppID, 30001);
  EXPECT_EQ(logic->QueryName, "qryBaiduXL_sh");
  EXPECT_EQ(logic->Filter, " and (timeend<convert(char(10),getdate()+7,120)) ");
  EXPECT_EQ(Unpacked(logic->Params)[0].ParamType, TParamType::ptUnknown);  // kinds unchanged
  // The dataset is loaded from the logic service's packet, giving five rows.
  EXPECT_EQ(ds.RecordCount(), 5);
  logic->Packet = Variant::Null();
  db->OpenProtectData(ds, "qryBaiduXL_sh", "", 30001);
  // A failed protected open shows the server's error text as a message.
  EXPECT_EQ(ui.Messages, std::vector<std::string>{"没有这个查询"});
  EXPECT_EQ(ds.RecordCount(), 5);  // keeps its content
}

// ---- statements ----

TEST_F(ClientDBDataSetsTest, ExecSQLForms) {
  // The dataset form sends the command text with its parameters packed as ptInput.
  ThDataSet& ds = StatementSet("qryFeeAdd");
  EXPECT_TRUE(db->ExecSQL(ds, 1));
  EXPECT_EQ(qw->LastSQL, ds.CommandText());
  EXPECT_EQ(qw->LastAppID, 1);
  EXPECT_EQ(Unpacked(qw->LastParams)[0].ParamType, TParamType::ptInput);

  // The string form trims spaces and the trailing CRLF, and sends no parameters (Null).
  EXPECT_TRUE(db->ExecSQL("  update t02 set IsDS=0 \r\n", 30001));
  EXPECT_EQ(qw->LastSQL, "update t02 set IsDS=0");
  EXPECT_TRUE(qw->LastParams.IsNull());

  qw->ExecOk = false;
  EXPECT_FALSE(db->ExecSQL("update t02 set IsDS=0", 30001));
  std::string sql = "update t02 set IsDS=0";
  // ExecSQLWithReturn hands the server's error text back through its in-out argument.
  EXPECT_FALSE(db->ExecSQLWithReturn(sql, 30001));
  EXPECT_EQ(sql, "server says no");
  // Four requests so far: the dataset form, two string forms and the form with return.
  EXPECT_EQ(qw->Calls.size(), 4u);

  // Empty statements need no request, not even a connection.
  db->Connected = false;
  ThDataSet empty;
  std::string none;
  // An empty dataset, a whitespace-only string and an empty string all return true with no
  // connection. Non-empty statements throw EAbort.
  EXPECT_TRUE(db->ExecSQL(empty, 1));
  EXPECT_TRUE(db->ExecSQL(" \t ", 1));
  EXPECT_TRUE(db->ExecSQLWithReturn(none, 1));
  EXPECT_THROW(db->ExecSQL("select 1", 1), EAbort);
  EXPECT_THROW(db->ExecSQL(ds, 1), EAbort);
  EXPECT_THROW(db->ExecSQLWithReturn(sql, 1), EAbort);
  EXPECT_EQ(qw->Calls.size(), 4u);
}

// ---- single updates ----

// PROVFLAGS of each field of a delta, by name.
std::map<std::string, int32_t> ProvFlags(const Variant& delta) {
  std::map<std::string, int32_t> flags;
  TPacketReader r(delta);
  // Fields without a PROVFLAGS entry are left out of the map, so comparing maps also checks which
  // fields carry flags.
  for (const TPacketField& f : r.Fields())
    if (const TOptionalParam* p = f.OptParams.Find("PROVFLAGS"))
      flags[f.Name] = p->Value.ToInteger();
  return flags;
}

// The dataset is left in edit on purpose, so the update has to post it before building the delta.
TEST_F(ClientDBDataSetsTest, UpdateDataADOSendsTheDeltaWithTheKeyMarked) {
  ThDataSet& ds = OpenSet("qryList");
  ds.FieldByName("DSCode")->ProviderFlags = pfInUpdate | pfInKey;  // a stale key mark
  ds.First();
  ds.Edit();
  ds.FieldByName("keyword2")->SetAsString("changed");  // left in edit: the update posts it
  // The arguments are the key field, ReLoadMode, AppID and the update mode passed on to the
  // server.
  EXPECT_TRUE(db->UpdateDataADO(ds, "rec_id", rlmNone, 30001, 2));
  ASSERT_EQ(qw->Calls, std::vector<std::string>{"UpdateDataADO"});
  EXPECT_EQ(qw->LastKey, "rec_id");
  EXPECT_EQ(qw->LastAppID, 30001);
  EXPECT_EQ(qw->LastUpdateMode, 2);
  // rec_id: the key (in-where, in-key) and auto-increment (no in-update); the others lose in-key.
  const std::map<std::string, int32_t> expected = {{"rec_id", pfInWhere | pfInKey},
                                                   {"keyword2", pfInUpdate | pfInWhere},
                                                   {"DSCode", pfInUpdate}};
  // The flags are checked both in the sent delta and on the dataset's own field, so the re-marking
  // also stays on the dataset.
  EXPECT_EQ(ProvFlags(qw->LastDelta), expected);
  EXPECT_EQ(ds.FieldByName("rec_id")->ProviderFlags,
            static_cast<TProviderFlags>(pfInWhere | pfInKey));
  EXPECT_EQ(ds.ChangeCount(), 1);  // ReLoadMode 0 keeps the change log

  // A key that names no field: no field keeps in-key.
  db->UpdateDataADO(ds, "nosuch", rlmNone, 30001, 2);
  // An unknown key name clears the in-key flag from every field in the delta.
  for (const auto& [name, flags] : ProvFlags(qw->LastDelta)) EXPECT_EQ(flags & pfInKey, 0) << name;
}

TEST_F(ClientDBDataSetsTest, NothingToSendAndServerErrors) {
  ThDataSet& ds = OpenSet("qryList");
  // With no changes, UpdateDataADO reports success while both UpdateADOUseSQL forms report false.
  // None of them sends a request.
  EXPECT_TRUE(db->UpdateDataADO(ds, "rec_id", rlmMerge, 30001, 2));
  EXPECT_FALSE(db->UpdateADOUseSQL("t02", ds, "rec_id", rlmMerge, 30001, 2));
  EXPECT_FALSE(db->UpdateADOUseSQL("t02", "t02", "t02", ds, "rec_id", rlmMerge, 30001, 2));
  EXPECT_TRUE(qw->Calls.empty());

  EditFirst(ds, "changed");
  qw->UpdateError = "UPDATE failed";
  // A server error makes both forms return false without showing anything.
  EXPECT_FALSE(db->UpdateDataADO(ds, "rec_id", rlmMerge, 30001, 2));
  EXPECT_FALSE(db->UpdateADOUseSQL("t02", ds, "rec_id", rlmMerge, 30001, 2));
  EXPECT_EQ(ds.ChangeCount(), 1);  // a failure reconciles nothing
  EXPECT_TRUE(ui.Messages.empty());
  db->Connected = false;
  // A changed dataset without a connection throws EAbort instead of returning false.
  EXPECT_THROW(db->UpdateDataADO(ds, "rec_id", rlmMerge, 30001, 2), EAbort);
}

// One table name becomes "Select * From" for insert and update and "Delete From" for delete. In
// the three-name form, an empty name sends an empty statement.
TEST_F(ClientDBDataSetsTest, UpdateADOUseSQLNamesTheTables) {
  ThDataSet& ds = OpenSet("qryList");
  EditFirst(ds, "changed");
  EXPECT_TRUE(db->UpdateADOUseSQL("t02", ds, "rec_id", rlmNone, 30001, 2));
  EXPECT_EQ(qw->InsertSQL, "Select * From t02");
  EXPECT_EQ(qw->UpdateSQL, "Select * From t02");
  EXPECT_EQ(qw->DeleteSQL, "Delete From t02");
  EXPECT_TRUE(db->UpdateADOUseSQL("t02a", "", "t02c", ds, "rec_id", rlmNone, 30001, 2));
  EXPECT_EQ(qw->InsertSQL, "Select * From t02a");
  EXPECT_EQ(qw->UpdateSQL, "");
  EXPECT_EQ(qw->DeleteSQL, "Delete From t02c");
}

// rlmNone keeps the change log, rlmMerge merges it, and rlmReopen clears it by reopening through
// GetDataADO. Each mode leaves the dataset active.
TEST_F(ClientDBDataSetsTest, ReLoadModesAfterASuccessfulUpdate) {
  struct Case {
    int32_t mode;
    int changesAfter;
    size_t reopens;
  };
  for (const Case& c : {Case{rlmNone, 1, 0}, Case{rlmMerge, 0, 0}, Case{rlmReopen, 0, 1}}) {
    // Calls is cleared per case so the reopen count belongs to that mode alone. A fresh dataset is
    // created each time.
    qw->Calls.clear();
    ThDataSet& ds = OpenSet("qryList");
    EditFirst(ds, "changed");
    EXPECT_TRUE(db->UpdateDataADO(ds, "rec_id", c.mode, 30001, 2)) << c.mode;
    EXPECT_EQ(ds.ChangeCount(), c.changesAfter) << c.mode;
    EXPECT_EQ(static_cast<size_t>(std::count(qw->Calls.begin(), qw->Calls.end(), "GetDataADO")),
              c.reopens)
        << c.mode;
    EXPECT_TRUE(ds.Active()) << c.mode;
  }
}

// ---- batches ----

TEST_F(ClientDBDataSetsTest, BatchWithNothingToSendSendsNoRequest) {
  ThDataSet& open = OpenSet("qryList");
  sets.push_back(std::make_unique<ThDataSet>());
  ThDataSet& blank = *sets.back();  // closed, no template, no procedure
  db->Connected = false;            // would abort if anything were sent
  EXPECT_TRUE(db->UpdateDataADOBatch({&open, &blank}, rlmMerge, 30001, 2, false));
  EXPECT_TRUE(db->UpdateDataBatchTrans({&open, &blank}, rlmMerge, 30001, 2));
  EXPECT_TRUE(qw->Calls.empty());
  // The dataset had no key name; the first field's name is filled in and kept even though nothing
  // was sent.
  EXPECT_EQ(open.zKeyFieldName, "rec_id");  // the first field became the key, and stays
}

TEST_F(ClientDBDataSetsTest, BatchEntriesAreNumberedByListPosition) {
  struct Case {
    bool unchangedInFront;
    std::vector<std::pair<int32_t, int32_t>> entries;  // DSIndex, UpdateKind
  };
  for (const Case& c :
       {Case{false, {{0, -4}, {1, -1}, {2, -2}}}, Case{true, {{1, -4}, {2, -1}, {3, -2}}}}) {
    qw->Entries.clear();
    std::vector<ThDataSet*> list;
    if (c.unchangedInFront) list.push_back(&OpenSet("qryUnchanged"));
    ThDataSet& words = OpenSet("qryWords");
    words.zKeyFieldName = "rec_id";
    // Append leaves the new row in insert state, and the two field values are set on it.
    words.Append();
    words.FieldByName("keyword2")->SetAsString("new");
    words.FieldByName("DSCode")->SetAsString("g");  // left in insert: the batch posts it
    ThDataSet& fee = StatementSet("qryFeeAdd");
    sets.push_back(std::make_unique<ThDataSet>());
    ThDataSet& proc = *sets.back();
    proc.SetzSPName("up_Spend");
    proc.Params.CreateParam(TFieldType::ftInteger, "Cards", TParamType::ptInput).SetAsInteger(2);
    list.insert(list.end(), {&words, &fee, &proc});

    // The transaction form goes out as UpdateDataTrans with the batch's AppID.
    EXPECT_TRUE(db->UpdateDataBatchTrans(list, rlmNone, 30001, 2));
    EXPECT_EQ(qw->Calls.back(), "UpdateDataTrans");
    EXPECT_EQ(qw->LastAppID, 30001);
    ASSERT_EQ(qw->Entries.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(qw->Entries[i].DSIndex, c.entries[i].first) << i;
      EXPECT_EQ(qw->Entries[i].UpdateKind, c.entries[i].second) << i;
    }
    const TSentEntry& delta = qw->Entries[0];
    EXPECT_EQ(delta.KeyFieldName, "rec_id");
    TPacketReader r(delta.Delta);
    // The dataset's entry carries a delta packet holding the one appended row.
    EXPECT_EQ(r.Kind(), TPacketKind::pkDelta);
    EXPECT_EQ(r.RowCount(), 1u);
    const TSentEntry& statement = qw->Entries[1];
    EXPECT_TRUE(statement.Delta.IsNull());
    // A statement entry has no delta. Its SQL text travels in ExtInfo with a trailing CRLF, and
    // its parameters in Params.
    EXPECT_EQ(statement.ExtInfo, fee.SQL.Text());
    EXPECT_EQ(statement.ExtInfo.substr(statement.ExtInfo.size() - 2), "\r\n");
    EXPECT_EQ(Unpacked(statement.Params).ParamByName("WordCount").AsInteger(), 3);
    const TSentEntry& procedure = qw->Entries[2];
    // A procedure entry carries the procedure name in ExtInfo and its packed parameters.
    EXPECT_EQ(procedure.ExtInfo, "up_Spend");
    EXPECT_EQ(Unpacked(procedure.Params).ParamByName("Cards").AsInteger(), 2);
    EXPECT_EQ(words.ChangeCount(), 1);  // ReLoadMode 0
  }
}

TEST_F(ClientDBDataSetsTest, FailedBatchReconcilesTheAppliedLeadingDatasets) {
  struct Case {
    bool isTrans;
    int32_t mode;
    int32_t errorIndex;
    std::vector<int> changesAfter;  // per dataset
    size_t reopens;
  };
  // The list is {a, fee, b, d}. Positions before the error index count as applied, and the applied
  // datasets among them are reconciled. Index 1 covers a; index 2 covers a and the statement,
  // which has no log; index 9 covers all three datasets.
  const Case cases[] = {
      {false, rlmMerge, 1, {0, 1, 1}, 0},   // only the first was applied: merged
      {false, rlmReopen, 1, {0, 1, 1}, 1},  // ... or reopened
      {false, rlmMerge, 2, {0, 1, 1}, 0},   // position 1 (the statement) counts, is no dataset
      {false, rlmMerge, 9, {0, 0, 0}, 0},   // an index beyond the list stops at its end
      {false, rlmMerge, 0, {1, 1, 1}, 0},
      {true, rlmMerge, 1, {1, 1, 1}, 0},  // a transaction reconciles nothing
  };
  for (const Case& c : cases) {
    qw->Calls.clear();
    ThDataSet& a = OpenSet("qryA");
    ThDataSet& fee = StatementSet("qryFeeAdd");
    ThDataSet& b = OpenSet("qryB");
    ThDataSet& d = OpenSet("qryD");
    for (ThDataSet* ds : {&a, &b, &d}) EditFirst(*ds, "changed");
    qw->UpdateError = "failed at entry";
    qw->ErrorIndex = c.errorIndex;
    // The isTrans flag decides whether the batch goes out as UpdateDataTrans or
    // UpdateDataADOBatch.
    EXPECT_FALSE(db->UpdateDataADOBatch({&a, &fee, &b, &d}, c.mode, 30001, 2, c.isTrans));
    EXPECT_EQ(qw->Calls[0], c.isTrans ? "UpdateDataTrans" : "UpdateDataADOBatch");
    const std::vector<int> changes = {a.ChangeCount(), b.ChangeCount(), d.ChangeCount()};
    EXPECT_EQ(changes, c.changesAfter) << c.errorIndex << " " << c.mode;
    EXPECT_EQ(static_cast<size_t>(std::count(qw->Calls.begin(), qw->Calls.end(), "GetDataADO")),
              c.reopens);
    // A failed batch returns false without showing anything.
    EXPECT_TRUE(ui.Messages.empty());
  }
}

TEST_F(ClientDBDataSetsTest, SuccessfulBatchAppliesReLoadModeToEveryOpenDataset) {
  ThDataSet& a = OpenSet("qryA");
  ThDataSet& unchanged = OpenSet("qryU");
  ThDataSet& fee = StatementSet("qryFeeAdd");
  EditFirst(a, "changed");
  // rlmReopen after success reopens both open datasets, including the unchanged one, so GetDataADO
  // is called twice.
  EXPECT_TRUE(db->UpdateDataADOBatch({&a, &unchanged, &fee}, rlmReopen, 30001, 2, false));
  EXPECT_EQ(qw->Calls[0], "UpdateDataADOBatch");
  // Both open datasets reopen; the statement's dataset stays closed.
  EXPECT_EQ(std::count(qw->Calls.begin(), qw->Calls.end(), "GetDataADO"), 2);
  EXPECT_EQ(a.ChangeCount(), 0);
  EXPECT_FALSE(fee.Active());
}

// DataSetIsEdit is true in edit state or while the log holds a change. DataSetNeedPost is true
// only in an editing state, which includes SetKey.
TEST_F(ClientDBDataSetsTest, EditStates) {
  ThDataSet& ds = OpenSet("qryList");
  EXPECT_FALSE(TClientDB::DataSetIsEdit(ds));
  EXPECT_FALSE(TClientDB::DataSetNeedPost(ds));
  ds.Edit();
  EXPECT_TRUE(TClientDB::DataSetIsEdit(ds));
  EXPECT_TRUE(TClientDB::DataSetNeedPost(ds));
  ds.FieldByName("keyword2")->SetAsString("x");
  ds.Post();
  EXPECT_TRUE(TClientDB::DataSetIsEdit(ds));  // a change in the log
  EXPECT_FALSE(TClientDB::DataSetNeedPost(ds));
  ds.SetKey();
  EXPECT_TRUE(TClientDB::DataSetNeedPost(ds));
  ds.Cancel();
  // Cancel leaves SetKey and MergeChangeLog empties the log, so neither condition holds
  // afterwards.
  ds.MergeChangeLog();
  EXPECT_FALSE(TClientDB::DataSetIsEdit(ds));
}

}  // namespace
}  // namespace tolvex
