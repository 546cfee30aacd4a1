// TRawPeer: a peer that speaks the channel protocol by hand over a plain socket, optionally from
// another loopback address (127.0.0.2 and up: another "host" as far as the server's per-address
// bounds go). It does what a client never does: floods without reading, claims sizes it does not
// send, stays silent. Used by the hostile-neighbour program and the server's bounds tests.
//
// Resource type: owns its socket. Every call is bounded by its time-out; none raises.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "services/login_record.h"
#include "wire/wire_protocol.h"

namespace tolvex::tools {

// A request message of QW_MSSQL_Service.GetDataADO (an empty statement) whose Params are a variant
// array of n empty variants (4 bytes each on the wire); compressed when compress is set (about
// 4 KB per million elements).
std::vector<uint8_t> MessageWithEmptyVariants(int64_t n, bool compress);
// A plain GetNow request message.
std::vector<uint8_t> GetNowMessage();

class TRawPeer {
 public:
  // Connects to 127.0.0.1:port (from the address `from` when given) and greets unless told not.
  TRawPeer(int32_t port, const char* from = nullptr, bool greet = true);
  ~TRawPeer();
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;

  void Greet();
  // Sends every byte unless no progress is possible for 2 s (false then) or the peer is gone.
  bool Send(const uint8_t* data, size_t n);
  template <class C>
  bool Send(const C& bytes) {
    return Send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Up to n bytes, whatever arrives within timeoutMs (fewer when the server closes).
  std::vector<uint8_t> Recv(size_t n, int timeoutMs);
  // True when the server closed the connection within timeoutMs (bytes that come are skipped).
  bool ClosedWithin(int timeoutMs);
  // The next frame other than a server ping (pings are answered): a data frame's head and body,
  // or the head of another frame (NoAck) with no body; an empty head on time-out.
  std::pair<TCMDCommHead, std::vector<uint8_t>> Next(int timeoutMs = 3000);
  bool Request(uint8_t ext, int32_t id, const std::vector<uint8_t>& body);
  // A login record with the demo password key; the server's answer (ErrorText "none" without).
  TLoginReply Login(const std::string& user, const std::string& password, int32_t id,
                    int timeoutMs = 5000);
  // Asks the server's time; the round trip in ms, or -1 without an answer.
  double Now(int32_t id, int timeoutMs = 3000);

  bool Connected() const { return fConnected; }
  bool Greeted() const { return fGreeted; }
  bool Closed() const { return fClosed; }
  int Fd() const { return fFd; }

 private:
  int fFd = -1;
  bool fConnected = false;
  bool fGreeted = false;
  bool fClosed = false;
};

}  // namespace tolvex::tools
