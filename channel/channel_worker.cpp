/*
 * Client side of a framed TCP channel: it connects and greets the server, writes frames, and reads
 * the server's frames until the connection ends. ConnectAndWelcome performs connect, welcome pack,
 * answer check and server options. DoExecute then runs ReceivePass for each connection and
 * PcDoReconnect between them. Writers share fInternalWriteLock, a recursive lock with a time
 * limit. Reading is shared between the receive thread and callers in AwaitReply through the read
 * role under fRoleLock: a caller may read its own reply while the receive thread stays off the
 * socket. Queued frames pass through a linked list that TROClientSendThread drains.
 */
#include "channel/channel_worker.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channel/pool_events.h"
#include "channel/tcp_channel.h"
#include "platform/sync/main_thread_sync.h"
#include "platform/text/date_time.h"
#include "platform/text/text_helpers.h"
#include "support/data_id.h"
#include "support/process_objects.h"
#include "support/thread_pool.h"

namespace tolvex {

namespace {

// Writes go out in runs of whole blocks: the bytes on the wire are the same as block by block,
// with far fewer system calls for large bodies.
constexpr int32_t kBlocksPerWrite = 32;
// During a long write or read, progress events go out at most once per 500 ms interval.
constexpr uint32_t kProgressEveryMs = 500;

// Writes to the process-wide auto-save log thread, and does nothing when there is none.
void LogToProcessLog(const std::string& aText) {
  TLogThread* t = LogAutoSaveThread;
  if (t != nullptr) t->LogAddSave(aText);
}

using TWriteLock = std::unique_lock<TRecursiveTimedLock>;

}  // namespace

// The codes "01" to "10" are the same strings the receive paths write with LogAddSave, so a saved
// code can be matched to its stop.
const char* ReceiveStopName(TReceiveStop aStop) {
  switch (aStop) {
    case TReceiveStop::None: return "None";
    case TReceiveStop::ExitOnFrame: return "01";
    case TReceiveStop::ServerDropPing: return "02";
    case TReceiveStop::OptionsTooLarge: return "03";
    case TReceiveStop::OptionsShort: return "04";
    case TReceiveStop::NegativeLength: return "05";
    case TReceiveStop::FrameTooLarge: return "06";
    case TReceiveStop::BodyShort: return "07";
    case TReceiveStop::Unrouted: return "08";
    case TReceiveStop::ReadFailed: return "09";
    case TReceiveStop::ExitOnIdle: return "10";
    case TReceiveStop::UnknownCommand: return "UnknownCommand";
    case TReceiveStop::PingTimeout: return "PingTimeout";
    case TReceiveStop::WriteFailed: return "WriteFailed";
    case TReceiveStop::NotConnected: return "NotConnected";
    case TReceiveStop::Closing: return "Closing";
    case TReceiveStop::Failure: return "Failure";
  }
  return "?";
}

// Values outside the enumeration fall through to "?".
const char* ReceiveStopText(TReceiveStop aStop) {
  switch (aStop) {
    case TReceiveStop::None: return "the receive loop runs";
    case TReceiveStop::ExitOnFrame: return "a frame head arrived while the channel was closing";
    case TReceiveStop::ServerDropPing: return "the server asked to drop the connection";
    case TReceiveStop::OptionsTooLarge: return "the server's options were larger than allowed";
    case TReceiveStop::OptionsShort: return "the server's options could not be read completely";
    case TReceiveStop::NegativeLength: return "a data frame announced a negative length";
    case TReceiveStop::FrameTooLarge: return "a data frame was larger than MaxPackageSize";
    case TReceiveStop::BodyShort: return "a data frame body could not be read completely";
    case TReceiveStop::Unrouted: return "a data frame answered no waiting request";
    case TReceiveStop::ReadFailed: return "reading from the connection failed";
    case TReceiveStop::ExitOnIdle: return "the channel was closing";
    case TReceiveStop::UnknownCommand: return "the server sent an unknown command";
    case TReceiveStop::PingTimeout: return "the server did not answer a ping in time";
    case TReceiveStop::WriteFailed: return "a ping or ping answer could not be written";
    case TReceiveStop::NotConnected: return "the connection was gone";
    case TReceiveStop::Closing: return "the channel was closing";
    case TReceiveStop::Failure: return "the receive loop failed";
  }
  return "?";
}

// ---- TRecursiveTimedLock ----

bool TRecursiveTimedLock::try_lock_until(std::chrono::steady_clock::time_point aDeadline) {
  // Re-entry by the owning thread only raises the depth. Any other thread waits until the depth is
  // 0, without limit when the deadline is time_point::max(), and otherwise returns false once the
  // deadline passes.
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(fLock);
  if (fDepth > 0 && fOwner == me) {
    ++fDepth;
    return true;
  }
  if (aDeadline == std::chrono::steady_clock::time_point::max())
    fFree.wait(g, [this] { return fDepth == 0; });
  else if (!fFree.wait_until(g, aDeadline, [this] { return fDepth == 0; }))
    return false;
  fOwner = me;
  fDepth = 1;
  return true;
}

// Only the unlock that brings the depth back to 0 clears the owner and wakes one waiting thread.
void TRecursiveTimedLock::unlock() {
  std::lock_guard<std::mutex> g(fLock);
  if (--fDepth == 0) {
    fOwner = std::thread::id();
    fFree.notify_one();
  }
}

// ---- ThBaseChannelWorker ----

ThBaseChannelWorker::ThBaseChannelWorker() : fCreateTime(GetTickCount()) {
  // The count is 1 while the object is built and drops back to 0 afterwards.
  fRefCount.store(0);
}

// Returns the server options and the state flags to their fresh values.
void ThBaseChannelWorker::ResetOptions() {
  {
    std::lock_guard<std::mutex> g(fOptionsLock);
    fOptions = TServerOptions{};
  }
  fIsDeaded.store(0);
  fDeadCode.store(0);
  fPcVersion.store(0);
  fIsOptioned.store(false);
  fConnected.store(false);
  bDestroying.store(false);
}

// The exchange makes only the first call return true; later calls return false. aReason is not
// used.
bool ThBaseChannelWorker::Channel_DoDead(int32_t /*aReason*/) {
  std::lock_guard<std::mutex> g(DeadLock);
  return fIsDeaded.exchange(1) == 0;
}

// Returned as a copy taken under the lock, so the caller sees one consistent set of fields.
ThBaseChannelWorker::TServerOptions ThBaseChannelWorker::ServerOptions() const {
  std::lock_guard<std::mutex> g(fOptionsLock);
  return fOptions;
}

// ---- TROPcBaseChannelWorker ----

TROPcBaseChannelWorker::TROPcBaseChannelWorker(TROBaseSuperConnection* ABaseSuperConnection)
    : fClientID(TGUID::New()), FBaseSuperConnection(ABaseSuperConnection) {
  // A worker cannot exist without a connection. The connection gets a back link to its owner.
  if (ABaseSuperConnection == nullptr) throw Exception("ABaseSuperConnection must be specified");
  FBaseSuperConnection->FOwner = this;
}

// bDestroying is set first. Taking the write lock then waits for a sender in the middle of a
// frame, and fWaitForConnect is released so waiters do not block. Frames still queued are freed
// unsent: their streams are deleted and the items go back to BufPools.
TROPcBaseChannelWorker::~TROPcBaseChannelWorker() {
  bDestroying.store(true);
  {
    // A sender that still holds the lock finishes its frame first.
    std::lock_guard<TRecursiveTimedLock> g(fInternalWriteLock);
    fWaitForConnect.SetEvent();
  }
  IOCP_Operation_Data* item = TakeSendQueue();
  while (item != nullptr) {
    IOCP_Operation_Data* next = item->NextBuf;
    delete item->DataStream;
    item->DataStream = nullptr;
    if (BufPools != nullptr) BufPools->ReleaseInstance(item);
    item = next;
  }
  // The back link is cleared only while it still points at this worker.
  if (FBaseSuperConnection->FOwner == this) FBaseSuperConnection->FOwner = nullptr;
}

std::string TROPcBaseChannelWorker::SendThreadActiveTime() const {
  std::lock_guard<std::mutex> g(fSendTimeLock);
  return fSendThreadActiveTime;
}

void TROPcBaseChannelWorker::SetSendThreadActiveTime(const std::string& aText) {
  std::lock_guard<std::mutex> g(fSendTimeLock);
  fSendThreadActiveTime = aText;
}

// The five gate and server fields are always taken. GateAppID is taken only when n > 49, and the
// PC's outside address only when n > 57. For example, n = 50 sets GateAppID but leaves the PC
// address as it was. fIsOptioned is set afterwards.
void TROPcBaseChannelWorker::ApplyServerOptions(const uint8_t* data, int32_t n) {
  const TOptions o = OptionsFromAnswer(data, n);
  {
    std::lock_guard<std::mutex> g(fOptionsLock);
    fOptions.ServerGateID = o.ServerGateID;
    fOptions.ServerInsideIP = o.ServerInsideIP;
    fOptions.ServerInsidePort = o.ServerInsidePort;
    fOptions.ServerOutsideIP = o.ServerOutsideIP;
    fOptions.ServerOutsidePort = o.ServerOutsidePort;
    // The thresholds are the server's; they do not match the fields' ends on purpose.
    if (n > 49) fOptions.GateAppID = o.IfGateAppID;
    if (n > 57) {
      fOptions.PcOutsideIP = o.PcOutsideIP;
      fOptions.PcOutsidePort = o.PcOutsidePort;
    }
  }
  fIsOptioned.store(true);
}

// The sequence is fixed. It builds the options (the owner's event may change them) and writes the
// welcome pack under the write lock. It then reads the fixed-size answer and checks it against
// fClientID, reads a head whose Value is the options length, reads that body and applies it. Any
// exception on the way is logged, copied into aError, and closes the connection.
bool TROPcBaseChannelWorker::Client_Welcome(std::string* aError) {
  TROBaseSuperConnection& conn = *FBaseSuperConnection;
  std::string failure;
  try {
    TCmdOptions options = InitialClientCmdOptions(fClientID, IsHttpProxy() != 0, GetPcVersion());
    GetCmdOptions(options);  // the options event may raise: the attempt then fails
    const auto request = EncodeWelcomePack(fClientID, GetMaxPackageSize(), options);
    {
      const int32_t limit = GetPingTimeout();
      TWriteLock g(fInternalWriteLock, std::chrono::milliseconds(limit));
      // A write lock not obtained within the ping timeout becomes the attempt's failure.
      if (!g.owns_lock()) throw Exception("the connection stayed busy");
      conn.SetWriteTimeout(limit);
      conn.WriteBuffer(request.data(), kWelcomePackSize);
      fLastData.store(GetTickCount());
    }
    uint8_t answer[kWelcomeAnswerSize];
    conn.ReadBuffer(answer, kWelcomeAnswerSize);
    if (!CheckConnectionAnswer(answer, fClientID)) throw Exception("wrong connection answer");
    uint8_t head[kCommHeadSize];
    conn.ReadBuffer(head, kCommHeadSize);
    const int32_t n = DecodeCommHead(head).Value;
    // A length no frame could have cannot be read either.
    if (n < 0 || n > GetMaxPackageSize()) throw Exception("invalid options length");
    std::vector<uint8_t> body(static_cast<size_t>(n));
    if (n > 0) conn.ReadBuffer(body.data(), n);
    ApplyServerOptions(body.data(), n);
    // Counts greeted connections. A waiting request remembers the number it was sent on, so
    // TakeReadRole and ReadOwnReply never read its reply from a later connection.
    fConnectionNumber.fetch_add(1);
    fConnected.store(true);
    DoWelcomed();
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  LogAdd(Fmt("%s: Client_Welcome失败: %s ", NowText().c_str(), failure.c_str()));
  if (aError != nullptr) *aError = "Client_Welcome: " + failure;
  CloseConnection();
  return false;
}

// aOnConnected runs after the TCP connect and before the greeting. An exception from either closes
// the connection and is returned as the error text.
bool TROPcBaseChannelWorker::ConnectAndWelcome(const std::string& aHost, int32_t aPort,
                                               std::string& aError,
                                               const std::function<void()>& aOnConnected) {
  try {
    if (bExitExecute.load()) throw Exception("channel deactivated");
    FBaseSuperConnection->Client_Connect(aHost, aPort);
    if (aOnConnected) aOnConnected();
  } catch (const std::exception& e) {
    aError = e.what();
    CloseConnection();
    return false;
  }
  // A stop that came while connecting: the new connection is closed at once, never greeted.
  if (bExitExecute.load()) {
    aError = "channel deactivated";
    CloseConnection();
    return false;
  }
  return Client_Welcome(&aError);
}

// The exit pack goes out only once per connection. fDisconnected gates it and is set here, and
// DoExecute clears it at the start of each pass. An exception from Disconnect is logged, not
// passed on.
void TROPcBaseChannelWorker::CloseConnection() {
  if (!fDisconnected.load()) SendExitPack();
  fConnected.store(false);
  fDisconnected.store(true);
  try {
    FBaseSuperConnection->Disconnect();
  } catch (const std::exception& e) {
    LogAdd(Fmt("%s: CloseConnection: %s ", NowText().c_str(), e.what()));
  }
  // A receive thread that keeps off the socket for callers looks at it again now.
  std::lock_guard<std::mutex> g(fRoleLock);
  fRoleChanged.notify_all();
}

// The caller's event takes precedence over the worker's own fOnProgress. With neither set, nothing
// is reported.
void TROPcBaseChannelWorker::ReportProgress(const TROProgressEvent& aOnProgress,
                                            TProgressType aType, TProgressDirection aDir,
                                            int64_t aDone, int64_t aTotal) {
  const TROProgressEvent& target = aOnProgress ? aOnProgress : fOnProgress;
  if (target) target(this, aType, aDir, aDone, aTotal);
}

// The caller holds fInternalWriteLock, since Pc_IntSendData takes it. A body up to kSendBlockSize
// goes out with the head in one write. A larger one goes out as the head followed by runs of up to
// kBlocksPerWrite whole blocks and then the remainder. For example, 40 blocks and 10 bytes become
// runs of 32 blocks, 8 blocks and 10 bytes.
void TROPcBaseChannelWorker::WriteFrame(int32_t DataID, ThMemoryStream& aStream, uint8_t ExtByte,
                                        const TROProgressEvent& aOnProgress) {
  TROBaseSuperConnection& conn = *FBaseSuperConnection;
  const int32_t size = aStream.Size();
  const uint8_t* body = aStream.Memory();
  TSendPackHead h;
  h.ExtByte = ExtByte;
  h.DataID = DataID;
  h.PackSize = size;
  // The head and a small body go out in one write: the bytes are the same, the latency lower.
  uint8_t first[kSendPackHeadSize + kSendBlockSize];
  EncodeSendPackHead(h, first);
  const int32_t firstBody = std::min(size, kSendBlockSize);
  if (size <= kSendBlockSize) {
    if (firstBody > 0) std::memcpy(first + kSendPackHeadSize, body, static_cast<size_t>(firstBody));
    int32_t wire = firstBody;
    // The head keeps the real PackSize. Only the bytes on the wire are zero-padded up to
    // kMinBlockSize, and an empty body sends the head alone.
    if (firstBody > 0 && firstBody < kMinBlockSize) {
      std::memset(first + kSendPackHeadSize + firstBody, 0,
                  static_cast<size_t>(kMinBlockSize - firstBody));
      wire = kMinBlockSize;
    }
    conn.WriteBuffer(first, kSendPackHeadSize + wire);
    fLastData.store(GetTickCount());
    return;
  }
  conn.WriteBuffer(first, kSendPackHeadSize);
  fLastData.store(GetTickCount());
  uint32_t lastReport = GetTickCount();
  int32_t pos = 0;
  while (pos < size) {
    const int32_t remaining = size - pos;
    const int32_t fullBlocks = std::min(remaining / kSendBlockSize, kBlocksPerWrite);
    const int32_t run = fullBlocks > 0 ? fullBlocks * kSendBlockSize : remaining;
    conn.WritePackEx(DataID, body + pos, run);  // a final block under 6 bytes is padded
    pos += run;
    fLastData.store(GetTickCount());
    // Small bodies never get here, so they report only ptStart and ptDone.
    if (TicksSince(lastReport) > kProgressEveryMs) {
      lastReport = GetTickCount();
      ReportProgress(aOnProgress, ptInProgress, pdSending, pos, size);
    }
  }
}

// Finds the waiting request by its DataID text. It gets kSendFailedErrorCode and is signalled, so
// its waiter wakes at once instead of running to its time-out. An unknown DataID is ignored.
void TROPcBaseChannelWorker::FailWaitingRequest(int32_t DataID) {
  TROWaitingRequestList* list = WaitingRequestList;
  if (list == nullptr) return;
  TROWaitingRequestPtr request = list->ObjectFromStr(std::to_string(DataID));
  if (!request) return;
  request->ResultErrorCode.store(kSendFailedErrorCode);
  request->Signal();
}

// The time limit is aTimeoutMs, or the ping timeout when that is 0. While destroying, only frames
// of 10240 bytes or less are still sent. The connection is checked again after the lock is
// obtained, since it may have dropped during the wait. Progress always ends with ptDone, carrying
// the full size on success and 0 on failure.
bool TROPcBaseChannelWorker::Pc_IntSendData(int32_t DataID, ThMemoryStream& aStream,
                                            uint8_t ExtByte, const TROProgressEvent& aOnProgress,
                                            uint32_t aTimeoutMs, std::string* aError) {
  const int32_t size = aStream.Size();
  const uint32_t limit = aTimeoutMs > 0 ? aTimeoutMs : static_cast<uint32_t>(GetPingTimeout());
  std::string failure;
  bool dropped = false;
  if (InDestroyingState() && size > 10240) {
    failure = "the channel is being destroyed";
  } else if (!fConnected.load()) {
    // Only a greeted connection carries frames.
    failure = "No connection available";
  } else {
    TWriteLock g(fInternalWriteLock, std::chrono::milliseconds(limit));
    if (!g.owns_lock()) {
      failure =
          "the connection stayed busy with another frame for " + std::to_string(limit) + " ms";
    } else if (!fConnected.load()) {
      failure = "No connection available";
    } else {
      NeedRecPackTotalBytes.store(0);
      aStream.Seek(0, soBeginning);
      fLastData.store(GetTickCount());
      // Counts bytes being written. It is lowered again after WriteFrame whether or not it threw.
      InSendBytesNum.fetch_add(static_cast<uint32_t>(size));
      ReportProgress(aOnProgress, ptStart, pdSending, 0, size);
      FBaseSuperConnection->SetWriteTimeout(static_cast<int32_t>(limit));
      try {
        WriteFrame(DataID, aStream, ExtByte, aOnProgress);
      } catch (const std::exception& e) {
        failure = e.what();
        dropped = true;
        LogToProcessLog(Fmt("%s: Pc_IntSendData (%s)", NowText().c_str(), e.what()));
      }
      InSendBytesNum.fetch_sub(static_cast<uint32_t>(size));
      // Part of a frame may be on the wire: nothing can follow it on this connection.
      if (dropped) CloseConnection();
    }
  }
  ReportProgress(aOnProgress, ptDone, pdSending, failure.empty() ? size : 0, size);
  if (failure.empty()) return true;
  LogAdd(Fmt("%s: Pc_IntSendData(%d) 失败: %s ", NowText().c_str(), DataID, failure.c_str()));
  if (aError != nullptr) *aError = failure;
  FailWaitingRequest(DataID);
  return false;
}

bool TROPcBaseChannelWorker::ClientSendPackage(ThMemoryStream& aData, int32_t Id, uint8_t ExtByte,
                                               uint32_t aTimeoutMs, std::string* aError) {
  return ClientSendPackage_OnProcess(aData, Id, ExtByte, nullptr, aTimeoutMs, aError);
}

bool TROPcBaseChannelWorker::ClientSendPackage_OnProcess(ThMemoryStream& aData, int32_t Id,
                                                         uint8_t ExtByte,
                                                         const TROProgressEvent& aOnProgress,
                                                         uint32_t aTimeoutMs, std::string* aError) {
  // An Id of 0 means a fresh DataID is drawn.
  return Pc_IntSendData(Id != 0 ? Id : NewDataID(), aData, ExtByte, aOnProgress, aTimeoutMs,
                        aError);
}

bool TROPcBaseChannelWorker::ClientSendUserPackage(ThMemoryStream& aData, int32_t Id,
                                                   uint32_t aTimeoutMs, std::string* aError) {
  return ClientSendUserPackage_OnProcess(aData, Id, nullptr, aTimeoutMs, aError);
}

bool TROPcBaseChannelWorker::ClientSendUserPackage_OnProcess(ThMemoryStream& aData, int32_t Id,
                                                             const TROProgressEvent& aOnProgress,
                                                             uint32_t aTimeoutMs,
                                                             std::string* aError) {
  // When CompressUserPackage returns null, the original stream is sent unchanged.
  std::unique_ptr<ThMemoryStream> zipped = CompressUserPackage(aData);
  return ClientSendPackage_OnProcess(zipped ? *zipped : aData, Id, kUserPackExtByte, aOnProgress,
                                     aTimeoutMs, aError);
}

// Copies the data, so the caller's stream is free as soon as this returns. The copy is appended at
// the list's tail under the lock, SendDataCount goes up, and fSendEvent wakes the send thread.
// Nothing is queued while destroying or without BufPools.
void TROPcBaseChannelWorker::ClientAddSendData(ThMemoryStream& aData, int32_t Id, uint8_t ExtByte) {
  if (InDestroyingState() || BufPools == nullptr) return;
  auto copy = std::make_unique<ThMemoryStream>();
  // Only a user package has a zip-size field to honour.
  std::unique_ptr<ThMemoryStream> zipped;
  if (ExtByte == kUserPackExtByte && aData.Size() >= UserPackHeadSize)
    zipped = CompressUserPackage(aData);
  if (zipped)
    copy->CutFrom(*zipped);
  else if (aData.Size() > 0)
    copy->WriteBuffer(aData.Memory(), aData.Size());
  copy->Seek(0, soBeginning);
  IOCP_Operation_Data* item = BufPools->GetInstance();
  item->DataStream = copy.release();
  item->DataID = Id;
  item->OprtType = ExtByte;
  item->NextBuf = nullptr;
  {
    std::lock_guard<std::mutex> g(PcSendPackListLock);
    if (PcSendListLast != nullptr)
      PcSendListLast->NextBuf = item;
    else
      PcSendList = item;
    PcSendListLast = item;
  }
  SendDataCount.fetch_add(1);
  fSendEvent.SetEvent();
}

// Detaches the whole list in one step; the caller then owns the chain through NextBuf. Frames
// added afterwards start a new list.
IOCP_Operation_Data* TROPcBaseChannelWorker::TakeSendQueue() {
  std::lock_guard<std::mutex> g(PcSendPackListLock);
  IOCP_Operation_Data* head = PcSendList;
  PcSendList = nullptr;
  PcSendListLast = nullptr;
  return head;
}

// Sends a bare ScCmdNoAck head carrying Error in its ExtByte. It returns false when not connected
// or when the write lock stays busy for the ping timeout. A write failure closes the connection.
bool TROPcBaseChannelWorker::SendError(int32_t Id, uint8_t Error) {
  if (!fConnected.load()) return false;
  const auto b = CommHeadBytes(ScCmdNoAck, Id, Error);
  const int32_t limit = GetPingTimeout();
  TWriteLock g(fInternalWriteLock, std::chrono::milliseconds(limit));
  if (!g.owns_lock()) return false;
  try {
    FBaseSuperConnection->SetWriteTimeout(limit);
    FBaseSuperConnection->WriteBuffer(b.data(), kCommHeadSize);
  } catch (const std::exception& e) {
    LogAdd(Fmt("%s: SendError: %s ", NowText().c_str(), e.what()));
    CloseConnection();
    return false;
  }
  fLastData.store(GetTickCount());
  return true;
}

// The stream is sized to len, then filled by as many ReadBufferSome calls as needed.
// ProgressPosition follows pos, so a waiter that extends its wait on progress sees each chunk. A
// read returning 0 before len makes the result false. An exception is reported as ptDone and then
// rethrown.
bool TROPcBaseChannelWorker::PcReadStream(ThMemoryStream& aStream, int32_t len,
                                          TROWaitingRequest* aRequest) {
  const TROProgressEvent noEvent;
  const TROProgressEvent& progress =
      aRequest != nullptr && aRequest->OnProgress ? aRequest->OnProgress : noEvent;
  aStream.Clear();
  ReportProgress(progress, ptStart, pdReceiving, 0, len);
  PreRecPackBytes.store(0);
  RecPackBytes.store(0);
  aStream.SetSize(len);
  bool ok = true;
  int32_t pos = 0;
  uint32_t lastReport = GetTickCount();
  try {
    while (pos < len) {
      // Whatever has arrived, up to the rest of the body: few system calls for large bodies,
      // and the waiting caller sees progress as soon as bytes come.
      const int32_t n = FBaseSuperConnection->ReadBufferSome(aStream.Memory() + pos, len - pos);
      // A closing application or channel aborts even a long body between two reads.
      if (AppClosing.load() || bExitExecute.load()) throw Exception("PcReadStream 过程中被退出");
      RecPackBytes.fetch_add(n);
      pos += n;
      if (aRequest != nullptr) aRequest->ProgressPosition.store(static_cast<uint32_t>(pos));
      if (TicksSince(lastReport) > kProgressEveryMs) {
        lastReport = GetTickCount();
        ReportProgress(progress, ptInProgress, pdReceiving, pos, len);
      }
      if (n == 0) {
        ok = false;
        break;
      }
      fLastData.store(GetTickCount());
    }
  } catch (const std::exception& e) {
    LogAdd(Fmt("%s: PcReadStream 异常: %s ", NowText().c_str(), e.what()));
    ReportProgress(progress, ptDone, pdReceiving, pos, len);
    throw;
  }
  ReportProgress(progress, ptDone, pdReceiving, pos, len);
  return ok;
}

// Dispatches one decoded head by its CMD. TReceiveStop::None means reading goes on; any other
// value ends the pass, with aDetail carrying the context.
TReceiveStop TROPcBaseChannelWorker::HandleFrame(const TCMDCommHead& head, std::string& aDetail) {
  TROBaseSuperConnection& conn = *FBaseSuperConnection;
  switch (head.CMD) {
    case CmdPackData: {
      // Any data frame shows the server is alive, so an outstanding ping is no longer waited for.
      fPingOutstanding.store(false);
      const int32_t len = conn.ReadInteger();
      if (len < 0) {
        LogAddSave("05");
        return TReceiveStop::NegativeLength;
      }
      if (len > GetMaxPackageSize()) {
        LogAddSave("06");
        return TReceiveStop::FrameTooLarge;
      }
      TROWaitingRequestPtr request;
      if (TROWaitingRequestList* list = WaitingRequestList; list != nullptr)
        request = list->ObjectFromStr(std::to_string(head.Value));
      // Tells the waiting request which worker is reading its reply.
      if (request) request->MonitorChannelWorker.store(this);
      auto stream = std::make_unique<ThMemoryStream>();
      if (!PcReadStream(*stream, len, request.get())) {
        LogAddSave("07");
        return TReceiveStop::BodyShort;
      }
      request.reset();
      stream->Seek(0, soBeginning);
      // False means no waiting request took this DataID, which ends the pass as Unrouted.
      if (!DoReceivedPackage(head.Value, std::move(stream), head.ExtByte)) {
        LogAddSave("08");
        aDetail = "DataID " + std::to_string(head.Value);
        return TReceiveStop::Unrouted;
      }
      fLastData.store(GetTickCount());
      return TReceiveStop::None;
    }
    case ScCmdAck:
      return TReceiveStop::None;
    // The ExtByte becomes the waiting request's error code and the request is woken. kNoAckIgnored
    // and unknown DataIDs are dropped.
    case ScCmdNoAck: {
      if (head.ExtByte == kNoAckIgnored) return TReceiveStop::None;
      TROWaitingRequestPtr request;
      if (TROWaitingRequestList* list = WaitingRequestList; list != nullptr)
        request = list->ObjectFromStr(std::to_string(head.Value));
      if (request) {
        request->ResultErrorCode.store(head.ExtByte);
        request->Signal();
      }
      return TReceiveStop::None;
    }
    case CmdPing: {
      // This one ping value is the server's request to end the connection, not a liveness check.
      if (head.Value == kServerDropPingValue) {
        LogAddSave("02");
        return TReceiveStop::ServerDropPing;
      }
      const TCMDCommHead reply = PingReplyFor(head);
      uint8_t b[kCommHeadSize];
      EncodeCommHead(reply, b);
      // The answer waits for a sender at most PingTimeout; a sender that stalls longer drops the
      // connection itself, and one that is busy for longer is proof enough that we live.
      const int32_t limit = GetPingTimeout();
      TWriteLock g(fInternalWriteLock, std::chrono::milliseconds(limit));
      if (!g.owns_lock()) {
        LogAdd(Fmt("%s: Ping(%d) 未回复: 写锁忙 ", NowText().c_str(), head.Value));
        return TReceiveStop::None;
      }
      try {
        conn.SetWriteTimeout(limit);
        conn.WriteBuffer(b, kCommHeadSize);
      } catch (const std::exception& e) {
        aDetail = e.what();
        CloseConnection();
        return TReceiveStop::WriteFailed;
      }
      fLastData.store(GetTickCount());
      return TReceiveStop::None;
    }
    case CmdPingReply:
      fPingOutstanding.store(false);
      return TReceiveStop::None;
    // Value is the options body length. A length above MaxPackageSize closes the connection. A
    // negative length is turned into an exception so it takes the same OptionsShort exit as a
    // short read. A valid body is applied as during the welcome.
    case CmdOptions: {
      const int32_t n = head.Value;
      if (n > GetMaxPackageSize()) {
        CloseConnection();
        LogAddSave("03");
        return TReceiveStop::OptionsTooLarge;
      }
      // The max keeps the vector size non-negative for n < 0, which the check below then rejects.
      std::vector<uint8_t> body(static_cast<size_t>(std::max(n, 0)));
      try {
        if (n < 0) throw Exception("negative options length");
        if (n > 0) conn.ReadBuffer(body.data(), n);
      } catch (const std::exception& e) {
        aDetail = e.what();
        LogAddSave("04");
        return TReceiveStop::OptionsShort;
      }
      ApplyServerOptions(body.data(), n);
      return TReceiveStop::None;
    }
    // Kept for later reading; it does not end the pass.
    case ScCmdDeadCode:
      fDeadCode.store(head.Value);
      return TReceiveStop::None;
    default:
      LogAdd(Fmt("%s: 不可识别的 CMD : %d ", NowText().c_str(), head.CMD));
      aDetail = "CMD " + std::to_string(head.CMD);
      return TReceiveStop::UnknownCommand;
  }
}

// One connection's receive loop. c is DoExecute's pass count, so c > 1 means a reconnection. It
// returns why the pass ended, and aClosedHere says whether this side closed the connection.
TReceiveStop TROPcBaseChannelWorker::ReceivePass(int32_t c, std::string& aDetail,
                                                 bool& aClosedHere) {
  TROBaseSuperConnection& conn = *FBaseSuperConnection;
  if (IsAutoReconnect())
    LogAdd(Fmt("%s: Before Welcome GUID: %s ", NowText().c_str(), fClientID.ToString().c_str()));
  if (bExitExecute.load()) return TReceiveStop::Closing;
  // Wakes threads that wait for the connection to come up.
  fWaitForConnect.SetEvent();
  ConnectionsServed.fetch_add(1);
  DoConnected();
  if (IsAutoReconnect() && c > 1) DoReconnected();
  fLastData.store(GetTickCount());
  int32_t idle = 0;
  fDeadCode.store(0);
  fPingOutstanding.store(false);
  // Callers may take the read role only while a pass is open.
  OpenPass();
  bool first = true;
  while (!bExitExecute.load() && !AppClosing.load()) {
    if (!conn.isConnected()) {
      aClosedHere = fDisconnected.load();
      return TReceiveStop::NotConnected;
    }
    // The asynchronous connected events are queued once per pass, after the synchronous ones
    // above.
    if (first) {
      first = false;
      DoConnectedAsyn();
      if (IsAutoReconnect() && c > 1) DoReconnectedAsyn();
    }
    // Callers reading their own replies have the socket to themselves meanwhile.
    const TReceiveStop byCaller = ReceiverTakeRole(aDetail, aClosedHere);
    if (byCaller != TReceiveStop::None) return byCaller;
    // The destructor gives the role back on every path out of the iteration, including continue
    // and return.
    struct TRole {
      TROPcBaseChannelWorker* w;
      ~TRole() { w->ReceiverReleaseRole(); }
    } role{this};
    if (bExitExecute.load() || AppClosing.load()) break;
    if (!conn.isConnected()) {
      aClosedHere = fDisconnected.load();
      return TReceiveStop::NotConnected;
    }
    // The connection keeps the bytes of a partly read head. Growth of that count means traffic
    // arrived.
    const int32_t keptBefore = conn.PartialBytes();
    uint8_t raw[kCommHeadSize];
    // True only once a whole head has arrived; a quiet period ends as a time-out error.
    if (conn.TryRead(raw, kCommHeadSize)) {
      if (bExitExecute.load() || AppClosing.load()) {
        LogAddSave("01");
        return TReceiveStop::ExitOnFrame;
      }
      fLastData.store(GetTickCount());
      const TReceiveStop stop = HandleFrame(DecodeCommHead(raw), aDetail);
      if (stop != TReceiveStop::None) return stop;
      continue;
    }
    if (!conn.isTimeoutError()) {
      // Closed by this side (a caller whose frame failed or timed out, a deactivation)?
      aClosedHere = fDisconnected.load();
      const std::string error = conn.GetErrorInfo();
      if (bExitExecute.load())
        LogAdd(Fmt("%s: 客户端通道主动关闭 ", NowText().c_str()), 6);
      else
        LogAdd(
            Fmt("%s: FBaseSuperConnection.isTimeoutError：%s ", NowText().c_str(), error.c_str()),
            6);
      aDetail = error;
      CloseConnection();
      LogAddSave("09");
      return TReceiveStop::ReadFailed;
    }
    // Part of a head came: that is traffic, not an idle period. The head is completed next time.
    if (conn.PartialBytes() > keptBefore) {
      fLastData.store(GetTickCount());
      continue;
    }
    DoIdle();
    // While a ping is unanswered, no new ping goes out. The pass ends once the ping timeout has
    // passed since the last data.
    if (fPingOutstanding.load() && conn.isConnected()) {
      if (TicksSince(fLastData.load()) > static_cast<uint32_t>(GetPingTimeout())) {
        LogAdd(Fmt("%s: Ping超时退出", NowText().c_str()));
        return TReceiveStop::PingTimeout;
      }
      continue;
    }
    if (bExitExecute.load()) {
      LogAddSave("10");
      return TReceiveStop::ExitOnIdle;
    }
    // A ping goes out after three quiet read periods, but never waits behind a sender.
    if (++idle >= 3) {
      TWriteLock g(fInternalWriteLock, std::try_to_lock);
      if (g.owns_lock()) {
        const auto ping = CommHeadBytes(CmdPing, kClientPingValue, kClientPingExtByte);
        try {
          conn.SetWriteTimeout(GetPingTimeout());
          conn.WriteBuffer(ping.data(), kCommHeadSize);
        } catch (const std::exception& e) {
          aDetail = e.what();
          CloseConnection();
          return TReceiveStop::WriteFailed;
        }
        fLastData.store(GetTickCount());
        fPingOutstanding.store(true);
        idle = 0;
        PingsSent.fetch_add(1);
        LogAdd(Fmt("%s: 发送Ping信息", NowText().c_str()), 2);
      }
    }
  }
  // Reached only when the channel or application is closing.
  return TReceiveStop::Closing;
}

// ---- the read role ----

namespace {
// How long the receive thread keeps off the socket after a caller's wait ended: calls that follow
// each other closer than this are read by their callers alone.
constexpr auto kCallerQuiet = std::chrono::milliseconds(200);
// The longest the receive thread waits for the role before it looks at its flags again.
constexpr auto kRoleSlice = std::chrono::milliseconds(100);
}  // namespace

// Each pass gets a new number, and a stop left from the previous pass is cleared.
void TROPcBaseChannelWorker::OpenPass() {
  std::lock_guard<std::mutex> g(fRoleLock);
  fPassOpen = true;
  ++fPassesOpened;
  fCallerStop = TReceiveStop::None;
  fCallerStopDetail.clear();
}

// Blocks until no caller is reading any more. The pass is then marked closed and AwaitPassClosed
// waiters are woken.
void TROPcBaseChannelWorker::ClosePass() {
  std::unique_lock<std::mutex> g(fRoleLock);
  fPassOpen = false;
  fCallerStop = TReceiveStop::None;
  // The connection is closed: a caller still reading ends its read within a receive slice.
  fRoleChanged.wait(g, [this] { return !fCallerReading; });
  fPassesClosed = fPassesOpened;
  fRoleChanged.notify_all();
}

// Waits at most aMs for pass aPass to be closed. It returns either way, since the caller only
// wants the stop reported first.
void TROPcBaseChannelWorker::AwaitPassClosed(uint64_t aPass, int32_t aMs) {
  std::unique_lock<std::mutex> g(fRoleLock);
  fRoleChanged.wait_for(g, std::chrono::milliseconds(aMs),
                        [&] { return fPassesClosed >= aPass; });
}

// Chooses when the receive thread may read. A stop recorded by a caller is returned at once. Exit,
// closing or a lost connection takes the role anyway so ReceivePass sees them. Otherwise it waits
// in slices while a caller reads, or during kCallerQuiet after a call unless hand-offs wait. For
// example, a call that ended at t seen at t + 50 ms waits until t + 150 ms, then until t + 200 ms.
TReceiveStop TROPcBaseChannelWorker::ReceiverTakeRole(std::string& aDetail, bool& aClosedHere) {
  std::unique_lock<std::mutex> g(fRoleLock);
  for (;;) {
    if (fCallerStop != TReceiveStop::None) {
      const TReceiveStop stop = fCallerStop;
      fCallerStop = TReceiveStop::None;
      aDetail = fCallerStopDetail;
      aClosedHere = fCallerStopClosedHere;
      return stop;
    }
    if (bExitExecute.load() || AppClosing.load() || !FBaseSuperConnection->isConnected()) break;
    const auto now = std::chrono::steady_clock::now();
    if (fCallerReading) {
      fRoleChanged.wait_for(g, kRoleSlice);
      continue;
    }
    // Callers that wait for a hand-over need a reader; otherwise the socket is left to the next
    // caller for a while.
    if (!HandOffsWaiting() && now < fLastCallEnd + kCallerQuiet) {
      fRoleChanged.wait_until(g, std::min(fLastCallEnd + kCallerQuiet, now + kRoleSlice));
      continue;
    }
    break;
  }
  fReceiverReading = true;
  return TReceiveStop::None;
}

void TROPcBaseChannelWorker::ReceiverReleaseRole() {
  std::lock_guard<std::mutex> g(fRoleLock);
  fReceiverReading = false;
  // A reply just handed over ends a call: its caller may call again at once, before it has said
  // so itself, and should then find the socket free.
  for (TROWaitingRequest* r : fHandOffs)
    if (r->Signaled()) {
      fLastCallEnd = std::chrono::steady_clock::now();
      break;
    }
}

// True while any handed-off request is still unanswered; the receive thread must then read for it.
bool TROPcBaseChannelWorker::HandOffsWaiting() const {
  for (TROWaitingRequest* r : fHandOffs)
    if (!r->Signaled()) return true;
  return false;
}

// aConnection is the connection the request was sent on. A caller may read only while a pass is
// open, nobody else reads, no stop is pending, and that connection is still the current one.
bool TROPcBaseChannelWorker::TakeReadRole(uint32_t aConnection) {
  std::lock_guard<std::mutex> g(fRoleLock);
  // A call made from inside a frame this thread is reading (a progress event) must not read: the
  // socket stands in the middle of that frame.
  if (fCallerReading || !fPassOpen || fReceiverReading || fCallerStop != TReceiveStop::None ||
      fConnectionNumber.load() != aConnection)
    return false;
  fCallerReading = true;
  return true;
}

void TROPcBaseChannelWorker::ReleaseReadRole() {
  std::lock_guard<std::mutex> g(fRoleLock);
  fCallerReading = false;
  // Callers waiting for a hand-over, or a pass that is closing, need the receive thread now; a
  // caller that only goes its way lets it sleep.
  if (HandOffsWaiting() || !fPassOpen) fRoleChanged.notify_all();
}

// Only the first stop of a pass is kept; later ones are dropped. The connection is closed, and the
// pass number is returned so the caller can wait for the receive thread to report the stop.
uint64_t TROPcBaseChannelWorker::CallerStopped(TReceiveStop aStop, const std::string& aDetail,
                                               bool aClosedHere) {
  uint64_t pass = 0;
  {
    std::lock_guard<std::mutex> g(fRoleLock);
    if (fCallerStop == TReceiveStop::None) {
      fCallerStop = aStop;
      fCallerStopDetail = aDetail;
      fCallerStopClosedHere = aClosedHere;
    }
    pass = fPassesOpened;
  }
  CloseConnection();
  return pass;
}

// The caller first reads its own reply while it holds the read role. On the main thread it reads
// in short steps and runs the synchronize queue between them. When the role cannot be taken and
// time is left, the request is added to fHandOffs and waits for the receive thread to deliver it.
// TCall's destructor removes the hand-off and stamps fLastCallEnd, so the receive thread stays off
// for kCallerQuiet.
bool TROPcBaseChannelWorker::AwaitReply(TROWaitingRequest& aRequest, uint32_t aTimeoutMs,
                                        bool aExtendOnProgress) {
  struct TCall {
    TROPcBaseChannelWorker* w;
    TROWaitingRequest* handOff = nullptr;
    ~TCall() {
      std::lock_guard<std::mutex> g(w->fRoleLock);
      if (handOff != nullptr)
        w->fHandOffs.erase(std::find(w->fHandOffs.begin(), w->fHandOffs.end(), handOff));
      w->fLastCallEnd = std::chrono::steady_clock::now();
    }
  } call{this};
  TReplyWait wait(aRequest, aTimeoutMs, aExtendOnProgress);
  const bool onMain = IsMainThread();
  while (!aRequest.Signaled() && TakeReadRole(aRequest.MonitorConnection.load())) {
    TOwnRead outcome;
    {
      struct TRole {
        TROPcBaseChannelWorker* w;
        ~TRole() { w->ReleaseReadRole(); }
      } role{this};
      outcome = ReadOwnReply(aRequest, wait, onMain);
    }
    // A stop met while reading is reported by the receive thread as its pass ends; the failed
    // call's own text follows it, as it does when the receive thread meets the stop.
    if (wait.StopPass != 0) AwaitPassClosed(wait.StopPass, 2000);
    if (outcome != TOwnRead::ServeQueue) return outcome == TOwnRead::Signaled;
    // The main thread serves its synchronize queue without the role: what runs there may call,
    // or stop the channel, like any other thread.
    CheckSynchronize(0);
  }
  if (aRequest.Signaled()) return true;
  const uint32_t left = wait.Left();
  // No time left means the reply did not come in time.
  if (left == 0) return false;
  // Somebody else reads: the receive thread keeps reading while this request waits.
  {
    std::lock_guard<std::mutex> g(fRoleLock);
    fHandOffs.push_back(&aRequest);
    call.handOff = &aRequest;
    fRoleChanged.notify_all();
  }
  return aExtendOnProgress ? aRequest.WaitForProcess(left) : aRequest.WaitFor(left);
}

// Overall is TimeoutMs, or with extension the larger of TimeoutMs and what remains of the age
// limit. For example, TimeOutMinute 2 gives 120000 ms; for a request created 30000 ms ago with
// TimeoutMs 10000, Overall is 90000.
TROPcBaseChannelWorker::TReplyWait::TReplyWait(TROWaitingRequest& aRequest, uint32_t aTimeoutMs,
                                               bool aExtendOnProgress)
    : Request(aRequest),
      TimeoutMs(aTimeoutMs),
      Extend(aExtendOnProgress),
      Begin(GetTickCount()),
      Start(Begin),
      Progress(aRequest.ProgressPosition.load()) {
  // The limits of WaitForProcess: arriving bytes extend the wait, but not past the request's age
  // limit.
  const uint64_t ageLimit =
      static_cast<uint64_t>(std::max(aRequest.TimeOutMinute.load(), 0)) * 60000u;
  // The difference is taken as uint32_t so a tick count that has wrapped still gives the right
  // age.
  const uint64_t age = static_cast<uint32_t>(Begin - aRequest.CreateTime);
  Overall = Extend ? std::max<uint64_t>(TimeoutMs, ageLimit > age ? ageLimit - age : 0) : TimeoutMs;
}

// New progress restarts the TimeoutMs window. The result is the smaller of the window's rest and
// Overall's rest. For example, TimeoutMs 10000 with last progress 4000 ms ago, and Overall 90000
// with 85000 ms since Begin, gives min(6000, 5000) = 5000.
uint32_t TROPcBaseChannelWorker::TReplyWait::Left() {
  const uint32_t p = Request.ProgressPosition.load();
  if (Extend && p != Progress) {
    Progress = p;
    Start = GetTickCount();
  }
  const uint32_t waited = TicksSince(Start);
  const uint32_t total = TicksSince(Begin);
  if (waited > TimeoutMs || total > Overall) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(TimeoutMs - waited, Overall - total));
}

// The caller's own read loop. Each step waits up to the smaller of the time left and step: 50 ms
// on the main thread, else the ping frequency and at least 1. A stop from HandleFrame, an
// exception or a read error is recorded through CallerStopped. The result is still Signaled if the
// request got its answer.
TROPcBaseChannelWorker::TOwnRead TROPcBaseChannelWorker::ReadOwnReply(TROWaitingRequest& aRequest,
                                                                      TReplyWait& aWait,
                                                                      bool aOnMain) {
  TROBaseSuperConnection& conn = *FBaseSuperConnection;
  const uint32_t sentOn = aRequest.MonitorConnection.load();
  // The main thread gets short steps so its synchronize queue is served often.
  const int32_t step = aOnMain ? 50 : std::max(GetPingFrequency(), 1);
  const auto ended = [&] { return aRequest.Signaled() ? TOwnRead::Signaled : TOwnRead::Failed; };
  for (;;) {
    if (aRequest.Signaled()) return TOwnRead::Signaled;
    if (AppClosing.load() || bExitExecute.load()) return TOwnRead::Failed;
    if (!fConnected.load() || fConnectionNumber.load() != sentOn) return TOwnRead::Failed;
    const uint32_t left = aWait.Left();
    if (left == 0) return TOwnRead::Failed;
    const int32_t keptBefore = conn.PartialBytes();
    uint8_t raw[kCommHeadSize];
    if (conn.TryReadWithin(raw, kCommHeadSize,
                           static_cast<int32_t>(std::min<uint32_t>(left, step)))) {
      std::string detail;
      if (bExitExecute.load() || AppClosing.load()) {
        LogAddSave("01");
        aWait.StopPass = CallerStopped(TReceiveStop::ExitOnFrame, detail, true);
        return ended();
      }
      fLastData.store(GetTickCount());
      TReceiveStop stop = TReceiveStop::Failure;
      try {
        stop = HandleFrame(DecodeCommHead(raw), detail);
      } catch (const std::exception& e) {
        // The frame's body could not be read (the connection ended in the middle of it) or
        // handled: the connection ends as it would on the receive thread, which reports it.
        aWait.StopPass = CallerStopped(TReceiveStop::Failure, e.what(), fDisconnected.load());
        return ended();
      }
      if (stop != TReceiveStop::None) {
        aWait.StopPass = CallerStopped(stop, detail, false);
        return ended();
      }
      continue;
    }
    if (!conn.isTimeoutError()) {
      // Closed by this side (a time-out of another call, a deactivation) or by the server.
      const bool closedHere = fDisconnected.load();
      const std::string error = conn.GetErrorInfo();
      LogAdd(Fmt("%s: FBaseSuperConnection.isTimeoutError：%s ", NowText().c_str(), error.c_str()),
             6);
      LogAddSave("09");
      aWait.StopPass = CallerStopped(TReceiveStop::ReadFailed, error, closedHere);
      return ended();
    }
    if (conn.PartialBytes() > keptBefore) fLastData.store(GetTickCount());
    // On the main thread a quiet step returns so AwaitReply can run the synchronize queue; other
    // threads keep looping.
    if (aOnMain) return TOwnRead::ServeQueue;
  }
}

// Runs one pass per connection. It clears fDisconnected, runs ReceivePass and reports the stop
// only when this side did not cause it. It then closes the connection and the pass. PcDoReconnect
// decides whether a further pass follows. An exception from ReceivePass is recorded as Failure
// with its text.
void TROPcBaseChannelWorker::DoExecute() {
  TROBaseSuperConnection& conn = *FBaseSuperConnection;
  conn.SetNagle();
  int32_t c = 0;
  for (;;) {
    LogAdd(Fmt("%s: 通道启动; %s(%d)", NowText().c_str(), conn.RemoteIP.c_str(), conn.RemotePort),
           1);
    fDisconnected.store(false);
    ++c;
    if (!bExitExecute.load()) {
      TReceiveStop stop = TReceiveStop::Failure;
      std::string detail;
      bool closedByCaller = false;
      try {
        stop = ReceivePass(c, detail, closedByCaller);
      } catch (const std::exception& e) {
        detail = e.what();
      } catch (...) {
        detail = "unknown exception";
      }
      if (stop == TReceiveStop::Failure)
        LogAdd(Fmt("%s: DoExecute 异常: %s ", NowText().c_str(), detail.c_str()));
      // A stop this side caused (deactivation, a caller that dropped the connection) is not the
      // server's doing: whoever closed the connection has reported why.
      const bool closedHere = bExitExecute.load() || AppClosing.load() || closedByCaller ||
                              stop == TReceiveStop::Closing;
      fLastStop.store(stop);
      if (!closedHere) DoReceiveStopped(stop, detail);
      if (conn.isConnected()) CloseConnection();
      ClosePass();
    }
    // Reset here so threads waiting for the connection block until the next pass sets it again.
    fWaitForConnect.ResetEvent();
    bool lRetry = false;
    if (!AppClosing.load()) PcDoReconnect(lRetry);
    if (!bExitExecute.load() && !AppClosing.load() && lRetry) {
      conn.SetNagle();
      continue;
    }
    if (!bExitExecute.load() && !AppClosing.load())
      LogAdd(Fmt("%s: 退出 DoExecute ", NowText().c_str()));
    return;
  }
}

// ---- TROPcClientWorker ----

TROPcClientWorker::TROPcClientWorker(TROIOCPBaseTCPChannel* aOwner,
                                     TROBaseSuperConnection* ABaseSuperConnection)
    : TROPcBaseChannelWorker(ABaseSuperConnection), fOwner(aOwner) {
  fPingFrequency.store(5);
  fPingTimeout.store(5);
  // Forwards the worker's progress to the owning channel's OnProgress, if set.
  fOnProgress = [this](void*, TProgressType t, TProgressDirection d, int64_t done, int64_t total) {
    if (fOwner->OnProgress) fOwner->OnProgress(fOwner, t, d, done, total);
  };
}

TROPcClientWorker::~TROPcClientWorker() {
  bDestroying.store(true);
}

void TROPcClientWorker::DoWelcomed() {
  fOwner->SetState(scConnected);
}

void TROPcClientWorker::DoConnected() {
  if (fOwner->OnConnected) fOwner->OnConnected(fOwner);
}

void TROPcClientWorker::DoConnectedAsyn() {
  fOwner->QueueEvent(fOwner->OnConnectedAsyn);
}

void TROPcClientWorker::DoReconnected() {
  if (fOwner->OnReConnected) fOwner->OnReConnected(fOwner);
}

void TROPcClientWorker::DoReconnectedAsyn() {
  fOwner->QueueEvent(fOwner->OnReConnectedAsyn);
}

bool TROPcClientWorker::DoReceivedPackage(int32_t DataID, std::unique_ptr<ThMemoryStream> aStream,
                                          uint8_t ExtByte) {
  return fOwner->ReceivedPackage(DataID, std::move(aStream), ExtByte);
}

int32_t TROPcClientWorker::GetMaxPackageSize() {
  return fOwner->MaxPackageSize.load();
}
bool TROPcClientWorker::InDestroyingState() {
  return fOwner->Destroying();
}
bool TROPcClientWorker::IsAutoReconnect() {
  return fOwner->AutoReconnect.load();
}
int32_t TROPcClientWorker::IsHttpProxy() {
  return fOwner->IsHttpProxy.load() ? 1 : 0;
}
int32_t TROPcClientWorker::GetPcVersion() {
  return fOwner->PcVersion.load();
}
int32_t TROPcClientWorker::PcConnectionTimeOut() {
  return fOwner->ConnectionWaitTimeout.load();
}

void TROPcClientWorker::GetCmdOptions(TCmdOptions& CmdOptions) {
  if (fOwner->OnClientSendCmdOptions) fOwner->OnClientSendCmdOptions(fOwner, CmdOptions);
}

// Built once. The name is the flag name or "1ClientWorker", then "_" and the flag value when there
// is one, then "_" and the channel number. For example, an empty flag name, value "x" and channel
// 3 give "1ClientWorker_x_3".
void TROPcClientWorker::Create_hLog() {
  std::lock_guard<std::mutex> g(fLogLock);
  if (fLog) return;
  std::string name = fOwner->SaveLogFlagName.empty() ? "1ClientWorker" : fOwner->SaveLogFlagName;
  if (!fOwner->SaveLogFlagValue.empty()) name += "_" + fOwner->SaveLogFlagValue;
  name += "_" + std::to_string(fOwner->fChannelNumber);
  fLog = std::make_unique<ThLog>(name, false, 10, "TROPcClientWorker");
}

void TROPcClientWorker::LogSave() {
  std::lock_guard<std::mutex> g(fLogLock);
  if (fLog && fOwner->SaveLogs.load()) fLog->LogSave();
}

void TROPcClientWorker::LogAdd(const std::string& ALog, int iIndex) {
  std::lock_guard<std::mutex> g(fLogLock);
  if (fLog && fOwner->SaveLogs.load()) fLog->LogAdd(ALog, iIndex);
}

// Both the process-wide switch and the owner's SaveLogs must be on. Callers check this before
// building a log line.
bool TROPcClientWorker::Logging() const {
  return LogEnabled.load(std::memory_order_relaxed) && fOwner->SaveLogs.load();
}

void TROPcClientWorker::LogAddSave(const std::string& ALog, int iIndex) {
  std::lock_guard<std::mutex> g(fLogLock);
  if (fLog && fOwner->SaveLogs.load()) fLog->LogAddSave(ALog, iIndex);
}

void TROPcClientWorker::LogClear() {
  std::lock_guard<std::mutex> g(fLogLock);
  if (fLog && fOwner->SaveLogs.load()) fLog->LogClear();
}

std::vector<std::string> TROPcClientWorker::LogLines() {
  std::lock_guard<std::mutex> g(fLogLock);
  return fLog ? fLog->Lines() : std::vector<std::string>{};
}

void TROPcClientWorker::DoReceiveStopped(TReceiveStop aStop, const std::string& aDetail) {
  fOwner->ReceiveStopped(aStop, aDetail);
}

// OnDisconnected fires first. Without a reconnect the channel becomes inactive. Otherwise each
// attempt waits ReconnectWaitSteps periods of fSecondMs on fDelayEvent, then tries the current
// host. Success sets lRetry; a failed attempt asks FailOver for the next server and ends when it
// returns false.
void TROPcClientWorker::PcDoReconnect(bool& lRetry) {
  TROIOCPBaseTCPChannel* ch = fOwner;
  const int32_t d = ch->ReconnectDelay.load();
  if (ch->OnDisconnected) ch->OnDisconnected(ch);
  if (!ch->MayReconnect() || bExitExecute.load()) {
    ch->SetInactive();
    return;
  }
  ch->SetState(scReconnecting);
  LogAdd(Fmt("%s: 进入 PcDoReconnect(lRetry) 的循环 Client_Connect ", NowText().c_str()), 4);
  for (;;) {
    if (!ch->MayReconnect() || bExitExecute.load() || AppClosing.load()) break;
    const int32_t waits = ch->ReconnectWaitSteps();
    for (int32_t i = 0; i < waits; ++i) {
      // Exit or application close during the wait returns at once, skipping the state update at
      // the end.
      if (bExitExecute.load() || AppClosing.load()) return;
      fDelayEvent.WaitFor(static_cast<uint32_t>(fSecondMs.load()));
    }
    LogAdd(Fmt("%s: PcDoReconnect(lRetry) 的 Client_Connect ", NowText().c_str()), 5);
    std::string error;
    if (ConnectAndWelcome(ch->GetHost(), ch->GetPort(), error)) {
      ch->ReconnectSucceeded(d);
      lRetry = true;
      break;
    }
    if (!ch->FailOver(true)) break;
    ch->ReconnectFailed(d);
  }
  if (!lRetry || bExitExecute.load())
    ch->SetInactive();
  else
    ch->SetState(scConnecting);
}

// ---- TROClientThread ----

TROClientThread::TROClientThread(TROIOCPBaseTCPChannel* aOwner, TROPcClientWorker* aChannel)
    : TBaseThread(false), fOwner(aOwner), fChannel(aChannel) {}

TROClientThread::~TROClientThread() {
  WillFree();
}

void TROClientThread::GiveUp() {
  fOwner->SetInactive();
  fConnecting.store(false);
}

// Without a host or port a server is chosen first; none found gives up. Connect and welcome are
// retried with FailOver until one succeeds, then DoExecute runs all passes. Afterwards the channel
// gives up, and OnDisconnectedAfterAsyn is queued unless the application closes.
void TROClientThread::RunThread() {
  TROIOCPBaseTCPChannel* ch = fOwner;
  TROPcClientWorker* w = fChannel;
  if (ch->GetHost().empty() || ch->GetPort() == 0) {
    bool found = false;
    ch->SelectNextServer(found);
    if (!found) return GiveUp();
  }
  // The lines are built only when they are kept: the connection comes first.
  if (w->Logging())
    w->LogAdd(Fmt("%s: ClientThread.Run开始(%s--%d) ", NowText().c_str(), ch->GetHost().c_str(),
                  ch->GetPort()),
              0);
  for (int n = 1;; ++n) {
    const std::string host = ch->GetHost();
    const int32_t port = ch->GetPort();
    if (w->Logging())
      w->LogAdd(
          Fmt("%d--%s: Client_Connect开始(%s--%d) ", n, NowText().c_str(), host.c_str(), port));
    std::string error;
    if (w->ConnectAndWelcome(host, port, error, [&] {
          if (w->Logging())
            w->LogAdd(Fmt("%d--%s: Client_Connect成功(%s--%d) ", n, NowText().c_str(),
                          host.c_str(), port));
        })) {
      if (w->Logging())
        w->LogAdd(
            Fmt("%d--%s: Client_Welcome成功(%s--%d) ", n, NowText().c_str(), host.c_str(), port));
      break;
    }
    if (w->Logging())
      w->LogAdd(Fmt("%d--%s: TROClientThread.Client_Connect失败(%s-%d: %s) ", n,
                    NowText().c_str(), host.c_str(), port, error.c_str()));
    // Stops trying when failover finds no further server, the channel is deactivated, or it is no
    // longer active.
    if (!ch->FailOver(false) || w->bExitExecute.load() || !ch->Active()) return GiveUp();
  }
  std::string failure;
  try {
    w->DoExecute();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty())
    w->LogAddSave(Fmt("%s: ClientThread.Run 异常: %s ", NowText().c_str(), failure.c_str()));
  GiveUp();
  if (!AppClosing.load()) ch->QueueEvent(ch->OnDisconnectedAfterAsyn);
}

// ---- TROClientSendThread ----

TROClientSendThread::TROClientSendThread(TROPcBaseChannelWorker* aChannel)
    : TBaseThread(false), fChannel(aChannel) {}

TROClientSendThread::~TROClientSendThread() {
  WillFree();
}

// Each wake-up drains the whole list. Frames are sent only while connected; the others are
// dropped. Either way SendDataCount is lowered and the item goes back to BufPools. The stored
// ExtByte is passed on unchanged, so a user package compressed when queued is not compressed
// again.
void TROClientSendThread::RunThread() {
  while (!Terminated()) {
    fChannel->fSendEvent.WaitFor(TEvent::INFINITE);
    if (Terminated()) break;
    try {
      fChannel->SetSendThreadActiveTime(NowText());
      IOCP_Operation_Data* item = fChannel->TakeSendQueue();
      while (item != nullptr) {
        IOCP_Operation_Data* next = item->NextBuf;
        std::unique_ptr<ThMemoryStream> data(item->DataStream);
        item->DataStream = nullptr;
        // A frame that cannot be sent is logged by the send itself; the queue goes on.
        if (fChannel->fConnected.load() && data) {
          try {
            fChannel->ClientSendPackage(*data, item->DataID, item->OprtType);
          } catch (const std::exception& e) {
            LogToProcessLog(Fmt("%s：错误(TROClientSendThread)发送 %d 失败：%s ", NowText().c_str(),
                                item->DataID, e.what()));
          }
        }
        fChannel->SendDataCount.fetch_sub(1);
        if (BufPools != nullptr) BufPools->ReleaseInstance(item);
        item = next;
      }
    } catch (const std::exception& e) {
      LogToProcessLog(
          Fmt("%s：错误(TROClientSendThread)执行出现异常了：%s ", NowText().c_str(), e.what()));
    }
  }
}

}  // namespace tolvex
