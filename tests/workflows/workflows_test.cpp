// The main window's workflows with a scripted view over an in-process stand-in for the data
// module: the checks, texts, price rules, the week filter, the export naming and the mends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "data/client_db.h"
#include "platform/settings/settings.h"
#include "tests/workflows/fake_data.h"
#include "tests/workflows/scripted_view.h"
#include "workflows/main_workflows.h"
#include "workflows/session.h"

namespace tolvex {
namespace {

using testing_support::TFakeData;
using testing_support::TFakeKeyword;
using testing_support::TScriptedView;
using testing_support::TShown;
using W = TMainWorkflows;

// Each test gets its own folder under the system temp directory, with the settings and application
// paths pointed into it, and a new TMainWorkflows built over fDb, fData and fView. The helpers
// below put the list into known states and inspect it.
class WorkflowsTest : public ::testing::Test {
 protected:
  // The folder is emptied and recreated before the settings folder and the process values point
  // into it. Files left by an earlier run with the same process id and test name therefore cannot
  // reach this test, and the workflows object is built only after both paths are set.
  void SetUp() override {
    // The process id and the current test's name both go into the folder name, so two test
    // processes, or two tests, never share one folder.
    fFolder = std::filesystem::temp_directory_path() /
              ("tolvex_workflows_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    UseSettingsFolder((fFolder / "settings").string());
    InitProcessValues({}, (fFolder / "app").string());
    // fDb, fData and fView are declared before fWorkflows, so they are constructed before it and
    // outlive it.
    fWorkflows = std::make_unique<W>(fDb, fData, fView, "127.0.0.1:1");
  }
  void TearDown() override {
    // Released first, so the workflows object is destroyed while the folder its paths lead into
    // still exists.
    fWorkflows.reset();
    std::filesystem::remove_all(fFolder);
  }
  // The state after a login: customer record and groups open, the list shown.
  void LoggedIn() {
    // The list's UserName parameter starts at 0, as the first test checks; here it is set to
    // 10001, the state a login leaves.
    fWorkflows->qryBaiduXL_sh.Params.ParamByName("UserName").SetAsLargeInt(10001);
    // fData.OpenDataBatch is called directly: the group codes and the add table open under AppID
    // 30001, then the customer record under 1, the value qryCustMain.zFlagAppID holds.
    fData.OpenDataBatch({&fWorkflows->qryDSCode, &fWorkflows->qryWords_Add}, 30001);
    fData.OpenDataBatch({&fWorkflows->qryCustMain}, 1);
    // An ASSERT in this void helper returns only from the helper; the failure is still recorded
    // for the test.
    ASSERT_EQ(fWorkflows->LoadKeywordList(), TWorkflowResult::wrDone);
    // The opens, filters and messages of the setup are cleared, so each test sees only what its
    // own actions caused.
    fData.Opens.clear();
    fData.ProtectFilters.clear();
    fView.Shown.clear();
  }
  // Ticks rows the way a click in the grid would: locate by rec_id, edit, set SelectFlag, post. An
  // unknown id fails with that id in the message.
  void Tick(std::initializer_list<int32_t> ids) {
    for (int32_t id : ids) {
      ASSERT_TRUE(fWorkflows->LocateRecID(id)) << id;
      fWorkflows->qryBaiduXL_sh.Edit();
      fWorkflows->qryBaiduXL_sh.FieldByName("SelectFlag")->SetAsBoolean(true);
      fWorkflows->qryBaiduXL_sh.Post();
    }
  }
  // True when every row's TimeEnd still equals its old value: both null, or both set to the same
  // date compared as doubles. It shows that a recharge left no extended end time behind. The walk
  // leaves the cursor at the end of the list.
  bool EndTimesUnchanged() {
    ThDataSet& l = fWorkflows->qryBaiduXL_sh;
    for (l.First(); !l.Eof(); l.Next()) {
      TField* f = l.FieldByName("TimeEnd");
      if (f->Value().IsNull() != f->OldValue().IsNull()) return false;
      if (!f->Value().IsNull() && f->AsDateTime() != f->OldValue().ToDouble()) return false;
    }
    return true;
  }

  std::filesystem::path fFolder;
  TClientDB fDb;
  TFakeData fData;
  TScriptedView fView;
  // Held by pointer so it can be built in SetUp, after the paths exist, and released in TearDown,
  // before the folder goes.
  std::unique_ptr<W> fWorkflows;
};

// ---- the datasets ----

TEST_F(WorkflowsTest, DataSetsCarryTheirTemplatesParametersAndFlags) {
  W& w = *fWorkflows;
  // Template lines are checked by index; the dataset also records line indexes for its filter and
  // its ordering, 9 and 12 for qryDSCode.
  EXPECT_EQ(w.qryDSCode.SQL[6], "  Where (username=:UserName) and (task_type=57)");
  EXPECT_EQ(w.qryDSCode.zFilterLine, 9);
  EXPECT_EQ(w.qryDSCode.zOrderByLine, 12);
  // Before any filter, the list's filter line holds an always-true condition. The week filter test
  // shows the same line later holding the week filter or an empty string.
  EXPECT_EQ(w.qryBaiduXL_sh.SQL[w.qryBaiduXL_sh.zFilterLine], "  and (100 = 100)");
  EXPECT_EQ(w.qryBaiduXL_sh.zOrderByLine, 15);
  EXPECT_EQ(w.qryBaiduXL_sh.zFromLine, 6);
  EXPECT_EQ(w.qryBaiduXL_sh.Params.ParamByName("UserName").DataType, TFieldType::ftLargeint);
  // Stays 0 until a login, or LoggedIn, sets the user's number.
  EXPECT_EQ(w.qryBaiduXL_sh.Params.ParamByName("UserName").AsLargeInt(), 0);
  EXPECT_EQ(w.qryCustMain.zFlagAppID, 1);
  EXPECT_EQ(w.qryFeeAdd.SQL[2], "\t\t:WordCount, 0, JSPrice");
  EXPECT_EQ(w.qryFeeAdd.SQL[19], " ");  // four statement lines, then blank ones
  // The fee statement's parameters keep fixed sizes: WordCount 4, Customer_ID 8.
  EXPECT_EQ(w.qryFeeAdd.Params.ParamByName("WordCount").Size, 4);
  EXPECT_EQ(w.qryFeeAdd.Params.ParamByName("Customer_ID").Size, 8);
  // The record key comes first; the computed and user columns are not written back.
  EXPECT_EQ(w.qryBaiduXL_sh.Field(0)->FieldName(), "rec_id");
  // rec_id is used in the update, in the where clause and as the key.
  EXPECT_EQ(w.qryBaiduXL_sh.Field(0)->ProviderFlags, pfInUpdate | pfInWhere | pfInKey);
  // SelectFlag and RemainDays carry no provider flags, so neither is ever written back.
  EXPECT_EQ(w.qryBaiduXL_sh.FieldByName("SelectFlag")->ProviderFlags, 0u);
  EXPECT_EQ(w.qryBaiduXL_sh.FieldByName("RemainDays")->ProviderFlags, 0u);
  // Agent_ID takes part only in the where clause, never in the update's set list.
  EXPECT_EQ(w.qryBaiduXL_sh.FieldByName("Agent_ID")->ProviderFlags, uint32_t(pfInWhere));
  EXPECT_EQ(w.qryBaiduXL_sh.FieldByName("TimeEnd")->DisplayLabel(), "到期时间");
  EXPECT_EQ(w.qryWords_Add.FieldByName("url")->DisplayLabel(), "URL地址");
  EXPECT_EQ(w.qryCustMain.FieldCount(), 36);
}

// ---- the login's own checks (no server needed) ----

TEST_F(WorkflowsTest, BlankUserOrPasswordIsRefusedBeforeAnyConnection) {
  // Blank means empty or only whitespace: a user of spaces and a tab gets the same text as an
  // empty one, and a password of spaces is blank too.
  struct Case {
    const char *user, *password, *text;
  } cases[] = {
      {"", "x", W::kUserEmpty}, {"  \t ", "x", W::kUserEmpty}, {"demo", "   ", W::kPasswordEmpty}};
  for (const Case& c : cases) {
    fView.Shown.clear();
    fView.User = c.user;
    fView.Password = c.password;
    // Each case must stop before the channel opens: one info message, the channel inactive, and
    // the login button still enabled for another try.
    EXPECT_EQ(fWorkflows->btnLoginClick(), TWorkflowResult::wrRefused);
    EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"info", c.text}})) << c.user;
    EXPECT_FALSE(fDb.ROSuperTcpChannel.Active());
    EXPECT_TRUE(fView.LoginEnabled);
  }
}

// ---- adding keywords ----

TEST_F(WorkflowsTest, AddChecksAndPriceRule) {
  // Price rule traced by the cases: one card per non-blank keyword, so three keywords need a
  // balance of at least 3, and a balance of 2 names 3 cards needed. A balance of 0, or text that
  // is not a whole number, leaves no cards. Keywords are trimmed, and duplicates are kept and
  // charged.
  LoggedIn();
  // Each case gives the group, the memo lines and the balance text, and expects the messages
  // shown, the WordCount sent and the keywords added.
  struct Case {
    const char* name;
    std::string group;
    std::vector<std::string> lines;
    std::string amount;
    std::vector<std::string> shown;  // the messages, in order
    int wordCount;                   // -1: nothing sent
    std::vector<std::string> added;
  } cases[] = {
      {"no group", "  ", {"a"}, "10", {W::kGroupEmpty}, -1, {}},
      {"no lines", "g", {}, "10", {W::kNoKeywords}, -1, {}},
      {"balance 0", "g", {"a"}, "0", {W::kNoCardsToAdd}, -1, {}},
      {"balance not a number", "g", {"a"}, "12x", {W::kNoCardsToAdd}, -1, {}},
      {"more keywords than cards",
       "g",
       {"a", "b", "c"},
       "2",
       {"剩余点卡不够，需要点卡：3！"},
       -1,
       {}},
      {"three keywords and two blank lines: blank lines count for nothing",
       " g ",
       {" a ", "", "b", "  ", "c"},
       "3",
       {W::kImported},
       3,
       {"a", "b", "c"}},
      {"all blank", "g", {"", "  "}, "2", {W::kNoKeywords}, -1, {}},
      {"the same keyword twice", "g", {"x", "x"}, "2", {W::kImported}, 2, {"x", "x"}},
  };
  // All cases run in one session. Shown and Batches are cleared per case, and the balance is reset
  // after each accepted case, so no case depends on what an earlier one sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fView.Shown.clear();
    fData.Batches.clear();
    fView.GroupCode = c.group;
    fView.Lines = c.lines;
    fView.Amount = c.amount;
    const TWorkflowResult r = fWorkflows->btnAdd360Click();
    EXPECT_EQ(fView.Texts(), c.shown);
    // A negative wordCount marks a refused case: nothing may reach fData.Batches.
    if (c.wordCount < 0) {
      EXPECT_EQ(r, TWorkflowResult::wrRefused);
      EXPECT_TRUE(fData.Batches.empty());
      continue;
    }
    EXPECT_EQ(r, TWorkflowResult::wrDone);
    ASSERT_EQ(fData.Batches.size(), 1u);
    const auto& b = fData.Batches[0];
    // An add goes out as one batch holding the new rows and the fee record together, with
    // ReLoadMode 0, AppID 30001 and update mode 2. WordCount counts non-blank keywords: 3 for the
    // five-line case.
    EXPECT_EQ(b.DataSets, (std::vector<std::string>{"qryWords_Add", "qryFeeAdd"}));
    EXPECT_EQ(b.ReLoadMode, 0);
    EXPECT_EQ(b.AppID, 30001);
    EXPECT_EQ(b.UpdateMode, 2);
    EXPECT_EQ(b.WordCount, c.wordCount);
    std::vector<std::string> sent;
    for (const auto& row : b.Rows) {
      sent.push_back(row.Keyword);
      EXPECT_EQ(row.Status, TUpdateStatus::usInserted);
      // Start and end come from fData.ServerNow, not the local clock, and the end is 30 days on.
      EXPECT_DOUBLE_EQ(row.TimeStart.ToDouble(), fData.ServerNow);  // the server's clock
      EXPECT_DOUBLE_EQ(row.TimeEnd.ToDouble(), fData.ServerNow + 30);
    }
    EXPECT_EQ(sent, c.added);
    // LastAdded keeps the trimmed keywords in the order sent.
    EXPECT_EQ(fWorkflows->LastAdded(), c.added);
    // The bar ends full: it counts the keywords, not the lines.
    EXPECT_EQ(fView.ProgressPosition, static_cast<int>(c.added.size()));
    EXPECT_EQ(fView.ProgressMax, static_cast<int>(c.added.size()));
    // The customer record was reopened and shows the balance the server now holds.
    EXPECT_EQ(fView.Amount, std::to_string(*fData.Balance));
    // Puts the server balance back to 10 so each accepted case starts alike.
    fData.Balance = 10;
  }
  // After the loop, the last row of qryWords_Add comes from the last accepted case, the duplicate
  // x. It shows the fields the workflow fills: the group code, task_type 18, Agent_ID A001 and
  // Add_Count 1.
  ThDataSet& added = fWorkflows->qryWords_Add;
  added.Last();
  EXPECT_EQ(added.FieldByName("DSCode")->AsString(), "g");
  EXPECT_EQ(added.FieldByName("task_type")->AsInteger(), 18);
  EXPECT_EQ(added.FieldByName("Agent_ID")->AsString(), "A001");
  EXPECT_EQ(added.FieldByName("Add_Count")->AsInteger(), 1);
}

TEST_F(WorkflowsTest, AddWithoutConnectionEndsSilently) {
  LoggedIn();
  // Without a connection, the click returns wrNoConnection before even the group is checked, shows
  // nothing and leaves the button enabled.
  fData.IsConnected = false;
  fView.GroupCode = "";  // even the group check is not reached
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrNoConnection);
  EXPECT_TRUE(fView.Shown.empty());
  EXPECT_TRUE(fView.Add360Enabled);
}

// Guards against re-entry: the view's OnProcessMessages hook runs while rows are built, and a
// click made there must get wrBusy.
TEST_F(WorkflowsTest, AddCannotRunTwiceAtOnce) {
  LoggedIn();
  fView.GroupCode = "g";
  fView.Lines = {"a", "b"};
  fView.Amount = "10";
  std::vector<TWorkflowResult> inner;
  std::vector<bool> enabled;
  // The hook records the button state and clicks again each time the workflow lets messages run.
  // For two lines that happens three times, as asserted below.
  fView.OnProcessMessages = [&] {
    enabled.push_back(fView.Add360Enabled);
    inner.push_back(fWorkflows->btnAdd360Click());  // a click while rows are being built
  };
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);
  ASSERT_EQ(inner.size(), 3u);
  // Every nested click is turned away, and the button stays disabled throughout and is enabled
  // again at the end. Only the outer click's batch of two rows goes out.
  for (auto r : inner) EXPECT_EQ(r, TWorkflowResult::wrBusy);
  for (bool e : enabled) EXPECT_FALSE(e);
  EXPECT_TRUE(fView.Add360Enabled);
  ASSERT_EQ(fData.Batches.size(), 1u);
  EXPECT_EQ(fData.Batches[0].Rows.size(), 2u);
}

// What the database cannot store is refused before anything is opened, sent or charged, naming
// the line: keyword1 holds 50 bytes of the code page (a Chinese character takes two), DSCode 50.
TEST_F(WorkflowsTest, AddRefusesWhatTheDatabaseCannotStore) {
  // Lengths are counted in bytes of the code page, where a Chinese character takes 2: 25 of them
  // make exactly 50 bytes, and 26 make 52, one character too many.
  LoggedIn();
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::string fits = repeat("花", 25);  // 50 bytes
  const std::string longer = repeat("花", 26);
  struct Case {
    const char* name;
    std::string group;
    std::vector<std::string> lines;
    std::string shown;  // empty: accepted
  } cases[] = {
      {"exactly 50 bytes", "g", {fits, repeat("a", 50)}, ""},
      {"line 3 over 50 bytes",
       "g",
       {"a", "", longer},
       "第 3 行太长：最多 50 个字节（一个汉字占 2 个字节），这一行有 52 个字节！"},
      {"a character outside the code page",
       "g",
       {"ok", "😀表情词", "x😀y🙂"},
       "第 2 行有不能保存的字符：😀\n第 3 行有不能保存的字符：😀 🙂"},
      {"group too long",
       longer,
       {"a"},
       "词条分组太长：最多 50 个字节（一个汉字占 2 个字节），现有 52 个字节！"},
      {"group outside the code page", "组😀", {"a"}, "词条分组有不能保存的字符：😀"},
  };
  // Opens and Batches are cleared per case, so each refusal can be shown to open and send nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fView.Shown.clear();
    fData.Batches.clear();
    fData.Opens.clear();
    fView.GroupCode = c.group;
    fView.Lines = c.lines;
    fView.Amount = "10";
    const TWorkflowResult r = fWorkflows->btnAdd360Click();
    if (c.shown.empty()) {
      EXPECT_EQ(r, TWorkflowResult::wrDone);
      // The one accepted case sends both 50-byte lines unchanged.
      EXPECT_EQ(fWorkflows->LastAdded(), (std::vector<std::string>{fits, repeat("a", 50)}));
      continue;
    }
    EXPECT_EQ(r, TWorkflowResult::wrRefused);
    EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"message", c.shown}}));
    EXPECT_TRUE(fData.Batches.empty());
    EXPECT_TRUE(fData.Opens.empty());
  }
}

// The balance went down elsewhere: the server refuses the batch. Its text is shown, the balance
// it has now replaces the stale one, and the bar does not claim a finished job.
TEST_F(WorkflowsTest, RefusedAddShowsTheServersTextAndTheBalanceItHas) {
  LoggedIn();
  fView.GroupCode = "g";
  fView.Lines = {"a", "b"};
  fView.Amount = "12";
  // The view shows 12 while the server holds 1, and fData refuses the update with its own text.
  fData.Balance = 1;
  fData.UpdateSucceeds = false;
  fData.UpdateError = "点卡余额不足";
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrFailed);
  EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"message", "点卡余额不足"}}));
  // The balance the server holds, 1, replaces the stale 12, and the bar is left at 0.
  EXPECT_EQ(fView.Amount, "1");
  EXPECT_EQ(fView.ProgressPosition, 0);
  // The batch was sent once; only the server refused it.
  EXPECT_EQ(fData.Batches.size(), 1u);
}

// A user name may take 104 bytes of the code page, so 105 ASCII bytes are refused, as is a
// character the code page lacks. A 120-byte password is refused too.
TEST_F(WorkflowsTest, TooLongUserNameIsRefusedBeforeAnyConnection) {
  struct Case {
    std::string user, password, shown;
  } cases[] = {
      {std::string(105, 'u'), "x", "用户名太长：最多 104 个字节（一个汉字占 2 个字节）！"},
      {"用户😀", "x", "用户名有不能使用的字符：😀"},
      {"demo", std::string(120, 'p'), W::kPasswordTooLong},
  };
  for (const Case& c : cases) {
    fView.Shown.clear();
    fView.User = c.user;
    fView.Password = c.password;
    EXPECT_EQ(fWorkflows->btnLoginClick(), TWorkflowResult::wrRefused);
    EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"info", c.shown}}));
    EXPECT_FALSE(fDb.ROSuperTcpChannel.Active());
  }
  // The longest name that fits goes on to the connection (which fails here: no server).
  fView.Shown.clear();
  // 52 plus 26 ASCII bytes, plus 13 Chinese characters at 2 bytes each, make exactly 104: the
  // longest name allowed.
  fView.User = std::string(52, 'u') + std::string(26, 'v') + "名名名名名名名名名名名名名";
  fView.Password = "x";
  // Past the checks the login tries to connect; nothing answers at the fixture's server address,
  // so the result is wrNoConnection.
  EXPECT_EQ(fWorkflows->btnLoginClick(), TWorkflowResult::wrNoConnection);
}

// ---- the list page ----

TEST_F(WorkflowsTest, WeekFilterTogglesAndIsLiftedByThePage) {
  // Each click on the week button flips the filter and sends the list's new filter to the server.
  // The caption names the other choice: with the week filter on it reads 全部下拉词, with it off 一周内到期.
  LoggedIn();
  ThDataSet& l = fWorkflows->qryBaiduXL_sh;
  const std::string week = W::kWeekFilter;
  struct Step {
    std::function<TWorkflowResult()> action;
    std::string filterSent, caption, filterLine;
  } steps[] = {
      {[&] { return fWorkflows->btnDQClick(); }, week, "全部下拉词", week},
      {[&] { return fWorkflows->btnDQClick(); }, "", "一周内到期", ""},
      {[&] { return fWorkflows->btnDQClick(); }, week, "全部下拉词", week},
      {[&] { return fWorkflows->pcFootballChange(1); }, "", "一周内到期", ""},
  };
  // Each step must send exactly one filter, the week filter or an empty one, and leave the list's
  // filter line holding the same text. The last step, showing page 1, lifts a filter that was on.
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(steps[i].action(), TWorkflowResult::wrDone);
    ASSERT_EQ(fData.ProtectFilters.size(), i + 1);
    EXPECT_EQ(fData.ProtectFilters.back(), steps[i].filterSent) << i;
    EXPECT_EQ(fView.DQ, steps[i].caption) << i;
    EXPECT_EQ(l.SQL[l.zFilterLine], steps[i].filterLine) << i;
  }
  // Showing page 0 reloads no list and sends no filter.
  EXPECT_EQ(fWorkflows->pcFootballChange(0), TWorkflowResult::wrNothing);
  EXPECT_EQ(fData.ProtectFilters.size(), std::size(steps));
}

TEST_F(WorkflowsTest, RefusedListKeepsItsContent) {
  fData.Keywords = {{1, "g", "a", 46370.0}};
  LoggedIn();
  // The server refuses the reload and would now return no rows; the list must still hold its one
  // row.
  fData.ProtectSucceeds = false;
  fData.Keywords.clear();
  EXPECT_EQ(fWorkflows->btnDQClick(), TWorkflowResult::wrRefused);
  EXPECT_EQ(fWorkflows->qryBaiduXL_sh.RecordCount(), 1);
}

TEST_F(WorkflowsTest, SelectAllTicksEveryRowAndEnablesSave) {
  // Row 3 has no end time.
  fData.Keywords = {{1, "g", "a", 46370.0}, {2, "g", "b", 46371.0}, {3, "g", "c", {}}};
  LoggedIn();
  EXPECT_FALSE(fView.SaveEnabled);
  // Row 2 is ticked beforehand, so select-all must also leave an already-ticked row ticked.
  Tick({2});
  EXPECT_EQ(fWorkflows->btnSelectAllClick(), TWorkflowResult::wrDone);
  // The view's OpenGridUpdates count is back at zero after the walk over the rows.
  EXPECT_EQ(fView.OpenGridUpdates, 0);
  ThDataSet& l = fWorkflows->qryBaiduXL_sh;
  for (l.First(); !l.Eof(); l.Next()) EXPECT_TRUE(l.FieldByName("SelectFlag")->AsBoolean());
  // Ticking changes the change log, which enables Save even though SelectFlag has no provider
  // flags.
  EXPECT_TRUE(fView.SaveEnabled);
  // Saving merges the change log: the button goes off again.
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Texts(), std::vector<std::string>{W::kSaved});
  ASSERT_EQ(fData.Batches.size(), 1u);
  EXPECT_EQ(fData.Batches[0].DataSets, std::vector<std::string>{"qryBaiduXL_sh"});
  // A save sends only the list, with ReLoadMode 1, where adds and recharges use 0.
  EXPECT_EQ(fData.Batches[0].ReLoadMode, 1);
  EXPECT_FALSE(fView.SaveEnabled);
  // With nothing changed, a second save sends nothing and returns wrNothing.
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrNothing);
  EXPECT_EQ(fData.Batches.size(), 1u);
}

TEST_F(WorkflowsTest, FailedSaveShowsNothingAndKeepsTheChanges) {
  fData.Keywords = {{1, "g", "a", 46370.0}};
  LoggedIn();
  ASSERT_TRUE(fWorkflows->LocateRecID(1));
  fWorkflows->qryBaiduXL_sh.Edit();
  // keyword2 is changed on row 1, and the server is set to refuse the update.
  fWorkflows->qryBaiduXL_sh.FieldByName("keyword2")->SetAsString("新词");
  fData.UpdateSucceeds = false;
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrFailed);
  // A failed save shows no text of its own, keeps the change log and leaves Save enabled for
  // another try.
  EXPECT_TRUE(fView.Shown.empty());
  EXPECT_GT(fWorkflows->qryBaiduXL_sh.ChangeCount(), 0);
  EXPECT_TRUE(fView.SaveEnabled);
}

// With the server gone, the week filter's button keeps its caption (the list did not change) and
// the customer is told; the list page's reload says the same.
TEST_F(WorkflowsTest, AListThatDidNotReloadKeepsItsCaptionAndSaysSo) {
  LoggedIn();
  ThDataSet& l = fWorkflows->qryBaiduXL_sh;
  // The week filter is turned on first, so the caption and the filter line have a state to keep.
  ASSERT_EQ(fWorkflows->btnDQClick(), TWorkflowResult::wrDone);
  fData.IsConnected = false;
  for (auto action :
       {std::function<TWorkflowResult()>([&] { return fWorkflows->btnDQClick(); }),
        std::function<TWorkflowResult()>([&] { return fWorkflows->LoadKeywordList(); })}) {
    fView.Shown.clear();
    // A filter click and a plain reload fail the same way: wrNoConnection, the week caption and
    // filter line kept, and one kNoListAnswer message.
    EXPECT_EQ(action(), TWorkflowResult::wrNoConnection);
    EXPECT_EQ(fView.DQ, W::kDQWeek);
    EXPECT_EQ(l.SQL[l.zFilterLine], W::kWeekFilter);
    EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"info", W::kNoListAnswer}}));
  }
}

// A card bought while the program runs shows when the list page is shown and on F5.
TEST_F(WorkflowsTest, BalanceIsReadAgainByThePageAndByF5) {
  fData.Keywords = {{1, "g", "a", 46370.0}};
  LoggedIn();
  // LoggedIn shows the balance fData holds at the start, 10.
  EXPECT_EQ(fView.Amount, "10");
  fData.Balance = 15;
  // Showing page 1 reads the balance again along with the list.
  EXPECT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Amount, "15");
  fData.Balance = 16;
  // Refresh(0) rereads the balance only; the single filter recorded is still the one from page 1.
  EXPECT_EQ(fWorkflows->Refresh(0), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Amount, "16");
  EXPECT_TRUE(fData.ProtectFilters.size() == 1);  // the add page: no list
  // F5 on the list page: the list too, with the filter it has.
  ASSERT_EQ(fWorkflows->btnDQClick(), TWorkflowResult::wrDone);
  fData.Balance = 17;
  fData.Keywords.push_back({2, "g", "b", 46371.0});
  // Refresh(1) rereads the balance and reloads the list with the week filter it has, picking up
  // the new row.
  EXPECT_EQ(fWorkflows->Refresh(1), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Amount, "17");
  EXPECT_EQ(fData.ProtectFilters.back(), W::kWeekFilter);
  EXPECT_EQ(fView.DQ, W::kDQWeek);
  EXPECT_EQ(fWorkflows->qryBaiduXL_sh.RecordCount(), 2);
}

// Rows hidden by the grid's title filter are not ticked by "全  选", so a recharge that follows
// charges only what the customer saw.
TEST_F(WorkflowsTest, SelectAllTicksOnlyTheRowsShown) {
  fData.Keywords = {
      {1, "g", "a", Date() + 5}, {2, "g", "b", Date() + 5}, {3, "g", "c", Date() + 5}};
  LoggedIn();
  // The view reports row 2 as hidden by the grid's title filter.
  fView.Hidden = {2};
  EXPECT_EQ(fWorkflows->btnSelectAllClick(), TWorkflowResult::wrDone);
  std::map<int32_t, bool> ticked;
  ThDataSet& l = fWorkflows->qryBaiduXL_sh;
  for (l.First(); !l.Eof(); l.Next())
    ticked[l.FieldByName("rec_id")->AsInteger()] = l.FieldByName("SelectFlag")->AsBoolean();
  EXPECT_EQ(ticked, (std::map<int32_t, bool>{{1, true}, {2, false}, {3, true}}));
  fView.Answers = {true};
  // The recharge that follows counts only the two ticked rows: two cards, and the confirmation
  // names 2 keywords.
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDone);
  ASSERT_EQ(fData.Batches.size(), 1u);
  EXPECT_EQ(fData.Batches[0].WordCount, 2);
  EXPECT_EQ(fView.Shown.front().Text, "将为 2 个关键词充值一个月，需要 2 张点卡。确定充值吗？");
}

// keyword2 holds 100 bytes of the code page: an edit beyond it, or with characters the code page
// cannot hold, is refused before the field takes it and again before a save sends it.
TEST_F(WorkflowsTest, KeywordEditsTheDatabaseCannotStoreAreRefused) {
  // keyword2 takes up to 100 bytes; each check is given the old keyword and the new text.
  fData.Keywords = {{1, "g", "旧词", Date() + 5}};
  LoggedIn();
  std::string longer;
  for (int i = 0; i < 51; ++i) longer += "长";
  // 100 ASCII bytes fit exactly and are accepted without a message.
  EXPECT_TRUE(fWorkflows->AcceptKeywordEdit("旧词", std::string(100, 'a')));
  EXPECT_TRUE(fView.Shown.empty());
  // Each refusal names the old keyword. 51 Chinese characters make 102 bytes, two over the limit.
  EXPECT_FALSE(fWorkflows->AcceptKeywordEdit("旧词", "新😀"));
  EXPECT_FALSE(fWorkflows->AcceptKeywordEdit("旧词", longer));
  EXPECT_EQ(
      fView.Texts(),
      (std::vector<std::string>{
          "关键词“旧词”改后有不能保存的字符：😀",
          "关键词“旧词”改后太长：最多 100 个字节（一个汉字占 2 个字节），改后有 102 个字节！"}));
  fView.Shown.clear();
  // Setting the field directly skips AcceptKeywordEdit; the save repeats the check, shows one
  // message and sends no batch.
  ASSERT_TRUE(fWorkflows->LocateRecID(1));
  fWorkflows->qryBaiduXL_sh.Edit();
  fWorkflows->qryBaiduXL_sh.FieldByName("keyword2")->SetAsString(longer);
  fWorkflows->qryBaiduXL_sh.Post();
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrRefused);
  EXPECT_EQ(fView.Texts().size(), 1u);
  EXPECT_TRUE(fData.Batches.empty());
}

// ---- recharge ----

TEST_F(WorkflowsTest, RechargeExtendsFromTheServerTimeOrTheOldEnd) {
  // The new end is the later of the old end and the server's time, plus 30 days, and a missing end
  // counts as past. ServerNow is today+0.25.
  const TDateTime today = Date();
  fData.ServerNow = today + 0.25;
  fData.Keywords = {{1, "g", "yesterday", today - 1 + 0.5},
                    {2, "g", "later today", today + 0.9},
                    {3, "g", "in ten days", today + 10.5},
                    {4, "g", "no end", {}},
                    {5, "g", "not ticked", today + 3}};
  // Exactly four cards for four ticked rows, so the balance ends at 0.
  fData.Balance = 4;
  LoggedIn();
  Tick({1, 2, 3, 4});
  fView.Answers = {true};
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Shown,
            (std::vector<TShown>{{"ask", "将为 4 个关键词充值一个月，需要 4 张点卡。确定充值吗？"},
                                 {"message", W::kRecharged}}));
  ASSERT_EQ(fData.Batches.size(), 1u);
  const auto& b = fData.Batches[0];
  // A recharge sends the list's changed rows and the fee record in one batch, and WordCount is the
  // ticked count.
  EXPECT_EQ(b.DataSets, (std::vector<std::string>{"qryBaiduXL_sh", "qryFeeAdd"}));
  EXPECT_EQ(b.WordCount, 4);
  EXPECT_EQ(b.ReLoadMode, 0);
  std::map<int32_t, double> sent;
  for (const auto& r : b.Rows) sent[r.RecId] = r.TimeEnd.IsNull() ? -1 : r.TimeEnd.ToDouble();
  // Row 1 ended yesterday at noon, before today+0.25, so it runs from the server time to
  // today+30.25. Row 2 ends at today+0.9, still ahead, so it runs from there to today+30.9. Row 3
  // goes from today+10.5 to today+40.5, and row 4, with no end, takes today+30.25.
  EXPECT_DOUBLE_EQ(sent.at(1), today + 0.25 + 30);
  EXPECT_DOUBLE_EQ(sent.at(2), today + 0.9 + 30);
  EXPECT_DOUBLE_EQ(sent.at(3), today + 10.5 + 30);
  EXPECT_DOUBLE_EQ(sent.at(4), today + 0.25 + 30);
  // Row 5 was not ticked and is not sent at all.
  EXPECT_EQ(sent.count(5), 0u);
  // The list and the customer record were reloaded together.
  EXPECT_EQ(fData.Opens.back(), (std::vector<std::string>{"qryBaiduXL_sh", "qryCustMain"}));
  EXPECT_EQ(fView.Amount, "0");
}

// Refused, declined or failed: no end time stays changed, so no later save can send an
// extension without its fee record.
TEST_F(WorkflowsTest, RechargeChangesNothingUnlessPaid) {
  // Each case ends without payment. Afterwards every TimeEnd must equal its old value, or a later
  // save could send an extension without its fee.
  struct Case {
    const char* name;
    std::vector<int32_t> ticks;
    int balance;
    std::deque<bool> answers;
    bool updateSucceeds;
    TWorkflowResult result;
    std::vector<TShown> shown;
    size_t batches;
  } cases[] = {
      {"nothing ticked", {}, 5, {}, true, TWorkflowResult::wrRefused, {{"info", W::kTickFirst}}, 0},
      {"three ticks, balance 2",
       {1, 2, 3},
       2,
       {},
       true,
       TWorkflowResult::wrRefused,
       {{"message", W::kCardsShort}},
       0},
      {"three ticks, balance 3, No",
       {1, 2, 3},
       3,
       {false},
       true,
       TWorkflowResult::wrDeclined,
       {{"ask", "将为 3 个关键词充值一个月，需要 3 张点卡。确定充值吗？"}},
       0},
      {"the batch fails: the server's text is shown",
       {1, 2},
       3,
       {true},
       false,
       TWorkflowResult::wrFailed,
       {{"ask", "将为 2 个关键词充值一个月，需要 2 张点卡。确定充值吗？"}, {"message", "点卡不足"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fData's rows, balance and update outcome are set afresh, and LoggedIn runs again for each
    // case.
    fData.Keywords = {{1, "g", "a", Date() + 5}, {2, "g", "b", Date() - 3}, {3, "g", "c", {}}};
    fData.Balance = c.balance;
    fData.UpdateSucceeds = c.updateSucceeds;
    fData.UpdateError = "点卡不足";
    fData.Batches.clear();
    LoggedIn();
    for (int32_t id : c.ticks) Tick({id});
    fView.Answers = c.answers;
    // Nothing ticked gives kTickFirst, and three ticks with a balance of 2 are refused before
    // asking. A balance of 3 answered No declines after asking. A failed batch shows the server's
    // text after the question, and only that case sends a batch.
    EXPECT_EQ(fWorkflows->btnAddMonthClick(), c.result);
    EXPECT_EQ(fView.Shown, c.shown);
    EXPECT_EQ(fData.Batches.size(), c.batches);
    EXPECT_TRUE(EndTimesUnchanged());
    EXPECT_EQ(fView.OpenGridUpdates, 0);
  }
}

TEST_F(WorkflowsTest, RechargeWithoutConnectionChangesNothing) {
  fData.Keywords = {{1, "g", "a", Date() + 5}};
  LoggedIn();
  Tick({1});
  fData.IsConnected = false;
  // Without a connection nothing is asked, shown or changed.
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrNoConnection);
  EXPECT_TRUE(fView.Shown.empty());
  EXPECT_TRUE(EndTimesUnchanged());
}

// A batch that went out and got no answer may have been applied: clicking again with the same
// content sends it under the same request id (the server applies an id once); after an answer,
// the next batch gets a new one.
TEST_F(WorkflowsTest, ABatchWhoseAnswerWasLostGoesAgainUnderItsRequestId) {
  fData.Keywords = {{1, "g", "a", Date() + 5}, {2, "g", "b", Date() + 9}};
  LoggedIn();
  // Collects the RequestIDs of the batches sent so far, in order, and empties fData.Batches so the
  // next group starts from none.
  auto ids = [&] {
    std::vector<std::string> r;
    for (const auto& b : fData.Batches) r.push_back(b.RequestID);
    fData.Batches.clear();
    return r;
  };
  fView.GroupCode = "g";
  fView.Amount = "10";
  fView.Lines = {"x", "y"};
  // fData drops the answer to the next batch; the workflow returns wrNoAnswer and shows nothing.
  fData.LoseAnswers = 1;
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrNoAnswer);
  EXPECT_TRUE(fView.Shown.empty());
  // The same lines go again under the first id; once answered, the same lines get a fresh id.
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);  // answered: a new batch
  // Changed content after a lost answer gets a new id of its own, and its retry reuses it.
  fView.Lines = {"x", "z"};
  fData.LoseAnswers = 1;
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrNoAnswer);
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);
  std::vector<std::string> add = ids();
  ASSERT_EQ(add.size(), 5u);
  // Request ids are 32 characters long.
  EXPECT_EQ(add[0].size(), 32u);
  EXPECT_EQ(add[1], add[0]);
  EXPECT_NE(add[2], add[1]);
  EXPECT_NE(add[3], add[2]);
  EXPECT_NE(add[3], add[0]);
  EXPECT_EQ(add[4], add[3]);

  // Recharge: the same rows with the same end times go again under the same id.
  Tick({1, 2});
  // Three Yes answers for the three recharge clicks.
  fView.Answers = {true, true, true};
  fData.LoseAnswers = 1;
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrNoAnswer);
  // The lost recharge left the end times as they were, so the retry computes the same ends and
  // reuses the id.
  EXPECT_TRUE(EndTimesUnchanged());
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDone);
  // After an answered recharge, the next one gets a new id; the first recharge id also differs
  // from the last add id.
  Tick({1});
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDone);
  std::vector<std::string> recharge = ids();
  ASSERT_EQ(recharge.size(), 3u);
  EXPECT_EQ(recharge[1], recharge[0]);
  EXPECT_NE(recharge[2], recharge[1]);
  EXPECT_NE(recharge[0], add[4]);
}

// ---- the balance and the export ----

TEST_F(WorkflowsTest, BalanceShownAfterEveryOpenOfTheCustomerRecord) {
  // With no balance the view shows 0. Opening qryCustMain through fData alone updates the view,
  // without a workflow call.
  fData.Balance = std::nullopt;
  fData.OpenDataBatch({&fWorkflows->qryCustMain}, 1);
  EXPECT_EQ(fView.Amount, "0");
  fData.Balance = 17;
  fData.OpenDataBatch({&fWorkflows->qryCustMain}, 1);
  EXPECT_EQ(fView.Amount, "17");
  // BalanceFromText trims spaces. Empty text, letters, a decimal, an eleven-digit number and a
  // lone minus sign all give 0.
  EXPECT_EQ(BalanceFromText(" 17 "), 17);
  for (const char* t : {"", "abc", "1.5", "99999999999", "-"})
    EXPECT_EQ(BalanceFromText(t), 0) << t;
}

TEST_F(WorkflowsTest, ExportRulesAndNaming) {
  LoggedIn();
  // Exports go to the OutFile folder under the session's app path.
  const std::string out = SessionAppPath() + "OutFile/";
  fView.Amount = "0";
  // A balance of 0 refuses the export before asking.
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrRefused);
  EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"message", W::kNoBalanceToExport}}));
  fView.Shown.clear();
  fView.Amount = "3";
  // Answered No to the top-level question: nothing is exported.
  fView.Answers = {false};
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrDeclined);
  EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"ask-top", W::kAskExport}}));
  EXPECT_TRUE(fView.Exported.empty());
  // The Writer writes one byte, so a file really exists at the chosen path.
  fView.Writer = [](const std::string& path) { std::ofstream(path) << "x"; };
  fView.Answers = {true};
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrDone);
  // The first free name is OutFile.xls, and the same path is opened afterwards.
  EXPECT_EQ(fView.Exported.back(), out + "OutFile.xls");
  EXPECT_EQ(fView.Opened.back(), out + "OutFile.xls");
  // An OutFile.xls that cannot be replaced (here a folder with something in it) moves the export
  // to the next free name.
  std::filesystem::remove(out + "OutFile.xls");
  // Each pass blocks one more name, from OutFile.xls through OutFile1.xls up to OutFile20.xls, and
  // keeps the earlier ones blocked. After OutFile3.xls is blocked, the choice is OutFile4.xls.
  for (int n = 0; n <= 20; ++n) {
    const std::string name = out + (n ? "OutFile" + std::to_string(n) : "OutFile") + ".xls";
    std::filesystem::create_directories(name + "/held");
    bool ok;
    const std::string chosen = ChooseExportFileName(out, ok);
    if (n < 20) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(chosen, out + "OutFile" + std::to_string(n + 1) + ".xls");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(chosen, out + "OutFile20.xls");
    }
  }
  fView.Shown.clear();
  fView.Answers = {true};
  // The click then refuses, naming that path after kCannotReplace.
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrRefused);
  EXPECT_EQ(fView.Shown.back(),
            (TShown{"info", std::string(W::kCannotReplace) + out + "OutFile20.xls"}));
}

TEST_F(WorkflowsTest, ExportWritesTheGridColumnsAsAWorkbook) {
  // Row 2 has no end time.
  fData.Keywords = {{1, "鲜花速递", "杭州鲜花速递", 46370.5, true}, {2, "g", "b", {}}};
  LoggedIn();
  const std::string path = (fFolder / "list.xls").string();
  WriteKeywordListXls(fWorkflows->qryBaiduXL_sh, path);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The file must exceed 512 bytes, and its first four bytes are checked against the format
  // signature.
  ASSERT_GT(bytes.size(), 512u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xD0\xCF\x11\xE0", 4));  // a compound document
  // The workbook follows KeywordListColumns, which lists 9 columns.
  EXPECT_EQ(KeywordListColumns().size(), 9u);
}

TEST(SessionValues, ClientVersionFromTheVersionRecord) {
  // The major number comes first, with the second and third numbers appended as decimal digits:
  // {1,2,5,0} gives 1.25, and {1,12,3,0} gives 1.123.
  EXPECT_DOUBLE_EQ(ClientVersionFromRecord({1, 2, 5, 0}), 1.25);
  EXPECT_DOUBLE_EQ(ClientVersionFromRecord({1, 12, 3, 0}), 1.123);
  EXPECT_DOUBLE_EQ(ClientVersionFromRecord({0, 0, 0, 0}), 0.0);
  // With ',' passed as the second argument, the same record yields 1.0.
  EXPECT_DOUBLE_EQ(ClientVersionFromRecord({1, 2, 5, 0}, ','), 1.0);
}

}  // namespace
}  // namespace tolvex
