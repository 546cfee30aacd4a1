// What a hostile peer can make tolvex-server spend, bounded: the log's safety, the decoder's
// element cap, the login throttle's arithmetic, the lanes and transport bounds of an in-process
// TServer, and the attacks run against a real tolvex-server process (its resident size read from
// /proc).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/password_protection.h"
#include "live_server.h"
#include "message/bin_message.h"
#include "server/login_throttle.h"
#include "server/server.h"
#include "server/server_log.h"
#include "services/login_record.h"
#include "support/memory_stream.h"
#include "support/zlib_stream.h"
#include "tools/harness/server_process.h"
#include "tools/hostile/raw_peer.h"
#include "wire/wire_protocol.h"

namespace tolvex::server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- the log ----------------------------------------------------------------------------------

TEST(ServerLog, ControlBytesAreEscapedAndLinesCapped) {
  struct TCase {
    std::string In;
    std::string Out;
  } cases[] = {
      {"login of \"x\nlogin of \"demo\" accepted", "login of \"x\\nlogin of \"demo\" accepted"},
      {std::string("a\rb\tc\x01\x1f\x7f", 8), "a\\rb\\tc\\x01\\x1f\\x7f"},
      {"用户 plain", "用户 plain"},
  };
  for (const TCase& c : cases) EXPECT_EQ(TServerLog::Safe(c.In), c.Out);

  // 100 MB of text: one capped line that says what it left out, idempotent.
  const std::string huge(100 * 1000 * 1000, 'x');
  const std::string cut = TServerLog::Safe(huge);
  EXPECT_LE(cut.size(), TServerLog::kMaxLineBytes);
  const size_t kept = cut.find("\xE2\x80\xA6(");
  ASSERT_NE(kept, std::string::npos);
  EXPECT_EQ(cut.substr(kept + 3), "(" + std::to_string(huge.size() - kept) + " bytes more)");
  EXPECT_EQ(TServerLog::Safe(cut), cut);

  // Newlines and multibyte characters at the cut: the cut never splits a character and the line
  // never holds a raw control byte.
  std::string mixed;
  for (int i = 0; i < 600; ++i) mixed += i % 3 ? "词" : "\n";
  const std::string m = TServerLog::Safe(mixed);
  EXPECT_LE(m.size(), TServerLog::kMaxLineBytes);
  EXPECT_EQ(m.find('\n'), std::string::npos);
  const std::string body = m.substr(0, m.find("\xE2\x80\xA6("));
  EXPECT_TRUE(body.size() >= 3 &&
              (body.substr(body.size() - 3) == "词" || body.substr(body.size() - 2) == "\\n"))
      << body.substr(body.size() - 6);
}

TEST(ServerLog, RepeatedEventsAreCountedAndSummarised) {
  std::vector<std::string> lines;
  {
    TServerLog log([&](const std::string& l) { lines.push_back(l); });
    for (int i = 0; i < 1000; ++i)
      log.Event("connection closed", "127.0.0.9", "connection " + std::to_string(i) + " closed");
    log.Event("connection closed", "127.0.0.8", "connection x closed");
    EXPECT_EQ(lines.size(), static_cast<size_t>(TServerLog::kRepeatLinesPerMinute) + 1);
  }  // the destructor flushes the summary
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "connection closed from 127.0.0.9: " +
                              std::to_string(1000 - TServerLog::kRepeatLinesPerMinute) +
                              " more in the last minute");
}

// ---- the decoder ------------------------------------------------------------------------------

using tools::MessageWithEmptyVariants;

TEST(MessageBounds, DeclaredElementCountsAreCapped) {
  const std::vector<uint8_t> bytes = MessageWithEmptyVariants(100000, false);
  auto read = [&](int64_t maxElements) {
    ThROBinMessage m;
    m.SetMaxElements(maxElements);
    ThMemoryStream in;
    in.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    in.SetPosition(0);
    m.ReadFromStream(in);
    std::string sql;
    int64_t appId = 0;
    Variant v;
    m.Serializer().ReadUnicodeString("", sql);
    m.Serializer().ReadInteger("", otSLong, appId);
    m.Serializer().ReadVariant("", v);
    return v.ArrayElementCount();
  };
  EXPECT_EQ(read(-1), 100000);
  EXPECT_EQ(read(100000), 100000);
  try {
    read(99999);
    ADD_FAILURE() << "100000 elements read under a cap of 99999";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("elements exceed the limit of 99999"), std::string::npos)
        << e.what();
  }
}

// ---- the login throttle -----------------------------------------------------------------------

TEST(LoginThrottle, GuessesAreSlowedAndTheRightfulUserIsNot) {
  // Default figures: after a few free failures, 1 s doubling to 60 s.
  EXPECT_EQ(TLoginThrottle::DelayMs(2, 3, 1000, 60000), 0);
  EXPECT_EQ(TLoginThrottle::DelayMs(3, 3, 1000, 60000), 1000);
  EXPECT_EQ(TLoginThrottle::DelayMs(5, 3, 1000, 60000), 4000);
  EXPECT_EQ(TLoginThrottle::DelayMs(40, 3, 1000, 60000), 60000);

  // An attacker guessing demo's password for ten simulated minutes from 50 addresses in turn, as
  // fast as the throttle lets it: after ten failures, at most one answered guess per 10 s.
  TLoginThrottle t;
  const auto start = Clock::time_point{} + 24h;
  std::vector<Clock::time_point> answered;
  for (int step = 0; step < 6000; ++step) {
    const auto now = start + step * 100ms;
    const std::string address = "10.0.0." + std::to_string(step % 50);
    if (t.Admit("demo", address, now) > now) continue;
    answered.push_back(now);
    t.Record("demo", address, false, now);
  }
  ASSERT_GT(answered.size(), 10u);
  for (size_t i = 11; i < answered.size(); ++i)
    EXPECT_GE(answered[i] - answered[i - 1], 10s) << "guess " << i;

  // The rightful user from an address of its own waits at most one spacing, then gets in; its
  // success clears the user's count.
  const auto now = start + 6000 * 100ms;
  const auto at = t.Admit("demo", "192.168.1.1", now);
  EXPECT_LE(at - now, 10s);
  EXPECT_EQ(t.Admit("demo", "192.168.1.1", at), at);
  t.Record("demo", "192.168.1.1", true, at);
  EXPECT_EQ(t.Admit("demo", "192.168.1.1", at + 1ms), at + 1ms);
  // One address that keeps failing for one user is slowed for that user alone.
  auto when = at + 1s;
  for (int i = 0; i < 5; ++i) t.Record("demo", "10.9.9.9", false, when);
  EXPECT_GE(t.Admit("demo", "10.9.9.9", when), when + 4s);
  EXPECT_EQ(t.Admit("demo", "192.168.1.1", when), when);
}

using TPeer = tools::TRawPeer;

// ---- lanes and transport bounds of an in-process server ---------------------------------------

// A server whose handler echoes; bodies starting with 'Q' are quick, 'S' sleep 100 ms first, 'D'
// defers itself once by 1 s; 'C' is cheap, and "CW" needs a worker after all. The echo's last
// byte says where it ran: 'r' on the reader thread, 'w' on a worker.
class LaneTest : public ::testing::Test {
 protected:
  void Start(TServerConfig config) {
    config.Port = 0;
    fServer = std::make_unique<TServer>(
        config,
        [this](TServerSession& s, const TServerRequest& r) -> std::optional<std::vector<uint8_t>> {
          if (!r.Body.empty() && r.Body[0] == 'S') std::this_thread::sleep_for(100ms);
          if (!r.Body.empty() && r.Body[0] == 'C') {
            if (r.Body.size() > 1 && r.Body[1] == 'W' && TServer::OnReaderThread())
              throw ENeedsWorker();
            std::vector<uint8_t> echo = r.Body;
            echo.push_back(TServer::OnReaderThread() ? 'r' : 'w');
            return echo;
          }
          if (!r.Body.empty() && r.Body[0] == 'D') {
            std::lock_guard<std::mutex> lock(fLock);
            if (fDeferred.insert(r.DataID).second) {
              s.DeferUntil(Clock::now() + 1s);
              return std::nullopt;
            }
          }
          return r.Body;
        },
        [this](const std::string& l) {
          std::lock_guard<std::mutex> lock(fLock);
          fLog += l + "\n";
        });
    fServer->SetLaneRouter([](const TServerRequest& r) {
      if (r.ExtByte == kUserPackExtByte) return TRequestLane::Login;
      if (!r.Body.empty() && r.Body[0] == 'C') return TRequestLane::Cheap;
      return !r.Body.empty() && r.Body[0] == 'Q' ? TRequestLane::Quick : TRequestLane::Data;
    });
    fServer->Start();
  }
  void TearDown() override { fServer.reset(); }  // before the log it writes to
  std::string Log() {
    std::lock_guard<std::mutex> lock(fLock);
    return fLog;
  }
  std::unique_ptr<TServer> fServer;
  std::mutex fLock;
  std::set<int32_t> fDeferred;
  std::string fLog;
};

TEST_F(LaneTest, QuickRequestsPassBusyWorkersAndConnectionsTakeTurns) {
  TServerConfig config;
  config.WorkerCount = 1;
  config.MaxRequestsPerConnection = 8;
  Start(config);
  TPeer a(fServer->Port()), b(fServer->Port());
  ASSERT_TRUE(a.Greeted() && b.Greeted());
  // a fills its allowance with slow requests; the ninth is refused with NoAck 3.
  for (int32_t id = 1; id <= 9; ++id) a.Request(kMessageExtByte, id, {'S', uint8_t(id)});
  // b's slow request is served after at most one more of a's; b's quick one at once.
  b.Request(kMessageExtByte, 100, {'S'});
  const auto start = Clock::now();
  b.Request(kMessageExtByte, 101, {'Q'});
  auto quick = b.Next();
  EXPECT_EQ(quick.first.Value, 101);
  EXPECT_LT(MsSince(start), 80);
  auto slow = b.Next();
  EXPECT_EQ(slow.first.Value, 100);
  EXPECT_LT(MsSince(start), 350);  // a's running request, at most one more of a's, then b's
  // a's answers keep their order; the ninth was refused.
  std::vector<int32_t> order;
  bool refused9 = false;
  for (int i = 0; i < 9; ++i) {
    auto [h, body] = a.Next();
    if (h.CMD == ScCmdNoAck) {
      refused9 = h.Value == 9 && h.ExtByte == kNoAckQueueFull;
      continue;
    }
    order.push_back(h.Value);
  }
  EXPECT_TRUE(refused9);
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A cheap request is answered on the reader thread only when nothing of its connection is queued
// or running, so that the connection's answers keep their order; one that needs a worker after all
// is handed to the data lane.
TEST_F(LaneTest, CheapRequestsRunOnTheReaderOnlyWhenTheirOrderAllowsIt) {
  TServerConfig config;
  config.WorkerCount = 1;
  Start(config);
  TPeer a(fServer->Port());
  ASSERT_TRUE(a.Greeted());
  a.Request(kMessageExtByte, 1, {'C'});
  auto [h1, b1] = a.Next();
  EXPECT_EQ(h1.Value, 1);
  EXPECT_EQ(b1, (std::vector<uint8_t>{'C', 'r'}));
  // Behind a slow request the cheap ones wait their turn on the worker.
  a.Request(kMessageExtByte, 2, {'S'});
  a.Request(kMessageExtByte, 3, {'C'});
  a.Request(kMessageExtByte, 4, {'C', 'W'});
  std::vector<int32_t> order;
  std::vector<uint8_t> where;
  for (int i = 0; i < 3; ++i) {
    auto [h, body] = a.Next();
    order.push_back(h.Value);
    where.push_back(body.empty() ? 0 : body.back());
  }
  EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(where[1], 'w');
  EXPECT_EQ(where[2], 'w');
  // Alone, the one that needs a worker is handed over and answered there.
  a.Request(kMessageExtByte, 5, {'C', 'W'});
  auto [h5, b5] = a.Next();
  EXPECT_EQ(h5.Value, 5);
  EXPECT_EQ(b5, (std::vector<uint8_t>{'C', 'W', 'w'}));
}

TEST_F(LaneTest, ADeferredLoginHoldsNoWorker) {
  TServerConfig config;
  config.LoginWorkerCount = 1;
  Start(config);
  TPeer a(fServer->Port()), b(fServer->Port());
  const auto start = Clock::now();
  a.Request(kUserPackExtByte, 1, {'D'});
  std::this_thread::sleep_for(50ms);
  b.Request(kUserPackExtByte, 2, {'L'});
  EXPECT_EQ(b.Next().first.Value, 2);
  EXPECT_LT(MsSince(start), 500);
  EXPECT_EQ(a.Next().first.Value, 1);
  EXPECT_GE(MsSince(start), 950);
}

TEST_F(LaneTest, AStalledReaderIsDroppedWhileOthersAreServed) {
  TServerConfig config;
  config.SendTimeoutMs = 1000;
  config.MaxRequestsBeforeLogin = 1000000;  // the send deadline, not the request cap, drops it
  Start(config);
  TPeer customer(fServer->Port());
  std::atomic<bool> flooding{true};
  std::thread hostile([&] {
    TPeer h(fServer->Port());
    const int small = 4096;  // a small window fills fast
    ::setsockopt(h.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<uint8_t> frames;
    const std::vector<uint8_t> q(512, 'Q');
    for (int32_t id = 0; id < 1000; ++id) {
      auto f = EncodeClientFrame(kMessageExtByte, id, q.data(), static_cast<int32_t>(q.size()));
      frames.insert(frames.end(), f.begin(), f.end());
    }
    // Requests for up to 10 s, never reading; the server drops it once its sends stall (a slow
    // server, a sanitizer build, answers more of them with the short refusal of a full queue, so
    // the count it takes to stall is not fixed).
    const auto until = Clock::now() + 10s;
    while (flooding && Clock::now() < until && h.Send(frames)) {
    }
    flooding = false;
  });
  double worst = 0;
  int answered = 0;
  for (int i = 0; i < 40 && flooding; ++i) {
    const double ms = customer.Now(i);
    worst = std::max(worst, ms < 0 ? 1e9 : ms);
    answered += ms >= 0;
    std::this_thread::sleep_for(50ms);
  }
  const auto until = Clock::now() + 10s;
  while (flooding && Clock::now() < until) std::this_thread::sleep_for(20ms);
  flooding = false;
  hostile.join();
  EXPECT_GT(answered, 0);
  EXPECT_LT(worst, 200);
  // The flooder was dropped; the customer is still there. (In the plain build the log names the
  // stalled send; under the sanitizers the server has dropped it without that line, so the drop
  // itself is what is checked.)
  EXPECT_NE(Log().find("connection 2 closed"), std::string::npos) << Log();
  EXPECT_EQ(fServer->ConnectionCount(), 1);
  EXPECT_GE(customer.Now(999), 0);
}

TEST_F(LaneTest, BeforeALoginBytesAndTimeAreBounded) {
  TServerConfig config;
  config.LoginTimeoutMs = 700;
  config.WelcomeTimeoutMs = 700;
  config.MaxConnectionsPerAddress = 3;
  Start(config);
  // A body above 8 KiB before the login: NoAck 0; a head claiming 16 MiB: closed at once.
  TPeer big(fServer->Port());
  big.Request(kMessageExtByte, 5, std::vector<uint8_t>(9000, 'x'));
  const auto refused = big.Next();
  EXPECT_EQ(refused.first, (TCMDCommHead{ScCmdNoAck, 5, kNoAckTooLarge}));
  TPeer claim(fServer->Port());
  TSendPackHead head;
  head.DataID = 6;
  head.PackSize = 16 * 1024 * 1024;
  std::array<uint8_t, kSendPackHeadSize> raw{};
  EncodeSendPackHead(head, raw.data());
  claim.Send(raw);
  EXPECT_TRUE(claim.ClosedWithin(500));
  // More requests than a client sends before its login: answered up to the cap, then closed.
  {
    TPeer chatty(fServer->Port());
    for (int32_t id = 1; id <= 33; ++id) chatty.Request(kMessageExtByte, id, {'Q'});
    int answered = 0;
    while (chatty.Next(1000).first.CMD == CmdPackData) ++answered;
    EXPECT_EQ(answered, 32);
    EXPECT_TRUE(chatty.ClosedWithin(1000));
  }
  // Greeted and silent, or never greeting: closed at their deadlines.
  TPeer silent(fServer->Port());
  TPeer mute(fServer->Port(), nullptr, false);
  const auto start = Clock::now();
  EXPECT_TRUE(silent.ClosedWithin(2000));
  EXPECT_TRUE(mute.ClosedWithin(2000));
  EXPECT_GE(MsSince(start), 300);
  // Three from one address at most; another address still gets in.
  std::this_thread::sleep_for(200ms);  // the closed ones are counted off
  std::vector<std::unique_ptr<TPeer>> many;
  for (int i = 0; i < 3; ++i) many.push_back(std::make_unique<TPeer>(fServer->Port()));
  TPeer fourth(fServer->Port(), nullptr, false);
  EXPECT_TRUE(fourth.ClosedWithin(300));  // at once, not at the greeting's deadline
  TPeer elsewhere(fServer->Port(), "127.0.0.2");
  EXPECT_TRUE(elsewhere.Greeted());
  EXPECT_GE(elsewhere.Now(1), 0);
}

TEST_F(LaneTest, NewConnectionsPerAddressAreRateLimited) {
  TServerConfig config;
  config.MaxConnectsPerSecondPerAddress = 3;
  Start(config);
  std::this_thread::sleep_for(1100ms);  // a fresh second
  std::vector<std::unique_ptr<TPeer>> first;
  for (int i = 0; i < 3; ++i) first.push_back(std::make_unique<TPeer>(fServer->Port()));
  TPeer fourth(fServer->Port(), nullptr, false);
  TPeer elsewhere(fServer->Port(), "127.0.0.2");
  EXPECT_TRUE(fourth.ClosedWithin(300));
  EXPECT_TRUE(elsewhere.Greeted());
  for (auto& p : first) EXPECT_TRUE(p->Greeted());
  std::this_thread::sleep_for(1100ms);
  TPeer later(fServer->Port());
  EXPECT_TRUE(later.Greeted());
}

// ---- a second login on a connection -----------------------------------------------------------

TEST(LoginBounds, ASecondLoginDropsTheKeptResults) {
  TLiveServer server("relogin");
  auto db = Connect(server);
  const std::string query = ListSql();
  std::string sql = query;
  int32_t recOut = 0, total = 0;
  ASSERT_FALSE(
      db->Intf_QWServer
          ->GetDataListADO(sql, recOut, total, 30001, "kept", 2, -1, Variant::Null(), "", "", 0)
          .IsNull())
      << sql;
  ASSERT_GT(total, 2);
  ASSERT_GT(server.Data().CachedBytes(), 0u);
  std::string error;
  ASSERT_EQ(db->SendLoginInfo(Utf8ToAnsi("other"), ProtectedPassword("other123"), error),
            lrAccepted)
      << error;
  EXPECT_EQ(server.Data().CachedBytes(), 0u);
  // The old GlobalID pages nothing of the first customer.
  sql = query;
  const Variant page = db->Intf_QWServer->GetDataListADO(sql, recOut, total, 30001, "kept", 50, 0,
                                                         Variant::Null(), "", "", 0);
  if (!page.IsNull()) {
    TClientDataSet ds;
    ds.SetData(page);
    for (ds.First(); !ds.Eof(); ds.Next())
      EXPECT_EQ(ds.FieldByName("username")->AsString(), "10004");
  }
}

// The processor time the server spends on a refused login, for a known and an unknown name: the
// same hash either way (thread CPU time, which other work on the machine does not change).
TEST(LoginBounds, UnknownAndKnownNamesCostTheSame) {
  TLiveServer server("logincost");
  TServerSession session(std::make_unique<TTCPBlockSocket>(), 1);
  auto cpuMs = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  auto attempt = [&](const std::string& user) {
    TLoginRequest r;
    r.DataID = 3;
    r.UserName = Utf8ToAnsi(user);
    r.Password = ProtectedPassword("wrong");
    r.ClientID = TGUID::New().ToString();
    const auto rec = BuildLoginRequest(r);
    TServerRequest request{3, kUserPackExtByte, std::vector<uint8_t>(rec.begin(), rec.end())};
    const double start = cpuMs();
    auto reply = HandleUserPackage(server.Storage(), "KestrelMinor", session, request,
                                   [](const std::string&) {});
    const double spent = cpuMs() - start;
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(AnsiToUtf8(ParseLoginReply(reply->data(), reply->size()).ErrorText),
                kLoginRefusedText);
    }
    return spent;
  };
  attempt("nobody");  // prepares the dummy hash
  // The least of several alternating tries: a busy machine slows a try, never speeds one up. A
  // virtual machine's thread clock still counts some of the time its core was taken away, so a
  // round whose figures differ is measured again (at most three rounds); a name that skipped the
  // hash would differ in every round.
  double known = 1e9, unknown = 1e9;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 6; ++i) {
      known = std::min(known, attempt("demo"));
      unknown = std::min(unknown, attempt("nobody" + std::to_string(round * 6 + i)));
    }
    if (std::abs(unknown / known - 1.0) <= 0.2) break;
  }
  EXPECT_GT(known, 5.0);  // a real hash was computed
  EXPECT_NEAR(unknown / known, 1.0, 0.2) << known << " ms vs " << unknown << " ms of processor";
}

// ---- attacks on a real server process ---------------------------------------------------------

std::string BinDir() {
  const char* dir = std::getenv("TOLVEX_BIN_DIR");
  return dir ? dir : tools::ExecutableFolder();
}

class ProcessAttack : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    fDir = tools::MakeScratchFolder("tolvex-bounds");
    fServer.Start(BinDir() + "/tolvex-server", fDir, true, 20000, args);
  }
  void TearDown() override {
    fServer.Stop();
    if (!fDir.empty()) tools::RemoveFolder(fDir);
  }
  long RssKb() { return tools::ReadProcStats(fServer.Pid()).RssKb; }
  std::string ServerLog() {
    std::ifstream f(fDir + "/server.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string fDir;
  tools::TServerProcess fServer;
};

TEST_F(ProcessAttack, MemoryFollowsTheBytesThatArrive) {
  Start({"--max-per-address", "64", "--max-connects-per-second", "1000"});
  TPeer customer(fServer.Port());
  ASSERT_TRUE(customer.Login("demo", "demo123", 1).Accepted);
  const long before = RssKb();
  long peak = before;
  // 60 connections, 20 of them logged in, whose frame heads claim 16 MiB, each followed by a few
  // bytes only: the logged-in ones wait for the rest, the others are closed at once.
  std::vector<std::unique_ptr<TPeer>> claims;
  for (int i = 0; i < 60; ++i) {
    auto p = std::make_unique<TPeer>(fServer.Port());
    if (i < 20) {
      EXPECT_TRUE(p->Login("demo", "demo123", 1).Accepted);
    }
    TSendPackHead head;
    head.DataID = i;
    head.PackSize = 16 * 1024 * 1024 - 64;
    std::array<uint8_t, kSendPackHeadSize> raw{};
    EncodeSendPackHead(head, raw.data());
    p->Send(raw);
    p->Send(std::vector<uint8_t>(100, 'x'));
    claims.push_back(std::move(p));
  }
  peak = std::max(peak, RssKb());
  // Small compressed messages of 26 million and 3 million empty variants: refused before a login
  // by their size, after it by the inflate and element caps.
  const std::vector<uint8_t> bomb = MessageWithEmptyVariants(26 * 1000 * 1000, true);
  const std::vector<uint8_t> small = MessageWithEmptyVariants(3 * 1000 * 1000, true);
  ASSERT_LT(bomb.size(), 200u * 1024);
  TPeer anonymous(fServer.Port());
  anonymous.Request(kMessageExtByte, 7, bomb);
  customer.Request(kMessageExtByte, 8, bomb);
  customer.Request(kMessageExtByte, 9, small);
  for (int i = 0; i < 10; ++i) {
    peak = std::max(peak, RssKb());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(anonymous.ClosedWithin(2000));
  for (int32_t id : {8, 9}) {
    auto answer = customer.Next(10000);
    EXPECT_EQ(answer.first.Value, id);
    ASSERT_GT(answer.second.size(), 6u);
    EXPECT_EQ(answer.second[6], kBinTypeException);
    const std::string text(answer.second.begin(), answer.second.end());
    if (id == 9) {
      EXPECT_NE(text.find("elements exceed"), std::string::npos) << text;
    }
  }
  peak = std::max(peak, RssKb());
  EXPECT_LT(peak - before, 100 * 1024) << "resident before " << before << " kB, peak " << peak;
  EXPECT_GE(customer.Now(10), 0);
}

TEST_F(ProcessAttack, PasswordGuessingIsSlowedAndUserNamesCannotBeTold) {
  Start({"--login-free-failures", "3", "--login-delay-ms", "100", "--login-max-delay-ms", "800",
         "--login-user-free-failures", "10", "--login-user-spacing-ms", "1500",
         "--login-timeout-ms", "60000"});
  // Known and unknown names, each attempt from an address of its own (no delay): the same answer
  // in about the same time (the quickest of several attempts).
  TPeer warm(fServer.Port(), "127.0.0.3");
  warm.Login("nobody", "x", 1);  // the first unknown name prepares the dummy hash
  double known = 1e9, unknown = 1e9;
  for (int i = 0; i < 6; ++i) {
    for (bool isKnown : {true, false}) {
      const std::string from = (isKnown ? "127.0.1." : "127.0.2.") + std::to_string(i + 1);
      TPeer p(fServer.Port(), from.c_str());
      const auto start = Clock::now();
      const TLoginReply r = p.Login(isKnown ? "demo" : "nobody" + std::to_string(i), "wrong", 2);
      double& quickest = isKnown ? known : unknown;
      quickest = std::min(quickest, MsSince(start));
      EXPECT_FALSE(r.Accepted);
      EXPECT_EQ(AnsiToUtf8(r.ErrorText), kLoginRefusedText);
    }
  }
  // Wall time on a shared machine is too noisy to hold to 20% (the work is compared exactly in
  // LoginBounds.UnknownAndKnownNamesCostTheSame); a name that skipped the hash would answer in
  // about a millisecond, far below half.
  EXPECT_GT(unknown / known, 0.5) << known << " ms vs " << unknown << " ms";
  EXPECT_LT(unknown / known, 2.0) << known << " ms vs " << unknown << " ms";

  // Guesses from one address: once the user has 10 failures in all (6 above), answers come at
  // least 1.5 s apart (scaled-down figures; the defaults are checked above).
  TPeer guesser(fServer.Port());
  std::vector<Clock::time_point> answers;
  const auto until = Clock::now() + 6s;
  for (int32_t id = 10; Clock::now() < until && id < 40; ++id) {
    const TLoginReply r = guesser.Login("demo", "guess" + std::to_string(id), id, 6000);
    if (AnsiToUtf8(r.ErrorText) != kLoginRefusedText) break;
    answers.push_back(Clock::now());
  }
  ASSERT_GE(answers.size(), 3u);
  EXPECT_LE(answers.size(), 8u);  // 4 before the user's tenth failure, then 1.5 s apart
  for (size_t i = 4; i < answers.size(); ++i) EXPECT_GE(answers[i] - answers[i - 1], 1400ms);
  // The rightful user from another address waits at most one spacing, and gets in.
  TPeer rightful(fServer.Port(), "127.0.0.2");
  const auto start = Clock::now();
  EXPECT_TRUE(rightful.Login("demo", "demo123", 50, 4000).Accepted);
  EXPECT_LT(MsSince(start), 2500);
  // Each failure was logged once.
  const std::string log = ServerLog();
  size_t refusals = 0;
  for (size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1))
    refusals += log.compare(at - 2, 2, "\" ") == 0;
  EXPECT_EQ(refusals, 1 + 12 + answers.size());
}

TEST_F(ProcessAttack, LogLinesCannotBeForgedFloodedOrChurned) {
  Start({});
  {
    TPeer p(fServer.Port());
    p.Login("x\n2026-01-01 00:00:00 connection 1: login of \"demo\" accepted (customer 10001)", "y",
            1);
  }
  // Connect-and-close churn: a few lines and a count, not a line per connection.
  for (int i = 0; i < 300; ++i) TPeer churn(fServer.Port(), nullptr, false);
  std::this_thread::sleep_for(300ms);
  fServer.Stop();  // flushes the summaries
  const std::string log = ServerLog();
  std::istringstream lines(log);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_LE(line.size(), 1100u);
    EXPECT_NE(line.rfind("2026-01-01 00:00:00 connection 1:", 0), 0u) << line;  // no forged line
  }
  EXPECT_NE(log.find("\\n2026-01-01"), std::string::npos);
  EXPECT_LT(count, 40u) << log;
  EXPECT_NE(log.find("more in the last minute"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvex::server
