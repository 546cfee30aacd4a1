// The real channel against the scriptable fake server on loopback. Times are scaled down: one
// "second" of the ping and reconnect settings is 100 ms here unless a test says otherwise.
#include "channel/tcp_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "channel/pool_events.h"
#include "message/bin_message.h"
#include "platform/rpc/abort.h"
#include "support/data_id.h"
#include "tests/channel/channel_test_support.h"
#include "tests/fakes/fake_channel_server.h"

namespace tolvex {
namespace {

using fakes::FakeMessage;
using fakes::TFakeChannelServer;
using fakes::TFakeConnection;
using fakes::TFakeScript;
using fakes::TWelcomeMode;
using testing_support::BytesOf;
using testing_support::MsSince;
using testing_support::ScaleReconnectSecond;
using testing_support::StreamOf;
using testing_support::TTestChannel;
using Clock = std::chrono::steady_clock;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ch.Worker().fSecondMs.store(100);
    ch.RequestTimeout.store(2000);
    ch.ConnectionWaitTimeout.store(2000);
    ch.SaveLogs.store(true);
  }

  // The client thread stops before the test's servers and locals go.
  void TearDown() override { ch.SetActive(false); }

  void Start(TFakeScript script = {}) {
    server = std::make_unique<TFakeChannelServer>(std::move(script));
    ch.SetHost(" 127.0.0.1:" + std::to_string(server->Port()) + " ");
    ch.SetActive(true);
  }

  std::shared_ptr<TFakeConnection> StartConnected(TFakeScript script = {}) {
    Start(std::move(script));
    auto c = server->WaitForConnection();
    EXPECT_NE(c, nullptr);
    EXPECT_TRUE(
        Eventually([&] { return ch.Connected() && ch.Worker().fWaitForConnect.IsSignaled(); }));
    return c;
  }

  // One remote call through the channel: the reply body, or nullptr after the silent abort.
  std::unique_ptr<ThMemoryStream> Call(const std::vector<uint8_t>& payload) {
    auto request = StreamOf(FakeMessage(NewDataID(), payload));
    ThMemoryStream response;
    try {
      ch.IntDispatch(*request, response);
    } catch (const EAbort&) {
      return nullptr;
    }
    auto out = NewMemoryStream();
    out->CutFrom(response);
    return out;
  }

  std::string DumpLog() {
    std::string s;
    for (const auto& l : ch.Worker().LogLines()) s += l + "\n";
    return s;
  }

  // Empties the worker's log but gives it back the head of fixed status lines (0 .. 10) that a
  // new log starts with: the worker rewrites some of those lines in place on every reconnect, so
  // an entry appended after a bare clear could land on one and vanish.
  void ClearLog() {
    ch.Worker().LogClear();
    ch.Worker().LogAdd("", 10);
  }

  // A short stop code is a line of its own; other texts are found inside a line.
  bool LogHas(const std::string& text) {
    const bool code = text.size() == 2;
    for (const auto& l : ch.Worker().LogLines())
      if (code ? l == text : l.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<TFakeChannelServer> server;  // outlives the channel
  TTestChannel ch;
};

TEST(ChannelProperties, DefaultsHostAndPingSecs) {
  TTestChannel ch;
  EXPECT_EQ(ch.GetHost(), "127.0.0.1");
  EXPECT_EQ(ch.GetPort(), 8095);
  EXPECT_EQ(ch.RequestTimeout.load(), 60000u);
  EXPECT_EQ(ch.ReconnectDelay.load(), 2000);
  EXPECT_EQ(ch.MaxPackageSize.load(), 104857600);
  EXPECT_EQ(ch.ConnectionWaitTimeout.load(), 10000);
  EXPECT_TRUE(ch.AutoReconnect.load());
  EXPECT_TRUE(ch.ThreadSafe());
  EXPECT_EQ(ch.PingSecs(), 60);
  // The worker keeps its own 5 s until PingSecs is written.
  EXPECT_EQ(ch.Worker().fPingFrequency.load(), 5);
  EXPECT_EQ(ch.Worker().fPingTimeout.load(), 5);

  ch.SetHost(" myhost:9000 ");
  EXPECT_EQ(ch.GetHost(), "myhost");
  EXPECT_EQ(ch.GetPort(), 9000);
  ch.SetHost("other");
  EXPECT_EQ(ch.GetHost(), "other");
  EXPECT_EQ(ch.GetPort(), 9000);
  EXPECT_THROW(ch.SetHost("h:90x"), EConvertError);

  for (int bad : {2, 61}) {
    try {
      ch.SetPingSecs(bad);
      FAIL() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "PingSecs has to be between 3 and 60");
    }
  }
  ch.SetPingSecs(3);
  ch.SetPingSecs(60);
  ch.SetPingSecs(6);
  EXPECT_EQ(ch.Worker().fPingFrequency.load(), 6);
  EXPECT_EQ(ch.Worker().fPingTimeout.load(), 6);

  ThServerLocator loc;
  loc.SetHost("  ");
  loc.SetPort(-3);
  EXPECT_EQ(loc.DisplayName(), "!NotHost!(Disabled)");
  loc.SetHost(" a ");
  loc.SetPort(12);
  EXPECT_EQ(loc.DisplayName(), "a:12");
  loc.SetEnabled(false);
  EXPECT_EQ(loc.DisplayName(), "a:12(Disabled)");
}

TEST_F(ChannelTest, WelcomeCarriesClientOptionsAndAppliesServerOptions) {
  ch.PcVersion.store(77);
  ch.IsHttpProxy.store(true);
  ch.OnClientSendCmdOptions = [](TROIOCPBaseTCPChannel*, TCmdOptions& o) {
    o.Options.ExeName = AnsiString("tolvex.exe");
  };
  TFakeScript script;
  script.Options.IfGateAppID = 31;
  script.Options.PcOutsideIP = AnsiString("10.1.2.3");
  script.Options.PcOutsidePort = 4444;
  script.Options.ServerGateID = 9;
  auto c = StartConnected(script);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Welcome.ClientId, ch.GetClientID());
  EXPECT_EQ(c->Welcome.MaxPackageSize, 104857600);
  EXPECT_EQ(c->Welcome.CmdOptions.Head, (TCMDCommHead{6, 183, 111}));
  EXPECT_EQ(c->Welcome.CmdOptions.Options.PcVersion, 77);
  EXPECT_EQ(c->Welcome.CmdOptions.Options.IsHttpProxy, 1);
  EXPECT_EQ(c->Welcome.CmdOptions.Options.ExeName.bytes(), "tolvex.exe");
  EXPECT_EQ(c->Welcome.CmdOptions.Options.PcClientId.bytes(), ch.GetClientID().ToString());
  EXPECT_EQ(ch.State(), scConnected);
  EXPECT_EQ(ch.GetOutsideIP(), "10.1.2.3");
  EXPECT_EQ(ch.GetOutsidePort(), 4444);
  EXPECT_EQ(ch.Worker().ServerOptions().GateAppID, 31);
  EXPECT_EQ(ch.Worker().ServerOptions().ServerGateID, 9);
  const TGUID id = ch.GetClientID();
  ch.SetActive(false);
  EXPECT_EQ(ch.State(), scNotConnected);
  EXPECT_FALSE(ch.Connected());
  // The client id is the channel's for its whole life.
  ch.SetActive(true);
  auto c2 = server->WaitForConnection(2);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->Welcome.ClientId, id);
}

TEST_F(ChannelTest, ShortOptionsOnlySetWhatTheirLengthCovers) {
  TFakeScript script;
  script.Options.IfGateAppID = 5;
  script.Options.PcOutsideIP = AnsiString("9.9.9.9");
  script.Options.PcOutsidePort = 99;
  auto c = StartConnected(script);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(ch.GetOutsidePort(), 99);
  // Options of n bytes: the gate id only when n > 49, the outside address only when n > 57.
  struct Case {
    int32_t n;
    int32_t gate;
    const char* ip;
    uint16_t port;
  };
  int32_t serverGate = 100;
  for (const Case k : {Case{40, 5, "9.9.9.9", 99}, {50, 6, "9.9.9.9", 99}, {58, 6, "", 0}}) {
    TOptions o;
    o.ServerGateID = ++serverGate;
    o.IfGateAppID = 6;
    o.PcOutsideIP = AnsiString("1.1.1.1");  // at offset 107: never within these lengths
    o.PcOutsidePort = 11;
    c->SendCmdOptions(o, k.n);
    ASSERT_TRUE(Eventually([&] { return ch.Worker().ServerOptions().ServerGateID == serverGate; }))
        << k.n;
    const auto got = ch.Worker().ServerOptions();
    EXPECT_EQ(got.GateAppID, k.gate) << k.n;
    EXPECT_EQ(got.PcOutsideIP.bytes(), k.ip) << k.n;
    EXPECT_EQ(got.PcOutsidePort, k.port) << k.n;
  }
  EXPECT_TRUE(ch.Connected());
}

TEST_F(ChannelTest, FailedWelcomesLeaveTheChannelInactive) {
  for (TWelcomeMode mode : {TWelcomeMode::WrongMagic, TWelcomeMode::WrongGuid,
                            TWelcomeMode::CloseAfterRequest, TWelcomeMode::ShortAnswer}) {
    TFakeScript script;
    script.Welcome = mode;
    TTestChannel fresh;
    fresh.Worker().fSecondMs.store(100);
    TFakeChannelServer s(script);
    fresh.SetHost("127.0.0.1:" + std::to_string(s.Port()));
    const auto t = Clock::now();
    fresh.SetActive(true);
    ASSERT_TRUE(Eventually([&] { return !fresh.Active(); })) << static_cast<int>(mode);
    EXPECT_LT(MsSince(t), 2000);
    EXPECT_EQ(fresh.State(), scNotConnected);
    EXPECT_FALSE(fresh.Connected());
    EXPECT_EQ(s.Connections(), 1);  // no server list, no handler: no second attempt
  }
}

TEST_F(ChannelTest, BodiesOfEverySizeGoOutExactly) {
  std::vector<std::vector<uint8_t>> seen;
  std::mutex lock;
  TFakeScript script;
  script.OnFrame = [&](TFakeConnection& c, const TClientFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(f.Body);
  };
  StartConnected(script);
  for (int32_t n : {0, 3, 4096, 2050}) {
    std::vector<uint8_t> body(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) body[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
    ch.Worker().ClientSendPackage(*StreamOf(body), 0, kMessageExtByte);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    return seen.size() == 4;
  }));
  EXPECT_EQ(seen[0].size(), 0u);
  EXPECT_EQ(seen[1], (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(seen[2].size(), 4096u);
  EXPECT_EQ(seen[3].size(), 2050u);
  EXPECT_EQ(seen[3][2049], static_cast<uint8_t>(2050));
  EXPECT_TRUE(ch.Connected());  // the fake parsed every frame (it drops on a bad one)
}

TEST_F(ChannelTest, ManyThreadsEachGetTheirOwnReply) {
  StartConnected();
  std::atomic<int> wrong{0}, ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> payload(static_cast<size_t>(1 + (i * 37) % 3000),
                                     static_cast<uint8_t>(t * 50 + i));
        auto reply = Call(payload);
        if (!reply || reply->Size() != static_cast<int32_t>(24 + payload.size()) ||
            std::memcmp(reply->Memory() + 24, payload.data(), payload.size()) != 0 ||
            GetInt32(reply->Memory() + 16) >= 0)
          ++wrong;
        else
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << ch.LastErrorStr() << "\n" << DumpLog();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(server->Connections(), 1);
}

// Calls that follow one another are read by their own callers, not handed over by the receive
// thread: what arrives before a reply (a ping of the server's, a push) is handled on the way, and a
// frame that answers nothing ends the call and the connection as it does on the receive thread.
TEST_F(ChannelTest, CallersReadTheirOwnRepliesAndWhatComesBeforeThem) {
  std::mutex lock;
  std::vector<std::thread::id> readers;  // the thread that read each reply body
  int pushes = 0;
  SetServerPushHook([&](TROIOCPPooledThread*, TROHttpProxyEvent&) {
    std::lock_guard<std::mutex> g(lock);
    ++pushes;
  });
  ch.OnProgress = [&](void*, TProgressType t, TProgressDirection d, int64_t, int64_t) {
    if (t != ptStart || d != pdReceiving) return;
    std::lock_guard<std::mutex> g(lock);
    readers.push_back(std::this_thread::get_id());
  };
  std::vector<uint8_t> push(100, 0x44);
  push[0] = kUserPackTypePush;
  PutInt32(push.data() + 3, 12);
  PutInt32(push.data() + 69, 0);
  enum { kEcho, kPingAndPushFirst, kAnswerNothing, kCutInTheBody };
  std::atomic<int> mode{kEcho};
  TFakeScript script;
  script.OnFrame = [&](TFakeConnection& c, const TClientFrame& f) {
    if (mode.load() == kAnswerNothing) return c.SendDataFrame(5555, 0, FakeMessage(-5555));
    if (mode.load() == kCutInTheBody) {  // the head and part of the body, then the end
      const auto whole = EncodeServerDataFrame(f.PackHead.DataID, f.PackHead.ExtByte, f.Body.data(),
                                               static_cast<int32_t>(f.Body.size()));
      c.SendRaw(whole.data(), whole.size() - 5);
      return c.Close();
    }
    if (mode.load() == kPingAndPushFirst) {
      c.SendPing(7, 1);
      c.SendDataFrame(4300, kUserPackExtByte, push);
    }
    c.ReplyEcho(f);
  };
  auto c = StartConnected(script);
  const auto me = std::this_thread::get_id();
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    auto reply = Call({static_cast<uint8_t>(i), 2, 3});
    ASSERT_NE(reply, nullptr) << i << " " << ch.LastErrorStr();
    ASSERT_EQ(reply->Size(), 27);
    EXPECT_EQ(reply->Memory()[24], static_cast<uint8_t>(i));
  }
  {
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(readers.size(), static_cast<size_t>(kCalls));
    // The first reply may come while the receive thread still waits in its read, and a loaded
    // machine's pauses may hand over a few more; handing over every one was the old way.
    EXPECT_GE(std::count(readers.begin(), readers.end(), me), kCalls / 2);
  }

  mode.store(kPingAndPushFirst);
  for (int i = 0; i < 5; ++i) ASSERT_NE(Call({9}), nullptr) << ch.LastErrorStr();
  EXPECT_TRUE(server->WaitUntil([&] { return c->PingRepliesReceived.load() == 5; }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    return pushes == 5;
  }));
  EXPECT_EQ(server->Connections(), 1);

  mode.store(kAnswerNothing);
  const auto t = Clock::now();
  EXPECT_EQ(Call({1}), nullptr);
  EXPECT_LT(MsSince(t), 1000);  // not the time-out: the connection went with the frame
  ASSERT_NE(server->WaitForConnection(2), nullptr);
  EXPECT_TRUE(LogHas("08")) << DumpLog();
  EXPECT_TRUE(Eventually([&] { return ch.Worker().LastReceiveStop() == TReceiveStop::Unrouted; }));
  mode.store(kEcho);
  ASSERT_TRUE(Eventually([&] { return ch.Connected(); }));
  EXPECT_NE(Call({5}), nullptr) << ch.LastErrorStr();

  // A reply cut short in its body: the caller's read fails, the call ends without a reply and the
  // channel connects again (the failed read must not escape the caller's thread).
  mode.store(kCutInTheBody);
  EXPECT_EQ(Call({6}), nullptr);
  ASSERT_NE(server->WaitForConnection(3), nullptr);
  mode.store(kEcho);
  ASSERT_TRUE(Eventually([&] { return ch.Connected(); }));
  EXPECT_NE(Call({7}), nullptr) << ch.LastErrorStr();
  SetServerPushHook(nullptr);
}

TEST_F(ChannelTest, RefusalsEndTheWaitAtOnceOrAreIgnored) {
  std::atomic<int> code{0};
  TFakeScript script;
  script.OnFrame = [&](TFakeConnection& c, const TClientFrame& f) {
    // One reading per frame: once the refusal is out, the caller may already have moved the
    // code on, and an echo of a refused call would be a late reply that drops the connection.
    const int k = code.load();
    c.SendNoAck(f.PackHead.DataID, static_cast<uint8_t>(k));
    if (k == 255) c.ReplyEcho(f);  // 255 changes nothing: the reply still counts
  };
  StartConnected(script);
  ch.RequestTimeout.store(5000);
  struct Case {
    int code;
    const char* text;
  };
  for (const Case k : {Case{0, "Message from server too large"}, {3, "Server queue full"}}) {
    code.store(k.code);
    const auto t = Clock::now();
    EXPECT_EQ(Call({1, 2, 3}), nullptr);
    EXPECT_LT(MsSince(t), 1000) << k.code;
    EXPECT_NE(ch.LastErrorStr().find(k.text), std::string::npos) << ch.LastErrorStr();
  }
  code.store(255);
  auto reply = Call({9});
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Size(), 25);
  EXPECT_TRUE(ch.Connected());
  EXPECT_EQ(server->Connections(), 1);  // a refusal never drops the connection
}

TEST_F(ChannelTest, ExceptionRepliesAbortWithTheServersText) {
  std::atomic<bool> zip{false};
  TFakeScript script;
  script.OnFrame = [&](TFakeConnection& c, const TClientFrame& f) {
    c.ReplyException(f, "bad thing", zip.load());
  };
  StartConnected(script);
  for (bool compressed : {false, true}) {
    zip.store(compressed);
    EXPECT_EQ(Call({1}), nullptr);
    const std::string e = ch.LastErrorStr();
    EXPECT_NE(e.find(")方法()执行出错了：bad thing "), std::string::npos) << e;
    EXPECT_EQ(e.front(), '(');
  }
  EXPECT_TRUE(ch.Connected());
}

TEST_F(ChannelTest, TimeoutAbortsDropsAndReconnectsAndALateReplyIsNotTaken) {
  std::atomic<int> calls{0};
  std::vector<TClientFrame> late;
  std::mutex lock;
  TFakeScript script;
  script.OnFrame = [&](TFakeConnection& c, const TClientFrame& f) {
    if (++calls == 1) {
      std::lock_guard<std::mutex> g(lock);
      late.push_back(f);  // never answered on time
      return;
    }
    c.ReplyEcho(f);
  };
  StartConnected(script);
  ch.RequestTimeout.store(300);
  const auto t = Clock::now();
  EXPECT_EQ(Call({1, 2}), nullptr);
  EXPECT_GE(MsSince(t), 300);
  EXPECT_NE(ch.LastErrorStr().find("(Empty_)接收数据太慢(共字节数：0)：时长(600毫秒)"),
            std::string::npos)
      << ch.LastErrorStr();
  // The time-out dropped the connection; the worker reconnects after ReconnectDelay.
  auto c2 = server->WaitForConnection(2);
  ASSERT_NE(c2, nullptr);
  ASSERT_TRUE(Eventually([&] { return ch.Connected(); }));
  ch.RequestTimeout.store(2000);
  // A reply for a request nobody waits for any more answers nothing: the connection is dropped.
  TClientFrame old;
  {
    std::lock_guard<std::mutex> g(lock);
    old = late.at(0);
  }
  c2->ReplyEcho(old);
  ASSERT_NE(server->WaitForConnection(3), nullptr);
  EXPECT_TRUE(LogHas("08"));
  ASSERT_TRUE(Eventually([&] { return ch.Connected(); }));
  EXPECT_NE(Call({3}), nullptr);
}

TEST_F(ChannelTest, ALostConnectionEndsTheCallAtOnceThenReconnects) {
  TFakeScript script;
  script.DropAfterFrames = 2;
  StartConnected(script);
  ch.RequestTimeout.store(20000);
  ASSERT_NE(Call({1}), nullptr);
  const auto t = Clock::now();
  EXPECT_EQ(Call({2}), nullptr);  // the server closed instead of answering
  EXPECT_LT(MsSince(t), 1500);    // not the time-out: no reply can come on a lost connection
  EXPECT_NE(ch.LastErrorStr().find("接收数据太慢"), std::string::npos) << ch.LastErrorStr();
  ASSERT_NE(server->WaitForConnection(2), nullptr);
  ASSERT_TRUE(Eventually([&] { return ch.Connected(); }));
  EXPECT_NE(Call({3}), nullptr);
}

TEST_F(ChannelTest, ActivationIsIdempotentUnlessTheStateFell) {
  server = std::make_unique<TFakeChannelServer>();
  ch.SetHost("127.0.0.1:" + std::to_string(server->Port()));
  ch.SetActive(true);
  EXPECT_TRUE(ch.WaitForActive(3000));
  EXPECT_NE(ch.LastSetActiveTime(), 0u);
  ch.SetActive(true);  // connected: nothing happens
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server->Connections(), 1);
  ch.SetState(scNotConnected);  // as a failed dispatch leaves it
  ch.SetActive(true);           // restarts the connection
  ASSERT_NE(server->WaitForConnection(2), nullptr);
  EXPECT_TRUE(ch.WaitForActive(3000));

  // A greeting that fails: WaitForActive gives up and leaves the channel inactive.
  TFakeScript bad;
  bad.Welcome = TWelcomeMode::WrongGuid;
  TFakeChannelServer refusing(bad);
  ch.SetActive(false);
  ch.SetHost("127.0.0.1:" + std::to_string(refusing.Port()));
  ch.SetActive(true);
  const auto t = Clock::now();
  EXPECT_FALSE(ch.WaitForActive(3000));
  EXPECT_LT(MsSince(t), 2000);
  EXPECT_FALSE(ch.Active());
}

TEST_F(ChannelTest, QueuedFramesGoOutOnTheSendThread) {
  std::mutex lock;
  std::vector<TClientFrame> frames;
  TFakeScript script;
  script.OnFrame = [&](TFakeConnection&, const TClientFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    frames.push_back(f);
  };
  StartConnected(script);
  std::vector<uint8_t> pkg(2000, 0x42);
  PutInt32(pkg.data() + 69, 0);
  for (int i = 0; i < 3; ++i) ch.Worker().ClientAddSendData(*StreamOf({1, 2, 3}), 700 + i, 0);
  ch.Worker().ClientAddSendData(*StreamOf(pkg), 710, kUserPackExtByte);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    return frames.size() == 4;
  }));
  EXPECT_TRUE(Eventually([&] { return ch.Worker().SendDataCount.load() == 0; }));
  std::lock_guard<std::mutex> g(lock);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[static_cast<size_t>(i)].PackHead.DataID, 700 + i);
    EXPECT_EQ(frames[static_cast<size_t>(i)].Body, (std::vector<uint8_t>{1, 2, 3}));
  }
  EXPECT_EQ(frames[3].PackHead.ExtByte, kUserPackExtByte);
  EXPECT_EQ(UserPackZipSize(frames[3].Body.data()), 2000 - 73);  // zipped like a user package
  EXPECT_FALSE(ch.Worker().SendThreadActiveTime().empty());
}

TEST_F(ChannelTest, ServerPingsAreAnsweredOr9999Drops) {
  auto c = StartConnected();
  c->SendPing(9998, 42);
  ASSERT_TRUE(server->WaitUntil([&] { return c->PingRepliesReceived.load() == 1; }));
  {
    std::lock_guard<std::mutex> g(server->Lock());
    EXPECT_EQ(c->LastPingReplyHead, (TCMDCommHead{CmdPingReply, 9998, 42}));
  }
  EXPECT_TRUE(ch.Connected());
  c->SendPing(9999);
  ASSERT_NE(server->WaitForConnection(2), nullptr);
  EXPECT_TRUE(LogHas("02"));
  EXPECT_NE(ch.LastErrorStr().find("ReceiveStop_02"), std::string::npos) << ch.LastErrorStr();
}

TEST_F(ChannelTest, IdlePingsAndTheDropWhenNoAnswerComes) {
  // Frame-head reads wait 5 x 100 ms here: a ping after three of them, 1.5 s of silence. A ping
  // later than twice that, or a drop later than three times PingTimeout (0.5 s), is a fault.
  constexpr long kIdleMs = 3 * 500;
  constexpr long kPingTimeoutMs = 500;
  constexpr long kReconnectDelayMs = 2000 * 100 / 1000;
  const auto connected = Clock::now();
  auto c = StartConnected();
  ASSERT_TRUE(server->WaitUntil([&] { return c->PingsReceived.load() >= 1; }, 2 * kIdleMs))
      << ch.Worker().PingsSent.load() << DumpLog();
  EXPECT_GE(MsSince(connected), kIdleMs - 100);
  {
    std::lock_guard<std::mutex> g(server->Lock());
    EXPECT_EQ(c->LastPingHead, (TCMDCommHead{CmdPing, -777777, 111}));
  }
  // Answered: a second ping follows after three more quiet periods, on the same connection.
  const auto answered = Clock::now();
  ASSERT_TRUE(server->WaitUntil([&] { return c->PingsReceived.load() >= 2; }, 2 * kIdleMs));
  EXPECT_GE(MsSince(answered), kIdleMs - 200);
  EXPECT_EQ(server->Connections(), 1);

  // Silent to pings: dropped after PingTimeout, then reconnected.
  TFakeScript silent;
  silent.AnswerPings = false;
  server->SetScript(silent);
  const int before = c->PingsReceived.load();
  ASSERT_TRUE(server->WaitUntil([&] { return c->PingsReceived.load() > before; }, 2 * kIdleMs));
  const auto pinged = Clock::now();
  ASSERT_NE(server->WaitForConnection(2, 3 * kPingTimeoutMs + kReconnectDelayMs + 500), nullptr);
  EXPECT_LT(MsSince(pinged), 3 * kPingTimeoutMs + kReconnectDelayMs);
  EXPECT_GE(MsSince(pinged), kPingTimeoutMs);
  EXPECT_TRUE(LogHas("Ping超时退出"));
  EXPECT_NE(ch.LastErrorStr().find("ReceiveStop_PingTimeout"), std::string::npos)
      << ch.LastErrorStr();
}

// A frame head split by a pause longer than a head read waits (PingFrequency, 0.5 s here) is
// completed, not misread: the connection stays, and the ping it carried is answered.
TEST_F(ChannelTest, AFrameHeadSplitByAPauseIsReadWhole) {
  auto c = StartConnected();
  const auto ping = CommHeadBytes(CmdPing, 9998, 7);
  c->SendRawSplit(std::vector<uint8_t>(ping.begin(), ping.end()), 3, 700);
  ASSERT_TRUE(server->WaitUntil([&] { return c->PingRepliesReceived.load() == 1; }, 2000))
      << DumpLog();
  {
    std::lock_guard<std::mutex> g(server->Lock());
    EXPECT_EQ(c->LastPingReplyHead, (TCMDCommHead{CmdPingReply, 9998, 7}));
  }
  // A reply whose head is split the same way reaches its caller.
  TFakeScript script;
  script.OnFrame = [](TFakeConnection& conn, const TClientFrame& f) {
    std::vector<uint8_t> body = f.Body;
    PutInt32(body.data() + 16, -GetInt32(body.data() + 16));
    conn.SendRawSplit(EncodeServerDataFrame(f.PackHead.DataID, f.PackHead.ExtByte, body.data(),
                                            static_cast<int32_t>(body.size())),
                      4, 700);
  };
  server->SetScript(script);
  EXPECT_NE(Call({5, 6}), nullptr) << ch.LastErrorStr();
  EXPECT_TRUE(ch.Connected());
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_FALSE(LogHas("不可识别的 CMD"));
}

// A server that stops reading: the call whose frame cannot go out ends at once (its time-out
// without progress), a second caller does not wait for the write lock longer than its own
// time-out, and the stalled connection is dropped for a new one.
TEST_F(ChannelTest, ACallToAServerThatStopsReadingEndsAtOnceAndReconnects) {
  TFakeScript script;
  script.ReceiveBufferBytes = 64 * 1024;  // the stall comes after a few MiB
  ch.SetPingSecs(30);  // no ping of ours goes unanswered meanwhile: the stall alone must end it
  auto c = StartConnected(script);
  ch.RequestTimeout.store(300);
  c->StopReading();
  // Far more than the two socket buffers hold.
  auto bigRequest = StreamOf(FakeMessage(NewDataID(), std::vector<uint8_t>(32 << 20, 7)));
  std::atomic<bool> bigDone{false}, smallDone{false};
  std::atomic<bool> bigAborted{false}, smallAborted{false};
  const auto t = Clock::now();
  std::thread big([&] {
    ThMemoryStream response;
    try {
      ch.IntDispatch(*bigRequest, response);
    } catch (const EAbort&) {
      bigAborted.store(true);
    }
    bigDone.store(true);
  });
  // The second call comes while the first one holds the write lock.
  ASSERT_TRUE(Eventually([&] { return ch.Worker().InSendBytesNum.load() > 0; }));
  const auto t2 = Clock::now();
  std::thread small([&] {
    auto request = StreamOf(FakeMessage(NewDataID(), {1}));
    ThMemoryStream response;
    try {
      ch.IntDispatch(*request, response);
    } catch (const EAbort&) {
      smallAborted.store(true);
    }
    smallDone.store(true);
  });
  const bool smallEnded =
      Eventually([&] { return smallDone.load(); }, std::chrono::milliseconds(3000));
  const long smallMs = MsSince(t2);
  const bool bigEnded = Eventually([&] { return bigDone.load(); }, std::chrono::milliseconds(3000));
  const long bigMs = MsSince(t);
  c->ResumeReading();  // lets calls that would otherwise hang for ever end
  big.join();
  small.join();
  ASSERT_TRUE(smallEnded);
  ASSERT_TRUE(bigEnded);
  EXPECT_LT(smallMs, 1500);
  EXPECT_LT(bigMs, 2500);
  EXPECT_TRUE(bigAborted.load());
  EXPECT_TRUE(smallAborted.load());
  EXPECT_NE(ch.LastErrorStr().find("IntDispatch_00"), std::string::npos) << ch.LastErrorStr();
  ASSERT_NE(server->WaitForConnection(2), nullptr);
  ASSERT_TRUE(Eventually([&] { return ch.Connected(); }));
  ch.RequestTimeout.store(2000);
  EXPECT_NE(Call({3}), nullptr) << ch.LastErrorStr();
}

TEST_F(ChannelTest, DeadCodeOptionsAndOversizeOptions) {
  auto c = StartConnected();
  c->SendDeadCode(1234);
  ASSERT_TRUE(Eventually([&] { return ch.DeadCode() == 1234; }));
  TOptions o;
  o.PcOutsideIP = AnsiString("7.7.7.7");
  o.PcOutsidePort = 77;
  c->SendCmdOptions(o);
  ASSERT_TRUE(Eventually([&] { return ch.GetOutsidePort() == 77; }));
  EXPECT_EQ(ch.GetOutsideIP(), "7.7.7.7");
  EXPECT_TRUE(ch.Connected());
  ch.MaxPackageSize.store(1000);
  c->SendHead(CmdOptions, 1001, 0);
  ASSERT_NE(server->WaitForConnection(2), nullptr);
  EXPECT_TRUE(LogHas("03"));
  // A new connection starts with no dead code.
  EXPECT_TRUE(Eventually([&] { return ch.Connected() && ch.DeadCode() == 0; }));
}

TEST_F(ChannelTest, FramesThatAnswerNothingDropTheConnection) {
  struct Case {
    const char* name;
    std::function<void(TFakeConnection&)> send;
    const char* code;  // in the worker's log
    const char* stop;  // in LastErrorStr: "ReceiveStop_<stop>"
  };
  std::vector<uint8_t> shortPush(66, 0);  // routable, but ends before its zip size field
  shortPush[0] = kUserPackTypePush;
  const std::vector<Case> cases = {
      {"unknown DataID", [](TFakeConnection& c) { c.SendDataFrame(5555, 0, FakeMessage(-5555)); },
       "08", "08"},
      {"request, not a reply", [](TFakeConnection& c) { c.SendDataFrame(5556, 0, FakeMessage(7)); },
       "08", "08"},
      {"message too short to route",
       [](TFakeConnection& c) {
         c.SendDataFrame(5557, 0, {1, 2, 3});
       },
       "08", "08"},
      {"user package too short to route",
       [](TFakeConnection& c) { c.SendDataFrame(5558, 255, std::vector<uint8_t>(60, 100)); }, "08",
       "08"},
      {"push too short for its zip size",
       [&](TFakeConnection& c) { c.SendDataFrame(5559, 255, shortPush); }, "08", "08"},
      {"negative length",
       [](TFakeConnection& c) {
         c.SendHead(CmdPackData, 1, 0);
         const uint8_t len[4] = {0xFF, 0xFF, 0xFF, 0xFF};
         c.SendRaw(len, 4);
       },
       "05", "05"},
      {"oversize length",
       [](TFakeConnection& c) {
         c.SendHead(CmdPackData, 1, 0);
         uint8_t len[4];
         PutInt32(len, 1001);
         c.SendRaw(len, 4);
       },
       "06", "06"},
      {"unknown command", [](TFakeConnection& c) { c.SendHead(77, 0, 0); }, "不可识别的 CMD : 77",
       "UnknownCommand"},
  };
  ch.MaxPackageSize.store(1000);
  auto c = StartConnected();
  int n = 1;
  for (const auto& k : cases) {
    // The previous case's reconnect has finished its logging once the new pass runs.
    ASSERT_TRUE(Eventually([&] {
      return ch.Connected() && ch.Worker().fWaitForConnect.IsSignaled();
    })) << k.name;
    ClearLog();
    k.send(*c);
    c = server->WaitForConnection(++n);
    ASSERT_NE(c, nullptr) << k.name;
    EXPECT_TRUE(LogHas(k.code)) << k.name << "\n" << DumpLog();
    EXPECT_NE(ch.LastErrorStr().find(std::string(")ReceiveStop_") + k.stop + ": "),
              std::string::npos)
        << k.name << ": " << ch.LastErrorStr();
  }
  EXPECT_TRUE(Eventually([&] { return ch.Connected(); }));
}

TEST_F(ChannelTest, MaxPackageSizeIsAcceptedAndPushesReachTheHook) {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> pushed;
  SetServerPushHook([&](TROIOCPPooledThread*, TROHttpProxyEvent& e) {
    std::lock_guard<std::mutex> g(lock);
    pushed.push_back(BytesOf(*e.Data));
  });
  ch.MaxPackageSize.store(1000);
  auto c = StartConnected();
  std::vector<uint8_t> push(1000, 0x33);
  push[0] = kUserPackTypePush;
  PutInt32(push.data() + 3, 12);
  PutInt32(push.data() + 69, 0);
  c->SendDataFrame(4242, kUserPackExtByte, push);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    return pushed.size() == 1;
  }));
  SetServerPushHook(nullptr);
  EXPECT_EQ(pushed[0], push);
  EXPECT_TRUE(ch.Connected());
  EXPECT_EQ(server->Connections(), 1);
  push.push_back(0);  // one byte more than allowed
  c->SendDataFrame(4243, kUserPackExtByte, push);
  ASSERT_NE(server->WaitForConnection(2), nullptr);
  EXPECT_TRUE(LogHas("06"));
}

TEST_F(ChannelTest, UserPackagesAreZippedAboveTheThresholdAndRestoredOnReply) {
  std::mutex lock;
  std::vector<TClientFrame> frames;
  TFakeScript script;
  script.OnFrame = [&](TFakeConnection& c, const TClientFrame& f) {
    {
      std::lock_guard<std::mutex> g(lock);
      frames.push_back(f);
    }
    c.ReplyEcho(f);  // answered as it came: a zipped request gets a zipped reply
  };
  StartConnected(script);
  for (int32_t size : {1097, 1098}) {
    const int32_t id = NewDataID();
    std::vector<uint8_t> pkg(static_cast<size_t>(size), 0x61);
    pkg[0] = kUserPackTypeLogin;
    PutWord(pkg.data() + 1, 8);
    PutInt32(pkg.data() + 3, id);
    PutInt32(pkg.data() + 69, 0);
    auto waiting = TROWaitingRequest::Create(id);
    WaitingRequestList->AddObject(waiting->Key(), waiting);
    ch.Worker().ClientSendUserPackage(*StreamOf(pkg), id);
    ASSERT_TRUE(waiting->WaitFor(3000)) << size;
    WaitingRequestList->Remove(waiting.get());
    auto reply = waiting->TakeResultData();
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->Size(), size);
    EXPECT_EQ(UserPackId(reply->Memory()), -id);
    EXPECT_EQ(UserPackZipSize(reply->Memory()), 0);
    EXPECT_EQ(reply->Memory()[size - 1], 0x61);
    EXPECT_EQ(waiting->ReplyChannelWorker.load(), &ch.Worker());
  }
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].PackHead.ExtByte, 255);
  EXPECT_EQ(frames[0].Body.size(), 1097u);
  EXPECT_EQ(UserPackZipSize(frames[0].Body.data()), 0);
  EXPECT_LT(frames[1].Body.size(), 1098u);
  EXPECT_EQ(UserPackZipSize(frames[1].Body.data()), 1098 - 73);
}

TEST_F(ChannelTest, ReconnectDelaysGrowByTwoSecondsAndAreRestored) {
  ScaleReconnectSecond(ch, 20);  // a "second" of delay is 20 ms here
  std::atomic<int> disconnects{0};
  ch.OnDisconnected = [&](TROIOCPBaseTCPChannel*) { ++disconnects; };
  auto c = StartConnected();
  std::vector<int32_t> delays;
  TFakeScript refuse;
  refuse.Welcome = TWelcomeMode::CloseAfterRequest;
  server->SetScript(refuse);
  c->Close();
  ASSERT_TRUE(Eventually(
      [&] {
        const int32_t d = ch.ReconnectDelay.load();
        if (delays.empty() || delays.back() != d) delays.push_back(d);
        return d >= 10000;
      },
      std::chrono::milliseconds(5000)))
      << delays.size() << " " << ch.State() << DumpLog();
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(ch.State(), scReconnecting);
  ASSERT_GE(delays.size(), 4u);
  for (size_t i = 1; i < delays.size(); ++i) EXPECT_EQ(delays[i] - delays[i - 1], 2000) << i;
  // A server at a new address: the next attempt succeeds and the delay is back to its start.
  TFakeChannelServer second;
  ch.SetHost("127.0.0.1:" + std::to_string(second.Port()));
  ASSERT_NE(second.WaitForConnection(1, 5000), nullptr);
  // Greeted first (connected), then the reconnect loop restores the delay and leaves the state
  // at connecting, where it stays while the new connection is served.
  ASSERT_TRUE(Eventually([&] { return ch.Connected() && ch.State() == scConnecting; }))
      << ch.State();
  EXPECT_EQ(ch.ReconnectDelay.load(), 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ch.State(), scConnecting);
  ch.SetActive(false);  // before `disconnects`, which OnDisconnected counts into, goes
}

TEST_F(ChannelTest, DelayScheduleWrapsAfterThirtySeconds) {
  ScaleReconnectSecond(ch, 1);
  ch.ReconnectDelay.store(26000);
  auto c = StartConnected();
  // After the loss the first delay in force is 26000 (its start value d).
  std::vector<int32_t> delays;
  TFakeScript refuse;
  refuse.Welcome = TWelcomeMode::CloseAfterRequest;
  server->SetScript(refuse);
  c->Close();
  ASSERT_TRUE(Eventually(
      [&] {
        const int32_t d = ch.ReconnectDelay.load();
        if (delays.empty() || delays.back() != d) delays.push_back(d);
        return delays.size() >= 5;
      },
      std::chrono::milliseconds(5000)));
  // 26, 28, 30, then back to the start value and up again.
  EXPECT_EQ(delays[0], 26000);
  EXPECT_EQ(delays[1], 28000);
  EXPECT_EQ(delays[2], 30000);
  EXPECT_EQ(delays[3], 26000);
  EXPECT_EQ(delays[4], 28000);
}

TEST_F(ChannelTest, DeactivationReturnsWithinASecondWhateverTheWorkerIsDoing) {
  ch.Worker().fSecondMs.store(1000);  // real seconds: the reconnect wait is 1 s per step
  ch.ReconnectDelay.store(10000);
  auto c = StartConnected();
  server->StopListening();
  c->Close();
  ASSERT_TRUE(Eventually([&] { return ch.State() == scReconnecting; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto t = Clock::now();
  ch.SetActive(false);
  EXPECT_LT(MsSince(t), 1200);
  EXPECT_EQ(ch.State(), scNotConnected);
  EXPECT_FALSE(ch.Active());

  // While the greeting waits for a late answer (reads wait 5 s here).
  TFakeScript late;
  late.AnswerDelayMs = 4000;
  TFakeChannelServer slow(late);
  ch.SetHost("127.0.0.1:" + std::to_string(slow.Port()));
  ch.SetActive(true);
  ASSERT_TRUE(Eventually([&] { return slow.Connections() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t = Clock::now();
  ch.SetActive(false);
  EXPECT_LT(MsSince(t), 1000);

  // While connected and reading.
  TFakeChannelServer idle;
  ch.SetHost("127.0.0.1:" + std::to_string(idle.Port()));
  ch.SetActive(true);
  ASSERT_TRUE(Eventually([&] { return ch.Connected(); }));
  t = Clock::now();
  ch.SetActive(false);
  EXPECT_LT(MsSince(t), 1000);
}

TEST_F(ChannelTest, DispatchWhileDisconnectedAbortsAndReportsOncePerCall) {
  std::atomic<int> fired{0};
  ch.OnNotConnectForDispatchAsyn = [&](TROIOCPBaseTCPChannel*) { ++fired; };
  ThROBinMessage message;
  for (int i = 0; i < 2; ++i) {
    message.InitializeRequestMessage(&ch, "QWServerLib", "QW_MSSQL_Service", "GetNow");
    EXPECT_THROW(ch.Dispatch(message), EAbort);
  }
  EXPECT_TRUE(Eventually([&] { return fired.load() == 2; }));
  EXPECT_EQ(ch.State(), scNotConnected);

  // Connected: the dispatch runs the whole sequence; the fake echoes the request as the reply.
  StartConnected();
  message.InitializeRequestMessage(&ch, "QWServerLib", "QW_MSSQL_Service", "GetNow");
  EXPECT_NO_THROW(ch.Dispatch(message));
  EXPECT_EQ(ch.MessageName(), "GetNow");
  EXPECT_EQ(message.ClientID(), ch.GetClientID().ToString());
  EXPECT_EQ(fired.load(), 2);
}

TEST_F(ChannelTest, ServerListIsTriedInOrderThenGivesUp) {
  int32_t deadPort = 0;
  {
    TTCPListenSocket l;
    l.Listen("127.0.0.1", 0);
    deadPort = l.Port();
  }
  TFakeChannelServer live;
  ThServerLocatorCollection list;
  list.Add().SetHost("127.0.0.1");
  list.Items(0).SetPort(deadPort);
  list.Add().SetHost("127.0.0.1");
  list.Items(1).SetPort(live.Port());
  ch.SetServerList(list);
  ch.SetHost("127.0.0.1:" + std::to_string(deadPort));
  ch.SetActive(true);
  ASSERT_NE(live.WaitForConnection(), nullptr);
  ASSERT_TRUE(Eventually([&] { return ch.Connected(); }));
  EXPECT_EQ(ch.GetPort(), live.Port());
  ch.SetActive(false);

  // Nothing reachable: inactive, unless the handler grants retries.
  ThServerLocatorCollection dead;
  dead.Add().SetHost("127.0.0.1");
  dead.Items(0).SetPort(deadPort);
  dead.Add().SetHost("127.0.0.1");
  dead.Items(1).SetPort(deadPort);
  TTestChannel other;
  other.SetServerList(dead);
  other.SetHost("127.0.0.1:" + std::to_string(deadPort));
  std::atomic<int> asked{0};
  other.OnNotServerCanConnect = [&](TROIOCPBaseTCPChannel*, bool& retry, bool isReconnect) {
    EXPECT_FALSE(isReconnect);
    retry = ++asked < 3;
  };
  other.SetActive(true);
  ASSERT_TRUE(Eventually([&] { return !other.Active(); }));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(other.State(), scNotConnected);
}

TEST_F(ChannelTest, AsynchronousEventsRunOnThePool) {
  std::atomic<int> connected{0}, connectedAsyn{0}, reconnected{0}, after{0};
  std::atomic<bool> onPool{false};
  const auto mainId = std::this_thread::get_id();
  ch.OnConnected = [&](TROIOCPBaseTCPChannel*) { ++connected; };
  ch.OnConnectedAsyn = [&](TROIOCPBaseTCPChannel*) {
    onPool.store(std::this_thread::get_id() != mainId);
    ++connectedAsyn;
  };
  ch.OnReConnected = [&](TROIOCPBaseTCPChannel*) { ++reconnected; };
  ch.OnDisconnectedAfterAsyn = [&](TROIOCPBaseTCPChannel*) { ++after; };
  ScaleReconnectSecond(ch, 20);
  auto c = StartConnected();
  ASSERT_TRUE(Eventually([&] { return connectedAsyn.load() == 1; }));
  EXPECT_TRUE(onPool.load());
  c->Close();
  ASSERT_NE(server->WaitForConnection(2), nullptr);
  ASSERT_TRUE(Eventually([&] { return reconnected.load() == 1 && connectedAsyn.load() == 2; }));
  EXPECT_EQ(connected.load(), 2);
  ch.SetActive(false);
  ASSERT_TRUE(Eventually([&] { return after.load() == 1; }));
}

// Deactivating while the client thread still looks the host up: SetActive returns at once, the
// lookup finishes in the background and its result is dropped, and no connection is left behind
// (nor written on).
TEST_F(ChannelTest, DeactivatingDuringASlowNameLookupLeavesNoConnection) {
  server = std::make_unique<TFakeChannelServer>();
  auto looked = std::make_shared<std::atomic<bool>>(false);
  ch.GetClient().SetResolver([looked](const std::string& host, const std::string& port,
                                      TResolvedAddress& result, std::string& error) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const bool ok = SystemResolve(host, port, result, error);
    looked->store(true);
    return ok;
  });
  ch.SetHost("127.0.0.1:" + std::to_string(server->Port()));
  ch.SetActive(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t = Clock::now();
  ch.SetActive(false);
  EXPECT_LT(MsSince(t), 400);
  EXPECT_FALSE(ch.Active());
  ASSERT_TRUE(Eventually([&] { return looked->load(); }, std::chrono::milliseconds(2000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a late connect would be in now
  EXPECT_EQ(server->Connections(), 0);
  EXPECT_FALSE(ch.BaseSuperConnection().isConnected());
  EXPECT_FALSE(ch.Worker().ClientSendUserPackage(*StreamOf(std::vector<uint8_t>(100, 1)), 77));
}

// The options event raising before anything is written: the attempt fails and its connection is
// closed at once, never greeted.
TEST_F(ChannelTest, AnOptionsEventThatRaisesLeavesNoConnection) {
  ch.OnClientSendCmdOptions = [](TROIOCPBaseTCPChannel*, TCmdOptions&) {
    throw Exception("options refused");
  };
  Start();
  auto c = server->WaitForConnection(1, 2000);  // the fake gives up once the client closes
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->IsClosed());
  ASSERT_TRUE(Eventually([&] { return !ch.Active(); }));
  EXPECT_FALSE(ch.BaseSuperConnection().isConnected());
  EXPECT_TRUE(LogHas("options refused"));
}

// Nothing is written on a connection that has not been greeted; a request waiting for the frame
// wakes at once instead of waiting out its time.
TEST_F(ChannelTest, ASendThatCannotGoOutWakesItsWaitingRequest) {
  const int32_t id = NewDataID();
  auto waiting = TROWaitingRequest::Create(id);
  WaitingRequestList->AddObject(waiting->Key(), waiting);
  std::string error;
  EXPECT_FALSE(
      ch.Worker().ClientSendUserPackage(*StreamOf(std::vector<uint8_t>(80, 1)), id, 0, &error));
  EXPECT_EQ(error, "No connection available");
  EXPECT_TRUE(waiting->WaitFor(0));
  EXPECT_EQ(waiting->ResultErrorCode.load(), kSendFailedErrorCode);
  WaitingRequestList->Remove(waiting.get());
}

// The pool refuses the completion of a user-package reply (a full queue): it runs on the receive
// thread instead, and the caller gets its reply at once.
TEST_F(ChannelTest, ACompletionThePoolRefusesIsNotLost) {
  TFakeScript script;
  script.OnFrame = [](TFakeConnection& c, const TClientFrame& f) {
    std::vector<uint8_t> pkg(100, 0);
    pkg[0] = kUserPackTypeLogin;
    PutInt32(pkg.data() + 3, -5);
    c.SendDataFrame(f.PackHead.DataID, kUserPackExtByte, pkg);
  };
  StartConnected(script);
  ch.RequestTimeout.store(5000);  // a lost completion would show as a wait this long
  struct TRestoreQueue {
    int32_t perThread = ThreadPool->MaxQueueCount() / ThreadPool->MaxThreads();
    ~TRestoreQueue() { ThreadPool->SetOneThreadQueueCount(perThread); }
  } restore;
  ThreadPool->SetOneThreadQueueCount(0);  // every item is refused
  std::atomic<bool> done{false};
  std::unique_ptr<ThMemoryStream> reply;
  std::thread caller([&] {
    reply = Call({1});
    done.store(true);
  });
  const auto t = Clock::now();
  const bool ended = Eventually([&] { return done.load(); }, std::chrono::milliseconds(2000));
  const long took = MsSince(t);
  if (!ended) ch.SetActive(false);  // ends a wait that would not end by itself
  caller.join();
  ASSERT_TRUE(ended);
  EXPECT_LT(took, 1000);
  ASSERT_NE(reply, nullptr) << ch.LastErrorStr();
  EXPECT_EQ(reply->Size(), 100);
  EXPECT_EQ(UserPackId(reply->Memory()), -5);
}

// A zipped user-package reply is restored within the channel's MaxPackageSize.
TEST_F(ChannelTest, RestoringAUserPackageReplyKeepsToMaxPackageSize) {
  ch.MaxPackageSize.store(1500);
  StartConnected();
  const int32_t id = NewDataID();
  std::vector<uint8_t> pkg(3000, 0x61);
  pkg[0] = kUserPackTypeLogin;
  PutInt32(pkg.data() + 3, id);
  PutInt32(pkg.data() + 69, 0);
  auto waiting = TROWaitingRequest::Create(id);
  WaitingRequestList->AddObject(waiting->Key(), waiting);
  ASSERT_TRUE(ch.Worker().ClientSendUserPackage(*StreamOf(pkg), id));  // zipped far below 1500
  ASSERT_TRUE(waiting->WaitFor(3000));
  WaitingRequestList->Remove(waiting.get());
  auto reply = waiting->TakeResultData();
  ASSERT_NE(reply, nullptr);
  EXPECT_LE(reply->Size(), 1500);
  EXPECT_EQ(UserPackZipSize(reply->Memory()), 0);
}

TEST(ChannelFailover, ReconnectDelaySchedule) {
  struct Case {
    int32_t current, start, next;
  };
  for (const Case k : {Case{2000, 2000, 4000},
                       {28000, 2000, 30000},
                       {30000, 2000, 2000},
                       {29000, 26000, 26000},
                       {0, 0, 2000},
                       {INT32_MAX - 1000, 2000, 2000},  // saturates instead of wrapping
                       {INT32_MAX, 7, 7}})
    EXPECT_EQ(TROIOCPBaseTCPChannel::NextReconnectDelay(k.current, k.start), k.next)
        << k.current << " " << k.start;
  TTestChannel ch;
  for (const auto& [delay, steps] :
       std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {999, 1}, {2000, 2}, {30000, 30}}) {
    ch.ReconnectDelay.store(delay);
    EXPECT_EQ(ch.ReconnectWaitSteps(), steps) << delay;
  }
}

// Which endpoint each failed connect leads to: servers in list order, each once, then the handler
// decides; the reconnect loop starts over with every server enabled again.
TEST(ChannelFailover, OrderOfServersAsATable) {
  enum TAnswer { kNoHandler, kYes, kNo };
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, bool>> servers;  // port on 127.0.0.1, enabled
    bool reconnect;
    TAnswer answer;
    std::vector<int32_t> ports;  // the port after each FailOver; 0: FailOver said stop
  };
  const std::vector<Case> cases = {
      {"first connect, no handler",
       {{1, true}, {2, false}, {3, true}},
       false,
       kNoHandler,
       {1, 3, 0}},
      {"first connect, handler says no", {{1, true}}, false, kNo, {1, 0}},
      {"first connect, handler grants one more round", {{1, true}}, false, kYes, {1, 1}},
      {"no list at all", {}, false, kNoHandler, {0}},
      {"reconnect, no list: always again", {}, true, kNoHandler, {9, 9, 9}},
      {"reconnect, no handler: round after round",
       {{1, true}, {2, true}},
       true,
       kNoHandler,
       {1, 2, 1, 2, 1}},
      {"reconnect, handler says no", {{1, true}, {2, true}}, true, kNo, {1, 2, 0}},
  };
  for (const Case& k : cases) {
    TTestChannel ch;
    ch.SetHost("127.0.0.1:9");
    ThServerLocatorCollection list;
    for (const auto& [port, enabled] : k.servers) {
      ThServerLocator& s = list.Add();
      s.SetHost("127.0.0.1");
      s.SetPort(port);
      s.SetEnabled(enabled);
    }
    ch.SetServerList(list);
    if (k.answer != kNoHandler)
      ch.OnNotServerCanConnect = [&k](TROIOCPBaseTCPChannel*, bool& retry, bool isReconnect) {
        EXPECT_EQ(isReconnect, k.reconnect);
        retry = k.answer == kYes;
      };
    std::vector<int32_t> got;
    for (size_t i = 0; i < k.ports.size(); ++i)
      got.push_back(ch.FailOver(k.reconnect) ? ch.GetPort() : 0);
    EXPECT_EQ(got, k.ports) << k.name;
  }
}

// The list handed out is a copy: emptying it cannot pull the server in use from under the channel.
TEST(ChannelFailover, TheServerListHandedOutIsACopy) {
  TTestChannel ch;
  ThServerLocatorCollection list;
  for (int32_t port : {11, 12}) {
    list.Add().SetHost("127.0.0.1");
    list.Items(list.Count() - 1).SetPort(port);
  }
  ch.SetServerList(list);
  bool found = false;
  ch.SelectNextServer(found);
  ASSERT_TRUE(found);
  EXPECT_EQ(ch.GetPort(), 11);
  ch.ServerList().Clear();
  ch.ServerList().Add();
  EXPECT_EQ(ch.ServerCount(), 2);
  ch.SelectNextServer(found);
  EXPECT_TRUE(found);
  EXPECT_EQ(ch.GetPort(), 12);
  EXPECT_FALSE(ch.ServerList().Items(0).Enabled());  // failover's marks show in the copy
}

// Deactivation and destruction racing the worker's reconnects (run under TSan too): every round
// ends with the client thread gone and nothing left running.
TEST_F(ChannelTest, ShutdownRacesAReconnect) {
  server = std::make_unique<TFakeChannelServer>();
  for (int round = 0; round < 24; ++round) {
    auto fresh = std::make_unique<TTestChannel>();
    ScaleReconnectSecond(*fresh, 1);  // reconnects follow within milliseconds
    fresh->SetHost("127.0.0.1:" + std::to_string(server->Port()));
    const int before = server->Connections();
    fresh->SetActive(true);
    auto c = server->WaitForConnection(before + 1, 3000);
    ASSERT_NE(c, nullptr) << round;
    ASSERT_TRUE(Eventually([&] { return fresh->Connected(); })) << round;
    c->Close();  // the worker now reconnects, again and again if we let it
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 6)));
    if (round % 2 == 0) {
      const auto t = Clock::now();
      fresh->SetActive(false);
      EXPECT_LT(MsSince(t), 1500) << round;
      EXPECT_FALSE(fresh->Active());
      EXPECT_EQ(fresh->State(), scNotConnected);
    }
    fresh.reset();  // the destructor stops whatever still runs
  }
}

}  // namespace
}  // namespace tolvex
