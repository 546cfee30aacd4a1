// The load program's client against tolvex-server as a process, and the program itself in a short
// form.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "channel/process_hooks.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "tools/harness/seed_data.h"
#include "tools/harness/server_process.h"
#include "tools/load/channel_pinger.h"
#include "tools/load/load_session.h"

namespace tolvex::tools {
namespace {

std::string BinDir() {
  const char* dir = std::getenv("TOLVEX_BIN_DIR");
  return dir ? dir : ExecutableFolder();
}

class LoadSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogEnabled = false;
    RegisterChannelProcessObjects();
    objects_ = new TProcessObjects();
  }
  static void TearDownTestSuite() { delete objects_; }
  void SetUp() override {
    data_ = MakeScratchFolder("tolvex-load-test");
    UseSettingsFolder(data_ + "/client");
    server_.Start(BinDir() + "/tolvex-server", data_, true);
  }
  void TearDown() override {
    server_.Stop();
    RemoveFolder(data_);
  }
  static TProcessObjects* objects_;
  std::string data_;
  TServerProcess server_;
};
TProcessObjects* LoadSessionTest::objects_ = nullptr;

// Pages walk the whole list of the customer (the demo's own keywords and the seeded ones), the
// whole list agrees, and an edit saved from a page is in the database exactly once.
TEST_F(LoadSessionTest, PagesCoverTheListAndAnEditIsSaved) {
  const size_t before = ReadKeywords(data_).size();
  SeedKeywords(data_, 10001, "分页", "分页词", 450, 60);
  const int total = static_cast<int>(before) + 450;
  TLoadSession s;
  ASSERT_TRUE(s.Login(server_.Endpoint(), "demo", "demo123")) << s.LastError();
  ASSERT_TRUE(s.List()) << s.LastError();
  EXPECT_EQ(s.Rows(), total);
  int seen = 0;
  for (int from = -1; from < total; from = from < 0 ? 200 : from + 200) {
    ASSERT_TRUE(s.Page(from, 200)) << s.LastError();
    EXPECT_EQ(s.Total(), total);
    seen += s.Rows();
  }
  EXPECT_EQ(seen, total);

  ASSERT_TRUE(s.Page(200, 200)) << s.LastError();
  ASSERT_TRUE(s.SaveEdit(7, "改过的词")) << s.LastError();
  int found = 0;
  for (const TKeywordRow& r : ReadKeywords(data_)) found += r.Keyword == "改过的词";
  EXPECT_EQ(found, 1);

  TChannelPinger ping;
  ASSERT_TRUE(ping.Connect("127.0.0.1", server_.Port())) << ping.LastError();
  EXPECT_GE(ping.Ping(), 0.0) << ping.LastError();
}

TEST_F(LoadSessionTest, WrongPasswordIsRefused) {
  TLoadSession s;
  EXPECT_FALSE(s.Login(server_.Endpoint(), "demo", "wrong"));
  EXPECT_NE(s.LastError().find("refused"), std::string::npos) << s.LastError();
}

// The program in a short form: every operation ran without a failure and the ping stayed quick.
TEST(LoadProgram, ShortRunReportsEveryOperation) {
  const std::string cmd = BinDir() +
                          "/tolvex-load --clients 6 --keywords 1000 --seconds 3 --server " +
                          BinDir() + "/tolvex-server 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  for (const char* op : {"list", "page", "save", "now"}) {
    std::smatch m;
    const std::regex re(std::string("\"") + op + "\":\\{\"calls\":(\\d+),\"failures\":(\\d+)");
    ASSERT_TRUE(std::regex_search(out, m, re)) << op << "\n" << out;
    EXPECT_GT(std::stol(m[1]), 0) << op;
    EXPECT_EQ(std::stol(m[2]), 0) << op;
  }
  EXPECT_NE(out.find("\"under_100ms\":true"), std::string::npos) << out;
}

// A plain loopback connection; the result of one read within waitMs: >0 bytes, 0 closed by the
// server, -1 nothing came (still open).
struct TRawConnection {
  int fd = -1;
  explicit TRawConnection(int32_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~TRawConnection() { ::close(fd); }
  int ReadWithin(int waitMs) const {
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n > 0 ? 1 : n == 0 ? 0 : -1;
  }
};

TEST(ServerProgram, MaxConnectionsIsAnOptionWithBounds) {
  const std::string data = MakeScratchFolder("tolvex-maxconn-test");
  for (const char* bad : {"0", "4097", "many", ""}) {
    TServerProcess server;
    EXPECT_ANY_THROW(
        server.Start(BinDir() + "/tolvex-server", data, false, 5000, {"--max-connections", bad}))
        << bad;
  }
  TServerProcess server;
  server.Start(BinDir() + "/tolvex-server", data, false, 15000, {"--max-connections", "2"});
  TRawConnection first(server.Port()), second(server.Port());
  EXPECT_EQ(first.ReadWithin(300), -1);  // waiting for its welcome
  TRawConnection third(server.Port());
  EXPECT_EQ(third.ReadWithin(3000), 0);  // beyond the two: closed at once
  EXPECT_EQ(second.ReadWithin(100), -1);
  server.Stop();
  RemoveFolder(data);
}

}  // namespace
}  // namespace tolvex::tools
