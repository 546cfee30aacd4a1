// TTerminalView: the main window's view for tolvexctl. The login controls hold the credentials
// the command was given; the remember boxes keep what the user chose in the window (so a command
// line login never changes it); messages are collected for the command to print; the recharge
// question is asked on the terminal, or answered by --yes; the progress bar is drawn on standard
// error when that is a terminal.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "workflows/main_view.h"

namespace tolvex {

class ThDataSet;

class TTerminalView : public TMainView {
 public:
  TTerminalView(std::istream& in, std::ostream& err) : fIn(in), fErr(err) {}

  // ---- what the command sets ----
  std::string User, Password;
  bool RememberPassword = false, AutoLogin = false;
  std::string GroupCode;
  std::vector<std::string> Lines;
  bool AssumeYes = false;     // --yes: every question answered Yes
  bool CanAsk = false;        // standard input and error are a terminal
  bool DrawProgress = false;  // standard error is a terminal
  ThDataSet* List = nullptr;  // the keyword list the export writes

  // ---- what the workflows left ----
  std::vector<std::string> Messages;  // every message, information box and question, in order
  std::string Amount;
  std::string DQ = "一周内到期";
  bool SaveEnabled = false;
  int ProgressPosition = 0, ProgressMax = 0;

  // Writes the collected messages to out, one per line, and forgets them.
  void FlushMessages(std::ostream& out);

  void ShowInfo(const std::string& text) override { Messages.push_back(text); }
  bool AskYesNo(const std::string& text) override;
  bool AskYesNoOnTop(const std::string& text) override { return AskYesNo(text); }
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void SetClipboardText(const std::string&) override {}
  void SetProgress(int position, int max) override;
  void ProcessMessages() override {}
  std::string UserText() const override { return User; }
  std::string PasswordText() const override { return Password; }
  bool RememberPasswordChecked() const override { return RememberPassword; }
  bool AutoLoginChecked() const override { return AutoLogin; }
  void RestoreLoginControls(const std::string& user, const std::string& password,
                            bool rememberPassword, bool autoLogin) override;
  void SetLoginEnabled(bool) override {}
  void ShowWorkPanel() override {}
  std::string GroupCodeText() const override { return GroupCode; }
  std::vector<std::string> KeywordLines() const override { return Lines; }
  void SetAdd360Enabled(bool) override {}
  std::string AmountText() const override { return Amount; }
  void SetAmountText(const std::string& text) override { Amount = text; }
  std::string DQCaption() const override { return DQ; }
  void SetDQCaption(const std::string& caption) override { DQ = caption; }
  void SetSaveEnabled(bool enabled) override { SaveEnabled = enabled; }
  void SetKeywordColumnEditable(bool) override {}
  bool RecordShown(int) const override { return true; }  // a terminal has no title filter
  void BeginGridUpdate() override {}
  void EndGridUpdate() override {}
  void ExportGridToXls(const std::string& path) override;
  void ShellOpen(const std::string&) override {}  // a shell user opens the file as they like

 private:
  std::istream& fIn;
  std::ostream& fErr;
};

}  // namespace tolvex
