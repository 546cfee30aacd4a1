/*
 * Implements the pinger's two steps. Connect sends a welcome pack under a fresh GUID, checks the
 * fixed-size connection answer for that GUID and then reads the server's options frame. Ping
 * reuses the same socket, so it needs a successful Connect first: it sends a numbered client ping
 * and waits for the reply that carries the same number. On failure both store a text in fError and
 * return false or -1.
 */
#include "tools/load/channel_pinger.h"

#include <chrono>
#include <vector>

#include "wire/wire_protocol.h"

namespace tolvex::tools {

bool TChannelPinger::Connect(const std::string& host, int32_t port) {
  fSocket.Connect(host, std::to_string(port));
  if (fSocket.LastError() != 0) {
    fError = fSocket.LastErrorDesc();
    return false;
  }
  fSocket.SetNoDelay(true);
  const TGUID id = TGUID::New();
  const auto welcome =
      EncodeWelcomePack(id, kDefaultMaxPackageSize, InitialClientCmdOptions(id, false, 1));
  fSocket.SendBuffer(welcome.data(), static_cast<int32_t>(welcome.size()));
  uint8_t answer[kWelcomeAnswerSize];
  if (fSocket.RecvBufferEx(answer, kWelcomeAnswerSize, 5000) != kWelcomeAnswerSize ||
      !CheckConnectionAnswer(answer, id)) {
    fError = "no connection answer";
    return false;
  }
  uint8_t head[kCommHeadSize];
  if (fSocket.RecvBufferEx(head, kCommHeadSize, 5000) != kCommHeadSize) {
    fError = "no options";
    return false;
  }
  const TCMDCommHead h = DecodeCommHead(head);
  // Only a length of 1 to 4095 is accepted. A length of 0 or 5000 leaves the vector empty, and
  // short-circuiting then fails the check without reading any body.
  std::vector<uint8_t> options(static_cast<size_t>(h.Value > 0 && h.Value < 4096 ? h.Value : 0));
  if (h.CMD != CmdOptions || options.empty() ||
      fSocket.RecvBufferEx(options.data(), h.Value, 5000) != h.Value) {
    fError = "bad options";
    return false;
  }
  return true;
}

double TChannelPinger::Ping(int32_t timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  // Each ping carries its own value, so a late reply to an earlier ping has a different value and
  // is passed over.
  const int32_t value = ++fNext;
  const auto ping = CommHeadBytes(CmdPing, value, kClientPingExtByte);
  fSocket.SendBuffer(ping.data(), kCommHeadSize);
  // The server's own keep-alive pings may come first: answer them and go on reading.
  for (int frames = 0; frames < 16; ++frames) {
    uint8_t head[kCommHeadSize];
    // Each head read waits up to timeoutMs. A time-out ends the wait at once, and so does reaching
    // 16 frames.
    if (fSocket.RecvBufferEx(head, kCommHeadSize, timeoutMs) != kCommHeadSize) break;
    const TCMDCommHead h = DecodeCommHead(head);
    if (h.CMD == CmdPing) {
      // The reply echoes the server's value and ext byte unchanged.
      const auto reply = CommHeadBytes(CmdPingReply, h.Value, h.ExtByte);
      fSocket.SendBuffer(reply.data(), kCommHeadSize);
      continue;
    }
    if (h.CMD == CmdPingReply && h.Value == value)
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
          .count();
  }
  fError = "no ping answer";
  return -1;
}

}  // namespace tolvex::tools
