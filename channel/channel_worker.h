// The channel worker: owns one server connection for a client TCP channel. It opens the
// connection and performs the connection exchange, runs the receive loop that reads and acts on
// every server frame, keeps the connection alive with pings, writes data frames for any thread,
// and reconnects with a growing delay after a loss.
//
// ThBaseChannelWorker holds the connection options; TROPcBaseChannelWorker is the protocol engine;
// TROPcClientWorker reports to its channel. TROClientThread (connect, greet, receive loop) and
// TROClientSendThread (drains the send queue) run it.
//
// Threads: one thread at a time reads the socket: the client thread, or a caller waiting for its
// reply while nobody else reads (see AwaitReply and the read role). Any thread may send: every
// write (data frame, ping, ping answer, refusal) is made whole under fInternalWriteLock. Every
// write has a deadline, and nobody waits for the write lock longer than that deadline: a caller's
// frame its time-out, pings and ping answers PingTimeout. A write that makes no progress until then
// drops the connection, and the receive loop's reconnect takes over. Flags (bExitExecute,
// fConnected, AppClosing) are read by the loops at every pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/super_connection.h"
#include "channel/waiting_request.h"
#include "platform/sync/event.h"
#include "support/buf_pool.h"
#include "support/log.h"
#include "support/memory_stream.h"
#include "support/thread.h"
#include "wire/wire_protocol.h"

namespace tolvex {

class TROIOCPBaseTCPChannel;

// The write lock: re-entrant (a progress event may send from inside a send) and timed (nobody
// waits for it longer than the deadline of its own write). Built on a mutex and a condition so
// that the sanitizers see every hand-over.
class TRecursiveTimedLock {
 public:
  void lock() { try_lock_until(std::chrono::steady_clock::time_point::max()); }
  bool try_lock() { return try_lock_until(std::chrono::steady_clock::time_point::min()); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& aWait) {
    return try_lock_until(std::chrono::steady_clock::now() + aWait);
  }
  bool try_lock_until(std::chrono::steady_clock::time_point aDeadline);
  void unlock();

 private:
  std::mutex fLock;
  std::condition_variable fFree;
  std::thread::id fOwner;
  int fDepth = 0;
};

// The worker as an interface: what send items and pooled work hold a counted reference to.
class IROChannelWorker {
 public:
  virtual ~IROChannelWorker() = default;
};

enum TROSCState { scNotConnected, scConnecting, scConnected, scReconnecting };

// Why a receive pass ended. The first ten are the short codes the worker's log has always
// written ("01" .. "10"); the others are logged with their own texts.
enum class TReceiveStop {
  None,              // still running
  ExitOnFrame,       // "01": a frame head arrived while closing
  ServerDropPing,    // "02": the server sent CmdPing 9999
  OptionsTooLarge,   // "03": CmdOptions announced more than MaxPackageSize bytes
  OptionsShort,      // "04": the options body could not be read completely
  NegativeLength,    // "05": a data frame announced a negative length
  FrameTooLarge,     // "06": a data frame announced more than MaxPackageSize bytes
  BodyShort,         // "07": a data frame body could not be read completely
  Unrouted,          // "08": a data frame was neither a reply to a waiting request nor a push
  ReadFailed,        // "09": a frame-head read failed with an error other than a time-out
  ExitOnIdle,        // "10": a frame-head read timed out while closing
  UnknownCommand,    // a frame head with a command code the client does not know
  PingTimeout,       // a ping stayed unanswered longer than PingTimeout
  WriteFailed,       // a ping or ping answer could not be written
  NotConnected,      // the connection was gone before the next read
  Closing,           // the worker was told to exit, or the application closes
  Failure,           // an exception ended the pass
};
// "01" .. "10" for the coded reasons, the reason's name for the others.
const char* ReceiveStopName(TReceiveStop aStop);
// A short description of the reason.
const char* ReceiveStopText(TReceiveStop aStop);

// The root worker: connection options from the server and the reference count of the interface.
class ThBaseChannelWorker : public IROChannelWorker {
 public:
  ThBaseChannelWorker();
  ~ThBaseChannelWorker() override = default;

  // Interface reference counting: never frees the object (the channel owns its worker).
  int32_t _AddRef() { return ++fRefCount; }
  int32_t _Release() { return --fRefCount; }
  int32_t RefCount() const { return fRefCount.load(); }

  // Resets the options fields and the state flags.
  virtual void ResetOptions();
  virtual void SetAckDetails(int32_t Id, bool Oke, int32_t ErrorNo) {}
  // True only for the first caller.
  virtual bool Channel_DoDead(int32_t aReason);

  // Server options, as applied by ApplyServerOptions (read from any thread).
  struct TServerOptions {
    int32_t ServerGateID = 0;
    AnsiString ServerInsideIP;
    uint16_t ServerInsidePort = 0;
    AnsiString ServerOutsideIP;
    uint16_t ServerOutsidePort = 0;
    int32_t GateAppID = 0;
    AnsiString PcOutsideIP;
    uint16_t PcOutsidePort = 0;
  };
  TServerOptions ServerOptions() const;

  std::atomic<int32_t> fDeadCode{0};
  std::atomic<bool> fIsOptioned{false};
  std::atomic<bool> fConnected{false};
  // Counts the connections greeted so far: a request sent on one connection has no reply to wait
  // for once the number has moved on.
  std::atomic<uint32_t> fConnectionNumber{0};
  std::atomic<bool> bDestroying{false};
  std::atomic<int32_t> fIsDeaded{0};
  std::atomic<int32_t> fPcVersion{0};
  const uint32_t fCreateTime;

 protected:
  mutable std::mutex fOptionsLock;
  TServerOptions fOptions;
  std::mutex DeadLock;

 private:
  std::atomic<int32_t> fRefCount{1};
};

// The protocol engine.
class TROPcBaseChannelWorker : public ThBaseChannelWorker, public TROSuperConnectionOwner {
 public:
  // Raises Exception "ABaseSuperConnection must be specified" without an adapter. Sets the
  // adapter's owner to this worker.
  explicit TROPcBaseChannelWorker(TROBaseSuperConnection* ABaseSuperConnection);
  ~TROPcBaseChannelWorker() override;

  // The connection exchange on a connected adapter: request, answer, options. False (after
  // closing the connection) on a wrong magic or GUID, a short answer, any read or write failure or
  // an exception of the options event; the reason goes to aError when given.
  bool Client_Welcome(std::string* aError = nullptr);
  // Connects to aHost:aPort (calling aOnConnected once connected) and greets. False, with the
  // connection closed and the reason in aError, on any failure, and when the worker was told to
  // exit meanwhile: a connection made after that is closed at once, never greeted.
  bool ConnectAndWelcome(const std::string& aHost, int32_t aPort, std::string& aError,
                         const std::function<void()>& aOnConnected = nullptr);
  // The receive loop with its reconnects; runs on the client thread.
  void DoExecute();
  // Writes one data frame now under the write lock (Id 0: a new DataID). True when the whole frame
  // went out. Otherwise nothing or only a part was written: the connection was not greeted, the
  // write lock stayed busy for aTimeoutMs, or the socket failed or accepted nothing for aTimeoutMs
  // (the connection is then dropped and reconnected). Then the reason goes to aError when given,
  // the failure is logged, and a request waiting under Id is woken at once with
  // kSendFailedErrorCode. Never raises for a failed send. aTimeoutMs 0: PingTimeout.
  bool ClientSendPackage(ThMemoryStream& aData, int32_t Id, uint8_t ExtByte,
                         uint32_t aTimeoutMs = 0, std::string* aError = nullptr);
  bool ClientSendPackage_OnProcess(ThMemoryStream& aData, int32_t Id, uint8_t ExtByte,
                                   const TROProgressEvent& aOnProgress, uint32_t aTimeoutMs = 0,
                                   std::string* aError = nullptr);
  // A user package (compressed above 73 + 1024 bytes unless already compressed), kind 255.
  bool ClientSendUserPackage(ThMemoryStream& aData, int32_t Id, uint32_t aTimeoutMs = 0,
                             std::string* aError = nullptr);
  bool ClientSendUserPackage_OnProcess(ThMemoryStream& aData, int32_t Id,
                                       const TROProgressEvent& aOnProgress,
                                       uint32_t aTimeoutMs = 0, std::string* aError = nullptr);
  // Queues a copy of aData for the send thread (needs BufPools).
  void ClientAddSendData(ThMemoryStream& aData, int32_t Id, uint8_t ExtByte);
  // A refusal head (CMD 3) under the write lock; the client never calls it. False when it could
  // not be written (as ClientSendPackage, with PingTimeout).
  bool SendError(int32_t Id, uint8_t Error);
  void SendExitPack() {}
  // Closes the connection (from any thread); a blocked read ends.
  virtual void CloseConnection();
  // Applies the first min(n, 189) bytes at data as the server's options of length n.
  void ApplyServerOptions(const uint8_t* data, int32_t n);

  // Waits for the reply to aRequest, which was sent on the connection numbered
  // aRequest.MonitorConnection. When nobody else is reading the socket the calling thread reads it
  // itself: every frame it meets is handled as the receive thread handles it (replies to other
  // requests handed over, pings answered, pushes queued), and its own reply needs no second thread
  // to wake. Otherwise (the receive thread or another caller is reading) it waits for the reply to
  // be handed over: aRequest.WaitForProcess(aTimeoutMs), or WaitFor without aExtendOnProgress.
  // Either way the same limits hold. True when the request was signalled (a reply or a refusal).
  bool AwaitReply(TROWaitingRequest& aRequest, uint32_t aTimeoutMs, bool aExtendOnProgress);
  // Reads len body bytes into aStream (emptied first) in blocks of up to 4096 bytes.
  bool PcReadStream(ThMemoryStream& aStream, int32_t len, TROWaitingRequest* aRequest);
  // See ClientSendPackage.
  bool Pc_IntSendData(int32_t DataID, ThMemoryStream& aStream, uint8_t ExtByte,
                      const TROProgressEvent& aOnProgress = nullptr, uint32_t aTimeoutMs = 0,
                      std::string* aError = nullptr);

  // ---- overridable behaviour (client overrides in TROPcClientWorker) ----
  virtual void DoIdle() {}
  virtual void DoWelcomed() {}
  virtual void DoConnected() {}
  virtual void DoConnectedAsyn() {}
  virtual void DoReconnected() {}
  virtual void DoReconnectedAsyn() {}
  virtual void PcDoReconnect(bool& lRetry) {}
  // A receive pass ended for a reason this side did not cause (a stop caused by a deactivation,
  // or by a caller that closed the connection, is not reported: whoever closed it reports why).
  virtual void DoReceiveStopped(TReceiveStop aStop, const std::string& aDetail) {}
  // Takes the stream; true when the frame was a reply to a waiting request or a server push.
  virtual bool DoReceivedPackage(int32_t DataID, std::unique_ptr<ThMemoryStream> aStream,
                                 uint8_t ExtByte) = 0;
  virtual std::string InvalidConnectionInfoText() { return "ROIOCP: Invalid Connection Info "; }
  virtual int32_t GetMaxPackageSize() { return kDefaultMaxPackageSize; }
  virtual void Create_hLog() = 0;
  virtual void LogSave() = 0;
  virtual void LogAdd(const std::string& ALog, int iIndex = -1) = 0;
  virtual void LogAddSave(const std::string& ALog, int iIndex = -1) = 0;
  virtual void LogClear() = 0;
  virtual bool InDestroyingState() = 0;
  virtual bool IsAutoReconnect() { return true; }
  virtual int32_t IsHttpProxy() { return 0; }
  virtual int32_t GetPcVersion() { return 0; }
  virtual void GetCmdOptions(TCmdOptions& CmdOptions) {}
  int32_t PcConnectionTimeOut() override { return 6000; }

  // ---- adapter owner: ping settings in milliseconds ----
  int32_t GetPingFrequency() const override { return fPingFrequency.load() * fSecondMs.load(); }
  int32_t GetPingTimeout() const override { return fPingTimeout.load() * fSecondMs.load(); }

  const TGUID& ClientID() const { return fClientID; }
  TROBaseSuperConnection* BaseSuperConnection() const { return FBaseSuperConnection; }

  // Fields (see the class comment for who touches what).
  TRecursiveTimedLock fInternalWriteLock;
  const TGUID fClientID;
  std::atomic<uint32_t> fLastData{0};
  std::atomic<int32_t> fPingFrequency{60};  // seconds a frame-head read waits
  std::atomic<int32_t> fPingTimeout{90};    // seconds other reads and the ping answer may take
  // Milliseconds in one "second" of the ping and reconnect settings: 1000, smaller in tests.
  std::atomic<int32_t> fSecondMs{1000};
  std::atomic<bool> fDisconnected{false};
  TROProgressEvent fOnProgress;
  TEvent fSendEvent{false, false};      // auto-reset: wakes the send thread
  TEvent fDelayEvent{true, false};      // the reconnect delay waits on it
  TEvent fWaitForConnect{true, false};  // set while a receive loop runs
  std::atomic<bool> bExitExecute{false};
  std::atomic<int32_t> NeedRecPackTotalBytes{0};
  std::atomic<int32_t> PreRecPackBytes{0};
  std::atomic<int32_t> RecPackBytes{0};
  std::atomic<uint32_t> InSendBytesNum{0};
  std::mutex PcSendPackListLock;
  IOCP_Operation_Data* PcSendList = nullptr;      // head of the send queue
  IOCP_Operation_Data* PcSendListLast = nullptr;  // tail
  std::atomic<int32_t> SendDataCount{0};
  std::string SendThreadActiveTime() const;
  // For the send thread: notes its wake-up, takes the whole queue.
  void SetSendThreadActiveTime(const std::string& aText);
  IOCP_Operation_Data* TakeSendQueue();

  // Statistics of the receive loop, for diagnosis and tests.
  std::atomic<int32_t> PingsSent{0};
  std::atomic<int32_t> ConnectionsServed{0};
  // Why the last receive pass ended (None before the first).
  TReceiveStop LastReceiveStop() const { return fLastStop.load(); }

 protected:
  // One receive pass over a connection; returns why it ended, with details in aDetail.
  // aClosedHere: the connection had been closed by this side when the read failed.
  TReceiveStop ReceivePass(int32_t c, std::string& aDetail, bool& aClosedHere);
  // Acts on one frame head; None to go on, otherwise why the pass must stop.
  TReceiveStop HandleFrame(const TCMDCommHead& head, std::string& aDetail);
  void WriteFrame(int32_t DataID, ThMemoryStream& aStream, uint8_t ExtByte,
                  const TROProgressEvent& aOnProgress);
  void ReportProgress(const TROProgressEvent& aOnProgress, TProgressType aType,
                      TProgressDirection aDir, int64_t aDone, int64_t aTotal);
  // Wakes a request waiting under DataID whose frame could not be sent.
  void FailWaitingRequest(int32_t DataID);

  TROBaseSuperConnection* const FBaseSuperConnection;  // not owned

 private:
  // ---- the read role: who reads the socket ----
  // One reader at a time: the receive thread for one frame at a time, or a caller from the start
  // of its wait to its end (the main thread gives the role back while it serves its synchronize
  // queue). While callers come one after the other the receive
  // thread keeps off the socket (kCallerQuiet after the last call ends), so that a reply wakes
  // only its caller; frames that arrive meanwhile wait in the system's buffer for the next reader.
  // A stop a caller meets while reading (a frame that answers nothing, a failed read) closes the
  // connection and is handed to the receive thread, whose pass ends with it as if it had read the
  // frame itself.
  bool TakeReadRole(uint32_t aConnection);
  void ReleaseReadRole();
  // Returns the number of the pass that ends with the stop.
  uint64_t CallerStopped(TReceiveStop aStop, const std::string& aDetail, bool aClosedHere);
  // Waits (at most aMs) until the receive thread has ended pass aPass and reported its stop, so
  // that a failed call's own text comes after the stop's, as when the receive thread read it.
  void AwaitPassClosed(uint64_t aPass, int32_t aMs);
  // The receive thread's turn: waits while callers read; a stop a caller recorded, else None.
  TReceiveStop ReceiverTakeRole(std::string& aDetail, bool& aClosedHere);
  void ReceiverReleaseRole();
  // Whether a caller waits for a hand-over that has not come yet (fRoleLock held).
  bool HandOffsWaiting() const;
  // A pass opens the socket to callers; closing it waits for a caller still reading to leave.
  void OpenPass();
  void ClosePass();
  // The clock of one caller's wait, with the limits of TROWaitingRequest::WaitForProcess.
  struct TReplyWait {
    TReplyWait(TROWaitingRequest& aRequest, uint32_t aTimeoutMs, bool aExtendOnProgress);
    // Milliseconds left (0: the wait is over); new reply bytes restart the time when extending.
    uint32_t Left();
    TROWaitingRequest& Request;
    const uint32_t TimeoutMs;
    const bool Extend;
    const uint32_t Begin;
    uint32_t Start;
    uint32_t Progress;
    uint64_t Overall = 0;
    uint64_t StopPass = 0;  // the pass whose end the caller's stop was handed to (0: none)
  };
  enum class TOwnRead { Signaled, Failed, ServeQueue };
  // The read loop of a caller that holds the role; on the main thread it returns ServeQueue after
  // each quiet 50 ms for the synchronize queue to be served.
  TOwnRead ReadOwnReply(TROWaitingRequest& aRequest, TReplyWait& aWait, bool aOnMain);

  std::mutex fRoleLock;
  std::condition_variable fRoleChanged;
  bool fCallerReading = false;  // a caller holds the role
  bool fReceiverReading = false;
  bool fPassOpen = false;
  uint64_t fPassesOpened = 0, fPassesClosed = 0;  // fRoleLock
  // Requests whose callers wait for a reply to be handed over (the receive thread reads for them).
  std::vector<TROWaitingRequest*> fHandOffs;
  std::chrono::steady_clock::time_point fLastCallEnd{};
  TReceiveStop fCallerStop = TReceiveStop::None;
  std::string fCallerStopDetail;
  bool fCallerStopClosedHere = false;
  // A ping of ours that no answer has met yet (whoever reads the answer clears it).
  std::atomic<bool> fPingOutstanding{false};

  std::atomic<TReceiveStop> fLastStop{TReceiveStop::None};
  mutable std::mutex fSendTimeLock;
  std::string fSendThreadActiveTime;
};

// The client variant: reports to its channel.
class TROPcClientWorker : public TROPcBaseChannelWorker {
 public:
  TROPcClientWorker(TROIOCPBaseTCPChannel* aOwner, TROBaseSuperConnection* ABaseSuperConnection);
  ~TROPcClientWorker() override;

  void DoWelcomed() override;
  void DoConnected() override;
  void DoConnectedAsyn() override;
  void DoReconnected() override;
  void DoReconnectedAsyn() override;
  void PcDoReconnect(bool& lRetry) override;
  void DoReceiveStopped(TReceiveStop aStop, const std::string& aDetail) override;
  bool DoReceivedPackage(int32_t DataID, std::unique_ptr<ThMemoryStream> aStream,
                         uint8_t ExtByte) override;
  int32_t GetMaxPackageSize() override;
  void Create_hLog() override;
  void LogSave() override;
  void LogAdd(const std::string& ALog, int iIndex = -1) override;
  void LogAddSave(const std::string& ALog, int iIndex = -1) override;
  // Whether LogAdd keeps lines (logs enabled and the channel's SaveLogs on): a caller builds a
  // line only then, as its time stamp alone reads the time zone on first use.
  bool Logging() const;
  void LogClear() override;
  bool InDestroyingState() override;
  bool IsAutoReconnect() override;
  int32_t IsHttpProxy() override;
  int32_t GetPcVersion() override;
  void GetCmdOptions(TCmdOptions& CmdOptions) override;
  int32_t PcConnectionTimeOut() override;

  // The worker's log lines (empty without a log); for diagnosis and tests.
  std::vector<std::string> LogLines();

  TROIOCPBaseTCPChannel* const fOwner;

 private:
  std::mutex fLogLock;
  std::unique_ptr<ThLog> fLog;
};

// Connects, greets, then runs the receive loop. Freed by the channel.
class TROClientThread : public TBaseThread {
 public:
  TROClientThread(TROIOCPBaseTCPChannel* aOwner, TROPcClientWorker* aChannel);
  ~TROClientThread() override;
  std::atomic<bool> fConnecting{true};

 protected:
  void RunThread() override;

 private:
  void GiveUp();
  TROIOCPBaseTCPChannel* const fOwner;
  TROPcClientWorker* const fChannel;
};

// Drains the worker's send queue. Freed by the channel.
class TROClientSendThread : public TBaseThread {
 public:
  explicit TROClientSendThread(TROPcBaseChannelWorker* aChannel);
  ~TROClientSendThread() override;

 protected:
  void RunThread() override;

 private:
  TROPcBaseChannelWorker* const fChannel;
};

}  // namespace tolvex
