/*
 * Provides a fake channel server for client tests, listening on a loopback TCP port. The
 * constructor starts an accept thread, and each accepted socket becomes a TFakeConnection served
 * on its own thread. That thread reads the welcome pack and sends a connection answer, which
 * TFakeScript may corrupt. It then loops over ping, ping-reply and data frames, answering as the
 * script says. Connections, welcomed flags, script and last ping heads are shared with the test
 * thread under fLock, and fChanged wakes WaitForConnection and WaitUntil. The destructor stops
 * accepting, closes every connection and joins every thread.
 */
#include "tests/fakes/fake_channel_server.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/text/date_time.h"

namespace tolvex::fakes {

namespace {
using Clock = std::chrono::steady_clock;
}

// UnZipSize is set to the body's own length, so the message describes an uncompressed body.
// ReplyException overrides it after building.
std::vector<uint8_t> FakeMessage(int32_t ackInt, const std::vector<uint8_t>& body,
                                 uint8_t messageType) {
  std::vector<uint8_t> m(rBinHeader::kSize + body.size());
  rBinHeader h;
  h.message_type = messageType;
  h.AppID = 1;
  h.AckInt = ackInt;
  h.UnZipSize = static_cast<uint32_t>(body.size());
  h.Encode(m.data());
  if (!body.empty()) std::memcpy(m.data() + rBinHeader::kSize, body.data(), body.size());
  return m;
}

// ---- TFakeConnection ----

TFakeConnection::TFakeConnection(std::unique_ptr<TTCPBlockSocket> socket)
    : fSocket(std::move(socket)) {}

// fSendLock keeps a send from the serving thread and one from the test thread from mixing their
// bytes on the socket.
void TFakeConnection::SendRaw(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> g(fSendLock);
  fSocket->SendBuffer(data, static_cast<int32_t>(size));
}

void TFakeConnection::SendRaw(const std::vector<uint8_t>& bytes) {
  SendRaw(bytes.data(), bytes.size());
}

// Sends the bytes in two pieces with a pause between, so the client sees a partial frame. The lock
// is held across the pause so no other send can slip in. A splitAt past the end is clamped, which
// leaves the second send empty.
void TFakeConnection::SendRawSplit(const std::vector<uint8_t>& bytes, size_t splitAt,
                                   int32_t pauseMs) {
  std::lock_guard<std::mutex> g(fSendLock);
  const size_t at = std::min(splitAt, bytes.size());
  fSocket->SendBuffer(bytes.data(), static_cast<int32_t>(at));
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  fSocket->SendBuffer(bytes.data() + at, static_cast<int32_t>(bytes.size() - at));
}

void TFakeConnection::SendHead(uint8_t cmd, int32_t value, uint8_t extByte) {
  const auto b = CommHeadBytes(cmd, value, extByte);
  SendRaw(b.data(), b.size());
}

void TFakeConnection::SendDataFrame(int32_t dataId, uint8_t extByte,
                                    const std::vector<uint8_t>& body) {
  SendRaw(EncodeServerDataFrame(dataId, extByte, body.data(), static_cast<int32_t>(body.size())));
}

void TFakeConnection::SendCmdOptions(const TOptions& options, int32_t length) {
  SendRaw(EncodeCmdOptionsFrame(options, length));
}

// Turns the request into its reply by negating its id. User packs with at least 7 bytes get the
// pack id negated. Other bodies long enough to carry a bin header get AckInt negated, and shorter
// bodies are echoed unchanged.
void TFakeConnection::ReplyEcho(const TClientFrame& frame) {
  std::vector<uint8_t> body = frame.Body;
  const uint8_t ext = frame.PackHead.ExtByte;
  if (ext == kUserPackExtByte) {
    if (body.size() >= 7) SetUserPackId(body.data(), -UserPackId(body.data()));
  } else if (body.size() >= static_cast<size_t>(kMinRoutableMessage)) {
    SetBinHeadAckInt(body.data(), -BinHeadAckInt(body.data()));
  }
  SendDataFrame(frame.PackHead.DataID, ext, body);
}

void TFakeConnection::ReplyException(const TClientFrame& frame, const std::string& ansiText,
                                     bool compressed) {
  // The exception payload is a 4-byte text length followed by the ANSI text.
  std::vector<uint8_t> inner(4 + ansiText.size());
  PutInt32(inner.data(), static_cast<int32_t>(ansiText.size()));
  std::memcpy(inner.data() + 4, ansiText.data(), ansiText.size());
  // Bodies too short for a bin header take ack 1, so the reply carries -1.
  const int32_t ack = frame.Body.size() >= static_cast<size_t>(kMinRoutableMessage)
                          ? BinHeadAckInt(frame.Body.data())
                          : 1;
  std::vector<uint8_t> reply = FakeMessage(-ack, {}, kBinTypeException);
  // UnZipSize is the uncompressed payload length whether or not compression follows.
  SetBinHeadUnZipSize(reply.data(), static_cast<uint32_t>(inner.size()));
  if (compressed) {
    reply[bin_head::kCompressed] = 1;
    // compressBound gives the worst-case size, and compress lowers n to the real output length, so
    // only the first n bytes are appended.
    uLongf n = compressBound(static_cast<uLong>(inner.size()));
    std::vector<uint8_t> z(n);
    compress(z.data(), &n, inner.data(), static_cast<uLong>(inner.size()));
    reply.insert(reply.end(), z.begin(), z.begin() + static_cast<long>(n));
  } else {
    reply.insert(reply.end(), inner.begin(), inner.end());
  }
  SendDataFrame(frame.PackHead.DataID, frame.PackHead.ExtByte, reply);
}

void TFakeConnection::Close() {
  // fClosed is set before the socket closes so ReadExact, which checks IsClosed, stops its loop.
  fClosed.store(true);
  fSocket->CloseSocket();
}

// ---- TFakeChannelServer ----

TFakeChannelServer::TFakeChannelServer(TFakeScript script) : fScript(std::move(script)) {
  // Port 0 lets the system pick a free port.
  fListener.Listen("127.0.0.1", 0);
  fAcceptThread = std::thread([this] { AcceptLoop(); });
}

// The steps run in this order. fStop and the closed listener end AcceptLoop within one 100 ms
// Accept poll, and it is joined before fConnections is touched so no connection can be added
// later. Closing connections under the lock makes every ReadExact return. The thread list is
// swapped out and joined outside the lock, because Serve takes fLock in markWelcomed and Notify
// and would otherwise block the join.
TFakeChannelServer::~TFakeChannelServer() {
  fStop.store(true);
  fListener.Close();
  if (fAcceptThread.joinable()) fAcceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(fLock);
    for (auto& c : fConnections) c->Close();
    threads.swap(fThreads);
  }
  for (auto& t : threads) t.join();
}

void TFakeChannelServer::SetScript(TFakeScript script) {
  std::lock_guard<std::mutex> g(fLock);
  fScript = std::move(script);
}

// Returns a copy taken under the lock, so callers hold a whole script even while SetScript
// replaces it.
TFakeScript TFakeChannelServer::Script() {
  std::lock_guard<std::mutex> g(fLock);
  return fScript;
}

void TFakeChannelServer::StopListening() {
  fListener.Close();
}

// Wakes waiters after changes made outside fLock, such as the atomic frame and ping counters.
void TFakeChannelServer::Notify() {
  std::lock_guard<std::mutex> g(fLock);
  fChanged.notify_all();
}

int32_t TFakeChannelServer::Connections() {
  std::lock_guard<std::mutex> g(fLock);
  return static_cast<int32_t>(fConnections.size());
}

// n counts from 1. The wait ends once the nth connection has left its welcome stage, which
// includes one that failed and was closed. The result is nullptr on timeout.
std::shared_ptr<TFakeConnection> TFakeChannelServer::WaitForConnection(int n, int32_t timeoutMs) {
  std::unique_lock<std::mutex> g(fLock);
  const bool ok = fChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<int>(fWelcomed.size()) >= n && fWelcomed[static_cast<size_t>(n - 1)];
  });
  return ok ? fConnections[static_cast<size_t>(n - 1)] : nullptr;
}

// pred runs without fLock held, so it may call Connections or Script, which take the lock. The
// wait is capped at 10 ms per round because pred may depend on state that changes without a
// notification.
bool TFakeChannelServer::WaitUntil(const std::function<bool()>& pred, int32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> g(fLock);
  for (;;) {
    g.unlock();
    if (pred()) return true;
    g.lock();
    if (Clock::now() >= deadline) return false;
    fChanged.wait_for(g, std::chrono::milliseconds(10));
  }
}

void TFakeChannelServer::AcceptLoop() {
  while (!fStop.load() && !fListener.IsClosed()) {
    // Accept waits at most 100 ms, so fStop and a closed listener are noticed even when no client
    // connects.
    auto s = fListener.Accept(100);
    if (!s) continue;
    if (const int32_t bytes = Script().ReceiveBufferBytes; bytes > 0)
      s->SetReceiveBufferSize(bytes);
    auto c = std::make_shared<TFakeConnection>(std::move(s));
    std::lock_guard<std::mutex> g(fLock);
    // fStop is checked again under the lock. The destructor may already have closed the listed
    // connections, and one added now would never be closed or joined.
    if (fStop.load()) {
      c->Close();
      break;
    }
    fConnections.push_back(c);
    fWelcomed.push_back(false);
    fThreads.emplace_back([this, c] { Serve(c); });
    fChanged.notify_all();
  }
}

// Gathers exactly len bytes. A socket timeout is not treated as an error and only repeats the
// loop. While reading is stopped, it sleeps in 10 ms steps without taking bytes from the socket,
// and it returns false on stop, close or any other socket error.
bool TFakeChannelServer::ReadExact(TFakeConnection& c, uint8_t* buf, int32_t len) {
  int32_t got = 0;
  while (got < len) {
    if (fStop.load() || c.IsClosed()) return false;
    if (c.ReadingStopped()) {  // stopped, even in the middle of a frame
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    got += c.Socket().RecvBufferEx(buf + got, len - got, 100);
    const int e = c.Socket().LastError();
    if (e != 0 && e != kSocketTimeoutError) return false;
  }
  return true;
}

void TFakeChannelServer::Serve(std::shared_ptr<TFakeConnection> c) {
  // This copy is only used for the welcome stage. Frame handling reads the script again per frame,
  // so SetScript during a connection changes how frames are answered.
  const TFakeScript script = Script();
  size_t index = 0;
  {
    std::lock_guard<std::mutex> g(fLock);
    for (size_t i = 0; i < fConnections.size(); ++i)
      if (fConnections[i] == c) index = i;
  }
  // Called on every way out of the welcome stage, so WaitForConnection wakes even when the welcome
  // fails.
  auto markWelcomed = [&] {
    std::lock_guard<std::mutex> g(fLock);
    fWelcomed[index] = true;
    fChanged.notify_all();
  };

  std::array<uint8_t, kWelcomePackSize> request{};
  if (!ReadExact(*c, request.data(), kWelcomePackSize) ||
      !ParseWelcomePack(request.data(), request.size(), c->Welcome)) {
    c->Close();
    markWelcomed();
    return;
  }
  if (script.AnswerDelayMs > 0) {
    const auto until = Clock::now() + std::chrono::milliseconds(script.AnswerDelayMs);
    while (Clock::now() < until && !fStop.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TGUID id = c->Welcome.ClientId;
  // Flipping the lowest bit of D1 makes the answer name a different client id.
  if (script.Welcome == TWelcomeMode::WrongGuid) id.D1 ^= 1;
  auto answer = EncodeConnectionAnswer(id, script.Options, script.OptionsLength);
  // Overwrites byte 5 of the encoded answer.
  if (script.Welcome == TWelcomeMode::WrongMagic) answer[5] = 'X';
  switch (script.Welcome) {
    case TWelcomeMode::CloseAfterRequest:
      c->Close();
      markWelcomed();
      return;
    case TWelcomeMode::ShortAnswer:
      // ShortAnswer sends only the first 10 bytes of the answer.
      c->SendRaw(answer.data(), 10);
      break;
    default:
      c->SendRaw(answer);
  }
  markWelcomed();

  int32_t frames = 0;
  for (;;) {
    // The first byte picks the frame. Ping and ping reply are 6 bytes in all. A data frame is a
    // full send-pack head followed by a body, whose wire size comes from PackSize and BlockSize. A
    // negative PackSize or zero BlockSize reads no body, leaving ParseClientFrame to judge the
    // head alone.
    uint8_t head[kSendPackHeadSize];
    if (!ReadExact(*c, head, 1)) break;
    TClientFrame frame;
    size_t used = 0;
    std::vector<uint8_t> wire;
    if (head[0] == CmdPing || head[0] == CmdPingReply) {
      if (!ReadExact(*c, head + 1, 5)) break;
      wire.assign(head, head + 6);
    } else if (head[0] == CmdPackData) {
      if (!ReadExact(*c, head + 1, kSendPackHeadSize - 1)) break;
      const TSendPackHead h = DecodeSendPackHead(head);
      const int64_t rest =
          h.PackSize < 0 || h.BlockSize == 0 ? 0 : ClientFrameBodyWireSize(h.PackSize, h.BlockSize);
      wire.assign(head, head + kSendPackHeadSize);
      wire.resize(static_cast<size_t>(kSendPackHeadSize + rest));
      if (rest > 0 && !ReadExact(*c, wire.data() + kSendPackHeadSize, static_cast<int32_t>(rest)))
        break;
    } else {
      break;  // not a client frame: the fake gives up on the connection
    }
    // Any result other than Ok ends the connection.
    if (ParseClientFrame(wire.data(), wire.size(), kDefaultMaxPackageSize, frame, used) !=
        TFrameParse::Ok)
      break;
    // Reading the script again for each frame lets the test change replies between frames.
    const TFakeScript now = Script();
    if (frame.CMD == CmdPing) {
      {
        std::lock_guard<std::mutex> g(fLock);
        // The head fields are not atomic, so they are written under fLock. The counters are atomic
        // and need no lock.
        c->LastPingHead = frame.Head;
      }
      c->LastPingTick.store(GetTickCount());
      c->PingsReceived.fetch_add(1);
      if (now.AnswerPings) {
        const TCMDCommHead r = PingReplyFor(frame.Head);
        c->SendHead(r.CMD, r.Value, r.ExtByte);
      }
    } else if (frame.CMD == CmdPingReply) {
      {
        std::lock_guard<std::mutex> g(fLock);
        c->LastPingReplyHead = frame.Head;
      }
      c->PingRepliesReceived.fetch_add(1);
    } else {
      // frames counts data frames only, so pings never trigger drop or stop. With DropAfterFrames,
      // the frame that reaches the count is not answered and the connection closes. With
      // StopReadingAfterFrames, that frame is still answered and only later reads pause.
      ++frames;
      c->FramesReceived.fetch_add(1);
      if (now.DropAfterFrames > 0 && frames >= now.DropAfterFrames) break;
      if (now.StopReadingAfterFrames > 0 && frames >= now.StopReadingAfterFrames) c->StopReading();
      if (now.OnFrame)
        now.OnFrame(*c, frame);
      else
        c->ReplyEcho(frame);
    }
    Notify();
  }
  // Every exit from the loop closes the connection and wakes waiters, so WaitUntil can see it end.
  c->Close();
  Notify();
}

}  // namespace tolvex::fakes
