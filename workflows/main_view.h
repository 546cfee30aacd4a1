// TMainView: what the main window's workflows need of a user interface. The desktop window
// implements it over its widgets; tolvexctl implements it over the terminal; tests script it.
//
// Every call comes from the main thread, inside a workflow handler. Texts are UTF-8. The workflows
// never hold on to anything a view returns beyond the call.
//
// The control accessors are named after the window's controls (eUser, cbMiMa, btnDQ, ...). A view
// that has no such control keeps the value as plain state (tolvexctl keeps the balance text, the
// group code and the keyword lines it was given).
#pragma once

#include <string>
#include <vector>

namespace tolvex {

class TMainView {
 public:
  virtual ~TMainView() = default;

  // ---- messages ----
  // The information box: caption "提示", information icon, OK.
  virtual void ShowInfo(const std::string& text) = 0;
  // The question box: caption "询问", question icon, Yes and No with No preselected; true on Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // The export's question: caption "询问", question icon, Yes and No with Yes preselected, on top
  // of every window; true on Yes.
  virtual bool AskYesNoOnTop(const std::string& text) = 0;
  // The application's standard message box: the application title as caption, OK, no icon.
  virtual void ShowMessage(const std::string& text) = 0;
  // The data module's error texts of a failed open go to the clipboard as well.
  virtual void SetClipboardText(const std::string& text) = 0;

  // ---- progress and responsiveness ----
  // pbar_Add: position 0..max.
  virtual void SetProgress(int position, int max) = 0;
  // Lets pending window messages run once (painting). A view without an event loop does nothing.
  virtual void ProcessMessages() = 0;

  // ---- the login panel ----
  virtual std::string UserText() const = 0;          // eUser
  virtual std::string PasswordText() const = 0;      // ePassW (plain text as typed)
  virtual bool RememberPasswordChecked() const = 0;  // cbMiMa "记住密码"
  virtual bool AutoLoginChecked() const = 0;         // cbAutoLogin "自动登陆"
  // The restore at creation: eUser, ePassW, cbMiMa, cbAutoLogin.
  virtual void RestoreLoginControls(const std::string& user, const std::string& password,
                                    bool rememberPassword, bool autoLogin) = 0;
  virtual void SetLoginEnabled(bool enabled) = 0;  // btnLogin
  // After an accepted point-card login: mlp360 visible and in front, mlpLogin hidden.
  virtual void ShowWorkPanel() = 0;

  // ---- the add page ----
  virtual std::string GroupCodeText() const = 0;              // eDSCode
  virtual std::vector<std::string> KeywordLines() const = 0;  // mWordUrls, every line as typed
  virtual void SetAdd360Enabled(bool enabled) = 0;            // btnAdd360

  // ---- the list page ----
  virtual std::string AmountText() const = 0;  // eAmount
  virtual void SetAmountText(const std::string& text) = 0;
  virtual std::string DQCaption() const = 0;  // btnDQ
  virtual void SetDQCaption(const std::string& caption) = 0;
  virtual void SetSaveEnabled(bool enabled) = 0;  // btnSave
  // svBaiduXL_shkeyword2: its editor's read-only switch off (true) or on.
  virtual void SetKeywordColumnEditable(bool editable) = 0;
  // Whether the keyword list's record recNo (from 1) is among the rows the grid shows: its title
  // filter hides the others. A view without a filter shows every record.
  virtual bool RecordShown(int recNo) const = 0;
  // The grid's updates are suspended between Begin and End (calls are paired, never nested).
  virtual void BeginGridUpdate() = 0;
  virtual void EndGridUpdate() = 0;

  // ---- the export ----
  // Writes the keyword list as the grid shows it to path in the .xls format (every row, native
  // cell types). Raises Exception on failure; the workflow lets it reach the caller.
  virtual void ExportGridToXls(const std::string& path) = 0;
  // Hands the file to the desktop's handler ("Open"); the answer is ignored.
  virtual void ShellOpen(const std::string& path) = 0;
};

}  // namespace tolvex
