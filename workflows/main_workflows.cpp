/*
 * The main window's workflows, kept apart from any user interface: login, adding keywords to a
 * group, loading and filtering the keyword list, ticking rows, monthly recharge, saving edits and
 * export. TMainWorkflows builds its datasets once, in the constructor. Each one gets an SQL
 * template whose filter, order-by and from lines are recorded by index, plus its parameters and
 * fields. It also routes the client database's messages to the view through TViewUserInterface. A
 * handler reads the view, checks the input, then sends one batch through fData and reloads what
 * changed. qryCustMain supplies the balance and the point-card flag that later handlers test. The
 * user id is set on the queries only by an accepted btnLoginClick, so the list and add handlers
 * depend on a login having run first.
 */
#include "workflows/main_workflows.h"
#include "platform/text/text_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "crypto/password_protection.h"
#include "data/client_db.h"
#include "platform/core/file_system.h"
#include "platform/rpc/abort.h"
#include "platform/settings/settings.h"
#include "platform/xls/xls_writer.h"
#include "workflows/session.h"

namespace tolvex {
namespace {

// Restores a flag and a control state when a handler ends, whichever way it ends.
class TScopeExit {
 public:
  explicit TScopeExit(std::function<void()> f) : fF(std::move(f)) {}
  // The callback runs once, in the destructor, so a normal return and an exception leaving the
  // handler both run it; copying is deleted so that no second copy runs it again.
  ~TScopeExit() { fF(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  std::function<void()> fF;
};

// Suspends the grid (view) and the dataset's controls for one walk over the rows.
class TGridUpdate {
 public:
  // The view is suspended before the dataset's controls are disabled, and the destructor undoes
  // them in the reverse order, so the two stay paired as a stack.
  TGridUpdate(TMainView& view, ThDataSet& ds) : fView(view), fDs(ds) {
    fView.BeginGridUpdate();
    fDs.DisableControls();
  }
  ~TGridUpdate() {
    fDs.EnableControls();
    fView.EndGridUpdate();
  }
  TGridUpdate(const TGridUpdate&) = delete;
  TGridUpdate& operator=(const TGridUpdate&) = delete;

 private:
  TMainView& fView;
  ThDataSet& fDs;
};

// Lines 0..count-1 of a template, with the given texts at their indexes and empty lines elsewhere.
std::vector<std::string> Template(int count, std::vector<std::pair<int, std::string>> lines) {
  // Every index in lines must be within 0..count-1. For example Template(3, {{1, "x"}}) gives {"",
  // "x", ""}.
  std::vector<std::string> out(static_cast<size_t>(count));
  for (auto& [i, text] : lines) out[static_cast<size_t>(i)] = std::move(text);
  return out;
}

// The three indexes tell the dataset which SQL line holds the filter, the order-by and the from
// clause; qryCustMain passes -1 as its filter line.
void SetTemplate(ThDataSet& ds, std::vector<std::string> lines, int filterLine, int orderByLine,
                 int fromLine) {
  ds.SQL.Assign(std::move(lines));
  ds.zFilterLine = filterLine;
  ds.zOrderByLine = orderByLine;
  ds.zFromLine = fromLine;
}

// Reuses a parameter that already has this name, or else creates one; type, direction and size are
// overwritten either way, so a second call leaves a single parameter with the latest settings.
void InputParam(ThDataSet& ds, const char* name, TFieldType type, int32_t size = 0) {
  TParam* p = ds.Params.FindParam(name);
  if (p == nullptr) p = &ds.Params.CreateParam(type, name, TParamType::ptInput);
  p->DataType = type;
  p->ParamType = TParamType::ptInput;
  p->Size = size;
}

template <class F, class... Args>
F* Field(ThDataSet& ds, const char* label, TProviderFlags flags, Args&&... args) {
  // The display label is set only when one is given, so a null label leaves the field's default;
  // the field is returned so callers can set more, such as ReadOnly.
  F* f = ds.AddField<F>(std::forward<Args>(args)...);
  if (label != nullptr) f->SetDisplayLabel(label);
  f->ProviderFlags = flags;
  return f;
}

constexpr TProviderFlags kDefault = kDefaultProviderFlags;
// Flags for the key column: it takes part in the update, in the where clause and in the key.
constexpr TProviderFlags kKey = pfInUpdate | pfInWhere | pfInKey;

// The fields qryWords_Add and qryBaiduXL_sh share, up to and including DSCode.
void KeywordFields(ThDataSet& ds, const char* urlLabel, const char* timeStartLabel,
                   const char* timeEndLabel, const char* dsCodeLabel, TProviderFlags agentFlags) {
  // rec_id is the key and is never written by the client.
  Field<TAutoIncField>(ds, nullptr, kKey, "rec_id")->ReadOnly = true;
  Field<TLargeintField>(ds, nullptr, kDefault, "username");
  Field<TStringField>(ds, "主词", kDefault, "keyword1", 50);
  Field<TStringField>(ds, "关键词", kDefault, "keyword2", 100);
  Field<TStringField>(ds, urlLabel, kDefault, "url", 500);
  Field<TIntegerField>(ds, nullptr, kDefault, "task_type");
  // RemainDays, PayNum and SelectFlag are computed in the select (the CASE expression, "0 as
  // PayNum" and "CAST(0 as bit)"), so they get no provider flags and are left out of updates.
  Field<TIntegerField>(ds, "剩余天数", 0, "RemainDays")->ReadOnly = true;
  Field<TDateTimeField>(ds, timeStartLabel, kDefault, "TimeStart");
  Field<TDateTimeField>(ds, timeEndLabel, kDefault, "TimeEnd");
  Field<TIntegerField>(ds, "充值月数", 0, "PayNum");
  Field<TBooleanField>(ds, "选择", 0, "SelectFlag");
  // The caller decides whether Agent_ID is written: qryWords_Add passes the default flags, while
  // qryBaiduXL_sh passes pfInWhere alone.
  Field<TStringField>(ds, nullptr, agentFlags, "Agent_ID", 50);
  Field<TIntegerField>(ds, nullptr, pfInUpdate, "Add_Count");
  Field<TBooleanField>(ds, nullptr, kDefault, "IsDS");
  Field<TStringField>(ds, dsCodeLabel, kDefault, "DSCode", 50);
}

template <class... Args>
std::string Format(const char* pattern, Args... args) {
  // Two passes: the first call only measures, the second writes into a string of that length, with
  // room for the terminating null. Format("%d", 42) measures 2 and returns "42"; a negative
  // measure (an encoding error) gives an empty text.
  const int n = std::snprintf(nullptr, 0, pattern, args...);
  std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}

std::string Joined(const std::vector<std::string>& chars) {
  std::string out;
  // Separates the items with single spaces: {"a", "b"} gives "a b".
  for (const std::string& c : chars) out += (out.empty() ? "" : " ") + c;
  return out;
}

// The field's size as the database counts it: bytes of the code page for 8-bit text.
int FieldBytes(ThDataSet& ds, const char* field) {
  // This is the Size given to the field in BuildDataSets: 50 for DSCode and keyword1, 100 for
  // keyword2.
  return ds.FieldByName(field)->Size;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as present; a failed status query counts as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(path), ec)) && !ec;
}

// Removes path when it exists; true when it is gone afterwards.
bool RemoveIfPresent(const std::string& path) {
  // The outcome of remove is ignored and the file is tested again, so a file that is held open and
  // cannot be deleted gives false.
  if (!Exists(path)) return true;
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(path), ec);
  return !Exists(path);
}

// Hands the data module's messages and clipboard text to the view. It keeps only a reference, and
// the destructor of TMainWorkflows unhooks it from the database.
class TViewUserInterface : public IClientDBUserInterface {
 public:
  explicit TViewUserInterface(TMainView& view) : fView(view) {}
  void ShowMessage(const std::string& text) override { fView.ShowMessage(text); }
  void SetClipboardText(const std::string& text) override { fView.SetClipboardText(text); }

 private:
  TMainView& fView;
};

}  // namespace

// The whole trimmed text must be a base-10 integer within int32, or else the result is 0. "12 "
// gives 12, "12a" gives 0, "" gives 0, and "-3" gives -3. Callers take 0 to mean no balance.
int BalanceFromText(const std::string& text) {
  const std::string t = TrimText(text);
  if (t.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(t.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || errno == ERANGE || value > INT32_MAX || value < INT32_MIN)
    return 0;
  return static_cast<int>(value);
}

// Outside lists the characters that the 8-bit code page cannot hold, and Bytes is the length after
// conversion. Callers check Outside first and compare Bytes only when nothing falls outside.
TStoredTextCheck CheckStoredText(const std::string& text) {
  TStoredTextCheck r;
  r.Outside = CharsOutsideCodePage(text);
  r.Bytes = static_cast<int>(Utf8ToAnsi(text).size());
  return r;
}

// Tries OutFile.xls, then OutFile1.xls up to OutFile20.xls, and stops at the first that is absent
// or can be removed. Suppose OutFile.xls is held open and OutFile1.xls does not exist: the result
// is OutFile1.xls with ok true. ok is false only when the name it ends on still exists.
std::string ChooseExportFileName(const std::string& outFolder, bool& ok) {
  std::string folder = outFolder;
  // Adds a '/' unless the folder is empty or already ends with one.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::string name = folder + "OutFile.xls";
  if (!RemoveIfPresent(name)) {
    for (int n = 1; n <= 20; ++n) {
      name = folder + "OutFile" + std::to_string(n) + ".xls";
      if (RemoveIfPresent(name)) break;
    }
  }
  ok = !Exists(name);
  return name;
}

// This form creates and owns its data object, and fData refers to it.
TMainWorkflows::TMainWorkflows(TClientDB& db, TMainView& view, std::string endpoint)
    : fDb(db),
      fViewUI(std::make_unique<TViewUserInterface>(view)),
      fOwnData(std::make_unique<TClientDBData>(db)),
      fData(*fOwnData),
      fView(view),
      fEndpoint(std::move(endpoint)) {
  // The adapter is registered before the datasets are built, so any message the database raises
  // from here on reaches the view.
  fDb.SetUserInterface(fViewUI.get());
  BuildDataSets();
}

// This form uses data supplied by the caller, which must outlive this object; fOwnData stays
// empty.
TMainWorkflows::TMainWorkflows(TClientDB& db, TWorkflowData& data, TMainView& view,
                               std::string endpoint)
    : fDb(db),
      fViewUI(std::make_unique<TViewUserInterface>(view)),
      fData(data),
      fView(view),
      fEndpoint(std::move(endpoint)) {
  fDb.SetUserInterface(fViewUI.get());
  BuildDataSets();
}

TMainWorkflows::~TMainWorkflows() {
  // Unhooks only its own adapter, so one registered later by someone else is left alone. The
  // dataset callbacks that capture this are cleared as well.
  if (fDb.GetUserInterface() == fViewUI.get()) fDb.SetUserInterface(nullptr);
  ds360.OnStateChange = nullptr;
  ds360.OnDataChange = nullptr;
  qryCustMain.AfterOpen = nullptr;
}

void TMainWorkflows::BuildDataSets() {
  // The customer's keyword groups.
  qryDSCode.SetName("qryDSCode");
  SetTemplate(qryDSCode,
              Template(16, {{0, "select distinct DSCode"},
                            {2, "  "},
                            {3, "  from t02"},
                            {6, "  Where (username=:UserName) and (task_type=57)"},
                            {9, "  and (100 = 100)"},
                            {12, "    order by DSCode"}}),
              9, 12, 3);
  // Its value is set from the session's user id when a login is accepted.
  InputParam(qryDSCode, "UserName", TFieldType::ftLargeint);
  Field<TStringField>(qryDSCode, "项目名称", kDefault, "DSCode", 50);
  qryDSCode.PacketRecords = 200;
  qryDSCode.FetchOnDemand = false;

  // New keywords are appended here; the query opens with no rows.
  qryWords_Add.SetName("qryWords_Add");
  {
    std::vector<std::string> lines = Template(
        12, {{0,
              "select username,keyword1,keyword2,url,task_type,  0  as PayNum, "
              "rec_id,TimeStart,TimeEnd, CAST(0 as bit) as SelectFlag , Agent_ID, "
              "Add_Count,IsDS,DSCode,AddUser,"},
             {1,
              "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) "
              "as RemainDays "},
             {2, "  "},
             {3, "  "},
             {4, "  from t02 "},
             {7, "  Where (1=0)"}});
    for (int i = 0; i < 4; ++i) lines.emplace_back(" ");
    SetTemplate(qryWords_Add, std::move(lines), 9, 8, 4);
  }
  KeywordFields(qryWords_Add, "URL地址", nullptr, nullptr, nullptr, kDefault);
  Field<ThStringField>(qryWords_Add, nullptr, kDefault, "AddUser", 50);
  qryWords_Add.PacketRecords = 200;
  qryWords_Add.FetchOnDemand = false;

  // The customer record.
  qryCustMain.SetName("qryCustMain");
  {
    std::vector<std::string> lines = Template(6, {{0, "select *"},
                                                  {4, "  from Norvane.dbo.Customer_Index"},
                                                  {5, "  Where Customer_ID=:Customer_ID"}});
    for (int i = 0; i < 4; ++i) lines.emplace_back(" ");
    // -1 is passed as the filter line; the order line, 6, is the first of the four blank lines
    // appended.
    SetTemplate(qryCustMain, std::move(lines), -1, 6, 4);
  }
  qryCustMain.zFlagAppID = kCustomerAppID;
  InputParam(qryCustMain, "Customer_ID", TFieldType::ftLargeint);
  {
    ThDataSet& d = qryCustMain;
    Field<TLargeintField>(d, nullptr, kDefault, "Customer_ID");
    Field<TStringField>(d, nullptr, kDefault, "Agent_Code", 20);
    Field<TStringField>(d, nullptr, kDefault, "Employee_Code", 20);
    Field<TWideStringField>(d, nullptr, kDefault, "Customer_Email", 150);
    Field<TWideStringField>(d, "电话", kDefault, "Customer_Tel", 50);
    Field<TWideStringField>(d, nullptr, kDefault, "Customer_QQ", 50);
    Field<TWideStringField>(d, nullptr, kDefault, "Customer_MSN", 50);
    Field<TWideStringField>(d, nullptr, kDefault, "Customer_Name", 50);
    Field<TStringField>(d, nullptr, kDefault, "customer_pw", 150);
    Field<TDateTimeField>(d, nullptr, kDefault, "create_time");
    Field<TBooleanField>(d, nullptr, kDefault, "Available");
    Field<TDateTimeField>(d, nullptr, kDefault, "lastmodify_time");
    Field<TWideStringField>(d, nullptr, kDefault, "stored_Server_Id", 50);
    Field<TIntegerField>(d, nullptr, kDefault, "Customer_Group");
    Field<TStringField>(d, nullptr, kDefault, "Product_Code", 50);
    Field<TDateTimeField>(d, nullptr, kDefault, "Last_Login_Time");
    Field<TLargeintField>(d, nullptr, kDefault, "TotalOnlineTime");
    Field<TIntegerField>(d, nullptr, kDefault, "DayOnlineTime");
    Field<TDateTimeField>(d, nullptr, kDefault, "OnlineDay");
    Field<TIntegerField>(d, nullptr, kDefault, "Friend_Count");
    Field<TLargeintField>(d, nullptr, kDefault, "Total_Score");
    Field<TLargeintField>(d, nullptr, kDefault, "Can_Take_Score");
    Field<TIntegerField>(d, nullptr, kDefault, "SMS_Count");
    Field<TStringField>(d, nullptr, kDefault, "SMS_Month", 10);
    Field<TBooleanField>(d, nullptr, kDefault, "Option_Display_RemainTime");
    Field<TWideStringField>(d, nullptr, kDefault, "Customer_YaoCode", 50);
    Field<TBooleanField>(d, nullptr, kDefault, "IsResultYaoQing");
    Field<TIntegerField>(d, nullptr, kDefault, "Yao_Friend_Count");
    Field<TIntegerField>(d, nullptr, kDefault, "YaoQingScore");
    Field<TBooleanField>(d, nullptr, kDefault, "IsAddYaoFrend");
    Field<TIntegerField>(d, nullptr, kDefault, "CustAccount");
    Field<TStringField>(d, nullptr, kDefault, "JSDate", 50);
    Field<TIntegerField>(d, nullptr, kDefault, "YuAccount");
    Field<TIntegerField>(d, nullptr, kDefault, "FeeMode");
    Field<TFloatField>(d, nullptr, kDefault, "FeePrice");
    Field<TBooleanField>(d, nullptr, kDefault, "IsDK");
  }
  // Runs after every open of the customer record, the reloads in ReloadBalance included, so the
  // amount box follows the stored balance.
  qryCustMain.AfterOpen = [this](TClientDataSet*) { qryCustMainAfterOpen(); };

  // The keyword list.
  qryBaiduXL_sh.SetName("qryBaiduXL_sh");
  // The filter line, 12, starts out as "and (100 = 100)". ReloadList replaces it with the empty
  // text or with the week filter.
  SetTemplate(
      qryBaiduXL_sh,
      Template(19, {{0,
                     "select username,keyword1,keyword2,url,task_type,  0  as PayNum, "
                     "rec_id,TimeStart,TimeEnd, CAST(0 as bit) as SelectFlag , Agent_ID, "
                     "Add_Count,IsDS,DSCode,"},
                    {1,
                     "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 "
                     "END) as RemainDays,LockStartTime,"},
                    {2, "  mBaiduDown, mBaiduNum, mBaiduPos"},
                    {4, "  "},
                    {5, "  "},
                    {6, "  from t02"},
                    {9, "  Where (username=:UserName) and (task_type=18)"},
                    {12, "  and (100 = 100)"},
                    {15, "    order by DSCode, IsNull(Pos_Now, 10000) "}}),
      12, 15, 6);
  InputParam(qryBaiduXL_sh, "UserName", TFieldType::ftLargeint);
  // Until a login sets the user id, the list's parameter holds 0.
  qryBaiduXL_sh.Params.ParamByName("UserName").SetAsLargeInt(0);
  KeywordFields(qryBaiduXL_sh, "网址", "最后充值时间", "到期时间", "词条分组", pfInWhere);
  Field<TBooleanField>(qryBaiduXL_sh, "已出下拉", kDefault, "mBaiduDown");
  Field<TIntegerField>(qryBaiduXL_sh, "下拉字数", kDefault, "mBaiduNum");
  Field<TIntegerField>(qryBaiduXL_sh, "下拉位置", kDefault, "mBaiduPos");
  Field<TDateTimeField>(qryBaiduXL_sh, nullptr, kDefault, "LockStartTime");
  qryBaiduXL_sh.PacketRecords = 200;
  qryBaiduXL_sh.FetchOnDemand = false;

  // The list's data source drives the Save button (ds360StateChange) and the keyword column's
  // editability (ds360DataChange).
  ds360.SetDataSet(&qryBaiduXL_sh);
  ds360.OnStateChange = [this](TDataSource*) { ds360StateChange(); };
  ds360.OnDataChange = [this](TDataSource*, TField*) { ds360DataChange(); };

  // The fee record: never opened, sent as a statement of an update batch.
  qryFeeAdd.SetName("qryFeeAdd");
  {
    // Four statement lines followed by sixteen blank ones. The from line, 3, is the statement's
    // last line, and the filter and order lines, 5 and 8, fall on blanks.
    std::vector<std::string> lines = {
        "insert into "
        "Norvane.dbo.Customer_Fee(FeeID,AgentCode,CustID,CustName,DSCode,FeeDate,FeeMode,"
        "FeePrice,FeeWordNum,IsJS,JSPrice)",
        "\t\tselect Replace(newid(), '-', ''), Agent_Code, Customer_ID, Customer_Name, '', "
        "convert(char(10),getdate(),120), FeeMode, FeePrice ,",
        "\t\t:WordCount, 0, JSPrice",
        "\t\tfrom Norvane.dbo.Customer_index b where b.Customer_ID=:Customer_ID and "
        "(Isnull(b.IsDK,0)=1)"};
    for (int i = 0; i < 16; ++i) lines.emplace_back(" ");
    SetTemplate(qryFeeAdd, std::move(lines), 5, 8, 3);
  }
  // The sizes, 4 and 8 bytes, match a 32-bit and a 64-bit integer.
  InputParam(qryFeeAdd, "WordCount", TFieldType::ftInteger, 4);
  InputParam(qryFeeAdd, "Customer_ID", TFieldType::ftLargeint, 8);
}

const std::string& TMainWorkflows::RequestIDFor(TPendingBatch& pending,
                                                const std::string& content) {
  // Content equal to that of the pending batch keeps its id, so a click repeated after an abort
  // sends the same request id. Any other content, or no pending id, gets a new one. For example,
  // group "g" with keyword "k" aborted, then clicked again unchanged, reuses the id; editing a
  // keyword draws a new one.
  if (pending.RequestID.empty() || pending.Content != content) {
    // Seeded once per process from two random_device draws; each id is 32 hex digits taken from
    // two 64-bit draws.
    static std::mt19937_64 random{(static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                  std::random_device{}()};
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    pending = {content, id};
  }
  return pending.RequestID;
}

// The change has already gone through when this runs, so an abort during the reload is swallowed
// and the rows shown stay as they were.
void TMainWorkflows::ReloadAfterChange(const std::vector<ThDataSet*>& dataSets, int32_t appId) {
  try {
    fData.OpenDataBatch(dataSets, appId);
  } catch (const EAbort&) {
  }
}

TWorkflowResult TMainWorkflows::AbortResult() const {
  // Tells a lost connection apart from a server that stayed silent.
  return fData.Connected() ? TWorkflowResult::wrNoAnswer : TWorkflowResult::wrNoConnection;
}

void TMainWorkflows::RestoreLoginControls() {
  const TRememberedLogin r = ReadRememberedLogin();
  fView.RestoreLoginControls(r.User, r.Password, r.RememberPassword, r.AutoLogin);
  // The list's user parameter goes back to 0 alongside the restored login fields.
  qryBaiduXL_sh.Params.ParamByName("UserName").SetAsLargeInt(0);
}

TWorkflowResult TMainWorkflows::btnLoginClick() {
  const std::string user = TrimText(fView.UserText());
  if (user.empty()) {
    fView.ShowInfo(kUserEmpty);
    return TWorkflowResult::wrRefused;
  }
  const std::string password = TrimText(fView.PasswordText());
  if (password.empty()) {
    fView.ShowInfo(kPasswordEmpty);
    return TWorkflowResult::wrRefused;
  }
  // The login record has room for so much: a longer name or password is refused here rather
  // than cut or left unsent without a word.
  const TStoredTextCheck name = CheckStoredText(user);
  if (!name.Outside.empty()) {
    fView.ShowInfo(Format(kUserCharacters, Joined(name.Outside).c_str()));
    return TWorkflowResult::wrRefused;
  }
  if (name.Bytes > kLoginUserNameMaxBytes) {
    fView.ShowInfo(Format(kUserTooLong, kLoginUserNameMaxBytes));
    return TWorkflowResult::wrRefused;
  }
  // The limit is compared with the DES-encrypted length of the password's code-page bytes, not
  // with its typed length.
  if (DesEncryptedLength(Utf8ToAnsi(password).bytes().size()) >
      static_cast<size_t>(kLoginPasswordTextMaxBytes)) {
    fView.ShowInfo(kPasswordTooLong);
    return TWorkflowResult::wrRefused;
  }
  // The button stays disabled until the handler returns, whichever way; ProcessMessages lets it
  // repaint as disabled before the blocking login call.
  fView.SetLoginEnabled(false);
  TScopeExit enableAgain([this] { fView.SetLoginEnabled(true); });
  fView.ProcessMessages();

  std::string text;
  switch (SessionLogin(fDb, fEndpoint, user, password, fView.RememberPasswordChecked(),
                       fView.AutoLoginChecked(), text,
                       std::exchange(fStartedConnection, std::nullopt))) {
    case TSessionLoginResult::slAccepted:
      break;
    case TSessionLoginResult::slNoConnection:
      fView.ShowInfo(text);
      return TWorkflowResult::wrNoConnection;
    case TSessionLoginResult::slNoAnswer:
      fView.ShowInfo(text);
      return TWorkflowResult::wrNoAnswer;
    case TSessionLoginResult::slRefused:
      fView.ShowInfo(text);
      return TWorkflowResult::wrRefused;
    case TSessionLoginResult::slOther:
      if (!text.empty()) fView.ShowInfo(text);
      return TWorkflowResult::wrFailed;
  }
  // After acceptance, the groups and the empty add query are opened under the keyword app id, then
  // the customer record. Its AfterOpen fills the amount box.
  const int64_t id = SessionUserID();
  qryDSCode.Params.ParamByName("UserName").SetAsLargeInt(id);
  fData.OpenDataBatch({&qryDSCode, &qryWords_Add}, kKeywordAppID);
  qryCustMain.Params.ParamByName("Customer_ID").SetAsLargeInt(id);
  fData.OpenDataBatch({&qryCustMain}, kCustomerAppID);
  // An account whose customer record lacks IsDK is logged back out: the data is deactivated, and
  // the list's user parameter is never set.
  if (!IsPointCardAccount()) {
    fData.Deactivate();
    fView.ShowInfo(kNotPointCard);
    return TWorkflowResult::wrRefused;
  }
  // The list gets the user id only here, so it opens for this user once the list page is shown.
  qryBaiduXL_sh.Params.ParamByName("UserName").SetAsLargeInt(id);
  fView.ShowWorkPanel();
  return TWorkflowResult::wrDone;
}

TWorkflowResult TMainWorkflows::btnAdd360Click() {
  // Building the rows lets window messages run, so a second click could arrive meanwhile; it is
  // ignored (and the button is disabled while the first one runs).
  if (fAdding) return TWorkflowResult::wrBusy;
  // The scope exit below resets the flag and re-enables the button on every return, and on an
  // exception too.
  fAdding = true;
  fView.SetAdd360Enabled(false);
  TScopeExit done([this] {
    fAdding = false;
    fView.SetAdd360Enabled(true);
  });

  const std::string group = TrimText(fView.GroupCodeText());
  TDateTime now;
  try {
    // The server's time is fetched first, so an abort returns before any message about the input.
    // New rows run from now to now + kMonth.
    now = fData.GetServerNow();
  } catch (const EAbort&) {
    return AbortResult();
  }
  const TDateTime end = now + kMonth;
  if (group.empty()) {
    fView.ShowMessage(kGroupEmpty);
    return TWorkflowResult::wrRefused;
  }
  // The keywords with their line numbers in the memo; blank lines count for nothing.
  std::vector<std::pair<int, std::string>> keywords;
  {
    // Line numbers count from 1 and include blank lines, so messages point at the memo line. {"a",
    // "", "b"} gives (1, "a") and (3, "b").
    const std::vector<std::string> lines = fView.KeywordLines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (std::string k = TrimText(lines[i]); !k.empty())
        keywords.emplace_back(static_cast<int>(i) + 1, std::move(k));
  }
  if (keywords.empty()) {
    fView.ShowMessage(kNoKeywords);
    return TWorkflowResult::wrRefused;
  }
  // The balance is read from the amount box's text. With 3 keywords and a balance of 2, the click
  // is refused with the number needed.
  const int balance = BalanceFromText(fView.AmountText());
  if (balance == 0) {
    fView.ShowMessage(kNoCardsToAdd);
    return TWorkflowResult::wrRefused;
  }
  const int count = static_cast<int>(keywords.size());
  if (count > balance) {
    fView.ShowMessage(Format(kCardsNeeded, count));
    return TWorkflowResult::wrRefused;
  }
  // Whatever the database could not store is refused here, before anything is sent or charged:
  // the server would otherwise keep "?" for a character outside the code page, or cut the text.
  {
    std::vector<std::string> problems;
    const TStoredTextCheck g = CheckStoredText(group);
    const int groupMax = FieldBytes(qryWords_Add, "DSCode");
    if (!g.Outside.empty())
      problems.push_back(Format(kGroupCharacters, Joined(g.Outside).c_str()));
    else if (g.Bytes > groupMax)
      problems.push_back(Format(kGroupTooLong, groupMax, g.Bytes));
    // The keyword goes into keyword1 and keyword2: the narrower of the two decides.
    const int keywordMax =
        std::min(FieldBytes(qryWords_Add, "keyword1"), FieldBytes(qryWords_Add, "keyword2"));
    for (const auto& [line, keyword] : keywords) {
      const TStoredTextCheck k = CheckStoredText(keyword);
      if (!k.Outside.empty())
        problems.push_back(Format(kLineCharacters, line, Joined(k.Outside).c_str()));
      else if (k.Bytes > keywordMax)
        problems.push_back(Format(kLineTooLong, line, keywordMax, k.Bytes));
    }
    // Every problem found is shown in one message, one per line, and nothing is sent.
    if (!problems.empty()) {
      std::string text;
      for (const std::string& p : problems) text += (text.empty() ? "" : "\n") + p;
      fView.ShowMessage(text);
      return TWorkflowResult::wrRefused;
    }
  }
  try {
    // The query's where clause admits no rows, so after this open RecordCount counts only the rows
    // this click appends. An open that did not take leaves it inactive.
    fData.OpenDataBatch({&qryWords_Add}, kKeywordAppID);
  } catch (const EAbort&) {
    return AbortResult();
  }
  if (!qryWords_Add.Active()) return AbortResult();

  int position = 0;
  fView.SetProgress(0, count);
  fView.ProcessMessages();
  // Whichever way the click ends short of success, the bar does not claim a finished job.
  bool added = false;
  // Captures count and added by reference. On every early return or exception the bar goes back to
  // 0.
  TScopeExit progress([&] {
    if (!added) fView.SetProgress(0, count);
  });
  // Agent_Code comes from the customer record, and is empty when that record is not loaded.
  const AnsiString agent = qryCustMain.Active() && !qryCustMain.IsEmpty()
                               ? qryCustMain.FieldByName("Agent_Code")->AsAnsiString()
                               : AnsiString();
  std::vector<std::string> stored;
  // The content that keys the request id is the group followed by each keyword on its own line,
  // for example "g\nk1\nk2".
  std::string content = group;
  for (const auto& [line, keyword] : keywords) {
    content += '\n' + keyword;
    qryWords_Add.Append();
    qryWords_Add.FieldByName("username")->SetAsLargeInt(SessionUserID());
    qryWords_Add.FieldByName("keyword1")->SetAsString(keyword);
    qryWords_Add.FieldByName("keyword2")->SetAsString(keyword);
    qryWords_Add.FieldByName("url")->SetAsString("");
    qryWords_Add.FieldByName("task_type")->SetAsInteger(fTaskType);
    qryWords_Add.FieldByName("TimeStart")->SetAsDateTime(now);
    qryWords_Add.FieldByName("TimeEnd")->SetAsDateTime(end);
    qryWords_Add.FieldByName("Agent_ID")->SetAsAnsiString(agent);
    qryWords_Add.FieldByName("Add_Count")->SetAsInteger(1);
    qryWords_Add.FieldByName("IsDS")->SetAsBoolean(false);
    qryWords_Add.FieldByName("DSCode")->SetAsString(group);
    qryWords_Add.FieldByName("AddUser")->SetAsAnsiString(Utf8ToAnsi(SessionUserName()));
    qryWords_Add.Post();
    // Records keyword2 as the field holds it after Post.
    stored.push_back(qryWords_Add.FieldByName("keyword2")->AsString());
    fView.SetProgress(++position, count);
    fView.ProcessMessages();
  }

  qryFeeAdd.Params.ParamByName("WordCount").SetAsInteger(qryWords_Add.RecordCount());
  qryFeeAdd.Params.ParamByName("Customer_ID").SetAsLargeInt(SessionUserID());
  bool ok;
  try {
    // The new rows and the fee insert go in one transactional batch, tagged with the pending
    // request id.
    ok = fData.UpdateDataBatchTrans({&qryWords_Add, &qryFeeAdd}, 0, kKeywordAppID, 2,
                                    RequestIDFor(fPendingAdd, content));
  } catch (const EAbort&) {
    return AbortResult();  // the batch stays pending: adding the same again is safe
  }
  // Any answer from the server ends the pending batch, so the next click draws a new id.
  fPendingAdd = {};
  if (!ok) {
    // The server's reason (a balance spent elsewhere, say), and the balance it has now; the
    // memo keeps the keywords for another try.
    const std::string reason = fData.LastUpdateError();
    fView.SetProgress(0, count);
    ReloadBalance();
    if (!reason.empty()) fView.ShowMessage(reason);
    return TWorkflowResult::wrFailed;
  }
  // Setting added keeps the bar full instead of resetting it.
  added = true;
  fLastAdded = std::move(stored);
  // Only the customer record is reloaded here, for the new balance.
  ReloadAfterChange({&qryCustMain}, kCustomerAppID);
  fView.ShowMessage(kImported);
  return TWorkflowResult::wrDone;
}

TWorkflowResult TMainWorkflows::ReloadList(const std::string& filter, const std::string& caption) {
  // The current filter line is kept so that it can be put back when the open fails.
  const std::string previousLine = qryBaiduXL_sh.SQL[qryBaiduXL_sh.zFilterLine];
  qryBaiduXL_sh.SQL.Set(qryBaiduXL_sh.zFilterLine, filter);
  TWorkflowResult result = TWorkflowResult::wrDone;
  try {
    if (!fData.OpenProtectData(&qryBaiduXL_sh, "qryBaiduXL_sh", filter, kKeywordAppID))
      result = TWorkflowResult::wrRefused;  // the server's text was shown
  } catch (const EAbort&) {
    result = AbortResult();
    fView.ShowInfo(kNoListAnswer);
  }
  // The caption names what the next click shows, so it follows the list, not the wish.
  if (result == TWorkflowResult::wrDone)
    fView.SetDQCaption(caption);
  else
    qryBaiduXL_sh.SQL.Set(qryBaiduXL_sh.zFilterLine, previousLine);
  return result;
}

void TMainWorkflows::ReloadBalance() {
  if (!qryCustMain.Active()) return;  // not logged in
  ReloadAfterChange({&qryCustMain}, kCustomerAppID);
}

TWorkflowResult TMainWorkflows::LoadKeywordList() {
  // Always the full list, with the caption set to kDQAll.
  const TWorkflowResult result = ReloadList("", kDQAll);
  // A card bought while the program runs shows here, without a restart.
  if (result == TWorkflowResult::wrDone || result == TWorkflowResult::wrRefused) ReloadBalance();
  return result;
}

TWorkflowResult TMainWorkflows::Refresh(int pageIndex) {
  // Pages other than 1 reload only the balance, and only while connected; page 1 reloads the list
  // with its current filter and caption.
  if (pageIndex != 1) {
    if (!fData.Connected()) return AbortResult();
    ReloadBalance();
    return TWorkflowResult::wrDone;
  }
  const TWorkflowResult result =
      ReloadList(qryBaiduXL_sh.SQL[qryBaiduXL_sh.zFilterLine], fView.DQCaption());
  if (result == TWorkflowResult::wrDone || result == TWorkflowResult::wrRefused) ReloadBalance();
  return result;
}

TWorkflowResult TMainWorkflows::pcFootballChange(int pageIndex) {
  return pageIndex == 1 ? LoadKeywordList() : TWorkflowResult::wrNothing;
}

TWorkflowResult TMainWorkflows::btnDQClick() {
  // After the full list has loaded, the caption is kDQAll. A click with that caption applies
  // kWeekFilter and sets kDQWeek, and a click with any other caption goes back to the full list.
  if (fView.DQCaption() != kDQAll) return ReloadList("", kDQAll);
  return ReloadList(kWeekFilter, kDQWeek);
}

TWorkflowResult TMainWorkflows::btnSelectAllClick() {
  if (!qryBaiduXL_sh.Active()) return TWorkflowResult::wrNothing;
  {
    TGridUpdate suspended(fView, qryBaiduXL_sh);
    // Only the rows the customer sees: a row hidden by the grid's title filter is not ticked
    // (and so not charged by a recharge that follows).
    qryBaiduXL_sh.First();
    while (!qryBaiduXL_sh.Eof()) {
      // RecordShown counts records from 1, as RecNo does.
      if (fView.RecordShown(qryBaiduXL_sh.RecNo())) {
        qryBaiduXL_sh.Edit();
        qryBaiduXL_sh.FieldByName("SelectFlag")->SetAsBoolean(true);
        qryBaiduXL_sh.Post();
      }
      qryBaiduXL_sh.Next();
    }
  }
  // Ticking leaves edits in the dataset, so the Save button's state is worked out again.
  ds360StateChange();
  return TWorkflowResult::wrDone;
}

TWorkflowResult TMainWorkflows::btnAddMonthClick() {
  TDateTime now;
  try {
    now = fData.GetServerNow();
  } catch (const EAbort&) {
    return AbortResult();
  }
  const TDateTime fresh = now + kMonth;
  if (!qryBaiduXL_sh.Active()) {
    fView.ShowInfo(kTickFirst);
    return TWorkflowResult::wrRefused;
  }
  // Ends any edit still open, so the walk reads posted values.
  qryBaiduXL_sh.CheckBrowseMode();
  // Count first: nothing changes until the count, the balance and the question have passed, so
  // that a refusal or a No leaves no unpaid extension behind in the change log.
  std::vector<int> ticked;
  {
    TGridUpdate suspended(fView, qryBaiduXL_sh);
    TField* flag = qryBaiduXL_sh.FieldByName("SelectFlag");
    for (qryBaiduXL_sh.First(); !qryBaiduXL_sh.Eof(); qryBaiduXL_sh.Next())
      if (flag->AsBoolean()) ticked.push_back(qryBaiduXL_sh.RecNo());
  }
  const int count = static_cast<int>(ticked.size());
  if (count == 0) {
    fView.ShowInfo(kTickFirst);
    return TWorkflowResult::wrRefused;
  }
  // The balance is taken from the customer record, not from the amount box's text.
  if (Balance() < count) {
    fView.ShowMessage(kCardsShort);
    return TWorkflowResult::wrRefused;
  }
  // One point card per keyword and month: the question says what will be charged.
  if (!fView.AskYesNo(Format(kAskRechargeCounts, count, count) + kAskRecharge))
    return TWorkflowResult::wrDeclined;

  std::vector<std::pair<int, Variant>> previous;  // record number, end time before the change
  std::string content;                            // the rows and their end times before the change
  {
    TGridUpdate suspended(fView, qryBaiduXL_sh);
    TField* timeEnd = qryBaiduXL_sh.FieldByName("TimeEnd");
    TField* recId = qryBaiduXL_sh.FieldByName("rec_id");
    // A ticked row that ended yesterday, or has no end, gets the server's now + kMonth; one ending
    // next week gets next week + kMonth. Date() gives local midnight, so an end time earlier today
    // is not before today and is extended from itself.
    const TDateTime today = Date();
    for (int recNo : ticked) {
      qryBaiduXL_sh.SetRecNo(recNo);
      previous.emplace_back(recNo, timeEnd->Value());
      // One line per ticked row, holding rec_id and the old end, so the same ticks over the same
      // end times rebuild the same content and so the same request id.
      content += recId->AsString() + ' ' + timeEnd->AsString() + '\n';
      qryBaiduXL_sh.Edit();
      // No end time, or one before today: a month from the server's time; else a month more.
      if (timeEnd->IsNull() || today > timeEnd->AsDateTime())
        timeEnd->SetAsDateTime(fresh);
      else
        timeEnd->SetAsDateTime(timeEnd->AsDateTime() + kMonth);
      qryBaiduXL_sh.Post();
    }
  }
  // Puts back the saved end values, null included, by record number.
  auto restore = [&] {
    TGridUpdate suspended(fView, qryBaiduXL_sh);
    TField* timeEnd = qryBaiduXL_sh.FieldByName("TimeEnd");
    for (auto& [recNo, value] : previous) {
      qryBaiduXL_sh.SetRecNo(recNo);
      qryBaiduXL_sh.Edit();
      timeEnd->SetValue(value);
      qryBaiduXL_sh.Post();
    }
  };

  // The fee counts one card per ticked row.
  qryFeeAdd.Params.ParamByName("WordCount").SetAsInteger(count);
  qryFeeAdd.Params.ParamByName("Customer_ID").SetAsLargeInt(SessionUserID());
  bool ok;
  try {
    ok = fData.UpdateDataBatchTrans({&qryBaiduXL_sh, &qryFeeAdd}, 0, kKeywordAppID, 2,
                                    RequestIDFor(fPendingRecharge, content));
  } catch (const EAbort&) {
    // The batch stays pending: the same rows with the same end times go under the same id.
    restore();
    ds360StateChange();
    return AbortResult();
  }
  fPendingRecharge = {};
  if (!ok) {
    restore();
    ds360StateChange();
    const std::string reason = fData.LastUpdateError();
    ReloadBalance();
    if (!reason.empty()) fView.ShowMessage(reason);
    return TWorkflowResult::wrFailed;
  }
  // Reloads the list and the customer record together after the recharge.
  ReloadAfterChange({&qryBaiduXL_sh, &qryCustMain}, kKeywordAppID);
  fView.ShowMessage(kRecharged);
  return TWorkflowResult::wrDone;
}

TWorkflowResult TMainWorkflows::btnSaveClick() {
  // With nothing to update there is nothing to save.
  if (!qryBaiduXL_sh.IsCanUpdate()) return TWorkflowResult::wrNothing;
  qryBaiduXL_sh.CheckBrowseMode();
  // An edited keyword the database cannot store is refused before anything is sent.
  {
    std::vector<std::string> problems;
    // Kept so the grid's position can be restored after the walk; 0 means there was no position to
    // restore.
    const int keep = qryBaiduXL_sh.RecNo();
    TGridUpdate suspended(fView, qryBaiduXL_sh);
    TField* keyword = qryBaiduXL_sh.FieldByName("keyword2");
    for (qryBaiduXL_sh.First(); !qryBaiduXL_sh.Eof(); qryBaiduXL_sh.Next()) {
      // Only rows with changes whose keyword2 differs from its old value are checked.
      if (qryBaiduXL_sh.UpdateStatus() == TUpdateStatus::usUnmodified) continue;
      const std::string was = keyword->OldValue().ToString();
      const std::string text = keyword->AsString();
      if (text == was) continue;
      if (std::string problem = KeywordEditProblem(was, text); !problem.empty())
        problems.push_back(std::move(problem));
    }
    if (keep > 0) qryBaiduXL_sh.SetRecNo(keep);
    if (!problems.empty()) {
      std::string text;
      for (const std::string& p : problems) text += (text.empty() ? "" : "\n") + p;
      fView.ShowMessage(text);
      return TWorkflowResult::wrRefused;
    }
  }
  bool ok;
  try {
    // Edits carry no request id, unlike adding and recharging.
    ok = fData.UpdateDataBatchTrans({&qryBaiduXL_sh}, 1, kKeywordAppID, 2);
  } catch (const EAbort&) {
    return AbortResult();
  }
  if (!ok) {
    if (const std::string reason = fData.LastUpdateError(); !reason.empty())
      fView.ShowMessage(reason);
    return TWorkflowResult::wrFailed;
  }
  ds360StateChange();
  fView.ShowMessage(kSaved);
  return TWorkflowResult::wrDone;
}

std::string TMainWorkflows::KeywordEditProblem(const std::string& was, const std::string& text) {
  // The limit here is keyword2's size in the list, 100 bytes. The message names the old text so
  // the row can be found.
  const int keywordMax = FieldBytes(qryBaiduXL_sh, "keyword2");
  const TStoredTextCheck k = CheckStoredText(text);
  if (!k.Outside.empty()) return Format(kEditCharacters, was.c_str(), Joined(k.Outside).c_str());
  if (k.Bytes > keywordMax) return Format(kEditTooLong, was.c_str(), keywordMax, k.Bytes);
  return {};
}

bool TMainWorkflows::AcceptKeywordEdit(const std::string& was, const std::string& text) {
  // The single-cell form of the check: the problem is shown, and false refuses the edit.
  const std::string problem = KeywordEditProblem(was, text);
  if (!problem.empty()) fView.ShowMessage(problem);
  return problem.empty();
}

void TMainWorkflows::ds360StateChange() {
  // Save is enabled exactly when the list has something to update.
  fView.SetSaveEnabled(qryBaiduXL_sh.IsCanUpdate());
}

void TMainWorkflows::ds360DataChange() {
  // The help labels' editing rule is not enforced: the column stays editable.
  fView.SetKeywordColumnEditable(true);
}

void TMainWorkflows::qryCustMainAfterOpen() {
  // Shows 0 when the record is missing or holds no balance.
  fView.SetAmountText(std::to_string(Balance()));
}

TWorkflowResult TMainWorkflows::btnPMExcelClick(const std::string& path) {
  // The balance is read from the amount box's text, as in btnAdd360Click.
  if (BalanceFromText(fView.AmountText()) == 0) {
    fView.ShowMessage(kNoBalanceToExport);
    return TWorkflowResult::wrRefused;
  }
  if (!fView.AskYesNoOnTop(kAskExport)) return TWorkflowResult::wrDeclined;
  std::string name;
  bool ok = true;
  if (path.empty()) {
    // The folder is created when missing, and any error is ignored. If the file cannot be removed,
    // ChooseExportFileName reports it through ok.
    const std::string folder = SessionAppPath() + "OutFile/";
    std::error_code ec;
    std::filesystem::create_directories(PathFromUtf8(folder), ec);
    name = ChooseExportFileName(folder, ok);
  } else {
    // A file the caller named is replaced by the writer itself (written aside, then renamed), so
    // a failed export leaves the old one in place.
    name = path;
  }
  if (!ok) {
    fView.ShowInfo(std::string(kCannotReplace) + name);
    return TWorkflowResult::wrRefused;
  }
  // A failure in the export reaches the caller, and fLastExportFile changes only after the write
  // has returned.
  fView.ExportGridToXls(name);
  fLastExportFile = name;
  fView.ShellOpen(name);
  return TWorkflowResult::wrDone;
}

int TMainWorkflows::Balance() const {
  // YuAccount of the customer record; 0 when the record is closed or empty, or the field is
  // missing or null.
  if (!qryCustMain.Active() || qryCustMain.IsEmpty()) return 0;
  TField* f = qryCustMain.FindField("YuAccount");
  return f == nullptr || f->IsNull() ? 0 : f->AsInteger();
}

bool TMainWorkflows::IsPointCardAccount() const {
  // false when the record is closed or empty, or has no IsDK field.
  if (!qryCustMain.Active() || qryCustMain.IsEmpty()) return false;
  TField* f = qryCustMain.FindField("IsDK");
  return f != nullptr && f->AsBoolean();
}

bool TMainWorkflows::LocateRecID(int32_t recId) {
  // false when the list is closed or no row has that rec_id; on success the list's current row
  // moves to the match.
  return qryBaiduXL_sh.Active() && qryBaiduXL_sh.Locate("rec_id", Variant(recId));
}

const std::vector<TKeywordColumn>& KeywordListColumns() {
  // The export's columns in order, each with its width in grid pixels; built once, on first use.
  static const std::vector<TKeywordColumn> columns = {
      {"SelectFlag", 62}, {"DSCode", 103},   {"keyword2", 310},
      {"TimeStart", 136}, {"TimeEnd", 136},  {"RemainDays", 77},
      {"mBaiduDown", 70}, {"mBaiduNum", 64}, {"mBaiduPos", 70}};
  return columns;
}

void WriteKeywordListXls(ThDataSet& list, const std::string& path) {
  // Headers come from the fields' display labels, and widths are converted from pixels to
  // characters.
  std::vector<TXlsColumn> columns;
  std::vector<TField*> fields;
  for (const TKeywordColumn& c : KeywordListColumns()) {
    TField* f = list.FieldByName(c.FieldName);
    fields.push_back(f);
    columns.push_back({f->DisplayLabel(), TXlsColumn::PixelsToChars(c.Width)});
  }
  TXlsWriter writer(std::move(columns));
  // A closed list yields a file with headers and no rows.
  if (list.Active()) {
    writer.ReserveRows(static_cast<size_t>(list.RecordCount()));
    const int keep = list.RecNo();
    list.DisableControls();
    // The position and the controls are restored even when a writer call throws.
    TScopeExit back([&] {
      if (keep > 0) list.SetRecNo(keep);
      list.EnableControls();
    });
    for (list.First(); !list.Eof(); list.Next()) {
      writer.BeginRow();
      for (TField* f : fields) {
        // A null field becomes an empty cell. Booleans, date and time values and strings keep
        // their cell type, and every other type is written as a number through AsFloat (RemainDays
        // 12 becomes 12).
        if (f->IsNull()) {
          writer.AddEmpty();
          continue;
        }
        switch (f->DataType()) {
          case TFieldType::ftBoolean:
            writer.AddBoolean(f->AsBoolean());
            break;
          case TFieldType::ftDateTime:
          case TFieldType::ftDate:
          case TFieldType::ftTime:
            writer.AddDateTime(f->AsDateTime());
            break;
          case TFieldType::ftString:
          case TFieldType::ftWideString:
            writer.AddText(f->AsString());
            break;
          default:
            writer.AddNumber(f->AsFloat());
        }
      }
    }
  }
  writer.SaveToFile(path);
}

}  // namespace tolvex
