// A view for the workflows' tests: it records every message with its kind, answers questions from
// a script, holds the control states, and can run a hook where the window would let pending
// messages run (to click again in the middle of a handler).
#pragma once

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "workflows/main_view.h"

namespace tolvex::testing_support {

// One message as shown; Kind names the view method that produced it, "ask-top" coming from
// AskYesNoOnTop, so tests can compare how it was shown as well as the text.
struct TShown {
  std::string Kind;  // "info", "ask", "ask-top", "message"
  std::string Text;
  bool operator==(const TShown&) const = default;
};

class TScriptedView : public TMainView {
 public:
  std::vector<TShown> Shown;
  std::deque<bool> Answers;  // answers to the questions in order; No when exhausted
  std::string Clipboard;
  std::string User, Password;
  bool RememberPassword = false, AutoLogin = false;
  bool LoginEnabled = true, WorkPanel = false, Add360Enabled = true;
  bool SaveEnabled = false, KeywordEditable = false;
  std::string GroupCode;
  std::vector<std::string> Lines;
  std::string Amount, DQ = "一周内到期";
  // -1 means SetProgress was never called. GridUpdates counts every BeginGridUpdate while
  // OpenGridUpdates falls back on each EndGridUpdate, so a non-zero value after a workflow means
  // an unbalanced pair.
  int ProgressPosition = -1, ProgressMax = -1, GridUpdates = 0, OpenGridUpdates = 0;
  std::vector<std::string> Exported, Opened;
  std::set<int> Hidden;  // record numbers the title filter hides
  // Runs wherever the workflow yields to pending messages, letting a test click again in the
  // middle of a handler.
  std::function<void()> OnProcessMessages;
  std::function<void(const std::string&)> Writer;  // the export's writer

  // Only the texts, for tests that do not care which kind of message was used.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& s : Shown) out.push_back(s.Text);
    return out;
  }

  void ShowInfo(const std::string& text) override { Shown.push_back({"info", text}); }
  bool AskYesNo(const std::string& text) override { return Ask("ask", text); }
  bool AskYesNoOnTop(const std::string& text) override { return Ask("ask-top", text); }
  void ShowMessage(const std::string& text) override { Shown.push_back({"message", text}); }
  void SetClipboardText(const std::string& text) override { Clipboard = text; }
  void SetProgress(int position, int max) override {
    ProgressPosition = position;
    ProgressMax = max;
  }
  void ProcessMessages() override {
    if (OnProcessMessages) OnProcessMessages();
  }
  std::string UserText() const override { return User; }
  std::string PasswordText() const override { return Password; }
  bool RememberPasswordChecked() const override { return RememberPassword; }
  bool AutoLoginChecked() const override { return AutoLogin; }
  void RestoreLoginControls(const std::string& user, const std::string& password, bool remember,
                            bool autoLogin) override {
    User = user;
    Password = password;
    RememberPassword = remember;
    AutoLogin = autoLogin;
  }
  void SetLoginEnabled(bool enabled) override { LoginEnabled = enabled; }
  void ShowWorkPanel() override { WorkPanel = true; }
  std::string GroupCodeText() const override { return GroupCode; }
  std::vector<std::string> KeywordLines() const override { return Lines; }
  void SetAdd360Enabled(bool enabled) override { Add360Enabled = enabled; }
  std::string AmountText() const override { return Amount; }
  void SetAmountText(const std::string& text) override { Amount = text; }
  std::string DQCaption() const override { return DQ; }
  void SetDQCaption(const std::string& caption) override { DQ = caption; }
  void SetSaveEnabled(bool enabled) override { SaveEnabled = enabled; }
  void SetKeywordColumnEditable(bool editable) override { KeywordEditable = editable; }
  // Every record number not listed in Hidden counts as shown.
  bool RecordShown(int recNo) const override { return Hidden.count(recNo) == 0; }
  void BeginGridUpdate() override {
    ++GridUpdates;
    ++OpenGridUpdates;
  }
  void EndGridUpdate() override { --OpenGridUpdates; }
  // The writer runs before the path is recorded, so a writer that throws leaves Exported without
  // that path.
  void ExportGridToXls(const std::string& path) override {
    if (Writer) Writer(path);
    Exported.push_back(path);
  }
  void ShellOpen(const std::string& path) override { Opened.push_back(path); }

 private:
  // Each question is recorded before it is answered, so Shown holds it even when the script is
  // already empty.
  bool Ask(const char* kind, const std::string& text) {
    Shown.push_back({kind, text});
    if (Answers.empty()) return false;
    const bool a = Answers.front();
    Answers.pop_front();
    return a;
  }
};

}  // namespace tolvex::testing_support
