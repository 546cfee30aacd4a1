// The workflows against tolvex-server as a real process, with a scripted view: the login in each
// of its outcomes, the remembered login, and a customer's whole day (add, list, week filter,
// recharge, save, export) on the demo data.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "data/client_db.h"
#include "platform/core/file_system.h"
#include "platform/core/process_info.h"
#include "platform/settings/settings.h"
#include "tests/common/server_process.h"
#include "tests/workflows/scripted_view.h"
#include "workflows/main_workflows.h"
#include "workflows/session.h"

namespace tolvex {
namespace {

using testing_support::TScriptedView;
using testing_support::TServerProcess;
using testing_support::TShown;
using W = TMainWorkflows;

class WorkflowsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = std::filesystem::temp_directory_path() /
              ("tolvex_wfserver_" + std::to_string(CurrentProcessId()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    UseSettingsFolder((fFolder / "settings").string());
    // A Chinese folder name: Windows reads narrow file names in the ANSI code page, so the export
    // below lands there only through wide ones.
    InitProcessValues({1, 2, 5, 0}, Utf8FromPath(fFolder) + "/程序目录");
    fServer = std::make_unique<TServerProcess>(fFolder.string());
    ASSERT_TRUE(fServer->Start()) << fServer->Log();
    fDb = std::make_unique<TClientDB>();
    fWorkflows = std::make_unique<W>(*fDb, fView, fServer->Endpoint());
  }
  void TearDown() override {
    fWorkflows.reset();
    fDb.reset();
    // The server takes every statement the workflows send as one of its catalogue's.
    EXPECT_EQ(fServer->RefusedStatements(), "");
    fServer.reset();
    std::filesystem::remove_all(fFolder);
  }
  TWorkflowResult Login(const std::string& user, const std::string& password) {
    fView.User = user;
    fView.Password = password;
    return fWorkflows->btnLoginClick();
  }
  std::map<std::string, TDateTime> EndTimes() {
    std::map<std::string, TDateTime> out;
    ThDataSet& l = fWorkflows->qryBaiduXL_sh;
    for (l.First(); !l.Eof(); l.Next())
      out[l.FieldByName("keyword2")->AsString()] = l.FieldByName("TimeEnd")->AsDateTime();
    return out;
  }
  int32_t RecIdOf(const std::string& keyword) {
    ThDataSet& l = fWorkflows->qryBaiduXL_sh;
    for (l.First(); !l.Eof(); l.Next())
      if (l.FieldByName("keyword2")->AsString() == keyword)
        return l.FieldByName("rec_id")->AsInteger();
    return 0;
  }

  std::filesystem::path fFolder;
  std::unique_ptr<TServerProcess> fServer;
  std::unique_ptr<TClientDB> fDb;
  TScriptedView fView;
  std::unique_ptr<W> fWorkflows;
};

TEST_F(WorkflowsServerTest, LoginOutcomes) {
  struct Case {
    const char *user, *password;
    TWorkflowResult result;
    std::vector<TShown> shown;
    bool remembered, active;
    int64_t userId;
  } cases[] = {
      {"demo",
       "wrong",
       TWorkflowResult::wrRefused,
       {{"info", "用户名或密码错误"}},
       false,
       false,
       0},
      {"off", "off123", TWorkflowResult::wrRefused, {{"info", "该账户已停用"}}, false, false, 0},
      // Accepted by the server but not a point-card account: remembered, yet refused.
      {"plain",
       " plain123 ",
       TWorkflowResult::wrRefused,
       {{"info", W::kNotPointCard}},
       true,
       false,
       10002},
      {" demo ", "demo123", TWorkflowResult::wrDone, {}, true, true, 10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    fView.Shown.clear();
    RemoveSetting(settings_keys::kUsername);
    EXPECT_EQ(Login(c.user, c.password), c.result);
    EXPECT_EQ(fView.Shown, c.shown);
    EXPECT_EQ(HasSetting(settings_keys::kUsername), c.remembered);
    EXPECT_EQ(fDb->ROSuperTcpChannel.Active(), c.active);
    if (c.userId) {
      EXPECT_EQ(SessionUserID(), c.userId);
    }
    EXPECT_TRUE(fView.LoginEnabled);
  }
  EXPECT_EQ(ReadSetting(settings_keys::kUsername), "demo");  // trimmed
  EXPECT_TRUE(fView.WorkPanel);
  EXPECT_EQ(fView.Amount, "25");
  EXPECT_EQ(fWorkflows->qryDSCode.RecordCount(), 2);
  EXPECT_EQ(fWorkflows->qryBaiduXL_sh.Params.ParamByName("UserName").AsLargeInt(), 10001);
  EXPECT_EQ(fServer->Log().find("demo123"), std::string::npos);
}

TEST_F(WorkflowsServerTest, NoServerGivesTheConnectionMessage) {
  const std::string endpoint = fServer->Endpoint();
  fServer->Stop();
  W w(*fDb, fView, endpoint);
  fView.User = "demo";
  fView.Password = "demo123";
  EXPECT_EQ(w.btnLoginClick(), TWorkflowResult::wrNoConnection);
  EXPECT_EQ(fView.Shown, (std::vector<TShown>{{"info", "服务器没有响应连接, 请稍候再试! "}}));
  EXPECT_FALSE(fView.WorkPanel);
}

// With further servers in the settings, a login whose server does not answer goes on to the next.
TEST_F(WorkflowsServerTest, TheLoginMovesOnToAFailoverServer) {
  const std::string dead = "127.0.0.1:1";  // nothing listens on port 1
  WriteSetting(settings_keys::kFailover, "not an endpoint, " + fServer->Endpoint());
  W w(*fDb, fView, dead);
  fView.User = "demo";
  fView.Password = "demo123";
  EXPECT_EQ(w.btnLoginClick(), TWorkflowResult::wrDone) << ::testing::PrintToString(fView.Shown);
  EXPECT_EQ(
      fDb->ROSuperTcpChannel.GetHost() + ":" + std::to_string(fDb->ROSuperTcpChannel.GetPort()),
      fServer->Endpoint());
  EXPECT_EQ(fDb->ROSuperTcpChannel.ServerList().Count(), 2);
}

// The reversible password text is remembered only when one of the two boxes asks for it.
TEST_F(WorkflowsServerTest, PasswordRememberedOnlyWhenAskedFor) {
  struct Case {
    bool rememberPassword, autoLogin, stored;
  } cases[] = {
      {false, false, false}, {true, false, true}, {false, true, true}, {false, false, false}};
  for (const Case& c : cases) {
    fView.RememberPassword = c.rememberPassword;
    fView.AutoLogin = c.autoLogin;
    Login("demo", "demo123");
    EXPECT_EQ(HasSetting(settings_keys::kPassword), c.stored);
    EXPECT_EQ(ReadSetting(settings_keys::kAutoPW), c.rememberPassword ? "True" : "False");
    EXPECT_EQ(ReadSetting(settings_keys::kAutoLogin), c.autoLogin ? "True" : "False");
    // The window's restore at the next start.
    TScriptedView next;
    W restored(*fDb, next, fServer->Endpoint());
    restored.RestoreLoginControls();
    EXPECT_EQ(next.User, "demo");
    EXPECT_EQ(next.Password, c.stored ? "demo123" : "");
    EXPECT_EQ(next.RememberPassword, c.rememberPassword);
    EXPECT_EQ(next.AutoLogin, c.autoLogin);
  }
}

TEST_F(WorkflowsServerTest, ACustomersDay) {
  ASSERT_EQ(Login("demo", "demo123"), TWorkflowResult::wrDone);
  ASSERT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  const int before = fWorkflows->qryBaiduXL_sh.RecordCount();
  EXPECT_EQ(before, 9);

  // Three keywords and two blank lines: five cards must be there, three are spent.
  fView.Shown.clear();
  fView.GroupCode = "鲜花速递";
  fView.Lines = {"  新增关键词一 ", "", "新增关键词二", "   ", "新增关键词三"};
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Texts(), std::vector<std::string>{W::kImported});
  EXPECT_EQ(fView.Amount, "22");
  ASSERT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  EXPECT_EQ(fWorkflows->qryBaiduXL_sh.RecordCount(), before + 3);
  EXPECT_NE(RecIdOf("新增关键词一"), 0);

  // The week filter narrows the list and the second click lifts it.
  ASSERT_EQ(fWorkflows->btnDQClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.DQ, W::kDQWeek);
  const int week = fWorkflows->qryBaiduXL_sh.RecordCount();
  EXPECT_GT(week, 0);
  EXPECT_LT(week, before + 3);
  for (const auto& [k, end] : EndTimes()) EXPECT_LT(end, Date() + 7) << k;
  ASSERT_EQ(fWorkflows->btnDQClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fWorkflows->qryBaiduXL_sh.RecordCount(), before + 3);

  // Recharge two keywords: one running, one expired.
  const auto ends = EndTimes();
  for (const char* k : {"玫瑰花预订", "杭州家政公司"}) {
    ASSERT_TRUE(fWorkflows->LocateRecID(RecIdOf(k)));
    fWorkflows->qryBaiduXL_sh.Edit();
    fWorkflows->qryBaiduXL_sh.FieldByName("SelectFlag")->SetAsBoolean(true);
    fWorkflows->qryBaiduXL_sh.Post();
  }
  fView.Shown.clear();
  fView.Answers = {true};
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Texts(),
            (std::vector<std::string>{"将为 2 个关键词充值一个月，需要 2 张点卡。确定充值吗？",
                                      W::kRecharged}));
  EXPECT_EQ(fView.Amount, "20");
  const auto after = EndTimes();
  EXPECT_NEAR(after.at("玫瑰花预订"), ends.at("玫瑰花预订") + 30, 1.0 / 86400);
  EXPECT_NEAR(after.at("杭州家政公司"), Now() + 30, 60.0 / 86400);
  EXPECT_NEAR(after.at("杭州鲜花速递"), ends.at("杭州鲜花速递"), 1.0 / 86400);

  // Edit a keyword and save.
  ASSERT_TRUE(fWorkflows->LocateRecID(RecIdOf("新增关键词二")));
  fWorkflows->qryBaiduXL_sh.Edit();
  fWorkflows->qryBaiduXL_sh.FieldByName("keyword2")->SetAsString("改过的关键词");
  fWorkflows->qryBaiduXL_sh.Post();
  EXPECT_TRUE(fView.SaveEnabled);
  fView.Shown.clear();
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Texts(), std::vector<std::string>{W::kSaved});
  EXPECT_FALSE(fView.SaveEnabled);
  ASSERT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  EXPECT_NE(RecIdOf("改过的关键词"), 0);
  EXPECT_EQ(RecIdOf("新增关键词二"), 0);

  // Export through the .xls writer.
  fView.Writer = [&](const std::string& path) {
    WriteKeywordListXls(fWorkflows->qryBaiduXL_sh, path);
  };
  fView.Answers = {true};
  EXPECT_EQ(fWorkflows->btnPMExcelClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fWorkflows->LastExportFile(), SessionAppPath() + "OutFile/OutFile.xls");
  EXPECT_GT(std::filesystem::file_size(PathFromUtf8(fWorkflows->LastExportFile())), 512u);
}

// A server built to the plain contract has no UpdateDataTransOnce and answers it with an
// exception naming it: the client sends the batch as UpdateDataTrans instead, learns that once
// for the connection, and adding and recharging work and charge as usual.
TEST_F(WorkflowsServerTest, AServerWithoutRequestIdsGetsThePlainTransaction) {
  fWorkflows.reset();
  fDb.reset();
  std::filesystem::create_directories(fFolder / "plain");
  fServer = std::make_unique<TServerProcess>((fFolder / "plain").string());
  fServer->ExtraArgs = {"--without-request-ids"};
  ASSERT_TRUE(fServer->Start()) << fServer->Log();
  fDb = std::make_unique<TClientDB>();
  fWorkflows = std::make_unique<W>(*fDb, fView, fServer->Endpoint());
  ASSERT_EQ(Login("demo", "demo123"), TWorkflowResult::wrDone);
  EXPECT_TRUE(fDb->OffersRequestIds());
  fView.Shown.clear();
  fView.GroupCode = "鲜花速递";
  fView.Lines = {"平常契约一", "平常契约二"};
  EXPECT_EQ(fWorkflows->btnAdd360Click(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Texts(), std::vector<std::string>{W::kImported});
  EXPECT_EQ(fView.Amount, "23");
  EXPECT_FALSE(fDb->OffersRequestIds());  // learned on this connection

  ASSERT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  const int32_t id = RecIdOf("平常契约一");
  ASSERT_NE(id, 0);
  const TDateTime end = EndTimes().at("平常契约一");
  ASSERT_TRUE(fWorkflows->LocateRecID(id));
  fWorkflows->qryBaiduXL_sh.Edit();
  fWorkflows->qryBaiduXL_sh.FieldByName("SelectFlag")->SetAsBoolean(true);
  fWorkflows->qryBaiduXL_sh.Post();
  fView.Shown.clear();
  fView.Answers = {true};
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Texts().back(), W::kRecharged);
  EXPECT_EQ(fView.Amount, "22");
  EXPECT_NEAR(EndTimes().at("平常契约一"), end + 30, 1.0 / 86400);
}

// Ticks that the balance cannot pay leave every end time as the server has it: a save that
// follows sends no unpaid extension, and the server accepts it.
TEST_F(WorkflowsServerTest, RefusedRechargeLeavesNothingUnpaidForALaterSave) {
  ASSERT_EQ(Login("demo", "demo123"), TWorkflowResult::wrDone);
  ASSERT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  const auto ends = EndTimes();
  ASSERT_EQ(fWorkflows->btnSelectAllClick(), TWorkflowResult::wrDone);
  fView.Answers = {false};
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrDeclined);
  fView.Shown.clear();
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrDone);
  EXPECT_EQ(fView.Texts(), std::vector<std::string>{W::kSaved});
  ASSERT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  const auto reloaded = EndTimes();
  for (const auto& [k, end] : ends) EXPECT_NEAR(reloaded.at(k), end, 1.0 / 86400) << k;
  EXPECT_EQ(fWorkflows->Balance(), 25);
}

// The balance fell on the server after the page was loaded (another client spent it): the server
// refuses the recharge, the end times are put back, and a save that follows is accepted because
// it carries no extension.
TEST_F(WorkflowsServerTest, FailedRechargePutsTheEndTimesBack) {
  ASSERT_EQ(Login("demo", "demo123"), TWorkflowResult::wrDone);
  ASSERT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  const auto ends = EndTimes();
  for (const char* k : {"玫瑰花预订", "杭州家政公司"}) {
    ASSERT_TRUE(fWorkflows->LocateRecID(RecIdOf(k)));
    fWorkflows->qryBaiduXL_sh.Edit();
    fWorkflows->qryBaiduXL_sh.FieldByName("SelectFlag")->SetAsBoolean(true);
    fWorkflows->qryBaiduXL_sh.Post();
  }
  {
    // Another client of the same customer spends all but one card.
    TClientDB otherDb;
    TScriptedView otherView;
    W other(otherDb, otherView, fServer->Endpoint());
    otherView.User = "demo";
    otherView.Password = "demo123";
    ASSERT_EQ(other.btnLoginClick(), TWorkflowResult::wrDone);
    otherView.GroupCode = "鲜花速递";
    for (int i = 0; i < 24; ++i) otherView.Lines.push_back("另一客户端" + std::to_string(i));
    ASSERT_EQ(other.btnAdd360Click(), TWorkflowResult::wrDone);
    ASSERT_EQ(otherView.Amount, "1");
  }
  fView.Shown.clear();
  fView.Answers = {true};
  EXPECT_EQ(fWorkflows->btnAddMonthClick(), TWorkflowResult::wrFailed);
  // The server's reason follows the question, and the balance it has replaces the stale one.
  ASSERT_EQ(fView.Texts().size(), 2u);
  EXPECT_EQ(fView.Texts()[0], "将为 2 个关键词充值一个月，需要 2 张点卡。确定充值吗？");
  EXPECT_NE(fView.Texts()[1].find("点卡不足"), std::string::npos) << fView.Texts()[1];
  EXPECT_EQ(fView.Amount, "1");
  for (const auto& [k, end] : EndTimes()) EXPECT_NEAR(end, ends.at(k), 1.0 / 86400) << k;
  EXPECT_TRUE(fView.SaveEnabled);  // the ticks are still unsaved
  EXPECT_EQ(fWorkflows->btnSaveClick(), TWorkflowResult::wrDone);
  ASSERT_EQ(fWorkflows->pcFootballChange(1), TWorkflowResult::wrDone);
  const auto reloaded = EndTimes();  // with the other client's keywords
  for (const auto& [k, end] : ends) EXPECT_NEAR(reloaded.at(k), end, 1.0 / 86400) << k;
}

}  // namespace
}  // namespace tolvex
