#include "channel/super_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct TestOwner : TROSuperConnectionOwner {
  int32_t pingFrequency = 1000;  // ms
  int32_t pingTimeout = 1000;
  int32_t connectTimeout = 2000;
  int32_t GetPingFrequency() const override { return pingFrequency; }
  int32_t GetPingTimeout() const override { return pingTimeout; }
  int32_t PcConnectionTimeOut() override { return connectTimeout; }
};

// An adapter connected to a peer socket the test drives by hand.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener.Listen("127.0.0.1", 0);
    adapter.FOwner = &owner;
    adapter.Client_Connect("127.0.0.1", listener.Port());
    peer = listener.Accept(2000);
    ASSERT_NE(peer, nullptr);
  }

  TestOwner owner;
  TTCPListenSocket listener;
  TROSynapseClientSuperConnection adapter{std::make_unique<TTCPBlockSocket>()};
  std::unique_ptr<TTCPBlockSocket> peer;
};

TEST_F(AdapterTest, TryReadShortIsATimeoutNotAnError) {
  const uint8_t three[3] = {1, 2, 3};
  peer->SendBuffer(three, 3);
  uint8_t buf[6];
  const auto t = Clock::now();
  EXPECT_FALSE(adapter.TryRead(buf, 6));
  EXPECT_GE(MsSince(t), 900);  // PingFrequency 1 s
  EXPECT_TRUE(adapter.isTimeoutError());
  EXPECT_EQ(adapter.GetErrorInfo().rfind("TryReadByte: ", 0), 0u) << adapter.GetErrorInfo();
  EXPECT_TRUE(adapter.isConnected());
}

TEST_F(AdapterTest, ReadBufferExReturnsWhatArrivedBeforeTheTimeout) {
  std::vector<uint8_t> data(1000, 0x5A);
  peer->SendBuffer(data.data(), 1000);
  std::vector<uint8_t> buf(4096);
  const auto t = Clock::now();
  EXPECT_EQ(adapter.ReadBufferEx(buf.data(), 4096), 1000);
  EXPECT_GE(MsSince(t), 1900);  // 2 x PingTimeout
  EXPECT_TRUE(adapter.isTimeoutError());
}

TEST_F(AdapterTest, IntegersStringsAndPaddedBlocks) {
  const uint8_t v[4] = {0x01, 0x00, 0x00, 0x80};
  peer->SendBuffer(v, 4);
  EXPECT_EQ(adapter.ReadInteger(), -2147483647);
  peer->SendString("abc");
  EXPECT_EQ(adapter.ReadString(3), "abc");

  const uint8_t two[2] = {0xAA, 0xBB};
  adapter.WritePackEx(99, two, 2);
  adapter.WriteInteger(-2);
  uint8_t got[10] = {};
  ASSERT_EQ(peer->RecvBufferEx(got, 10, 1000), 10);
  const uint8_t expected[10] = {0xAA, 0xBB, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(got, expected, 10), 0);

  EXPECT_EQ(adapter.GetClientAddress(), "127.0.0.1    " + std::to_string(listener.Port()));
  EXPECT_EQ(adapter.RemoteIP, "127.0.0.1");
  EXPECT_EQ(adapter.RemotePort, listener.Port());
}

TEST_F(AdapterTest, CheckedReadsRaiseWithTheirNames) {
  uint8_t buf[8];
  try {
    adapter.ReadBuffer(buf, 8);  // nothing comes: a time-out raises here
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("ReadBuffer: ", 0), 0u) << e.Message();
    EXPECT_EQ(e.ErrorCode(), kSocketTimeoutError);
    EXPECT_EQ(adapter.GetErrorInfo(), e.Message());
  }
  peer->CloseSocket();
  try {
    adapter.ReadInteger();
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("ReadInteger: ", 0), 0u) << e.Message();
  }
  try {
    adapter.ReadString(2);
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("ReadAnsiString: ", 0), 0u) << e.Message();
  }
  try {
    adapter.ReadBufferEx(buf, 8);
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("ReadBufferEx: ", 0), 0u) << e.Message();
  }
  // Writes raise with their names once the connection is broken (the first ones after the peer's
  // close may still be taken by the system). Not in the Windows build: Wine takes every send after
  // the peer's close into a queue of its own and reports none failed (Wine 8 took all 50 of this
  // loop), where Linux fails one of the first few (the peer answers them with a reset). The write's
  // name in its message is checked on every system after Disconnect below.
#ifndef _WIN32
  std::string raised;
  for (int i = 0; i < 50 && raised.empty(); ++i) {
    try {
      adapter.WriteBuffer(buf, 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const ESocketError& e) {
      raised = e.Message();
    }
  }
  EXPECT_EQ(raised.rfind("WriteBuffer: ", 0), 0u) << raised;
#endif
  adapter.Disconnect();
  try {
    adapter.WriteString("x");
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("WriteString: ", 0), 0u) << e.Message();
  }
}

// A head split by a pause longer than the read's wait: the first part is kept, not dropped, and
// the next read completes the same head.
TEST_F(AdapterTest, AHeadSplitByAPauseIsKeptForTheNextRead) {
  owner.pingFrequency = 200;
  const uint8_t head[6] = {4, 0x0E, 0x27, 0, 0, 7};
  peer->SendBuffer(head, 3);
  uint8_t buf[6] = {};
  EXPECT_FALSE(adapter.TryRead(buf, 6));
  EXPECT_TRUE(adapter.isTimeoutError());
  EXPECT_EQ(adapter.PartialBytes(), 3);
  EXPECT_FALSE(adapter.TryRead(buf, 6));  // a second quiet period keeps them too
  EXPECT_EQ(adapter.PartialBytes(), 3);
  peer->SendBuffer(head + 3, 3);
  ASSERT_TRUE(adapter.TryRead(buf, 6));
  EXPECT_EQ(std::memcmp(buf, head, 6), 0);
  EXPECT_EQ(adapter.PartialBytes(), 0);
}

// A peer that stops reading: a write that makes no progress for the write time-out raises instead
// of blocking its thread for ever.
TEST_F(AdapterTest, AWriteToAPeerThatStopsReadingEndsAtItsTimeout) {
  adapter.SetWriteTimeout(200);
  std::vector<uint8_t> big(64 << 20, 1);  // far more than the two socket buffers hold
  const auto t = Clock::now();
  try {
    adapter.WritePackEx(1, big.data(), static_cast<int32_t>(big.size()));
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), kSocketTimeoutError);
    EXPECT_EQ(std::string(e.Message()).rfind("WritePackEx: ", 0), 0u) << e.Message();
  }
  EXPECT_LT(MsSince(t), 3000);
  EXPECT_TRUE(adapter.isConnected());  // the adapter reports; dropping is the worker's call
}

TEST_F(AdapterTest, NagleOffAndDisconnectFromAnotherThreadEndsARead) {
  adapter.SetNagle();
  EXPECT_TRUE(adapter.Connection().NoDelay());

  owner.pingFrequency = 30000;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    adapter.Disconnect();
  });
  uint8_t buf[6];
  const auto t = Clock::now();
  EXPECT_FALSE(adapter.TryRead(buf, 6));
  closer.join();
  EXPECT_LT(MsSince(t), 1000);
  EXPECT_FALSE(adapter.isTimeoutError());
  EXPECT_FALSE(adapter.isConnected());
}

TEST(Adapter, ConnectFailuresRaiseTheSocketsDescription) {
  int32_t port = 0;
  {
    TTCPListenSocket l;  // closed at the end of the block: nothing listens there any more
    l.Listen("127.0.0.1", 0);
    port = l.Port();
  }
  TestOwner owner;
  TROSynapseClientSuperConnection adapter(std::make_unique<TTCPBlockSocket>());
  adapter.FOwner = &owner;
  try {
    adapter.Client_Connect("127.0.0.1", port);
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "Connection refused");
  }
  EXPECT_FALSE(adapter.isConnected());
  EXPECT_EQ(adapter.RemotePort, port);
}

}  // namespace
}  // namespace tolvex
