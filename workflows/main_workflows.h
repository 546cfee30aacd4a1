// TMainWorkflows: the main window's datasets and handlers, below any widget. The window binds its
// controls to them through TMainView; tolvexctl runs the same handlers with a terminal view.
//
// The datasets are public so that a view can show them (the grid shows qryBaiduXL_sh through
// ds360). The handlers run on the main thread and block it for the duration of their requests;
// every message goes through the view. Each handler returns what happened, which the window
// ignores and tolvexctl turns into its exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/client_db.h"
#include "data/client_db_ui.h"
#include "data/h_data_set.h"
#include "platform/dataset/client_dataset.h"
#include "workflows/main_view.h"
#include "workflows/workflow_data.h"

namespace tolvex {

class TClientDB;

enum class TWorkflowResult {
  wrDone,          // the work was done (and its success message, if any, shown)
  wrRefused,       // refused by a check or by the server; the reason was shown
  wrDeclined,      // the user answered No
  wrFailed,        // a batch failed on the server; nothing shown (the design's silence)
  wrNoConnection,  // the channel is not connected (silent abort)
  wrNoAnswer,      // the server did not answer in time (silent abort on a connected channel)
  wrBusy,          // the handler is already running (a second click is ignored)
  wrNothing,       // nothing to do
};

// The balance as the page shows it: the integer in text, 0 when it is not one.
int BalanceFromText(const std::string& text);

// Whether text (UTF-8) can be stored in a string field of maxBytes bytes in the ANSI code page:
// the characters the code page cannot hold (empty when all can), and the length in bytes.
struct TStoredTextCheck {
  std::vector<std::string> Outside;
  int Bytes = 0;
  bool Fits(int maxBytes) const { return Outside.empty() && Bytes <= maxBytes; }
};
TStoredTextCheck CheckStoredText(const std::string& text);

// The export's file name: folder + "OutFile.xls", removed when it exists; when it cannot be
// removed, the first of OutFile1.xls .. OutFile20.xls that does not exist or can be removed.
// Returns the chosen name, and false in ok when even the last one still exists.
std::string ChooseExportFileName(const std::string& outFolder, bool& ok);

class TMainWorkflows {
 public:
  // The message texts, exactly as the user sees them.
  static constexpr const char* kUserEmpty = "用户名不能为空!";
  static constexpr const char* kPasswordEmpty = "密码不能为空!";
  static constexpr const char* kNotPointCard = "点卡版请用开通点卡的账户登陆! ";
  static constexpr const char* kGroupEmpty = "词条分组不能为空！";
  static constexpr const char* kNoKeywords = "请输入关键词！";
  static constexpr const char* kNoCardsToAdd = "请先充值，没有点卡不能加词！";
  static constexpr const char* kCardsNeeded = "剩余点卡不够，需要点卡：%d！";
  static constexpr const char* kImported = "导入成功!";
  static constexpr const char* kDQAll = "一周内到期";
  static constexpr const char* kDQWeek = "全部下拉词";
  static constexpr const char* kWeekFilter = " and (timeend<convert(char(10),getdate()+7,120)) ";
  static constexpr const char* kTickFirst = "请勾选要充值的关键词！";
  static constexpr const char* kCardsShort = "点卡不足，请先充值！";
  static constexpr const char* kAskRecharge = "确定充值吗？";
  static constexpr const char* kRecharged = "充值成功!";
  static constexpr const char* kSaved = "保存成功!";
  static constexpr const char* kNoBalanceToExport = "帐户没有余额不能导出数据！";
  static constexpr const char* kAskExport = "确定导出到 Excel 吗？";
  static constexpr const char* kCannotReplace = "无法覆盖目的文件：";
  // Texts of this client's own checks: a value that the database cannot store, a list the server
  // did not deliver, a file written where no program opens it.
  static constexpr const char* kAskRechargeCounts = "将为 %d 个关键词充值一个月，需要 %d 张点卡。";
  static constexpr const char* kLineTooLong =
      "第 %d 行太长：最多 %d 个字节（一个汉字占 2 个字节），这一行有 %d 个字节！";
  static constexpr const char* kLineCharacters = "第 %d 行有不能保存的字符：%s";
  static constexpr const char* kGroupTooLong =
      "词条分组太长：最多 %d 个字节（一个汉字占 2 个字节），现有 %d 个字节！";
  static constexpr const char* kGroupCharacters = "词条分组有不能保存的字符：%s";
  static constexpr const char* kEditTooLong =
      "关键词“%s”改后太长：最多 %d 个字节（一个汉字占 2 个字节），改后有 %d 个字节！";
  static constexpr const char* kEditCharacters = "关键词“%s”改后有不能保存的字符：%s";
  static constexpr const char* kUserTooLong = "用户名太长：最多 %d 个字节（一个汉字占 2 个字节）！";
  static constexpr const char* kUserCharacters = "用户名有不能使用的字符：%s";
  static constexpr const char* kPasswordTooLong = "密码太长！";
  static constexpr const char* kNoListAnswer = "服务器没有响应, 列表没有刷新, 请稍候再试! ";
  static constexpr const char* kExportedNoOpener = "已导出到文件：%s";

  static constexpr int32_t kKeywordAppID = 30001;
  // What the login record holds: the user name's bytes in the code page, and the protected
  // password text (hexadecimal).
  static constexpr int kLoginUserNameMaxBytes = 104;
  static constexpr int kLoginPasswordTextMaxBytes = 199;
  static constexpr int32_t kCustomerAppID = 1;
  static constexpr double kMonth = 30.0;  // 720 hours

  // endpoint: the service's "host:port". The datasets are built with their templates, fields and
  // parameters; the list's "UserName" starts at 0.
  TMainWorkflows(TClientDB& db, TMainView& view, std::string endpoint);
  // The same over other data operations (tests); the login still goes through db.
  TMainWorkflows(TClientDB& db, TWorkflowData& data, TMainView& view, std::string endpoint);
  ~TMainWorkflows();
  TMainWorkflows(const TMainWorkflows&) = delete;
  TMainWorkflows& operator=(const TMainWorkflows&) = delete;

  // ---- datasets of the window ----
  ThDataSet qryDSCode;
  ThDataSet qryWords_Add;
  ThDataSet qryCustMain;
  ThDataSet qryBaiduXL_sh;
  ThDataSet qryFeeAdd;
  TDataSource ds360;
  int fTaskType = 18;

  // ---- start-up ----
  // The window's creation: restores eUser, ePassW, cbMiMa and cbAutoLogin from the remembered
  // login and sets the list's "UserName" to 0.
  void RestoreLoginControls();
  // The next login waits for this connection, started ahead by StartSessionConnection, instead
  // of starting one.
  void UseStartedConnection(TServerConnect started) { fStartedConnection = started; }

  // ---- handlers ----
  // The login. The result tells the front end what happened; every text was shown already.
  // wrDone: logged in, work panel shown. wrRefused: empty field, refused login or not a point-card
  // account. wrNoConnection / wrNoAnswer: the two server messages.
  TWorkflowResult btnLoginClick();

  // Adding the keywords of the memo to the group of eDSCode. Blank lines count for nothing. A
  // group code or a line that the database cannot store (too long for its field, or characters
  // outside the code page) is refused, naming it, before anything is sent or charged; a refusal
  // by the server shows its text and reads the balance again. While it runs a second call
  // returns wrBusy at once (and btnAdd360 is disabled).
  TWorkflowResult btnAdd360Click();
  // The rows recorded by the last successful btnAdd360Click (their keywords as stored, UTF-8).
  const std::vector<std::string>& LastAdded() const { return fLastAdded; }

  // The list page was shown: the filter lifted, btnDQ reads "一周内到期", the list reloaded, and
  // the balance read again. Without an answer the list, its filter and btnDQ stay as they were
  // and kNoListAnswer is shown.
  TWorkflowResult LoadKeywordList();
  // F5 on page pageIndex: the balance read again; on the list page the list too, with the filter
  // it has.
  TWorkflowResult Refresh(int pageIndex);
  // The page control changed to page pageIndex (0 the add page, 1 the list page).
  TWorkflowResult pcFootballChange(int pageIndex);
  // Toggles the due-within-a-week filter and reloads; btnDQ changes only when the list did.
  TWorkflowResult btnDQClick();
  // Ticks every row the grid shows (RecordShown); rows hidden by the title filter stay as they are.
  TWorkflowResult btnSelectAllClick();
  // Recharges the ticked rows by a month. The end times change only after the count, the balance
  // and the question (which names the number of keywords and of point cards) have passed, and
  // are put back when the batch fails; a refusal shows the server's text.
  TWorkflowResult btnAddMonthClick();
  // Saves the edited keywords; a keyword the database cannot store is refused before sending.
  TWorkflowResult btnSaveClick();
  // Whether text may replace the keyword was in keyword2: a text the database cannot store (too
  // long, or characters outside the code page) is refused with a message naming the keyword.
  // Every way of editing the list asks before it writes the field, which would lose what the
  // code page cannot hold.
  bool AcceptKeywordEdit(const std::string& was, const std::string& text);
  void ds360StateChange();
  void ds360DataChange();
  // Shows YuAccount in eAmount (0 for null).
  void qryCustMainAfterOpen();

  // The export: the balance rule, the question, the file name with its fallback, the view's .xls
  // writer and the shell. A non-empty path replaces the OutFile naming (tolvexctl's FILE); the
  // writer's error for a path that cannot be written reaches the caller.
  TWorkflowResult btnPMExcelClick(const std::string& path = {});
  // The file the last successful export wrote.
  const std::string& LastExportFile() const { return fLastExportFile; }

  // ---- helpers the front ends use ----
  // The customer's balance (YuAccount of qryCustMain; 0 when closed or null).
  int Balance() const;
  // Whether the customer record marks a point-card account.
  bool IsPointCardAccount() const;
  // Moves to the list row with this record number; false when there is none.
  bool LocateRecID(int32_t recId);

 private:
  // A batch that went out and got no answer (it may have been applied). Clicking again with the
  // same content sends it under the same request id, so that the server applies it at most once;
  // any answer ends it.
  struct TPendingBatch {
    std::string Content;
    std::string RequestID;
  };
  // The request id for a batch of this content: the pending one's when the content is the same,
  // otherwise a new one (which becomes pending).
  static const std::string& RequestIDFor(TPendingBatch& pending, const std::string& content);

  TWorkflowResult AbortResult() const;
  // Why text cannot replace the keyword was, or empty when it can.
  std::string KeywordEditProblem(const std::string& was, const std::string& text);
  // Reopens the list with the filter text of its filter line and caption for btnDQ; on success
  // both take effect, otherwise the line and the caption are put back.
  TWorkflowResult ReloadList(const std::string& filter, const std::string& caption);
  // Reads the balance again; a lost answer leaves it as shown.
  void ReloadBalance();
  // The reload after a change the server applied: a lost answer here leaves the shown data as it
  // was, and the change is still reported as done.
  void ReloadAfterChange(const std::vector<ThDataSet*>& dataSets, int32_t appId);
  void BuildDataSets();

  TClientDB& fDb;
  // The data module's own messages and clipboard texts go to the view while this object lives.
  std::unique_ptr<IClientDBUserInterface> fViewUI;
  std::unique_ptr<TWorkflowData> fOwnData;
  TWorkflowData& fData;
  TMainView& fView;
  std::string fEndpoint;
  std::optional<TServerConnect> fStartedConnection;
  bool fAdding = false;
  TPendingBatch fPendingAdd, fPendingRecharge;
  std::vector<std::string> fLastAdded;
  std::string fLastExportFile;
};

// The columns the grid shows for the keyword list, left to right (field name, caption from the
// field's label, width in pixels); the export writes these.
struct TKeywordColumn {
  const char* FieldName;
  int Width;
};
const std::vector<TKeywordColumn>& KeywordListColumns();

// Writes the keyword list's rows as the grid shows them to an .xls file (every row, native types).
void WriteKeywordListXls(ThDataSet& list, const std::string& path);

}  // namespace tolvex
