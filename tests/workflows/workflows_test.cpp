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

class WorkflowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = std::filesystem::temp_directory_path() /
              ("tolvex_workflows_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    UseSettingsFolder((fFolder / "settings").string());
    InitProcessValues({}, (fFolder / "app").string());
    fWorkflows = std::make_unique<W>(fDb, fData, fView, "127.0.0.1:1");
  }
  void TearDown() override {
    fWorkflows.reset();
    std::filesystem::remove_all(fFolder);
  }
  // The state after a login: customer record and groups open, the list shown.
  void LoggedIn() {
    fWorkflows->qryBaiduXL_sh.Params.ParamByName("UserName").SetAsLargeInt(10001);
    fData.OpenDataBatch({&fWorkflows->qryDSCode, &fWorkflows->qryWords_Add}, 30001);
    fData.OpenDataBatch({&fWorkflows->qryCustMain}, 1);
    ASSERT_EQ(fWorkflows->LoadKeywordList(), TWorkflowResult::wrDone);
    fData.Opens.clear();
    fData.ProtectFilters.clear();
    fView.Shown.clear();
  }
  void Tick(std::initializer_list<int32_t> ids) {
    for (int32_t id : ids) {
      ASSERT_TRUE(fWorkflows->LocateRecID(id)) << id;
      fWorkflows->qryBaiduXL_sh.Edit();
      fWorkflows->qryBaiduXL_sh.FieldByName("SelectFlag")->SetAsBoolean(true);
      fWorkflows->qryBaiduXL_sh.Post();
    }
  }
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
  std::unique_ptr<W> fWorkflows;
};

// ---- the datasets ----

TEST_F(WorkflowsTest, DataSetsCarryTheirTemplatesParametersAndFlags) {
  W& w = *fWorkflows;
  EXPECT_EQ(w.qryDSCode.SQL[6], "  Where (username=:UserName) and (task_type=57)");
  EXPECT_EQ(w.qryDSCode.zFilterLine, 9);
  EXPECT_EQ(w.qryDSCode.zOrderByLine, 12);
  EXPECT_EQ(w.qryBaiduXL_sh.SQL[w.qryBaiduXL_sh.zFilterLine], "  and (100 = 100)");
  EXPECT_EQ(w.qryBaiduXL_sh.zOrderByLine, 15);
  EXPECT_EQ(w.qryBaiduXL_sh.zFromLine, 6);
  EXPECT_EQ(w.qryBaiduXL_sh.Params.ParamByName("UserName").DataType, TFieldType::ftLargeint);
  EXPECT_EQ(w.qryBaiduXL_sh.Params.ParamByName("UserName").AsLargeInt(), 0);
  EXPECT_EQ(w.qryCustMain.zFlagAppID, 1);
  EXPECT_EQ(w.qryFeeAdd.SQL[2], "\t\t:WordCount, 0, JSPrice");
  EXPECT_EQ(w.qryFeeAdd.SQL[19], " ");  // four statement lines, then blank ones
  EXPECT_EQ(w.qryFeeAdd.Params.ParamByName("WordCount").Size, 4);
  EXPECT_EQ(w.qryFeeAdd.Params.ParamByName("Customer_ID").Size, 8);
  // The record key comes first; the computed and user columns are not written back.
  EXPECT_EQ(w.qryBaiduXL_sh.Field(0)->FieldName(), "rec_id");
  EXPECT_EQ(w.qryBaiduXL_sh.Field(0)->ProviderFlags, pfInUpdate | pfInWhere | pfInKey);
  EXPECT_EQ(w.qryBaiduXL_sh.FieldByName("SelectFlag")->ProviderFlags, 0u);
  EXPECT_EQ(w.qryBaiduXL_sh.FieldByName("RemainDays")->ProviderFlags, 0u);
  EXPECT_EQ(w.qryBaiduXL_sh.FieldByName("Agent_ID")->ProviderFlags, uint32_t(pfInWhere));
  EXPECT_EQ(w.qryBaiduXL_sh.FieldByName("TimeEnd")->DisplayLabel(), "到期时间");
  EXPECT_EQ(w.qryWords_Add.FieldByName("url")->DisplayLabel(), "URL地址");
  EXPECT_EQ(w.qryCustMain.FieldCount(), 36);
}

// ---- the login's own checks (no server needed) ----

TEST_F(WorkflowsTest, BlankUserOrPasswordIsRefusedBeforeAnyConnection) {
  struct Case {
    const char *user, *password, *text;
  } cases[] = {
      {"", "x", W::kUserEmpty}, {"  \t ", "x", W::kUserEmpty}, {"demo", "   ", W::kPasswordEmpty}};
  for (const Case& c : cases) {
    fView.Shown.clear();
    fView.User = c.user;
    fView.Password = c.password;
    EXPECT_EQ(fWorkflows->btnLoginClick(), TWorkflowResult::wrRefused);
    EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"info", c.text}})) << c.user;
    EXPECT_FALSE(fDb.ROSuperTcpChannel.Active());
    EXPECT_TRUE(fView.LoginEnabled);
  }
}

// ---- adding keywords ----

TEST_F(WorkflowsTest, AddChecksAndPriceRule) {
  LoggedIn();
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
      {"blank lines count against the balance",
       "g",
       {"a", "", "b", "  ", "c"},
       "4",
       {"剩余点卡不够，需要点卡：5！"},
       -1,
       {}},
      {"three keywords and two blank lines",
       " g ",
       {" a ", "", "b", "  ", "c"},
       "5",
       {W::kImported},
       3,
       {"a", "b", "c"}},
      {"all blank", "g", {"", "  "}, "2", {W::kImported}, 0, {}},
      {"the same keyword twice", "g", {"x", "x"}, "2", {W::kImported}, 2, {"x", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fView.Shown.clear();
    fData.Batches.clear();
    fView.GroupCode = c.group;
    fView.Lines = c.lines;
    fView.Amount = c.amount;
    const TWorkflowResult r = fWorkflows->btnAdd360Click();
    EXPECT_EQ(fView.Texts(), c.shown);
    if (c.wordCount < 0) {
      EXPECT_EQ(r, TWorkflowResult::wrRefused);
      EXPECT_TRUE(fData.Batches.empty());
      continue;
    }
    EXPECT_EQ(r, TWorkflowResult::wrDone);
    ASSERT_EQ(fData.Batches.size(), 1u);
    const auto& b = fData.Batches[0];
    EXPECT_EQ(b.DataSets, (std::vector<std::string>{"qryWords_Add", "qryFeeAdd"}));
    EXPECT_EQ(b.ReLoadMode, 0);
    EXPECT_EQ(b.AppID, 30001);
    EXPECT_EQ(b.UpdateMode, 2);
    EXPECT_EQ(b.WordCount, c.wordCount);
    std::vector<std::string> sent;
    for (const auto& row : b.Rows) {
      sent.push_back(row.Keyword);
      EXPECT_EQ(row.Status, TUpdateStatus::usInserted);
      EXPECT_DOUBLE_EQ(row.TimeStart.ToDouble(), fData.ServerNow);  // the server's clock
      EXPECT_DOUBLE_EQ(row.TimeEnd.ToDouble(), fData.ServerNow + 30);
    }
    EXPECT_EQ(sent, c.added);
    EXPECT_EQ(fWorkflows->LastAdded(), c.added);
    EXPECT_EQ(fView.ProgressPosition, static_cast<int>(c.added.size()));
    EXPECT_EQ(fView.ProgressMax, static_cast<int>(c.lines.size()));
    // The customer record was reopened and shows the balance the server now holds.
    EXPECT_EQ(fView.Amount, std::to_string(*fData.Balance));
    fData.Balance = 10;
  }
  ThDataSet& added = fWorkflows->qryWords_Add;
  added.Last();
  EXPECT_EQ(added.FieldByName("DSCode")->AsString(), "g");
  EXPECT_EQ(added.FieldByName("task_type")->AsInteger(), 18);
  EXPECT_EQ(added.FieldByName("Agent_ID")->AsString(), "A001");
  EXPECT_EQ(added.FieldByName("Add_Count")->AsInteger(), 1);
}

TEST_F(WorkflowsTest, AddWithoutConnectionEndsSilently) {
  LoggedIn();
  fData.IsConnected = false;
  fView.GroupCode = "";  // even the group check is not reached
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrNoConnection);
  EXPECT_TRUE(fView.Shown.empty());
  EXPECT_TRUE(fView.Add360Enabled);
}

TEST_F(WorkflowsTest, AddCannotRunTwiceAtOnce) {
  LoggedIn();
  fView.GroupCode = "g";
  fView.Lines = {"a", "b"};
  fView.Amount = "10";
  std::vector<TWorkflowResult> inner;
  std::vector<bool> enabled;
  fView.OnProcessMessages = [&] {
    enabled.push_back(fView.Add360Enabled);
    inner.push_back(fWorkflows->btnAdd360Click());  // a click while rows are being built
  };
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);
  ASSERT_EQ(inner.size(), 3u);
  for (auto r : inner) EXPECT_EQ(r, TWorkflowResult::wrBusy);
  for (bool e : enabled) EXPECT_FALSE(e);
  EXPECT_TRUE(fView.Add360Enabled);
  ASSERT_EQ(fData.Batches.size(), 1u);
  EXPECT_EQ(fData.Batches[0].Rows.size(), 2u);
}

// ---- the list page ----

TEST_F(WorkflowsTest, WeekFilterTogglesAndIsLiftedByThePage) {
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
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(steps[i].action(), TWorkflowResult::wrDone);
    ASSERT_EQ(fData.ProtectFilters.size(), i + 1);
    EXPECT_EQ(fData.ProtectFilters.back(), steps[i].filterSent) << i;
    EXPECT_EQ(fView.DQ, steps[i].caption) << i;
    EXPECT_EQ(l.SQL[l.zFilterLine], steps[i].filterLine) << i;
  }
  EXPECT_EQ(fWorkflows->pcFootballChange(0), TWorkflowResult::wrNothing);
  EXPECT_EQ(fData.ProtectFilters.size(), std::size(steps));
}

TEST_F(WorkflowsTest, RefusedListKeepsItsContent) {
  fData.Keywords = {{1, "g", "a", 46370.0}};
  LoggedIn();
  fData.ProtectSucceeds = false;
  fData.Keywords.clear();
  EXPECT_EQ(fWorkflows->btnDQClick(), TWorkflowResult::wrRefused);
  EXPECT_EQ(fWorkflows->qryBaiduXL_sh.RecordCount(), 1);
}

TEST_F(WorkflowsTest, SelectAllTicksEveryRowAndEnablesSave) {
  fData.Keywords = {{1, "g", "a", 46370.0}, {2, "g", "b", 46371.0}, {3, "g", "c", {}}};
  LoggedIn();
  EXPECT_FALSE(fView.SaveEnabled);
  Tick({2});
  EXPECT_EQ(fWorkflows->btnSelectAllClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.OpenGridUpdates, 0);
  ThDataSet& l = fWorkflows->qryBaiduXL_sh;
  for (l.First(); !l.Eof(); l.Next()) EXPECT_TRUE(l.FieldByName("SelectFlag")->AsBoolean());
  EXPECT_TRUE(fView.SaveEnabled);
  // Saving merges the change log: the button goes off again.
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Texts(), std::vector<std::string>{W::kSaved});
  ASSERT_EQ(fData.Batches.size(), 1u);
  EXPECT_EQ(fData.Batches[0].DataSets, std::vector<std::string>{"qryBaiduXL_sh"});
  EXPECT_EQ(fData.Batches[0].ReLoadMode, 1);
  EXPECT_FALSE(fView.SaveEnabled);
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrNothing);
  EXPECT_EQ(fData.Batches.size(), 1u);
}

TEST_F(WorkflowsTest, FailedSaveShowsNothingAndKeepsTheChanges) {
  fData.Keywords = {{1, "g", "a", 46370.0}};
  LoggedIn();
  ASSERT_TRUE(fWorkflows->LocateRecID(1));
  fWorkflows->qryBaiduXL_sh.Edit();
  fWorkflows->qryBaiduXL_sh.FieldByName("keyword2")->SetAsString("新词");
  fData.UpdateSucceeds = false;
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrFailed);
  EXPECT_TRUE(fView.Shown.empty());
  EXPECT_GT(fWorkflows->qryBaiduXL_sh.ChangeCount(), 0);
  EXPECT_TRUE(fView.SaveEnabled);
}

// ---- recharge ----

TEST_F(WorkflowsTest, RechargeExtendsFromTheServerTimeOrTheOldEnd) {
  const TDateTime today = Date();
  fData.ServerNow = today + 0.25;
  fData.Keywords = {{1, "g", "yesterday", today - 1 + 0.5},
                    {2, "g", "later today", today + 0.9},
                    {3, "g", "in ten days", today + 10.5},
                    {4, "g", "no end", {}},
                    {5, "g", "not ticked", today + 3}};
  fData.Balance = 4;
  LoggedIn();
  Tick({1, 2, 3, 4});
  fView.Answers = {true};
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Shown,
            (std::vector<TShown>{{"ask", W::kAskRecharge}, {"message", W::kRecharged}}));
  ASSERT_EQ(fData.Batches.size(), 1u);
  const auto& b = fData.Batches[0];
  EXPECT_EQ(b.DataSets, (std::vector<std::string>{"qryBaiduXL_sh", "qryFeeAdd"}));
  EXPECT_EQ(b.WordCount, 4);
  EXPECT_EQ(b.ReLoadMode, 0);
  std::map<int32_t, double> sent;
  for (const auto& r : b.Rows) sent[r.RecId] = r.TimeEnd.IsNull() ? -1 : r.TimeEnd.ToDouble();
  EXPECT_DOUBLE_EQ(sent.at(1), today + 0.25 + 30);
  EXPECT_DOUBLE_EQ(sent.at(2), today + 0.9 + 30);
  EXPECT_DOUBLE_EQ(sent.at(3), today + 10.5 + 30);
  EXPECT_DOUBLE_EQ(sent.at(4), today + 0.25 + 30);
  EXPECT_EQ(sent.count(5), 0u);
  // The list and the customer record were reloaded together.
  EXPECT_EQ(fData.Opens.back(), (std::vector<std::string>{"qryBaiduXL_sh", "qryCustMain"}));
  EXPECT_EQ(fView.Amount, "0");
}

// Refused, declined or failed: no end time stays changed, so no later save can send an
// extension without its fee record.
TEST_F(WorkflowsTest, RechargeChangesNothingUnlessPaid) {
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
       {{"ask", W::kAskRecharge}},
       0},
      {"the batch fails",
       {1, 2},
       3,
       {true},
       false,
       TWorkflowResult::wrFailed,
       {{"ask", W::kAskRecharge}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fData.Keywords = {{1, "g", "a", Date() + 5}, {2, "g", "b", Date() - 3}, {3, "g", "c", {}}};
    fData.Balance = c.balance;
    fData.UpdateSucceeds = c.updateSucceeds;
    fData.Batches.clear();
    LoggedIn();
    for (int32_t id : c.ticks) Tick({id});
    fView.Answers = c.answers;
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
  auto ids = [&] {
    std::vector<std::string> r;
    for (const auto& b : fData.Batches) r.push_back(b.RequestID);
    fData.Batches.clear();
    return r;
  };
  fView.GroupCode = "g";
  fView.Amount = "10";
  fView.Lines = {"x", "y"};
  fData.LoseAnswers = 1;
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrNoAnswer);
  EXPECT_TRUE(fView.Shown.empty());
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);  // answered: a new batch
  fView.Lines = {"x", "z"};
  fData.LoseAnswers = 1;
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrNoAnswer);
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);
  std::vector<std::string> add = ids();
  ASSERT_EQ(add.size(), 5u);
  EXPECT_EQ(add[0].size(), 32u);
  EXPECT_EQ(add[1], add[0]);
  EXPECT_NE(add[2], add[1]);
  EXPECT_NE(add[3], add[2]);
  EXPECT_NE(add[3], add[0]);
  EXPECT_EQ(add[4], add[3]);

  // Recharge: the same rows with the same end times go again under the same id.
  Tick({1, 2});
  fView.Answers = {true, true, true};
  fData.LoseAnswers = 1;
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrNoAnswer);
  EXPECT_TRUE(EndTimesUnchanged());
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDone);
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
  fData.Balance = std::nullopt;
  fData.OpenDataBatch({&fWorkflows->qryCustMain}, 1);
  EXPECT_EQ(fView.Amount, "0");
  fData.Balance = 17;
  fData.OpenDataBatch({&fWorkflows->qryCustMain}, 1);
  EXPECT_EQ(fView.Amount, "17");
  EXPECT_EQ(BalanceFromText(" 17 "), 17);
  for (const char* t : {"", "abc", "1.5", "99999999999", "-"})
    EXPECT_EQ(BalanceFromText(t), 0) << t;
}

TEST_F(WorkflowsTest, ExportRulesAndNaming) {
  LoggedIn();
  const std::string out = SessionAppPath() + "OutFile/";
  fView.Amount = "0";
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrRefused);
  EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"message", W::kNoBalanceToExport}}));
  fView.Shown.clear();
  fView.Amount = "3";
  fView.Answers = {false};
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrDeclined);
  EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"ask-top", W::kAskExport}}));
  EXPECT_TRUE(fView.Exported.empty());
  fView.Writer = [](const std::string& path) { std::ofstream(path) << "x"; };
  fView.Answers = {true};
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Exported.back(), out + "OutFile.xls");
  EXPECT_EQ(fView.Opened.back(), out + "OutFile.xls");
  // An OutFile.xls that cannot be replaced (here a folder with something in it) moves the export
  // to the next free name.
  std::filesystem::remove(out + "OutFile.xls");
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
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrRefused);
  EXPECT_EQ(fView.Shown.back(),
            (TShown{"info", std::string(W::kCannotReplace) + out + "OutFile20.xls"}));
}

TEST_F(WorkflowsTest, ExportWritesTheGridColumnsAsAWorkbook) {
  fData.Keywords = {{1, "鲜花速递", "杭州鲜花速递", 46370.5, true}, {2, "g", "b", {}}};
  LoggedIn();
  const std::string path = (fFolder / "list.xls").string();
  WriteKeywordListXls(fWorkflows->qryBaiduXL_sh, path);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 512u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xD0\xCF\x11\xE0", 4));  // a compound document
  EXPECT_EQ(KeywordListColumns().size(), 9u);
}

TEST(SessionValues, ClientVersionFromTheVersionRecord) {
  EXPECT_DOUBLE_EQ(ClientVersionFromRecord({1, 2, 5, 0}), 1.25);
  EXPECT_DOUBLE_EQ(ClientVersionFromRecord({1, 12, 3, 0}), 1.123);
  EXPECT_DOUBLE_EQ(ClientVersionFromRecord({0, 0, 0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(ClientVersionFromRecord({1, 2, 5, 0}, ','), 1.0);
}

}  // namespace
}  // namespace tolvex
