/*
 * Implements the TCP transport channel and a list of alternative servers used for failover. The
 * channel owns one client worker and its socket adapter, and starts or stops the worker's client
 * and send threads when it is activated. A remote call passes through BeforeDispatch, which checks
 * the connection, stamps the client ID and records the message name, and then IntDispatch.
 * IntDispatch registers a waiting request under a fresh data ID, sends the frame, waits for the
 * reply and turns a missing reply or a server exception into an abort. The worker hands each
 * received frame to ReceivedPackage, which completes a matching waiting request or queues a push
 * to the thread pool. fActiveLock with fStopping serialises activation and destruction,
 * fEndpointLock guards the endpoint and server list, fErrorLock guards the error text, and the
 * shared TLife record lets queued events outlive the channel.
 */
#include "channel/tcp_channel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "channel/pool_events.h"
#include "platform/rpc/abort.h"
#include "platform/rpc/message.h"
#include "platform/sync/main_thread_sync.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"
#include "platform/text/text_helpers.h"
#include "support/data_id.h"
#include "support/thread_pool.h"
#include "support/zlib_stream.h"
#include "wire/bin_header.h"

namespace tolvex {

namespace {

// The constructor pre-increments this counter, so the first channel in the process gets number 1.
std::atomic<int32_t> gChannelNumbers{0};

}  // namespace

// ---- ThServerLocator ----

void ThServerLocator::SetHost(const std::string& v) {
  // A host of only spaces becomes empty, so Enabled() is then false whatever the flag says.
  fHost = TrimText(v);
}

std::string ThServerLocator::DisplayName() const {
  // Enabled() also fails for an empty host or a port of 0, so "(Disabled)" can appear with the
  // flag set. For example, host "a", port 80 and the flag cleared give "a:80(Disabled)".
  std::string s = TrimText(fHost).empty() ? "!NotHost!" : fHost;
  if (fPort > 0) s += ":" + std::to_string(fPort);
  if (!Enabled()) s += "(Disabled)";
  return s;
}

ThServerLocator& ThServerLocatorCollection::Add() {
  fItems.push_back(std::make_unique<ThServerLocator>());
  return *fItems.back();
}

ThServerLocator& ThServerLocatorCollection::Insert(int aIndex) {
  // Out-of-range indexes are clamped: -5 inserts at the front and Count()+3 appends.
  const size_t at = static_cast<size_t>(std::clamp(aIndex, 0, Count()));
  auto it =
      fItems.insert(fItems.begin() + static_cast<long>(at), std::make_unique<ThServerLocator>());
  // The vector holds pointers, so this reference stays valid across later inserts.
  return **it;
}

// Matches by object identity, not by host or port; returns -1 when the item is absent.
int ThServerLocatorCollection::IndexOf(const ThServerLocator* aItem) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].get() == aItem) return static_cast<int>(i);
  return -1;
}

void ThServerLocatorCollection::EnableAll() {
  for (auto& i : fItems) i->SetEnabled(true);
}

void ThServerLocatorCollection::DisableAll() {
  for (auto& i : fItems) i->SetEnabled(false);
}

void ThServerLocatorCollection::Assign(const ThServerLocatorCollection& aSource) {
  // Without this guard, clearing first would destroy the very items about to be copied.
  if (&aSource == this) return;
  fItems.clear();
  // A deep copy: the two collections share no locator objects afterwards.
  for (const auto& s : aSource.fItems) fItems.push_back(std::make_unique<ThServerLocator>(*s));
}

// ---- TROIOCPBaseTCPChannel ----

TROIOCPBaseTCPChannel::TROIOCPBaseTCPChannel(std::unique_ptr<TROBaseSuperConnection> aConnection)
    : fChannelNumber(++gChannelNumbers), fBaseSuperConnection(std::move(aConnection)) {
  SetThreadSafe(true);
  // The worker gets a raw pointer to the adapter, so the destructor releases fClient before
  // fBaseSuperConnection.
  fClient = std::make_unique<TROPcClientWorker>(this, fBaseSuperConnection.get());
}

TROIOCPBaseTCPChannel::~TROIOCPBaseTCPChannel() {
  // Set first so MayReconnect turns false and a concurrent SetActive starts no new thread.
  fDestroying.store(true);
  {
    // Taking the life lock exclusively waits for any queued event that is running now. Events that
    // run later see Alive false and do nothing.
    std::unique_lock<std::shared_mutex> g(fLife->Lock);
    fLife->Alive = false;
  }
  TThreadPtr<TROClientThread> client;
  TThreadPtr<TROClientSendThread> sender;
  {
    std::unique_lock<std::mutex> g(fActiveLock);
    // Waits out a SetActive that is stopping a thread with the lock released.
    fActiveChanged.wait(g, [this] { return !fStopping; });
    fStopping = true;  // for good: nothing activates a channel that is going
    client = std::move(fWorkerThread);
    if (client) {
      fActive.store(false);
      // The exit flag is raised before the connection is closed, so the thread sees it when its
      // current operation returns.
      fClient->bExitExecute.store(true);
      fClient->fDelayEvent.SetEvent();  // ends a reconnect delay at once
      fClient->CloseConnection();
      client->Terminate();
    }
    sender = std::move(fSenderThread);
    if (sender) {
      sender->Terminate();
      // The sender is woken after Terminate, so its wait on fSendEvent returns and it can observe
      // the termination.
      fClient->fSendEvent.SetEvent();
    }
  }
  // Waited for without the lock.
  client.reset();
  sender.reset();
  // The worker goes only after both threads, since both use it.
  fClient.reset();
  fBaseSuperConnection.reset();
}

void TROIOCPBaseTCPChannel::SetActive(bool Value) {
  std::unique_lock<std::mutex> g(fActiveLock);
  fActiveChanged.wait(g, [this] { return !fStopping; });
  // Every call, even one that changes nothing, forces encryption off.
  Encryption.EncryptionMethod = tetNone;
  // Returns early only when the value is unchanged and the channel is either inactive or active in
  // a state other than scNotConnected. An active channel stuck in scNotConnected is therefore
  // restarted by SetActive(true).
  if (Value == fActive.load() && (!fActive.load() || fState.load() != scNotConnected)) return;
  fActive.store(false);
  // While loading only the flag is recorded; no thread is started.
  if (fLoading) {
    fActive.store(Value);
    return;
  }
  fClient->Create_hLog();
  // Moving the pointer out under the lock means a concurrent caller sees no thread to stop.
  if (TThreadPtr<TROClientThread> old = std::move(fWorkerThread)) {
    fClient->bExitExecute.store(true);
    // A thread waiting out a reconnect delay would otherwise finish its second first.
    fClient->fDelayEvent.SetEvent();
    fClient->CloseConnection();
    old->Terminate();
    // While the lock is released, fStopping makes other SetActive calls and the destructor wait on
    // fActiveChanged.
    fStopping = true;
    g.unlock();
    old.reset();  // waits for the thread's end, holding no lock
    g.lock();
    fStopping = false;
    fActiveChanged.notify_all();
    // The state is reset only after the old thread has ended, so that thread cannot overwrite it.
    fState.store(scNotConnected);
  } else {
    fClient->CloseConnection();
  }
  fActive.store(Value);
  // Deactivation, or a channel being destroyed, ends here with fActive holding Value.
  if (!Value || fDestroying.load()) return;
  fLastSetActiveTime.store(GetTickCount());
  {
    std::lock_guard<std::mutex> e(fEndpointLock);
    // The origin is recorded once, at the first activation with a host and a positive port.
    // FailOver returns to it when all servers have failed.
    if (fOriginHost.empty() && !fHost.empty() && fPort.load() > 0) {
      fOriginHost = fHost;
      fOriginPort = fPort.load();
    }
  }
  // Flags and events left over from the previous stop are cleared before the new thread starts, or
  // it would end at once.
  fClient->bExitExecute.store(false);
  fClient->fDelayEvent.ResetEvent();
  fClient->fWaitForConnect.ResetEvent();
  fState.store(scConnecting);
  fWorkerThread = NewThread<TROClientThread>(this, fClient.get());
  // The send thread is created once and kept across reactivations.
  if (!fSenderThread) fSenderThread = NewThread<TROClientSendThread>(fClient.get());
}

bool TROIOCPBaseTCPChannel::WaitForActive(uint32_t MidSecond) {
  const uint32_t start = GetTickCount();
  const bool onMain = IsMainThread();
  for (;;) {
    // Each pass waits up to 50 ms, so MidSecond 5000 allows about 100 passes.
    if (fClient->fWaitForConnect.WaitFor(50) == TWaitResult::wrSignaled) break;
    // Serves queued main-thread calls so work synchronised to the main thread keeps running during
    // the wait.
    if (onMain) CheckSynchronize(0);
    if (TicksSince(start) > MidSecond) break;
    std::lock_guard<std::mutex> g(fActiveLock);
    // Stops waiting once the thread is gone or has stopped trying to connect.
    if (!fWorkerThread || !fWorkerThread->fConnecting.load()) break;
  }
  // A wait that ends without a connection deactivates the channel, which stops the client thread.
  if (!Connected()) SetActive(false);
  return Connected();
}

void TROIOCPBaseTCPChannel::SetHost(const std::string& Value) {
  // Ignored only when the channel is both active and loading.
  if (fActive.load() && fLoading) return;
  const std::string v = TrimText(Value);
  // Without a colon only the host changes and the port is kept. "server:12001" sets host "server"
  // and port 12001.
  if (v.find(':') == std::string::npos) {
    std::lock_guard<std::mutex> g(fEndpointLock);
    fHost = v;
    return;
  }
  // Parsed before locking: a parse exception leaves both host and port untouched.
  const TEndpoint endpoint = StrToEndpoint(v);
  std::lock_guard<std::mutex> g(fEndpointLock);
  fHost = endpoint.Host;
  fPort.store(endpoint.Port);
}

std::string TROIOCPBaseTCPChannel::GetHost() const {
  std::lock_guard<std::mutex> g(fEndpointLock);
  return fHost;
}

void TROIOCPBaseTCPChannel::SetPort(int32_t Value) {
  if (fActive.load() && fLoading) return;
  fPort.store(Value);
}

void TROIOCPBaseTCPChannel::SetPingSecs(int32_t Value) {
  // Both bounds are accepted. On a throw, neither the channel nor the worker values change.
  if (Value < 3 || Value > 60) throw Exception("PingSecs has to be between 3 and 60");
  fPingSecs.store(Value);
  // One value serves as both the worker's ping frequency and its ping time-out.
  fClient->fPingFrequency.store(Value);
  fClient->fPingTimeout.store(Value);
}

std::string TROIOCPBaseTCPChannel::OriginHost() const {
  std::lock_guard<std::mutex> g(fEndpointLock);
  return fOriginHost;
}

int32_t TROIOCPBaseTCPChannel::OriginPort() const {
  std::lock_guard<std::mutex> g(fEndpointLock);
  return fOriginPort;
}

void TROIOCPBaseTCPChannel::SelectNextServer(bool& found) {
  std::lock_guard<std::mutex> g(fEndpointLock);
  // With an empty list, found keeps the caller's value and the endpoint is unchanged.
  if (fServerList.Count() == 0) return;
  found = false;
  // A failed server stays disabled until FailOver calls EnableAll or a new list is set.
  if (fCurrentServer >= 0 && fCurrentServer < fServerList.Count())
    fServerList.Items(fCurrentServer).SetEnabled(false);
  // The scan starts at index 0, so earlier servers still enabled win. For example, with A, B, C
  // and A current, A is disabled and B is chosen.
  for (int i = 0; i < fServerList.Count(); ++i) {
    const ThServerLocator& s = fServerList.Items(i);
    if (!s.Enabled()) continue;
    found = true;
    fCurrentServer = i;
    fHost = s.Host();
    fPort.store(s.Port());
    break;
  }
}

void TROIOCPBaseTCPChannel::SetServerList(const ThServerLocatorCollection& aList) {
  std::lock_guard<std::mutex> g(fEndpointLock);
  // Resetting the index keeps a stale index from disabling a server of the new list.
  fCurrentServer = -1;
  fServerList.Assign(aList);
}

ThServerLocatorCollection TROIOCPBaseTCPChannel::ServerList() const {
  std::lock_guard<std::mutex> g(fEndpointLock);
  // Returns a copy so the caller never holds fEndpointLock.
  ThServerLocatorCollection copy;
  copy.Assign(fServerList);
  return copy;
}

void TROIOCPBaseTCPChannel::SetInactive() {
  fState.store(scNotConnected);
  fActive.store(false);
}

bool TROIOCPBaseTCPChannel::MayReconnect() const {
  return fActive.load() && AutoReconnect.load() && !fDestroying.load();
}

int32_t TROIOCPBaseTCPChannel::NextReconnectDelay(int32_t aCurrent, int32_t aStart) {
  constexpr int32_t kStep = 2000;
  constexpr int32_t kLongest = 30000;
  // The guard keeps a huge aCurrent from overflowing.
  const int32_t next = aCurrent > INT32_MAX - kStep ? INT32_MAX : aCurrent + kStep;
  // With aStart 2000 the delays run 4000, 6000 … 30000. From 30000 the next value, 32000, exceeds
  // the limit, so the delay returns to 2000.
  return next > kLongest ? aStart : next;
}

int32_t TROIOCPBaseTCPChannel::ReconnectWaitSteps() const {
  // Integer division: 2500 ms gives 2 steps, and anything under 2000 ms gives 1.
  return std::max(ReconnectDelay.load() / 1000, 1);
}

bool TROIOCPBaseTCPChannel::FailOver(bool IsReconnect) {
  // A reconnect with no alternative servers keeps retrying the same endpoint.
  if (IsReconnect && ServerCount() == 0) return true;
  bool found = false;
  SelectNextServer(found);
  if (found) return true;
  // The default is to retry only on reconnect; the event may change aRetry.
  bool aRetry = IsReconnect;
  if (OnNotServerCanConnect) {
    try {
      OnNotServerCanConnect(this, aRetry, IsReconnect);
    } catch (const std::exception& e) {
      fClient->LogAdd(NowText() + ": OnNotServerCanConnect: " + e.what() + " ");
      aRetry = false;
    }
  }
  // A first connect returns the answer as is; a reconnect stops here only on no.
  if (!aRetry || !IsReconnect) return aRetry;
  // Every server gets another turn, starting where the first activation started.
  std::string origin;
  int32_t originPort = 0;
  {
    std::lock_guard<std::mutex> g(fEndpointLock);
    fServerList.EnableAll();
    fCurrentServer = -1;
    origin = fOriginHost;
    originPort = fOriginPort;
    // The origin is restored only if it was recorded; otherwise the first enabled server is
    // selected below.
    if (!origin.empty() && originPort > 0) {
      fHost = origin;
      fPort.store(originPort);
    }
  }
  if (origin.empty() || originPort <= 0) {
    bool again = false;
    // Its found result is ignored: the reconnect retries in either case.
    SelectNextServer(again);
  }
  return true;
}

void TROIOCPBaseTCPChannel::ReceiveStopped(TReceiveStop aStop, const std::string& aDetail) {
  std::string text =
      "(" + NowText() + ")ReceiveStop_" + ReceiveStopName(aStop) + ": " + ReceiveStopText(aStop);
  if (!aDetail.empty()) text += " (" + aDetail + ")";
  SetLastErrorStr(text);
}

void TROIOCPBaseTCPChannel::Assign(const TROIOCPBaseTCPChannel& aSource) {
  if (&aSource == this) return;
  // Deactivates before copying so no running thread sees half-copied settings. Host, port and
  // server list are not copied.
  SetActive(false);
  AutoReconnect.store(aSource.AutoReconnect.load());
  ConnectionWaitTimeout.store(aSource.ConnectionWaitTimeout.load());
  MaxPackageSize.store(aSource.MaxPackageSize.load());
  OnConnected = aSource.OnConnected;
  OnDisconnected = aSource.OnDisconnected;
  ReconnectDelay.store(aSource.ReconnectDelay.load());
  RequestTimeout.store(aSource.RequestTimeout.load());
  SetActive(aSource.Active());
}

std::string TROIOCPBaseTCPChannel::GetOutsideIP() const {
  return fClient->ServerOptions().PcOutsideIP.bytes();
}

uint16_t TROIOCPBaseTCPChannel::GetOutsidePort() const {
  return fClient->ServerOptions().PcOutsidePort;
}

std::string TROIOCPBaseTCPChannel::LastErrorStr() const {
  std::lock_guard<std::mutex> g(fErrorLock);
  return fLastErrorStr;
}

std::string TROIOCPBaseTCPChannel::MessageName() const {
  std::lock_guard<std::mutex> g(fErrorLock);
  return fMessageName;
}

void TROIOCPBaseTCPChannel::SetLastErrorStr(const std::string& aText) {
  {
    std::lock_guard<std::mutex> g(fErrorLock);
    fLastErrorStr = aText;
  }
  // Logged outside fErrorLock.
  fClient->LogAdd(aText);
}

void TROIOCPBaseTCPChannel::QueueEvent(const TChannelNotifyEvent& aEvent) {
  // A null event, or one queued while the application closes, is dropped.
  if (!aEvent || AppClosing.load()) return;
  TChannelNotifyEvent event = aEvent;
  // The event may run after the channel is gone: it then does nothing. While it runs, the
  // channel's destructor waits for it.
  std::shared_ptr<TLife> life = fLife;
  // The lambda holds life by shared_ptr so the record outlives the channel; this is used only
  // after Alive is seen true under the shared lock.
  QueueToThreadPool(std::make_shared<TObjectFun2PoolEvent>([this, event, life] {
    std::shared_lock<std::shared_mutex> g(life->Lock);
    if (life->Alive) event(this);
  }));
}

int TROIOCPBaseTCPChannel::ServerCount() const {
  std::lock_guard<std::mutex> g(fEndpointLock);
  return fServerList.Count();
}

std::unique_ptr<TStream> TROIOCPBaseTCPChannel::CreateStream() {
  return NewMemoryStream();
}

void TROIOCPBaseTCPChannel::BeforeDispatch(TROMessage& message) {
  try {
    TROTransportChannel::BeforeDispatch(message);
    // Before aborting, the Asyn event is queued so the owner can react to a call that found no
    // connection.
    if (!Connected()) {
      if (!AppClosing.load()) QueueEvent(OnNotConnectForDispatchAsyn);
      Abort();
    }
    if (!Connected()) {
      SetLastErrorStr("(" + NowText() + ")BeforeDispatch_00: No connection available！");
      Abort();
    }
    // Every message carries the worker's client ID.
    message.SetClientID(fClient->fClientID.ToString());
    std::lock_guard<std::mutex> g(fErrorLock);
    // Kept for the error texts IntDispatch builds.
    fMessageName = message.MessageName();
  } catch (...) {
    // Any failure, including Abort, marks the state scNotConnected before rethrowing.
    fState.store(scNotConnected);
    throw;
  }
}

namespace {

// The text of an exception reply: an int32 length and that many ANSI bytes after the header,
// inflated first when the header says the body is compressed.
std::string ExceptionText(ThMemoryStream& reply, int64_t maxPackageSize) {
  constexpr int32_t kHeader = rBinHeader::kSize;
  ThMemoryStream inflated;
  const uint8_t* body = reply.Memory() + kHeader;
  int64_t bodySize = reply.Size() - kHeader;
  // Only a compressed body is inflated; the length field is then read from the inflated data.
  if (BinHeadCompressed(reply.Memory()) == 1) {
    reply.Seek(kHeader, soBeginning);
    ZDecompressStream(reply, inflated, 0, maxPackageSize);
    body = inflated.Memory();
    bodySize = inflated.Size();
  }
  // At least the 4-byte length must be present.
  if (bodySize < 4) throw EReadError("Stream read error");
  const int32_t len = GetInt32(body);
  // The length must fit both 65536 and the remaining bytes. For example, bodySize 10 allows a
  // length of at most 6.
  if (len < 0 || len > 65536 || len > bodySize - 4) throw EReadError("Stream read error");
  return AnsiToUtf8(
      std::string_view(reinterpret_cast<const char*>(body) + 4, static_cast<size_t>(len)));
}

}  // namespace

void TROIOCPBaseTCPChannel::IntDispatch(TStream& request, TStream& response) {
  TROWaitingRequestList* list = WaitingRequestList;
  const std::string label = "Empty_" + MessageName();
  if (list == nullptr) {
    SetLastErrorStr("(" + NowText() + ")IntDispatch_00: " + label +
                    "  WaitingRequestList does not exist！");
    Abort();
  }
  // The fresh ID goes out with the frame and comes back as the DataID that ReceivedPackage looks
  // the request up by.
  const int32_t id = NewDataID();
  TROWaitingRequestPtr waiting = TROWaitingRequest::Create(id);
  list->AddObject(waiting->Key(), waiting);
  // The guard unlists the request on every exit, including Abort and exceptions.
  struct TUnlist {
    TROWaitingRequestList* list;
    TROWaitingRequest* request;
    ~TUnlist() { list->Remove(request); }
  } unlist{list, waiting.get()};

  const uint32_t timeout = RequestTimeout.load();
  // The reply can only come on the connection the request leaves on: when that connection is
  // lost the call ends at once instead of waiting out its time-out.
  waiting->MonitorConnection.store(fClient->fConnectionNumber.load());
  waiting->MonitorChannelWorker.store(fClient.get());
  // A frame that never left, or left only in part, ends the call now: waiting for a reply to it
  // would only run out the time-out. The send has dropped a stalled or broken connection.
  std::string sendError;
  try {
    auto* body = dynamic_cast<ThMemoryStream*>(&request);
    ThMemoryStream copy;
    // A request that is not a memory stream is copied from position 0 into one for sending.
    if (body == nullptr) {
      request.SetPosition(0);
      copy.CopyFrom(request, 0);
      body = &copy;
    }
    // A false return with no message still counts as a failed send.
    if (!fClient->ClientSendPackage(*body, id, kMessageExtByte, timeout, &sendError) &&
        sendError.empty())
      sendError = "the request was not sent";
  } catch (const std::exception& e) {
    sendError = e.what();
  }
  if (!sendError.empty()) {
    SetLastErrorStr("(" + NowText() + ")IntDispatch_00: " + label + "  " + sendError + "！");
    Abort();
  }

  // The caller reads the socket itself when nobody else does (see AwaitReply).
  const bool signalled = fClient->AwaitReply(*waiting, timeout, fWaitRequestIfInRecBytesNotTimeOut);
  // The list no longer leads anyone to the request; the receive thread may still hold it, but it
  // has stored the reply before signalling, and after the unlisting it cannot find it any more.
  list->Remove(waiting.get());
  // The reply is taken only after unlisting, so no later frame can replace it.
  std::unique_ptr<ThMemoryStream> reply = waiting->TakeResultData();
  // A time-out on the connection still in use drops it (the receive loop connects again); one
  // that has already been replaced is left alone.
  if (!signalled && !reply && fClient->fConnected.load() &&
      fClient->fConnectionNumber.load() == waiting->MonitorConnection.load())
    fClient->CloseConnection();
  // A channel deactivated during the wait aborts even if a reply arrived.
  if (!Active()) Abort();
  if (!reply) {
    const int32_t code = waiting->ResultErrorCode.load();
    std::string text;
    // These codes are set on the waiting request when the server refuses the call instead of
    // replying.
    if (code == kNoAckTooLarge) {
      text = NowText() + ": Message from server too large ";
    } else if (code == kNoAckQueueFull) {
      text = NowText() + ": Server queue full ";
    } else {
      // Any other failure uses a text built from the label, the expected byte total, twice the
      // time-out and the received-byte counters.
      char buf[512];
      std::snprintf(buf, sizeof buf,
                    "(%s)接收数据太慢(共字节数：%d)：时长(%u毫秒)接收字节数从(%d)到(%d)！",
                    label.c_str(), fClient->NeedRecPackTotalBytes.load(), timeout * 2,
                    fClient->PreRecPackBytes.load(), fClient->RecPackBytes.load());
      text = buf;
    }
    SetLastErrorStr(text);
    Abort();
  }
  // Checks the size before reading the header's message-type field.
  if (reply->Size() > bin_head::kMessageType &&
      BinHeadMessageType(reply->Memory()) == kBinTypeException) {
    const std::string text = ExceptionText(*reply, MaxPackageSize.load());
    SetLastErrorStr("(" + NowText() + ")方法(" + MessageName() + ")执行出错了：" + text + " ");
    // Raised as EServerAbort with the server's text, which also goes into LastErrorStr.
    throw EServerAbort(text);
  }
  reply->Seek(0, soBeginning);
  // An empty memory-stream response is filled with CutFrom; any other response gets a CopyFrom
  // from position 0.
  if (auto* out = dynamic_cast<ThMemoryStream*>(&response); out != nullptr && out->Size() == 0) {
    out->CutFrom(*reply);
  } else {
    response.CopyFrom(*reply, 0);
  }
}

bool TROIOCPBaseTCPChannel::ReceivedPackage(int32_t DataID, std::unique_ptr<ThMemoryStream> aStream,
                                            uint8_t ExtByte) {
  // While closing, frames are reported as handled so none counts as unanswered.
  if (AppClosing.load()) return true;
  try {
    const uint8_t* p = aStream->Memory();
    const int32_t size = aStream->Size();
    const bool userPackage = ExtByte == kUserPackExtByte;
    // Too short to carry the fields routing reads: it answers nothing.
    if (size < (userPackage ? kMinRoutableUserPackage : kMinRoutableMessage)) return false;
    // Only a negative marker marks a reply; only then is the waiting list searched by DataID as
    // text.
    const int32_t marker = userPackage ? UserPackId(p) : BinHeadAckInt(p);
    const int32_t gate = userPackage ? UserPackGateAppID(p) : BinHeadFromGateAppID(p);
    TROWaitingRequestPtr waiting;
    if (TROWaitingRequestList* list = WaitingRequestList; marker < 0 && list != nullptr)
      waiting = list->DeleteByStr(std::to_string(DataID), false);
    if (waiting) {
      // The result is stored before Signal, so the waiter finds it when it wakes.
      waiting->SetResultData(std::move(aStream));
      if (userPackage) {
        // Never dropped: a pool that refuses it has it run here.
        QueueToThreadPool(std::make_shared<TROClientUserDataEvent>(ExtByte, waiting, fClient.get(),
                                                                   MaxPackageSize.load()),
                          true);
      } else {
        waiting->Signal();
      }
      return true;
    }
    // A push is read up to its zip size field: a shorter one is a short payload like any other.
    if (userPackage && UserPackType(p) == kUserPackTypePush && size >= UserPackHeadSize) {
      if (UserPackZipSize(p) != 0) RestoreUserPackage(*aStream, MaxPackageSize.load());
      QueueToThreadPool(std::make_shared<TROHttpProxyEvent>(fClient.get(), gate, ExtByte,
                                                            std::move(aStream), DataID));
      return true;
    }
    // Any other frame answers nothing.
    return false;
  } catch (const std::exception& e) {
    // Not handled: the frame is dropped, and with it the connection (as for any frame that
    // answers nothing).
    fClient->LogAdd(NowText() + ": ReceivedPackage(" + std::to_string(DataID) + "): " + e.what() +
                    " ");
    return false;
  }
}

// ---- TROIOCPClientTCPChannel ----

TROIOCPClientTCPChannel::TROIOCPClientTCPChannel()
    : TROIOCPBaseTCPChannel(std::make_unique<TROSynapseClientSuperConnection>(
          std::make_unique<TTCPBlockSocket>(), true)) {}

TTCPBlockSocket& TROIOCPClientTCPChannel::GetClient() {
  // Relies on the adapter created by the constructor being of the synapse kind.
  return static_cast<TROSynapseSuperConnection&>(BaseSuperConnection()).Connection();
}

}  // namespace tolvex
