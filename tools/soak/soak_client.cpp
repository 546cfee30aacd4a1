// tolvex-soak-client: one customer's window, without the window, for the soak. It runs the shared
// workflows over a scripted view in a seeded mix until its time is up, and reports on standard
// output, one line each, what the customer was told and what it tried:
//
//   ATTEMPT-ADD <keyword>         a click on "add" with this keyword in the memo
//   TOLD-ADDED <keyword>          "导入成功!" was shown for it
//   ATTEMPT-RECHARGE <rec_id>     a click on "recharge" with this row ticked
//   TOLD-RECHARGED <rec_id>       "充值成功!" was shown for it
//   TOLD-SAVED <rec_id> <text>    "保存成功!" was shown after editing the row's keyword to text
//   OP <step> <result> <ms>       every click and its outcome
//   HUNG <step> <ms>              a click that took longer than the longest wait allows
//   STATS <warm|end> <threads> <fds> <rss kB>   this process, after warm-up and at the end
//   DONE <clicks> <retries>
//
// A step that fails is clicked again, as a customer would, after a short pause: at least --retries
// times, and for as long as the channel may take to reconnect and fail over (its waits of 2 and
// then 4 s before the second server, and a login on the new connection), so that a click whose
// first attempt was applied but not answered gets its answer from a retry.
//
//   tolvex-soak-client --endpoint HOST:PORT --user NAME --group CODE --client N --seed N
//                      --seconds S --settings DIR [--warmup S] [--retries N]
//                      [--failover HOST:PORT]
// --failover: a second server (the setting Server/Failover); the channel moves to it when a
// connection to the first cannot be made (and back through the list when that one fails too).
// The password comes from $TOLVEX_PASSWORD.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/process_hooks.h"
#include "data/client_db.h"
#include "platform/rpc/abort.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "tools/harness/server_process.h"
#include "workflows/main_view.h"
#include "workflows/main_workflows.h"
#include "workflows/session.h"

namespace {

using namespace tolvex;
using Clock = std::chrono::steady_clock;

// The longest a click may take: the login's 10 s wait, a request's time-out, a reconnect and its
// grown delay. A click beyond it counts as hung.
constexpr double kHungMs = 90000;
// How long a failing click is clicked again at the least: the channel's reconnect waits grow by
// 2 s per failed attempt (2 s, 4 s, 6 s, ...), and a failover needs the first two.
constexpr auto kRetryFor = std::chrono::seconds(30);

class TSoakView : public TMainView {
 public:
  std::string User, Password, Group, Amount, Caption;
  std::vector<std::string> Lines;
  std::vector<std::string> Shown;  // every text shown during the current click

  void ShowInfo(const std::string& text) override { Shown.push_back(text); }
  bool AskYesNo(const std::string& text) override {
    Shown.push_back(text);
    return true;
  }
  bool AskYesNoOnTop(const std::string& text) override { return AskYesNo(text); }
  void ShowMessage(const std::string& text) override { Shown.push_back(text); }
  void SetClipboardText(const std::string&) override {}
  void SetProgress(int, int) override {}
  void ProcessMessages() override {}
  std::string UserText() const override { return User; }
  std::string PasswordText() const override { return Password; }
  bool RememberPasswordChecked() const override { return false; }
  bool AutoLoginChecked() const override { return false; }
  void RestoreLoginControls(const std::string&, const std::string&, bool, bool) override {}
  void SetLoginEnabled(bool) override {}
  void ShowWorkPanel() override {}
  std::string GroupCodeText() const override { return Group; }
  std::vector<std::string> KeywordLines() const override { return Lines; }
  void SetAdd360Enabled(bool) override {}
  std::string AmountText() const override { return Amount; }
  void SetAmountText(const std::string& text) override { Amount = text; }
  std::string DQCaption() const override { return Caption; }
  void SetDQCaption(const std::string& caption) override { Caption = caption; }
  void SetSaveEnabled(bool) override {}
  void SetKeywordColumnEditable(bool) override {}
  bool RecordShown(int) const override { return true; }
  void BeginGridUpdate() override {}
  void EndGridUpdate() override {}
  void ExportGridToXls(const std::string&) override {}
  void ShellOpen(const std::string&) override {}

  bool WasShown(const std::string& text) const {
    for (const auto& s : Shown)
      if (s == text) return true;
    return false;
  }
};

const char* ResultName(TWorkflowResult r) {
  switch (r) {
    case TWorkflowResult::wrDone:
      return "done";
    case TWorkflowResult::wrRefused:
      return "refused";
    case TWorkflowResult::wrDeclined:
      return "declined";
    case TWorkflowResult::wrFailed:
      return "failed";
    case TWorkflowResult::wrNoConnection:
      return "no-connection";
    case TWorkflowResult::wrNoAnswer:
      return "no-answer";
    case TWorkflowResult::wrBusy:
      return "busy";
    case TWorkflowResult::wrNothing:
      return "nothing";
  }
  return "?";
}

void Emit(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

struct TArgs {
  std::string Endpoint, User, Group, Settings;
  std::string Failover;  // HOST:PORT of a second server, when there is one
  int Client = 0;
  uint64_t Seed = 1;
  int Seconds = 60;
  int Warmup = 20;
  int Retries = 8;
};

class TSoakClient {
 public:
  TSoakClient(const TArgs& a, TClientDB& db)
      : fA(a), fDb(db), fRng(a.Seed), fWorkflows(db, fView, a.Endpoint) {
    fView.User = a.User;
    if (const char* p = std::getenv("TOLVEX_PASSWORD")) fView.Password = p;
    fView.Group = a.Group;
  }

  int Run() {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(fA.Seconds);
    bool warmReported = false;
    if (!Click("login", [&] { return fWorkflows.btnLoginClick(); })) {
      Emit("DONE " + std::to_string(fClicks) + " " + std::to_string(fRetries));
      return 1;
    }
    while (Clock::now() < deadline) {
      const int pick = static_cast<int>(fRng() % 20);
      if (pick < 5) {
        Add();
      } else if (pick < 10) {
        Click("list", [&] { return fWorkflows.LoadKeywordList(); });
      } else if (pick < 13) {
        if (Click("list", [&] { return fWorkflows.LoadKeywordList(); }))
          Click("week", [&] { return fWorkflows.btnDQClick(); });
      } else if (pick < 17) {
        Recharge();
      } else {
        Edit();
      }
      if (!warmReported && Clock::now() >= start + std::chrono::seconds(fA.Warmup)) {
        warmReported = Stats("warm");
      }
    }
    if (!warmReported) Stats("warm");
    Stats("end");
    Emit("DONE " + std::to_string(fClicks) + " " + std::to_string(fRetries));
    return 0;
  }

 private:
  // One click and its retries; true when it ended done. The outcome of every attempt is reported.
  template <typename F>
  bool Click(const std::string& step, F&& handler, const std::function<void()>& before = {}) {
    const auto until = Clock::now() + kRetryFor;
    for (int attempt = 0; attempt <= fA.Retries || Clock::now() < until; ++attempt) {
      if (attempt > 0) {
        ++fRetries;
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + fRng() % 1200));
      }
      if (before) before();
      fView.Shown.clear();
      const auto t = Clock::now();
      TWorkflowResult r;
      std::string result;
      try {
        r = handler();
        result = ResultName(r);
      } catch (const EAbort&) {
        // The window drops the silent abort: the customer is told nothing.
        r = TWorkflowResult::wrNoAnswer;
        result = "abort";
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      ++fClicks;
      Emit("OP " + step + " " + result + " " + std::to_string(static_cast<long>(ms)));
      if (ms > kHungMs) Emit("HUNG " + step + " " + std::to_string(static_cast<long>(ms)));
      if (r == TWorkflowResult::wrDone || r == TWorkflowResult::wrNothing) return true;
      // A refusal by a business rule is an answer, not a fault: clicking again changes nothing.
      // Except at the login: when the customer record could not be loaded after an accepted
      // login, the window says the account is no point-card account, and a customer who knows
      // better logs in again.
      if ((r == TWorkflowResult::wrRefused && step != "login") || r == TWorkflowResult::wrDeclined)
        return false;
    }
    return false;
  }

  void Add() {
    fView.Lines.clear();
    const int n = 1 + static_cast<int>(fRng() % 3);
    for (int i = 0; i < n; ++i)
      fView.Lines.push_back("soak-a" + std::to_string(fA.Seed) + "-" + std::to_string(++fAdds));
    // The balance as the list page shows it (the add page reads it from there).
    fWorkflows.qryCustMainAfterOpen();
    Click(
        "add", [&] { return fWorkflows.btnAdd360Click(); },
        [&] {
          for (const auto& k : fView.Lines) Emit("ATTEMPT-ADD " + k);
        });
    if (fView.WasShown(TMainWorkflows::kImported))
      for (const auto& k : fView.Lines) Emit("TOLD-ADDED " + k);
  }

  // The rows of this client's own seeded keywords in the loaded list, by record number.
  std::vector<int> OwnRows() {
    std::vector<int> rows;
    ThDataSet& list = fWorkflows.qryBaiduXL_sh;
    if (!list.Active()) return rows;
    const std::string prefix = "soak-s" + std::to_string(fA.Client) + "-";
    for (list.First(); !list.Eof(); list.Next())
      if (list.FieldByName("keyword1")->AsString().rfind(prefix, 0) == 0)
        rows.push_back(list.FieldByName("rec_id")->AsInteger());
    return rows;
  }

  void Recharge() {
    if (!Click("list", [&] { return fWorkflows.LoadKeywordList(); })) return;
    std::vector<int> own = OwnRows();
    if (own.empty()) return;
    std::set<int> pick;
    const int n = 1 + static_cast<int>(fRng() % 2);
    for (int i = 0; i < n; ++i) pick.insert(own[fRng() % own.size()]);
    ThDataSet& list = fWorkflows.qryBaiduXL_sh;
    for (int recId : pick) {
      if (!fWorkflows.LocateRecID(recId)) continue;
      list.Edit();
      list.FieldByName("SelectFlag")->SetAsBoolean(true);
      list.Post();
    }
    fWorkflows.qryCustMainAfterOpen();
    Click(
        "recharge", [&] { return fWorkflows.btnAddMonthClick(); },
        [&] {
          for (int recId : pick) Emit("ATTEMPT-RECHARGE " + std::to_string(recId));
        });
    if (fView.WasShown(TMainWorkflows::kRecharged))
      for (int recId : pick) Emit("TOLD-RECHARGED " + std::to_string(recId));
  }

  void Edit() {
    if (!Click("list", [&] { return fWorkflows.LoadKeywordList(); })) return;
    std::vector<int> own = OwnRows();
    if (own.empty()) return;
    const int recId = own[fRng() % own.size()];
    if (!fWorkflows.LocateRecID(recId)) return;
    const std::string text = "soak-e" + std::to_string(fA.Seed) + "-" + std::to_string(++fEdits);
    ThDataSet& list = fWorkflows.qryBaiduXL_sh;
    list.Edit();
    list.FieldByName("keyword2")->SetAsString(text);
    list.Post();
    Click("save", [&] { return fWorkflows.btnSaveClick(); });
    if (fView.WasShown(TMainWorkflows::kSaved))
      Emit("TOLD-SAVED " + std::to_string(recId) + " " + text);
  }

  bool Stats(const char* when) {
    // Measured while connected and idle: right after a call that answered.
    for (int i = 0; i < 20; ++i) {
      try {
        fDb.GetNow();
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    const tools::TProcStats s = tools::ReadProcStats(::getpid());
    Emit(std::string("STATS ") + when + " " + std::to_string(s.Threads) + " " +
         std::to_string(s.Fds) + " " + std::to_string(s.RssKb));
    return true;
  }

  TArgs fA;
  TClientDB& fDb;
  std::mt19937_64 fRng;
  TSoakView fView;
  TMainWorkflows fWorkflows;
  int fClicks = 0, fRetries = 0, fAdds = 0, fEdits = 0;
};

}  // namespace

int main(int argc, char** argv) {
  TArgs a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--endpoint")
      a.Endpoint = v;
    else if (k == "--failover")
      a.Failover = v;
    else if (k == "--user")
      a.User = v;
    else if (k == "--group")
      a.Group = v;
    else if (k == "--settings")
      a.Settings = v;
    else if (k == "--client")
      a.Client = std::atoi(v.c_str());
    else if (k == "--seed")
      a.Seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--seconds")
      a.Seconds = std::atoi(v.c_str());
    else if (k == "--warmup")
      a.Warmup = std::atoi(v.c_str());
    else if (k == "--retries")
      a.Retries = std::atoi(v.c_str());
    else {
      std::cerr << "tolvex-soak-client: unknown option " << k << "\n";
      return 2;
    }
  }
  if (a.Endpoint.empty() || a.User.empty() || a.Settings.empty() || a.Seconds < 1 ||
      a.Seconds > 24 * 3600) {
    std::cerr << "tolvex-soak-client: --endpoint, --user, --settings and --seconds 1..86400 are "
                 "needed\n";
    return 2;
  }
  UseSettingsFolder(a.Settings);
  // The second server goes where a customer's client keeps it: the settings.
  if (!a.Failover.empty()) WriteSetting(settings_keys::kFailover, a.Failover);
  ApplyProcessSettings();
  InitProcessValues(TVersionRecord{1, 0, 0, 0}, tools::ExecutableFolder());
  LogEnabled = false;
  RegisterChannelProcessObjects();
  int code = 1;
  {
    TProcessObjects objects;
    TClientDB db;
    {
      TSoakClient client(a, db);
      code = client.Run();
    }
    db.ROSuperTcpChannel.SetActive(false);
  }
  return code;
}
