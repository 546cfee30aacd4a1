// A scriptable fake of the channel's server on 127.0.0.1 (ephemeral port), built on the same
// wire encoders as the client, for the channel's integration tests and benchmarks.
//
// Each accepted connection runs on its own thread: it reads the connection request, answers it
// as TFakeScript says, then reads client frames, answers pings and hands every data frame to
// OnFrame (default: echo it back as a reply). Tests act on a live connection through
// TFakeConnection (send any frame, send bytes with a pause in the middle, stop reading, close)
// from their own thread; sends are serialised.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/tcp_socket.h"
#include "wire/wire_protocol.h"

namespace tolvex::fakes {

enum class TWelcomeMode {
  Normal,             // magic, the client's GUID, then options of OptionsLength bytes
  WrongMagic,         // the magic is "Kel~RX"
  WrongGuid,          // a different GUID
  CloseAfterRequest,  // close as soon as the request has been read
  ShortAnswer,        // 10 bytes of the answer, then silence
};

class TFakeConnection;

struct TFakeScript {
  TWelcomeMode Welcome = TWelcomeMode::Normal;
  int32_t OptionsLength = kOptionsSize;
  TOptions Options;             // sent in the answer (and by SendCmdOptions by default)
  int32_t AnswerDelayMs = 0;    // wait before the answer
  bool AnswerPings = true;      // answer the client's CmdPing with CmdPingReply
  int32_t DropAfterFrames = 0;  // close after this many data frames (0: never)
  // Stop reading (the connection stays open) after this many data frames (0: never): the
  // client's writes then fill the socket buffers and stall.
  int32_t StopReadingAfterFrames = 0;
  // The receive buffer of accepted connections (0: the system's, which can grow to tens of MiB):
  // a small one makes a client's writes to a peer that stopped reading stall soon.
  int32_t ReceiveBufferBytes = 0;
  // Called on the connection's thread for each data frame; default: ReplyEcho.
  std::function<void(TFakeConnection&, const TClientFrame&)> OnFrame;
};

class TFakeConnection {
 public:
  explicit TFakeConnection(std::unique_ptr<TTCPBlockSocket> socket);
  TFakeConnection(const TFakeConnection&) = delete;
  TFakeConnection& operator=(const TFakeConnection&) = delete;

  void SendRaw(const std::vector<uint8_t>& bytes);
  void SendRaw(const uint8_t* data, size_t size);
  // The first splitAt bytes, a pause of pauseMs, then the rest (no other send comes between).
  void SendRawSplit(const std::vector<uint8_t>& bytes, size_t splitAt, int32_t pauseMs);
  // A peer that stops reading and starts again (the connection stays open meanwhile).
  void StopReading() { fReadingStopped.store(true); }
  void ResumeReading() { fReadingStopped.store(false); }
  bool ReadingStopped() const { return fReadingStopped.load(); }
  void SendHead(uint8_t cmd, int32_t value, uint8_t extByte);
  void SendDataFrame(int32_t dataId, uint8_t extByte, const std::vector<uint8_t>& body);
  void SendNoAck(int32_t dataId, uint8_t error) { SendHead(ScCmdNoAck, dataId, error); }
  void SendPing(int32_t value, uint8_t extByte = 0) { SendHead(CmdPing, value, extByte); }
  void SendDeadCode(int32_t code) { SendHead(ScCmdDeadCode, code, 0); }
  void SendCmdOptions(const TOptions& options, int32_t length = kOptionsSize);
  // The request echoed as its reply: a message gets its AckInt negated, a user package its
  // UserPackId; same DataID and payload kind.
  void ReplyEcho(const TClientFrame& frame);
  // A reply carrying an exception (message type 1) with the given ANSI text, optionally zipped.
  void ReplyException(const TClientFrame& frame, const std::string& ansiText,
                      bool compressed = false);
  void Close();
  bool IsClosed() const { return fClosed.load(); }

  // What the connection has seen.
  TWelcomePackInfo Welcome;
  std::atomic<int32_t> FramesReceived{0};
  std::atomic<int32_t> PingsReceived{0};
  std::atomic<int32_t> PingRepliesReceived{0};
  std::atomic<uint32_t> LastPingTick{0};
  TCMDCommHead LastPingHead;       // guarded by the server's lock
  TCMDCommHead LastPingReplyHead;  // guarded by the server's lock

  TTCPBlockSocket& Socket() { return *fSocket; }

 private:
  std::unique_ptr<TTCPBlockSocket> fSocket;
  std::mutex fSendLock;
  std::atomic<bool> fClosed{false};
  std::atomic<bool> fReadingStopped{false};
};

class TFakeChannelServer {
 public:
  explicit TFakeChannelServer(TFakeScript script = {});
  TFakeChannelServer(const TFakeChannelServer&) = delete;
  TFakeChannelServer& operator=(const TFakeChannelServer&) = delete;
  ~TFakeChannelServer();  // closes everything and joins the threads

  int32_t Port() const { return fListener.Port(); }
  // Changes the script for connections accepted from now on (and OnFrame/AnswerPings at once).
  void SetScript(TFakeScript script);
  TFakeScript Script();

  // The n-th accepted connection (1-based) once its welcome was handled, or nullptr after
  // timeoutMs.
  std::shared_ptr<TFakeConnection> WaitForConnection(int n = 1, int32_t timeoutMs = 5000);
  int32_t Connections();
  // Waits until pred() holds (checked on every event of the server and every 10 ms).
  bool WaitUntil(const std::function<bool()>& pred, int32_t timeoutMs = 5000);
  // Stops accepting: later connects are refused.
  void StopListening();

  std::mutex& Lock() { return fLock; }

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<TFakeConnection> c);
  bool ReadExact(TFakeConnection& c, uint8_t* buf, int32_t len);
  void Notify();

  TTCPListenSocket fListener;
  std::mutex fLock;
  std::condition_variable fChanged;
  TFakeScript fScript;
  std::vector<std::shared_ptr<TFakeConnection>> fConnections;  // in accept order
  std::vector<bool> fWelcomed;
  std::atomic<bool> fStop{false};
  std::thread fAcceptThread;
  std::vector<std::thread> fThreads;
};

// A 24-byte message header + body as a client request would carry it (AckInt = ackInt).
std::vector<uint8_t> FakeMessage(int32_t ackInt, const std::vector<uint8_t>& body = {},
                                 uint8_t messageType = 0);

}  // namespace tolvex::fakes
