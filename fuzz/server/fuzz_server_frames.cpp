// The server's frame reader fed hostile bytes after a valid welcome, over a real loopback
// connection: whatever arrives, the server must answer, refuse or close, and never crash.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/net/tcp_socket.h"
#include "server/server.h"
#include "wire/wire_protocol.h"

namespace {

tolvex::server::TServer& Server() {
  using namespace tolvex::server;
  static std::unique_ptr<TServer> server = [] {
    TServerConfig config;
    config.Port = 0;
    config.MaxMessageSize = 4096;
    config.MaxQueuedRequests = 4;
    auto s = std::make_unique<TServer>(
        config,
        [](TServerSession&, const TServerRequest& r) -> std::optional<std::vector<uint8_t>> {
          return r.Body;
        },
        nullptr);
    s->Start();
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;
  TTCPBlockSocket sock;
  sock.Connect("127.0.0.1", std::to_string(Server().Port()));
  if (sock.LastError() != 0) return 0;
  const TGUID id = TGUID::New();
  auto welcome =
      EncodeWelcomePack(id, kDefaultMaxPackageSize, InitialClientCmdOptions(id, false, 1));
  sock.SendBuffer(welcome.data(), static_cast<int32_t>(welcome.size()));
  sock.SendBuffer(data, static_cast<int32_t>(size));
  ::shutdown(sock.Socket(), SHUT_WR);
  // Drain whatever the server answers until it closes; bounded by the read time-out.
  uint8_t buf[4096];
  for (int i = 0; i < 64; ++i)
    if (sock.RecvBufferEx(buf, sizeof buf, 1000) < static_cast<int32_t>(sizeof buf)) break;
  return 0;
}
