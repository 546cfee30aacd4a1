// The socket adapter of the channel worker: the only code above platform/net that touches a
// socket. It turns socket errors into exceptions or flags, picks every read's time-out from its
// owner worker, and keeps the text of the last error for the worker's log.
//
// Writes raise ESocketError ("<operation>: <error>") when not every byte went out: the socket
// failed, or it accepted nothing for the write time-out (a peer that stopped reading). A frame
// head that TryRead could only read in part is kept for the next TryRead, so that a pause in the
// middle of a head never throws the stream out of step.
//
// Threads: one reader at a time (the worker's receive thread, or a caller that holds the worker's
// read role; the role's hand-over orders their reads); writers are serialised by the worker's write
// lock; Disconnect may come from any thread and ends a blocked read or write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/tcp_socket.h"

namespace tolvex {

// What the adapter reads from the worker that owns it, at every call. TROPcBaseChannelWorker
// implements it.
class TROSuperConnectionOwner {
 public:
  virtual ~TROSuperConnectionOwner() = default;
  // PingFrequency and PingTimeout in milliseconds (the worker's seconds times its second).
  virtual int32_t GetPingFrequency() const = 0;  // how long a frame-head read waits
  virtual int32_t GetPingTimeout() const = 0;    // how long other reads wait (ReadBufferEx: 2x)
  virtual int32_t PcConnectionTimeOut() = 0;     // ms a connect may take
};

class TROBaseSuperConnection {
 public:
  TROBaseSuperConnection() = default;
  TROBaseSuperConnection(const TROBaseSuperConnection&) = delete;
  TROBaseSuperConnection& operator=(const TROBaseSuperConnection&) = delete;
  virtual ~TROBaseSuperConnection() = default;

  // Exactly aLen bytes within PingFrequency; false on a short read (time-out or error). Never
  // raises; ask isTimeoutError afterwards. Bytes of a read that timed out are not lost: the next
  // TryRead starts with them (see PartialBytes).
  virtual bool TryRead(void* aBuf, int32_t aLen) = 0;
  // TryRead with its own wait in place of PingFrequency (a caller that reads its own reply waits
  // in shorter steps). Adapters without a wait of their own read as TryRead does.
  virtual bool TryReadWithin(void* aBuf, int32_t aLen, int32_t aWaitMs) {
    return TryRead(aBuf, aLen);
  }
  // Exactly Len bytes within PingTimeout; raises ESocketError "ReadBuffer: <error>" otherwise.
  virtual int32_t ReadBuffer(void* Data, int32_t Len) = 0;
  virtual uint8_t ReadByte() = 0;
  // aLen ANSI bytes returned as UTF-8; raises "ReadAnsiString: <error>".
  virtual std::string ReadString(int32_t aLen) = 0;
  // Little-endian int32; raises "ReadInteger: <error>".
  virtual int32_t ReadInteger() = 0;
  virtual void WriteByte(uint8_t aValue) = 0;
  virtual void WriteBuffer(const void* Data, int32_t Len) = 0;
  virtual void WriteString(const std::string& AStr) = 0;  // UTF-8, sent as ANSI bytes
  virtual void WriteInteger(int32_t aValue) = 0;
  virtual void Disconnect() = 0;
  virtual void SetNagle() = 0;
  virtual bool isConnected() = 0;
  // Peer IP, four blanks, peer port.
  virtual std::string GetClientAddress() = 0;
  virtual bool isTimeoutError() = 0;
  // Raises ESocketError with the socket's description of the failure.
  virtual void Client_Connect(const std::string& aHost, int32_t aPort) = 0;
  // Up to Len bytes within 2 x PingTimeout; a time-out returns the short count, any other error
  // raises "ReadBufferEx: <error>".
  virtual int32_t ReadBufferEx(void* Data, int32_t Len) = 0;
  virtual void WriteBufferEx(const void* Data, int32_t Len) = 0;
  // One body block; a block under 6 bytes is padded with zero bytes to 6.
  virtual void WritePackEx(int32_t DataId, const void* Data, int32_t Len) = 0;
  virtual std::string GetErrorInfo() = 0;
  // Between 1 and Len bytes as they arrive, waiting at most 2 x PingTimeout for the first; 0 on a
  // time-out; any other error raises like ReadBufferEx. The body reader uses it so that large
  // bodies take few system calls and progress is seen as soon as bytes arrive.
  virtual int32_t ReadBufferSome(void* Data, int32_t Len) { return ReadBufferEx(Data, Len); }
  // Bytes an unfinished TryRead has kept for the next one (0 when none).
  virtual int32_t PartialBytes() { return 0; }
  // How long a write may go without progress before it raises (ms; 0: as long as the connection
  // lives). The worker sets it under its write lock before each frame.
  virtual void SetWriteTimeout(int32_t aMs) {}

  TROSuperConnectionOwner* FOwner = nullptr;  // not owned
  std::string RemoteIP;    // host of the last Client_Connect (receive thread only)
  int32_t RemotePort = 0;  // port of the last Client_Connect
};

class TROSynapseSuperConnection : public TROBaseSuperConnection {
 public:
  // Takes the socket; it is destroyed with the adapter when freeOnDestroy (the only use).
  explicit TROSynapseSuperConnection(std::unique_ptr<TTCPBlockSocket> connection,
                                     bool freeOnDestroy = true);
  ~TROSynapseSuperConnection() override;

  bool TryRead(void* aBuf, int32_t aLen) override;
  bool TryReadWithin(void* aBuf, int32_t aLen, int32_t aWaitMs) override;
  int32_t ReadBuffer(void* Data, int32_t Len) override;
  uint8_t ReadByte() override;
  std::string ReadString(int32_t aLen) override;
  int32_t ReadInteger() override;
  void WriteByte(uint8_t aValue) override;
  void WriteBuffer(const void* Data, int32_t Len) override;
  void WriteString(const std::string& AStr) override;
  void WriteInteger(int32_t aValue) override;
  void Disconnect() override;
  void SetNagle() override;
  bool isConnected() override;
  std::string GetClientAddress() override;
  bool isTimeoutError() override;
  void Client_Connect(const std::string& aHost, int32_t aPort) override {}
  int32_t ReadBufferEx(void* Data, int32_t Len) override;
  void WriteBufferEx(const void* Data, int32_t Len) override;
  void WritePackEx(int32_t DataId, const void* Data, int32_t Len) override;
  std::string GetErrorInfo() override;
  int32_t ReadBufferSome(void* Data, int32_t Len) override;
  int32_t PartialBytes() override { return static_cast<int32_t>(fPartial.size()); }
  void SetWriteTimeout(int32_t aMs) override { fWriteTimeoutMs.store(aMs); }

  TTCPBlockSocket& Connection() { return *fConnection; }

 protected:
  int32_t PingFrequencyMs() const;
  int32_t PingTimeoutMs() const;
  void SetErrorInfo(std::string text);
  // Raises "<name>: <error>" when the socket's last error is not 0 (time-out included).
  void CheckError(const char* name);
  // Raises "ReadBufferEx: <error>" for any error but a time-out.
  void CheckErrorButTimeout();
  // Sends all Len bytes within the write time-out or raises "<name>: <error>".
  void Send(const char* name, const void* Data, int32_t Len);
  // A new connection starts without the partial head of an old one (receive thread only).
  void ForgetPartial() { fPartial.clear(); }

  std::unique_ptr<TTCPBlockSocket> fConnection;
  bool fFreeOnDestroy;
  std::atomic<int32_t> fWriteTimeoutMs{0};
  std::vector<uint8_t> fPartial;  // the start of a head whose TryRead timed out (the reader)

 private:
  std::mutex fErrorInfoLock;
  std::string sErrorInfo;
};

class TROSynapseClientSuperConnection : public TROSynapseSuperConnection {
 public:
  using TROSynapseSuperConnection::TROSynapseSuperConnection;
  void Client_Connect(const std::string& aHost, int32_t aPort) override;
};

}  // namespace tolvex
