// TChannelPinger: a bare connection that greets the server as the channel does and then sends the
// channel's own ping (CMD 4) and times each answer (CMD 5). It never logs in: the ping is what
// every connection's keep-alive relies on, answered by the server without any remote call.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/tcp_socket.h"

namespace tolvex::tools {

class TChannelPinger {
 public:
  // Connects and completes the greeting; false (with LastError) when that fails.
  bool Connect(const std::string& host, int32_t port);
  // One ping; the round trip in ms, or a negative number when no answer came within timeoutMs.
  double Ping(int32_t timeoutMs = 5000);
  const std::string& LastError() const { return fError; }

 private:
  TTCPBlockSocket fSocket;
  int32_t fNext = 0;
  std::string fError;
};

}  // namespace tolvex::tools
