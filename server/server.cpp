/*
 * Serves the channel protocol over TCP. An accept thread admits connections within per-address and
 * total limits and gives each a detached reader thread, which does the welcome handshake and reads
 * frames under ping, idle, login and size limits. Each request is routed to a lane: Quick ones are
 * answered on the reader; Cheap ones are answered there when the connection has nothing queued;
 * Login and Data ones are queued for that lane's workers. A connection appears in a lane's
 * round-robin Ready list at most once, so a lane handles one request of a connection at a time, in
 * arrival order. A handler can ask for a rerun later through the thread-local DeferUntil, which
 * parks the job in the lane's time-ordered Deferred map.
 */
#include "server/server.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tolvex::server {
namespace {

using Clock = std::chrono::steady_clock;

// Reading in steps of this size means a frame head that claims a large body allocates memory only
// as bytes actually arrive.
constexpr int32_t kReadChunk = 65536;  // a body grows by at most this much per read

// The time a handler asked its request to be run again at (DeferUntil), per worker thread.
thread_local std::optional<Clock::time_point> tDeferUntil;
// True only while AnswerOnReader runs; Compute rethrows ENeedsWorker only then, so the reader can
// hand the request to a worker.
thread_local bool tOnReader = false;

std::string Endpoint(const std::string& ip, int32_t port) {
  return ip + ":" + std::to_string(port);
}

// The result is clamped to [0, INT32_MAX] ms: a deadline already past gives 0, a socket wait that
// times out at once.
int32_t MsLeft(Clock::time_point deadline) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

}  // namespace

TServerSession::TServerSession(std::unique_ptr<TTCPBlockSocket> socket, uint64_t number,
                               int32_t sendTimeoutMs)
    : fSocket(std::move(socket)), fNumber(number), fSendTimeoutMs(sendTimeoutMs) {
  // The peer's address is read once here, so PeerText and the logs keep it after the socket is
  // closed.
  fPeerIP = fSocket->GetRemoteSinIP();
  fPeerPort = fSocket->GetRemoteSinPort();
}

std::string TServerSession::PeerText() const {
  return Endpoint(fPeerIP, fPeerPort);
}

void TServerSession::ResetLogin() {
  // The customer is cleared first, so the reader counts the connection as not logged in from this
  // point on.
  fCustomerID.store(0);
  std::shared_ptr<void> old;
  {
    std::lock_guard<std::mutex> lock(fStateLock);
    old = std::move(fState);
  }
  // old is freed here, outside the lock (a request still using it keeps its own reference).
}

void TServerSession::DeferUntil(Clock::time_point t) {
  // Only the calling thread's flag is set; Compute and WorkerLoop read it on the same thread after
  // the handler returns.
  tDeferUntil = t;
}

bool TServerSession::SendFrame(const std::vector<uint8_t>& frame) {
  // The write lock keeps frames from the reader and the workers from interleaving on the socket;
  // the timeout is at least 1 ms.
  std::lock_guard<std::mutex> lock(fWriteLock);
  const int32_t n = static_cast<int32_t>(frame.size());
  if (fSocket->SendBuffer(frame.data(), n, std::max(fSendTimeoutMs, 1)) == n) return true;
  // A peer that stopped reading (or went away) is dropped: its reader thread ends with it.
  fSocket->CloseSocket();
  return false;
}

bool TServerSession::SendDataFrame(int32_t dataId, uint8_t extByte, const uint8_t* body,
                                   int32_t bodySize) {
  // A negative size is sent as an empty body. The head and the body go out in one call under the
  // write lock, so no other frame can fall between them.
  const int32_t n = std::max(bodySize, 0);
  uint8_t head[kServerDataHeadSize];
  EncodeServerDataHead(dataId, extByte, n, head);
  std::lock_guard<std::mutex> lock(fWriteLock);
  if (fSocket->SendBuffers(head, kServerDataHeadSize, body, n, std::max(fSendTimeoutMs, 1)) ==
      kServerDataHeadSize + n)
    return true;
  fSocket->CloseSocket();
  return false;
}

bool TServerSession::SendHead(uint8_t cmd, int32_t value, uint8_t extByte) {
  auto head = CommHeadBytes(cmd, value, extByte);
  return SendFrame(std::vector<uint8_t>(head.begin(), head.end()));
}

TServer::TServer(TServerConfig config, TRequestHandler handler,
                 std::function<void(const std::string&)> log)
    : fConfig(std::move(config)),
      fHandler(std::move(handler)),
      fLog(std::make_unique<TServerLog>(std::move(log))) {
  // These indexes choose each session's per-lane queue in fLanes.
  fLoginLane.Index = 0;
  fDataLane.Index = 1;
}

TServer::~TServer() {
  // Stop's exchange makes a second call a no-op, so stopping before destruction is allowed.
  Stop();
}

void TServer::Log(const std::string& line) const {
  fLog->Line(line);
}

void TServer::LogEvent(const char* kind, const TServerSession& s, const std::string& line) const {
  fLog->Event(kind, s.PeerAddress(), line);
}

// Each lane gets at least one worker even when its count is configured as 0 or less. setpriority
// on the thread id adds LoginWorkerNice to the process's current nice value for that thread only.
void TServer::Start() {
  fListener.Listen(fConfig.Host, fConfig.Port);
  fStopping = false;
  for (int i = 0; i < std::max(fConfig.LoginWorkerCount, 1); ++i)
    fLoginLane.Workers.emplace_back([this] {
      // Password hashing is the costliest work a stranger can ask for: it yields the processor
      // to the data workers and the readers (best effort; Linux threads have a nice value each).
      if (fConfig.LoginWorkerNice > 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)),
                      ::getpriority(PRIO_PROCESS, 0) + fConfig.LoginWorkerNice);
      WorkerLoop(fLoginLane);
    });
  for (int i = 0; i < std::max(fConfig.WorkerCount, 1); ++i)
    fDataLane.Workers.emplace_back([this] { WorkerLoop(fDataLane); });
  fAcceptThread = std::thread([this] { AcceptLoop(); });
  Log("listening on " + Endpoint(fConfig.Host, fListener.Port()));
}

void TServer::Stop() {
  // Order matters: the listener and the accept thread go first so no session is added while the
  // others are closed.
  if (fStopping.exchange(true)) return;
  fListener.Close();
  if (fAcceptThread.joinable()) fAcceptThread.join();
  {
    std::unique_lock<std::mutex> lock(fSessionsLock);
    // The wait lasts at most SendTimeoutMs + 5000 ms; reader threads left after it are not waited
    // for further.
    for (auto& s : fSessions) s->Close();
    // Reader threads see their socket closed within about 100 ms (or when a send gives up).
    fSessionsDone.wait_for(lock, std::chrono::milliseconds(fConfig.SendTimeoutMs + 5000),
                           [this] { return fSessions.empty(); });
  }
  // Deferred jobs are dropped, but a worker only returns once Ready is empty, so queued requests
  // are still taken; each finds its session closed and is not computed.
  for (TLane* lane : {&fLoginLane, &fDataLane}) {
    {
      std::lock_guard<std::mutex> lock(lane->Lock);
      lane->Deferred.clear();  // their connections are closed
    }
    lane->Cond.notify_all();
    for (auto& w : lane->Workers)
      if (w.joinable()) w.join();
    lane->Workers.clear();
  }
  fLog->Flush();
}

int32_t TServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(fSessionsLock);
  return static_cast<int32_t>(fSessions.size());
}

void TServer::AcceptLoop() {
  while (!fStopping) {
    // The 200 ms accept timeout lets the loop notice fStopping.
    std::unique_ptr<TTCPBlockSocket> socket = fListener.Accept(200);
    if (!socket) continue;
    socket->SetNoDelay(true);
    auto session =
        std::make_shared<TServerSession>(std::move(socket), fNextSession++, fConfig.SendTimeoutMs);
    const char* refused = nullptr;
    const auto now = Clock::now();
    // Connect counts are kept in fixed one-second windows, cleared when a window ends. A refused
    // connect still counts: with a limit of 5, the sixth connect from an address in the same
    // window is refused.
    if (now - fSecondStart >= std::chrono::seconds(1)) {
      fSecondStart = now;
      fConnectsThisSecond.clear();
    }
    if (++fConnectsThisSecond[session->PeerAddress()] > fConfig.MaxConnectsPerSecondPerAddress)
      refused = "too many new connections from this address";
    if (!refused) {
      std::lock_guard<std::mutex> lock(fSessionsLock);
      if (static_cast<int32_t>(fSessions.size()) >= fConfig.MaxConnections) {
        refused = "too many connections";
      } else if (fPerAddress[session->PeerAddress()] >= fConfig.MaxConnectionsPerAddress) {
        refused = "too many connections from this address";
      } else {
        ++fPerAddress[session->PeerAddress()];
        fSessions.push_back(session);
      }
      // operator[] above inserts a zero entry for an address that was refused; erasing it stops
      // refused addresses from filling the map.
      if (refused && fPerAddress[session->PeerAddress()] == 0)
        fPerAddress.erase(session->PeerAddress());
    }
    if (refused) {
      session->Close();
      LogEvent("connection refused", *session,
               "connection from " + session->PeerText() + " refused: " + refused);
      continue;
    }
    // The thread holds a shared_ptr, so the session stays alive while Serve runs even after it
    // leaves fSessions.
    std::thread([this, session] { Serve(session); }).detach();
  }
}

void TServer::Serve(std::shared_ptr<TServerSession> session) {
  // The cleanup below runs however the connection ends, including a failed welcome.
  if (Welcome(*session)) ReadFrames(session);
  session->Close();
  LogEvent("connection closed", *session,
           "connection " + std::to_string(session->Number()) + " closed");
  std::lock_guard<std::mutex> lock(fSessionsLock);
  fSessions.remove(session);
  auto it = fPerAddress.find(session->PeerAddress());
  // The per-address count is erased at zero, so a later connection from that address starts fresh;
  // Stop is woken to recheck for an empty list.
  if (it != fPerAddress.end() && --it->second <= 0) fPerAddress.erase(it);
  fSessionsDone.notify_all();
}

bool TServer::Welcome(TServerSession& s) {
  uint8_t welcome[kWelcomePackSize];
  TTCPBlockSocket& sock = *s.fSocket;
  // Exactly kWelcomePackSize bytes must arrive within WelcomeTimeoutMs; anything short ends the
  // connection without an answer.
  if (sock.RecvBufferEx(welcome, kWelcomePackSize, fConfig.WelcomeTimeoutMs) != kWelcomePackSize)
    return false;
  TWelcomePackInfo info;
  if (!ParseWelcomePack(welcome, sizeof welcome, info)) {
    LogEvent("not a channel client", s,
             "connection " + std::to_string(s.Number()) + " from " + s.PeerText() +
                 ": not a channel client");
    return false;
  }
  s.fClientID = info.ClientId;
  s.fClientOptions = info.CmdOptions.Options;
  LogEvent("connection", s,
           "connection " + std::to_string(s.Number()) + " from " + s.PeerText() + " client " +
               info.ClientId.ToString() + " gate " +
               std::to_string(info.CmdOptions.Options.ServerGateID));
  // The answer gives the server's local address and port as both its inside and outside endpoints,
  // and the peer's address as the client's outside endpoint.
  TOptions options;
  options.ServerGateID = fConfig.ServerGateID;
  options.ServerInsideIP = AnsiString(sock.GetLocalSinIP());
  options.ServerInsidePort = static_cast<uint16_t>(sock.GetLocalSinPort());
  options.ServerOutsideIP = options.ServerInsideIP;
  options.ServerOutsidePort = options.ServerInsidePort;
  options.PcOutsideIP = AnsiString(s.PeerAddress());
  options.PcOutsidePort = static_cast<uint16_t>(s.fPeerPort);
  return s.SendFrame(EncodeConnectionAnswer(info.ClientId, options));
}

bool TServer::ReadFrames(const std::shared_ptr<TServerSession>& s) {
  TTCPBlockSocket& sock = *s->fSocket;
  const auto greeted = Clock::now();
  auto lastHeard = greeted;
  int32_t pingId = 0;
  int32_t requestsBeforeLogin = 0;
  uint8_t discard[16384];
  const std::string who = "connection " + std::to_string(s->Number());
  while (!fStopping) {
    const bool loggedIn = s->CustomerID() != 0;
    auto wait = std::chrono::milliseconds(fConfig.PingIntervalMs);
    // Before a login, the wait is shortened to end 1 ms past the login deadline, so the deadline
    // check above runs on time instead of after a full ping interval.
    if (!loggedIn && fConfig.LoginTimeoutMs > 0) {
      const auto loginDeadline = greeted + std::chrono::milliseconds(fConfig.LoginTimeoutMs);
      if (Clock::now() >= loginDeadline) {
        LogEvent("no login in time", *s,
                 who + " from " + s->PeerText() + ": no login within " +
                     std::to_string(fConfig.LoginTimeoutMs) + " ms, closed");
        return false;
      }
      wait = std::min<std::chrono::milliseconds>(
          wait, std::chrono::milliseconds(MsLeft(loginDeadline)) + std::chrono::milliseconds(1));
    }
    uint8_t head[kSendPackHeadSize];
    const int32_t got = sock.RecvBufferEx(head, kCommHeadSize, static_cast<int32_t>(wait.count()));
    // Only a clean timeout with nothing read continues. A partial head or any other error falls to
    // the size check below and ends the connection.
    if (got == 0 && sock.LastError() == kSocketTimeoutError) {
      if (Clock::now() - lastHeard >= std::chrono::milliseconds(fConfig.IdleTimeoutMs)) {
        LogEvent("idle", *s, who + " idle, closed");
        return false;
      }
      // A ping goes out only once PingIntervalMs has passed with nothing heard; each ping carries
      // the next number.
      if (Clock::now() - lastHeard >= std::chrono::milliseconds(fConfig.PingIntervalMs))
        if (!s->SendHead(CmdPing, ++pingId, 0)) return false;
      continue;
    }
    if (got != kCommHeadSize) return false;
    // Any frame head counts as hearing from the peer, including ping replies.
    lastHeard = Clock::now();
    const TCMDCommHead h = DecodeCommHead(head);
    if (h.CMD == CmdPing) {
      if (!s->SendHead(CmdPingReply, h.Value, h.ExtByte)) {
        LogEvent("send stalled", *s, who + ": send stalled, closed");
        return false;
      }
      continue;
    }
    if (h.CMD == CmdPingReply) continue;
    if (h.CMD != CmdPackData) {
      LogEvent("unknown command", *s, who + ": unknown command " + std::to_string(h.CMD));
      return false;
    }
    // One deadline covers the rest of the frame, the pack head and every body read, so a peer that
    // trickles bytes cannot stretch it read by read.
    const auto frameDeadline = Clock::now() + std::chrono::milliseconds(fConfig.FrameReadTimeoutMs);
    if (sock.RecvBufferEx(head + kCommHeadSize, kSendPackHeadSize - kCommHeadSize,
                          MsLeft(frameDeadline)) != kSendPackHeadSize - kCommHeadSize)
      return false;
    const TSendPackHead ph = DecodeSendPackHead(head);
    if (ph.PackFlag != kPackFlag || ph.PackSize < 0 || ph.BlockSize < kMinBlockSize) {
      LogEvent("malformed frame", *s, who + ": malformed frame head");
      return false;
    }
    // Only well-formed data frames count toward this limit; pings do not.
    if (s->CustomerID() == 0 && ++requestsBeforeLogin > fConfig.MaxRequestsBeforeLogin) {
      LogEvent("too many requests before a login", *s,
               who + " from " + s->PeerText() + ": more than " +
                   std::to_string(fConfig.MaxRequestsBeforeLogin) +
                   " requests before a login, closed");
      return false;
    }
    // The limit before a login is the smaller of the two sizes; wire is the body's size on the
    // socket, filler included.
    const int64_t wire = ClientFrameBodyWireSize(ph.PackSize, ph.BlockSize);
    const int32_t limit = s->CustomerID() != 0
                              ? fConfig.MaxMessageSize
                              : std::min(fConfig.MaxMessageSize, fConfig.MaxMessageSizeBeforeLogin);
    if (ph.PackSize > limit) {
      // Refuse, but keep the connection: skip the body when it is of a size worth reading past.
      if (wire > 4LL * limit) {
        LogEvent("request too large", *s,
                 who + ": request " + std::to_string(ph.DataID) + " of " +
                     std::to_string(ph.PackSize) + " bytes refused (too large), closed");
        return false;
      }
      for (int64_t left = wire; left > 0;) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, sizeof discard));
        if (sock.RecvBufferEx(discard, n, MsLeft(frameDeadline)) != n) return false;
        left -= n;
      }
      LogEvent("request too large", *s,
               who + ": request " + std::to_string(ph.DataID) + " of " +
                   std::to_string(ph.PackSize) + " bytes refused (too large)");
      if (!s->SendHead(ScCmdNoAck, ph.DataID, kNoAckTooLarge)) return false;
      continue;
    }
    TServerRequest request;
    request.DataID = ph.DataID;
    request.ExtByte = ph.ExtByte;
    // The body grows with the bytes that arrive, never ahead of them.
    request.Body.reserve(static_cast<size_t>(std::min<int64_t>(wire, kReadChunk)));
    while (static_cast<int64_t>(request.Body.size()) < wire) {
      const size_t have = request.Body.size();
      const int32_t n =
          static_cast<int32_t>(std::min<int64_t>(wire - static_cast<int64_t>(have), kReadChunk));
      request.Body.resize(have + static_cast<size_t>(n));
      if (sock.RecvBufferEx(request.Body.data() + have, n, MsLeft(frameDeadline)) != n)
        return false;
    }
    request.Body.resize(static_cast<size_t>(ph.PackSize));  // the filler of a short last block goes
    lastHeard = Clock::now();
    // Without a router, the ExtByte alone picks the lane: login packs go to the Login lane,
    // everything else to Data.
    TRequestLane lane =
        request.ExtByte == kUserPackExtByte ? TRequestLane::Login : TRequestLane::Data;
    if (fRouter) lane = fRouter(request);
    if (lane == TRequestLane::Quick) {
      // The reader flag is not set here, so an ENeedsWorker from the handler is treated as a
      // failure and closes the connection.
      Answer(*s, request);
      if (s->Closed()) return false;
      continue;
    }
    if (lane == TRequestLane::Cheap) {
      // No hand-over to a worker and back: a page costs a copy of bytes already made.
      if (LanesIdle(*s) && AnswerOnReader(*s, request)) {
        if (s->Closed()) return false;
        continue;
      }
      lane = TRequestLane::Data;
    }
    Enqueue(lane == TRequestLane::Login ? fLoginLane : fDataLane, s, std::move(request));
    if (s->Closed()) return false;
  }
  return true;
}

void TServer::Enqueue(TLane& lane, const std::shared_ptr<TServerSession>& s,
                      TServerRequest request) {
  const int32_t dataId = request.DataID;
  const auto bytes = static_cast<int64_t>(request.Body.size());
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(lane.Lock);
    // fInFlight counts a connection's requests from enqueue until their reply, over both lanes;
    // fQueued counts requests across all connections that still wait for a worker.
    if (s->fInFlight.load() >= fConfig.MaxRequestsPerConnection) {
      refused = "too many requests in flight on this connection";
    } else if (s->fQueuedBytes.load() + bytes > fConfig.MaxQueuedBytesPerConnection &&
               s->fInFlight.load() > 0) {
      refused = "too many bytes queued on this connection";
    } else if (fQueued.load() >= fConfig.MaxQueuedRequests) {
      refused = "the work queue is full";  // requests waiting for a worker, over all connections
    } else {
      ++s->fInFlight;
      ++fQueued;
      s->fQueuedBytes += bytes;
      TServerSession::TLaneQueue& q = s->fLanes[lane.Index];
      q.Pending.push_back(std::move(request));
      // Scheduled keeps the connection in Ready at most once per lane, which serializes its
      // requests within that lane.
      if (!q.Scheduled) {
        q.Scheduled = true;
        lane.Ready.push_back(s);
      }
    }
  }
  if (refused) {
    // Sent outside the lane's lock: a peer that does not read holds up no one but itself.
    LogEvent("request refused", *s,
             "connection " + std::to_string(s->Number()) + ": request " + std::to_string(dataId) +
                 " refused: " + refused);
    // The refusal carries the request's DataID, so the client can tell which request was dropped.
    s->SendHead(ScCmdNoAck, dataId, kNoAckQueueFull);
    return;
  }
  lane.Cond.notify_one();
}

bool TServer::OnReaderThread() {
  return tOnReader;
}

// Each lane's flag is read under that lane's own lock, one lane at a time.
bool TServer::LanesIdle(TServerSession& s) {
  for (TLane* lane : {&fLoginLane, &fDataLane}) {
    std::lock_guard<std::mutex> lock(lane->Lock);
    if (s.fLanes[lane->Index].Scheduled) return false;
  }
  return true;
}

bool TServer::AnswerOnReader(TServerSession& s, const TServerRequest& request) {
  struct TOnReader {
    // Set and cleared by scope, so the flag is reset even when ENeedsWorker leaves Answer.
    TOnReader() { tOnReader = true; }
    ~TOnReader() { tOnReader = false; }
  } onReader;
  try {
    Answer(s, request);
  } catch (const ENeedsWorker&) {
    // Compute threw before anything was sent, so the caller can queue the same request without a
    // duplicate reply.
    return false;
  }
  return true;
}

void TServer::Answer(TServerSession& s, const TServerRequest& request) {
  Reply(s, request, Compute(s, request));
}

std::optional<std::vector<uint8_t>> TServer::Compute(TServerSession& s,
                                                     const TServerRequest& request) {
  try {
    std::optional<std::vector<uint8_t>> reply = fHandler(s, request);
    // A deferred request's reply is discarded: the request runs again when its time comes.
    if (tDeferUntil) return std::nullopt;
    return reply;
  } catch (const ENeedsWorker&) {
    // Off the reader, nothing can take the request over, so it is treated as a failure.
    if (!tOnReader) {
      Log("connection " + std::to_string(s.Number()) + ": request " +
          std::to_string(request.DataID) + " failed: handed over off the reader thread");
      s.Close();
      return std::nullopt;
    }
    throw;
  } catch (const std::exception& e) {
    // Any other failure closes the connection instead of leaving the client waiting without an
    // answer.
    Log("connection " + std::to_string(s.Number()) + ": request " + std::to_string(request.DataID) +
        " failed: " + e.what());
    s.Close();
  }
  return std::nullopt;
}

void TServer::Reply(TServerSession& s, const TServerRequest& request,
                    const std::optional<std::vector<uint8_t>>& reply) {
  // An absent reply sends nothing. SendDataFrame has already closed the socket when the send
  // fails; only the log line is left to do here.
  if (reply && !s.SendDataFrame(request.DataID, request.ExtByte, reply->data(),
                                static_cast<int32_t>(reply->size())))
    LogEvent("send stalled", s,
             "connection " + std::to_string(s.Number()) + ": reply to request " +
                 std::to_string(request.DataID) + " not sent (peer not reading), closed");
}

// A due deferred job is taken before new work, and new work is taken from the front of Ready. With
// nothing due, the worker sleeps until the earliest deferred time or a notification.
void TServer::WorkerLoop(TLane& lane) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(lane.Lock);
      for (;;) {
        if (fStopping && lane.Ready.empty()) return;  // stopping and nothing left
        if (!lane.Deferred.empty() && lane.Deferred.begin()->first <= Clock::now()) {
          job = std::move(lane.Deferred.begin()->second);
          lane.Deferred.erase(lane.Deferred.begin());
          break;
        }
        if (!lane.Ready.empty()) {
          job.session = std::move(lane.Ready.front());
          lane.Ready.pop_front();
          TServerSession::TLaneQueue& q = job.session->fLanes[lane.Index];
          job.request = std::move(q.Pending.front());
          q.Pending.pop_front();
          --fQueued;
          break;
        }
        if (lane.Deferred.empty())
          lane.Cond.wait(lock);
        else
          lane.Cond.wait_until(lock, lane.Deferred.begin()->first);
      }
    }
    TServerSession& s = *job.session;
    tDeferUntil.reset();
    std::optional<std::vector<uint8_t>> reply;
    // A connection closed meanwhile is not computed; its request is still accounted for below.
    if (!s.Closed()) reply = Compute(s, job.request);
    std::unique_lock<std::mutex> lock(lane.Lock);
    // The job goes back into the map by time. Scheduled stays true and fInFlight is not released,
    // so later requests of the connection in this lane wait behind it.
    if (tDeferUntil && !s.Closed() && !fStopping) {
      lane.Deferred.emplace(*tDeferUntil, std::move(job));
      tDeferUntil.reset();
      lane.Cond.notify_one();  // an idle worker may have to wake earlier now
      continue;  // the connection's lane stays scheduled until the request is answered
    }
    tDeferUntil.reset();
    TServerSession::TLaneQueue& q = s.fLanes[lane.Index];
    if (q.Pending.empty()) {
      // The work is done: the lane is the connection's again before the reply goes. A client
      // that pages right after this reply then finds its lane idle and is answered on the
      // reader, instead of waiting its turn behind every other connection's queries because
      // this worker had not yet come back from the send.
      --s.fInFlight;
      s.fQueuedBytes -= static_cast<int64_t>(job.request.Body.size());
      q.Scheduled = false;
      lock.unlock();
      Reply(s, job.request, reply);
      continue;
    }
    // More of this connection waits in the lane: its replies keep their order.
    lock.unlock();
    Reply(s, job.request, reply);
    // Here Scheduled stayed true while the reply was sent, so no other worker took this
    // connection's next request and replies keep their order. The counters are released after the
    // send, and the connection rejoins Ready at the back.
    lock.lock();
    --s.fInFlight;
    s.fQueuedBytes -= static_cast<int64_t>(job.request.Body.size());
    lane.Ready.push_back(job.session);  // behind the other connections: round-robin
    lane.Cond.notify_one();
  }
}

}  // namespace tolvex::server
