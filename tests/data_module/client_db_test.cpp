// The data module against the stand-in server started as a real process, and against the channel's
// fake where the server must misbehave; tolvexctl as a process for several clients at once.
#include "data/client_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel/waiting_request.h"
#include "crypto/password_protection.h"
#include "data/client_values.h"
#include "platform/core/process_info.h"
#include "platform/rpc/abort.h"
#include "services/login_record.h"
#include "tests/common/eventually.h"
#include "tests/data_module/server_process.h"
#include "tests/fakes/fake_channel_server.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using namespace tolvex::e2e;

// A program's output with Windows' line ends ("\r\n", from its text-mode output) as "\n".
std::string Output(const std::string& path) {
  // Each pass searches from the start for the first remaining "\r\n" and erases only its first
  // byte, so "a\r\nb\r\n" becomes "a\nb\n", while a lone "\r" is left as it is.
  std::string text = ReadFile(path);
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one byte after each hit, so matches may overlap: Count("aaa", "aa") is 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets its own temporary folder, named from the process id and the test name, so
// concurrent test processes and tests do not share server files; the folder is emptied before the
// test and removed after it.
class ClientDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = std::filesystem::temp_directory_path() /
              ("tolvex_clientdb_" + std::to_string(CurrentProcessId()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    // LoginUserID is shared state that a successful login sets; resetting it means the check after
    // a login sees only that test's value.
    LoginUserID = 0;
  }
  void TearDown() override { std::filesystem::remove_all(fFolder); }
  std::string Folder() const { return fFolder.string(); }

  std::filesystem::path fFolder;
};

// A good password is accepted and sets the user id, wrong credentials and a disabled account come
// back refused with the server's own text, and the server clock is read over the same connection.
TEST_F(ClientDBTest, LoginAcceptedRefusedAndServerTime) {
  ServerProcess server(Folder());
  server.Start();
  TClientDB db;
  ASSERT_TRUE(ConnectServer(db, server.Endpoint()));
  std::string error;
  EXPECT_EQ(db.SendLoginInfo(AnsiString("demo"), Protected("demo123"), error), lrAccepted);
  EXPECT_EQ(LoginUserID, 10001);
  EXPECT_TRUE(error.empty());
  const TDateTime serverNow = db.GetServerNow();
  // TDateTime counts days, so the difference times MSecsPerDay is in milliseconds; the server and
  // local clocks must agree within 5000 ms.
  EXPECT_LT(std::abs(serverNow - Now()) * MSecsPerDay, 5000.0);
  EXPECT_EQ(db.SendLoginInfo(AnsiString("demo"), Protected("wrong"), error), lrRefused);
  EXPECT_EQ(error, "用户名或密码错误");
  EXPECT_EQ(db.SendLoginInfo(AnsiString("off"), Protected("off123"), error), lrRefused);
  EXPECT_EQ(error, "该账户已停用");
  EXPECT_GT(db.LastData(), 0.0);
  // Over-long texts are refused before anything is sent.
  EXPECT_THROW(db.SendLoginInfo(AnsiString(std::string(105, 'u')), Protected("x"), error),
               ELoginRecordError);
  // The server log never holds the plain password, because Protected encrypts it before
  // SendLoginInfo sees it.
  EXPECT_EQ(server.Log().find("demo123"), std::string::npos);
}

// The scripted server accepts the connection but swallows every frame, so the login can end only
// by running out its wait.
TEST_F(ClientDBTest, NoAnswerWithinTheWaitGivesZeroAndUnlists) {
  fakes::TFakeScript script;
  script.OnFrame = [](fakes::TFakeConnection&, const TClientFrame&) {};  // never answers
  fakes::TFakeChannelServer fake(script);
  TClientDB db;
  // Shortening the wait to 300 ms keeps the test quick; the 290 ms bound below leaves room for
  // timer granularity.
  db.LoginWaitMs = 300;
  ASSERT_TRUE(ConnectServer(db, "127.0.0.1:" + std::to_string(fake.Port())));
  const int before = WaitingRequestList->Count();
  // The error starts non-empty to show that a lost answer clears it instead of leaving old text
  // behind.
  std::string error = "stale";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.SendLoginInfo(AnsiString("demo"), Protected("demo123"), error), lrNoAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_TRUE(error.empty());
  // The timed-out request must have been taken off the shared waiting list, so the count returns
  // to what it was before the call.
  EXPECT_EQ(WaitingRequestList->Count(), before);
  // The default wait, which the test itself overrides, is pinned here at 10 s.
  EXPECT_EQ(TClientDB::kLoginWaitMs, 10000u);
}

TEST_F(ClientDBTest, ConnectServerRules) {
  ServerProcess server(Folder());
  server.Start();
  {
    TClientDB db;
    // The cases are a non-numeric port, no port at all, and a port with text after it; none may
    // leave the channel active.
    for (const char* bad : {"127.0.0.1:abc", "127.0.0.1", "", "127.0.0.1: 12x"}) {
      if (std::string(bad).empty()) continue;  // the empty endpoint reuses the current one: below
      EXPECT_FALSE(ConnectServer(db, bad)) << bad;
      EXPECT_FALSE(db.ROSuperTcpChannel.Active()) << bad;
    }
  }
  TClientDB db;
  // Blanks around the host and the port are tolerated.
  ASSERT_TRUE(ConnectServer(db, " 127.0.0.1 : " + std::to_string(server.Port())));
  const TGUID id = db.ROSuperTcpChannel.GetClientID();
  // The same endpoint of a connected channel is kept: no second connection reaches the server.
  ASSERT_TRUE(ConnectServer(db, server.Endpoint()));
  ASSERT_TRUE(ConnectServer(db, ""));
  // The client id shows up once in the server log, which proves that neither reconnecting to the
  // same endpoint nor the empty endpoint opened a second connection.
  EXPECT_EQ(Count(server.Log(), id.ToString()), 1u);
  // Another port reconnects there.
  fakes::TFakeChannelServer fake(fakes::TFakeScript{});
  ASSERT_TRUE(ConnectServer(db, "127.0.0.1:" + std::to_string(fake.Port())));
  EXPECT_EQ(db.ROSuperTcpChannel.GetPort(), fake.Port());
  // Nothing listening: false within the connect wait.
  EXPECT_FALSE(ConnectServer(db, "127.0.0.1:1"));
}

// Without a connection, the calls throw EAbort rather than an error meant for the user.
TEST_F(ClientDBTest, WithoutAConnectionCallsEndSilently) {
  TClientDB db;
  EXPECT_THROW(db.GetNow(), EAbort);
  AnsiString host("x");
  EXPECT_THROW(db.SetHost(host), EAbort);
  EXPECT_THROW(db.SetUserCode(AnsiString("g"), AnsiString("c")), EAbort);
}

// Only "yyyy-mm-dd hh:nn:ss" with two-digit fields and a valid calendar date and time is accepted;
// 1899-12-30 00:00:00 is TDateTime zero, so it checks the lowest edge.
TEST(ServerTextToDateTimeTest, AcceptsExactlyTheServersDateTimeText) {
  const struct {
    const char* text;
    TCivilTime value;
  } accepted[] = {
      {"2026-12-13 08:09:10", {2026, 12, 13, 8, 9, 10, 0}},
      {"2028-02-29 23:59:59", {2028, 2, 29, 23, 59, 59, 0}},
      {"1899-12-30 00:00:00", {1899, 12, 30, 0, 0, 0, 0}},
  };
  for (const auto& c : accepted)
    EXPECT_EQ(ServerTextToDateTime(c.text), EncodeDateTime(c.value)) << c.text;

  const char* refused[] = {
      "",
      "13/12/2026",
      "2026/12/13 08:09:10",   // other separators
      "2026-12-13",            // a date alone
      "08:09:10",              // a time alone (would be a day of 1899)
      "2026-1-3 8:9:10",       // one-digit fields
      "2026-12-13  08:09:10",  // two blanks
      " 2026-12-13 08:09:10",  // blanks around
      "2026-12-13 08:09:10 ",
      "2026-12-13T08:09:10",
      "2026-12-13 08:09:10.5",
      "2026-13-01 00:00:00",  // no such month
      "2027-02-29 00:00:00",  // no such day
      "2026-12-13 24:00:00",  // no such hour
      "2026-12-13 08:60:00",
      "+026-12-13 08:09:10",
  };
  for (const char* text : refused)
    EXPECT_THROW(ServerTextToDateTime(text), EConvertError) << '"' << text << '"';
}

// After the server restarts on the same port, the client must reconnect by itself and announce the
// gate again, as it already holds a login.
TEST_F(ClientDBTest, ServerRestartReconnectsAndAnnouncesTheGateAgain) {
  ServerProcess server(Folder());
  server.Start();
  const int32_t port = server.Port();
  TClientDB db;
  ASSERT_TRUE(ConnectServer(db, server.Endpoint()));
  std::string error;
  ASSERT_EQ(db.SendLoginInfo(AnsiString("demo"), Protected("demo123"), error), lrAccepted);
  db.SetCMDOptionEvent();
  // The announcement is made on connect only once a login exists, so the first connection, made
  // before login, did not log it.
  EXPECT_EQ(Count(server.Log(), "gate -101"), 0u);  // only connections after the login announce it
  server.Stop();
  // The restart reuses the old port, since the client reconnects to the endpoint it already has.
  server.Start(port);
  ASSERT_TRUE(Eventually([&] { return Count(server.Log(), "gate -101") >= 1; }, 30s, 20ms))
      << server.Log();
  ASSERT_TRUE(Eventually([&] { return db.ROSuperTcpChannel.Connected(); }, 10s, 20ms));
  // The new server has no login for this connection yet, but its clock needs none.
  EXPECT_NO_THROW(db.GetNow());
}

// Four tolvexctl processes ping the same server at once, each sending 3 requests and writing to
// its own output file; then single-shot commands are checked for their output and exit codes.
TEST_F(ClientDBTest, SeveralClientsAtOnceThroughTolvexctl) {
  ServerProcess server(Folder());
  server.Start();
  std::vector<TChildProcess> pids;
  for (int i = 0; i < 4; ++i)
    pids.push_back(
        Spawn({BinDir() + "/tolvexctl", "--settings", Folder() + "/cli", "--endpoint",
               server.Endpoint(), "--user", "demo", "ping", "--count", "3", "--interval", "0.05"},
              Folder() + "/ping" + std::to_string(i) + ".out", Folder() + "/ping.err",
              {"TOLVEX_PASSWORD=demo123"}));
  for (size_t i = 0; i < pids.size(); ++i) {
    // All four share one error file, so a failure prints whatever any of them wrote there.
    EXPECT_EQ(pids[i].Wait(60s), 0) << ReadFile(Folder() + "/ping.err");
    const std::string out = ReadFile(Folder() + "/ping" + std::to_string(i) + ".out");
    EXPECT_EQ(Count(out, "reply "), 3u) << out;
    EXPECT_NE(out.find("3 answered, 0 failed"), std::string::npos) << out;
  }
  // Exit codes of the single-shot commands.
  auto run = [&](const std::vector<std::string>& args, const std::string& password) {
    std::vector<std::string> full = {BinDir() + "/tolvexctl", "--settings", Folder() + "/cli"};
    full.insert(full.end(), args.begin(), args.end());
    return WaitChild(
        Spawn(full, Folder() + "/one.out", Folder() + "/one.err", {"TOLVEX_PASSWORD=" + password}),
        60s);
  };
  EXPECT_EQ(run({"--endpoint", server.Endpoint(), "--user", "demo", "login"}, "demo123"), 0);
  // Output turns Windows line ends into "\n" so that one expected text fits every platform.
  EXPECT_EQ(Output(Folder() + "/one.out"), "accepted 10001\n");
  EXPECT_EQ(run({"--endpoint", server.Endpoint(), "--user", "demo", "now"}, "demo123"), 0);
  TDateTime t;
  const std::string now = Output(Folder() + "/one.out");
  // 19 characters of "yyyy-mm-dd hh:nn:ss" plus the newline make 20.
  ASSERT_EQ(now.size(), 20u) << now;  // "yyyy-mm-dd hh:nn:ss\n"
  EXPECT_TRUE(TryStrToDateTime(now.substr(0, 19), t)) << now;
  // A refused login exits with 3 and prints the server's refusal text on stderr; an endpoint with
  // no listener exits with 5.
  EXPECT_EQ(run({"--endpoint", server.Endpoint(), "--user", "demo", "login"}, "bad"), 3);
  EXPECT_NE(ReadFile(Folder() + "/one.err").find("用户名或密码错误"), std::string::npos);
  EXPECT_EQ(run({"--endpoint", "127.0.0.1:1", "--user", "demo", "login"}, "demo123"), 5);
}

}  // namespace
}  // namespace tolvex
