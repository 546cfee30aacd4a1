// TTCPBlockSocket: a blocking IPv4 TCP socket with time-outs, and TTCPListenSocket, its listening
// counterpart. This is the socket library under the channel's connection adapter; nothing above
// the adapter touches a socket.
//
// Errors are recorded, not raised: every receive, connect and close sets LastError() (0 when the
// call succeeded) and LastErrorDesc(). A time-out is recorded as kSocketTimeoutError (10060, the
// classic WSAETIMEDOUT number, so that callers can test for "time-out" portably); every other error
// keeps its errno value and the C library's description. Sends keep their own error (SendError())
// so that a writer on one thread never overwrites what the reader on another thread must inspect.
//
// Receiving is buffered: a small read takes everything that has arrived (up to 64 KiB) in one
// system call and serves the following reads from it; reads of 16 KiB and more go straight to the
// caller's memory.
//
// Sends may carry a time-out: a send that makes no progress (not one byte accepted by the system)
// for that long gives up with kSocketTimeoutError, so that a peer that stops reading cannot hold
// a writer for ever.
//
// Connect looks the host up through the socket's resolver (the system's getaddrinfo unless one is
// set) on a helper thread, so that CloseSocket() cancels a connect at any stage, the lookup
// included: the lookup then finishes in the background and its result is dropped.
//
// Threads: one thread may receive while others send (sends must be serialised by the caller) and
// any thread may call CloseSocket(). CloseSocket() shuts the connection down at once, which ends a
// blocked receive, send or connect within about 100 ms; a connect still under way ends without a
// connection (ECANCELED). The descriptor itself is released at the next Connect() or on
// destruction, so that a thread still holding its number can never reach a newer connection that
// happens to reuse it. Windows does not promise that shutdown() ends a recv() or send() blocked in
// another thread: there a blocking receive lasts at most 100 ms at a time, and the waits between
// are the same 100 ms slices that notice a closed socket (see ReadChunk); a send blocked by a peer
// that stopped reading ends at its time-out (the channel gives every send one), not at
// CloseSocket(). The tests under Wine run on Linux's sockets: they show that reads and stops still
// end in time with this cap, not how Windows' own stack behaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/exception.h"

namespace tolvex {

constexpr int kSocketTimeoutError = 10060;
constexpr int kInvalidSocket = -1;

// The socket library's error: the message is the text the caller built (usually the operation's
// name, ": " and LastErrorDesc()).
class ESocketError : public Exception {
 public:
  ESocketError(int errorCode, std::string message)
      : Exception(std::move(message)), fErrorCode(errorCode) {}
  int ErrorCode() const { return fErrorCode; }

 private:
  int fErrorCode;
};

// An IPv4 address and port, both in network byte order, as a name lookup gives them.
struct TResolvedAddress {
  uint32_t Address = 0;
  uint16_t Port = 0;
};

// A name lookup: true with aResult filled, or false with aError (the text LastErrorDesc() shows
// after "Host not found: "). It runs on a helper thread and may take as long as it likes.
using TNameResolver = std::function<bool(const std::string& aHost, const std::string& aPort,
                                         TResolvedAddress& aResult, std::string& aError)>;

// The system's lookup (getaddrinfo, IPv4 stream sockets).
bool SystemResolve(const std::string& aHost, const std::string& aPort, TResolvedAddress& aResult,
                   std::string& aError);

class TTCPBlockSocket {
 public:
  TTCPBlockSocket();
  TTCPBlockSocket(const TTCPBlockSocket&) = delete;
  TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;
  ~TTCPBlockSocket();

  // Connection time-out in ms for Connect (0: 10000).
  void SetConnectionTimeout(int32_t ms) { fConnectionTimeout = ms; }
  int32_t ConnectionTimeout() const { return fConnectionTimeout; }

  // The lookup Connect uses (nullptr: SystemResolve). Set it before connecting.
  void SetResolver(TNameResolver aResolver);

  // Closes any earlier connection, then connects to host:port (port as decimal text). Records the
  // outcome in LastError(); does not raise. A CloseSocket() from another thread while it runs
  // cancels it: no connection is left behind (LastError() ECANCELED).
  void Connect(const std::string& host, const std::string& port);

  // Receives exactly len bytes unless the time-out (ms, for the whole call) passes or an error
  // occurs first; returns how many arrived. A peer that closes counts as an error.
  int32_t RecvBufferEx(void* buffer, int32_t len, int32_t timeoutMs);
  // Receives between 1 and len bytes: whatever is there, or the first bytes that arrive within
  // the time-out; 0 on a time-out or an error (see LastError).
  int32_t RecvSome(void* buffer, int32_t len, int32_t timeoutMs);
  uint8_t RecvByte(int32_t timeoutMs);     // 0 when nothing arrived (see LastError)
  int32_t RecvInteger(int32_t timeoutMs);  // little-endian; 0 when short
  std::string RecvBufferStr(int32_t len, int32_t timeoutMs);  // the bytes that arrived

  // Sends all len bytes (fewer only on error); records SendError(). Never raises. With a
  // timeoutMs above 0 the send gives up when no byte could be handed to the system for that long
  // (SendError() kSocketTimeoutError); otherwise it waits as long as the connection lives.
  int32_t SendBuffer(const void* buffer, int32_t len, int32_t timeoutMs = 0);
  // Sends a head and a body as one stream, as SendBuffer would send them one after the other;
  // where the system gathers (not Windows) both leave in the same system calls, and neither is
  // copied into a frame first. Returns the bytes sent of both.
  int32_t SendBuffers(const void* head, int32_t headLen, const void* body, int32_t bodyLen,
                      int32_t timeoutMs = 0);
  void SendByte(uint8_t value) { SendBuffer(&value, 1); }
  void SendInteger(int32_t value);
  void SendString(const std::string& bytes) {
    SendBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  }

  // Shuts the connection down; see the header comment. Safe from any thread, any number of times.
  void CloseSocket();
  // The descriptor, or kInvalidSocket when closed.
  int Socket() const { return fFd.load(std::memory_order_acquire); }

  int LastError() const { return fLastError.load(std::memory_order_acquire); }
  std::string LastErrorDesc() const;
  int SendError() const { return fSendError.load(std::memory_order_acquire); }

  std::string GetRemoteSinIP() const;
  int32_t GetRemoteSinPort() const;
  std::string GetLocalSinIP() const;
  int32_t GetLocalSinPort() const;
  // TCP_NODELAY; records LastError().
  void SetNoDelay(bool on);
  // Whether TCP_NODELAY is on (false when closed).
  bool NoDelay() const;
  // The system's receive buffer (SO_RCVBUF) in bytes; records LastError().
  void SetReceiveBufferSize(int32_t bytes);

  // Adopts an accepted descriptor (used by TTCPListenSocket).
  static std::unique_ptr<TTCPBlockSocket> FromHandle(int fd);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int32_t kRxBufferSize = 65536;
  static constexpr int32_t kDirectReadSize = 16384;
  void SetError(int code);
  void ReleasePending();
  // The sends' common body: the pieces one after the other (fSendLock held).
  struct TPiece {
    const uint8_t* Data;
    int32_t Len;
  };
  int32_t SendPieces(const TPiece* pieces, int count, int32_t timeoutMs);
  // Between 1 and want bytes from the buffer or the socket; 0 with the error recorded.
  int32_t ReadChunk(int fd, uint8_t* dst, int32_t want, Clock::time_point deadline);

  std::atomic<int> fFd{kInvalidSocket};
  // Counts CloseSocket() calls: a connect that sees it move was cancelled.
  std::atomic<uint64_t> fCloseCount{0};
  std::atomic<int32_t> fConnectionTimeout{10000};
  std::atomic<int> fLastError{0};
  std::atomic<int> fSendError{0};
  mutable std::mutex fErrorLock;  // guards fLastErrorDesc
  std::string fLastErrorDesc = "OK";
  std::mutex fStateLock;  // guards fPending, fResolver and the hand-over of fFd
  TNameResolver fResolver;
  std::vector<int> fPending;  // shut down, not yet closed
  std::mutex fSendLock;       // held by a send; Connect takes it before closing old descriptors
  // The receive buffer: touched only by the receiving thread of the moment (and Connect, which
  // runs on it); the caller orders hand-overs between receiving threads.
  std::unique_ptr<uint8_t[]> fRx;
  int32_t fRxPos = 0;
  int32_t fRxLen = 0;
  int fRcvTimeoutMs = -1;  // the socket's receive time-out as last set
};

class TTCPListenSocket {
 public:
  TTCPListenSocket() = default;
  TTCPListenSocket(const TTCPListenSocket&) = delete;
  TTCPListenSocket& operator=(const TTCPListenSocket&) = delete;
  ~TTCPListenSocket();

  // Binds to host:port (port 0: an ephemeral one) and listens. Raises ESocketError on failure.
  void Listen(const std::string& host, int32_t port, int backlog = 64);
  int32_t Port() const { return fPort; }
  // The next connection, or nullptr when none came within timeoutMs or the socket was closed.
  std::unique_ptr<TTCPBlockSocket> Accept(int32_t timeoutMs);
  // Stops listening (later connects are refused) and ends a blocked Accept within about 100 ms.
  // Safe from any thread.
  void Close();
  bool IsClosed() const { return fClosed.load(); }

 private:
  std::atomic<int> fFd{kInvalidSocket};
  std::atomic<bool> fClosed{false};
  int32_t fPort = 0;
};

// The text of an error code as LastErrorDesc() gives it.
std::string SocketErrorText(int code);

}  // namespace tolvex
