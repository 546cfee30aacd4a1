#include "platform/net/socket_layer.h"

#include <gtest/gtest.h>

#include "platform/net/tcp_socket.h"

namespace tolvex {
namespace {

// Start-up and shut-down nest; sockets work in between (on Windows this is WSAStartup's count).
TEST(SocketLayer, NestedStartUpAndASocketBetween) {
  SocketLayerStartup();
  SocketLayerStartup();
  SocketLayerShutdown();
  TTCPListenSocket listener;
  listener.Listen("127.0.0.1", 0);
  ASSERT_GT(listener.Port(), 0);
  TTCPBlockSocket client;
  client.Connect("127.0.0.1", std::to_string(listener.Port()));
  ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
  auto server = listener.Accept(2000);
  ASSERT_NE(server, nullptr);
  client.SendString("ping");
  EXPECT_EQ(server->RecvBufferStr(4, 2000), "ping");
  SocketLayerShutdown();
}

// A receive that finds nothing ends at its time-out with the time-out error (the socket's own
// receive time-out is milliseconds as a DWORD on Windows, a timeval elsewhere).
TEST(SocketLayer, ReceiveTimesOutAndTheConnectionStaysUsable) {
  TTCPListenSocket listener;
  listener.Listen("127.0.0.1", 0);
  TTCPBlockSocket client;
  client.Connect("127.0.0.1", std::to_string(listener.Port()));
  ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
  auto server = listener.Accept(2000);
  ASSERT_NE(server, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.RecvBufferStr(1, 300), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(client.LastError(), kSocketTimeoutError);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  server->SendString("x");
  EXPECT_EQ(client.RecvBufferStr(1, 2000), "x");
  EXPECT_EQ(client.LastError(), 0);
}

// An address given as numbers is taken as it is; a name goes through the lookup. Both connect.
TEST(SocketLayer, NumericAddressesAndNamesConnect) {
  TTCPListenSocket listener;
  listener.Listen("127.0.0.1", 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    TTCPBlockSocket client;
    client.Connect(host, std::to_string(listener.Port()));
    ASSERT_EQ(client.LastError(), 0) << host << ": " << client.LastErrorDesc();
    EXPECT_NE(listener.Accept(2000), nullptr) << host;
  }
}

TEST(SocketLayer, ARefusedConnectIsReportedWithTheSameText) {
  int port = 0;
  {
    TTCPListenSocket probe;
    probe.Listen("127.0.0.1", 0);
    port = probe.Port();
  }
  TTCPBlockSocket client;
  client.SetConnectionTimeout(5000);  // Windows retries a refused connect for about 2 s
  client.Connect("127.0.0.1", std::to_string(port));
  EXPECT_EQ(client.LastError(), ECONNREFUSED);
  EXPECT_EQ(client.LastErrorDesc(), "Connection refused");
}

}  // namespace
}  // namespace tolvex
