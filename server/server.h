// tolvex-server's network side: accepts channel connections, greets them, answers pings in both
// directions, reads client frames and hands each request to its lane:
//
// - quick requests (the router says which: the server's time, the client's address) are answered
//   at once on the connection's reader thread, so they never wait behind the database;
// - requests that need no database as a rule (a page of a kept result) are answered on the reader
//   thread too when nothing of the connection waits in a lane, so that their order is kept; a
//   handler that finds it needs the database after all raises ENeedsWorker and the request goes to
//   the data lane;
// - logins go to a lane of their own (LoginWorkerCount threads);
// - everything else goes to the data lane (WorkerCount threads).
//
// A lane keeps one queue per connection and takes work round-robin across connections, running at
// most one request of a connection at a time: a connection's requests keep their order and no
// connection can occupy every worker. A request may ask to be run again later
// (TServerSession::DeferUntil, used to slow password guessing) without holding a worker meanwhile.
//
// Every resource a peer can make the server spend is bounded per peer (TServerConfig, listed with
// their defaults in docs/SERVER.md): bytes per message (far fewer before a login), requests in
// flight per connection and in all, connections per address and in all, a deadline for the
// greeting, for the login and for every send. Memory grows with the bytes that arrive, never with
// a size that a frame head declares. Nothing is sent while a lock shared between connections is
// held. Refusals follow the channel protocol: ScCmdNoAck 0 for a message above the size limit, 3
// when too many requests are in flight.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp_socket.h"
#include "server/server_log.h"
#include "wire/wire_protocol.h"

namespace tolvex::server {

struct TServerConfig {
  std::string Host = "127.0.0.1";
  int32_t Port = 12001;
  int32_t MaxMessageSize = 16 * 1024 * 1024;  // larger requests are refused with NoAck 0
  // Before the connection's login is accepted: a larger request is refused with NoAck 0 (and a
  // body of more than four times this closes the connection).
  int32_t MaxMessageSizeBeforeLogin = 8 * 1024;
  // Requests a connection may send before its login is accepted (logins included); one more
  // closes it. A client needs a handful; a stranger's flood costs a reconnect every so often.
  int32_t MaxRequestsBeforeLogin = 32;
  int32_t MaxConnections = 64;
  int32_t MaxConnectionsPerAddress = 16;        // connections from one IP address at once
  int32_t MaxConnectsPerSecondPerAddress = 20;  // new connections from one address per second
  int32_t WorkerCount = 4;                      // threads of the data lane
  int32_t LoginWorkerCount = 1;                 // threads of the login lane
  int32_t LoginWorkerNice = 5;            // their nice value above the process's (0: the same)
  int32_t MaxQueuedRequests = 256;        // waiting for a worker, all connections; beyond: NoAck 3
  int32_t MaxRequestsPerConnection = 16;  // queued and running per connection; beyond: NoAck 3
  // Bodies of one connection's queued requests; beyond: NoAck 3.
  int64_t MaxQueuedBytesPerConnection = 16 * 1024 * 1024;
  int32_t IdleTimeoutMs = 120000;  // a connection silent this long is closed
  int32_t PingIntervalMs = 30000;  // the server pings a connection silent this long
  int32_t WelcomeTimeoutMs = 10000;
  int32_t LoginTimeoutMs = 30000;      // a connection without an accepted login this long after
                                       // its greeting is closed; 0: no limit
  int32_t SendTimeoutMs = 10000;       // a send that makes no progress this long drops the peer
  int32_t FrameReadTimeoutMs = 10000;  // the rest of a frame once its head has arrived
  int32_t ServerGateID = 1;
};

class TServerSession;

// One request taken off a connection: the frame's DataID, payload kind (255: user package) and
// body.
struct TServerRequest {
  int32_t DataID = 0;
  uint8_t ExtByte = 0;
  std::vector<uint8_t> Body;
};

enum class TRequestLane { Quick, Cheap, Login, Data };

// Raised by a handler run on the reader thread (TServer::OnReaderThread) for a Cheap request that
// needs the database after all: the request is queued on the data lane instead.
class ENeedsWorker : public Exception {
 public:
  ENeedsWorker() : Exception("the request needs a worker") {}
};

// Answers a request: the body of the reply frame (sent with the request's DataID and payload kind),
// or nothing to send no reply. Runs on a worker thread (or, for quick requests, on the
// connection's reader thread); may raise, which closes the connection.
using TRequestHandler =
    std::function<std::optional<std::vector<uint8_t>>(TServerSession&, const TServerRequest&)>;
// Says which lane a request takes. Called on the reader thread; must be cheap and not raise.
using TLaneRouter = std::function<TRequestLane(const TServerRequest&)>;

// One client connection. Its state is read and written by its reader thread and by workers.
class TServerSession {
 public:
  using Clock = std::chrono::steady_clock;
  TServerSession(std::unique_ptr<TTCPBlockSocket> socket, uint64_t number,
                 int32_t sendTimeoutMs = 10000);
  TServerSession(const TServerSession&) = delete;
  TServerSession& operator=(const TServerSession&) = delete;

  uint64_t Number() const { return fNumber; }
  const TGUID& ClientID() const { return fClientID; }
  const TOptions& ClientOptions() const { return fClientOptions; }
  // "ip:port" of the peer, and its IP address alone (kept from when the connection came).
  std::string PeerText() const;
  const std::string& PeerAddress() const { return fPeerIP; }

  // The customer this connection logged in as (0: none yet). SQL operations need a login.
  int64_t CustomerID() const { return fCustomerID.load(); }
  void SetCustomerID(int64_t id) { fCustomerID.store(id); }
  // Forgets the customer and every state the services keep for this connection (a new login,
  // accepted or not, starts from nothing).
  void ResetLogin();

  // Writes whole frames under the connection's write lock; a send that makes no progress for
  // the send time-out closes the connection. False when the frame was not sent.
  bool SendFrame(const std::vector<uint8_t>& frame);
  bool SendHead(uint8_t cmd, int32_t value, uint8_t extByte);
  // A data frame whose body is sent from where it lies (the head goes with it in one gathering
  // write; the body is not copied into a frame first).
  bool SendDataFrame(int32_t dataId, uint8_t extByte, const uint8_t* body, int32_t bodySize);
  void Close() { fSocket->CloseSocket(); }

  // Called by a handler on a worker thread: instead of being answered now, the request is run
  // again at time t (or soon after); meanwhile no worker waits for it and the connection's later
  // requests of the same lane wait behind it.
  // Only on the worker thread that runs the request (it applies to that thread's current request).
  void DeferUntil(Clock::time_point t);

  // State the services keep for this connection (cached results); freed with the session, once
  // the connection is closed and its last request answered. Guarded by StateLock().
  std::mutex& StateLock() { return fStateLock; }
  std::shared_ptr<void>& State() { return fState; }
  bool Closed() const { return fSocket->Socket() == kInvalidSocket; }

 private:
  friend class TServer;
  // One lane's view of this connection, guarded by that lane's lock.
  struct TLaneQueue {
    std::deque<TServerRequest> Pending;
    bool Scheduled = false;  // in the lane's ready list, running or deferred
  };
  std::unique_ptr<TTCPBlockSocket> fSocket;
  uint64_t fNumber;
  int32_t fSendTimeoutMs;
  std::string fPeerIP;
  int32_t fPeerPort = 0;
  std::mutex fWriteLock;
  TGUID fClientID;
  TOptions fClientOptions;
  std::atomic<int64_t> fCustomerID{0};
  std::mutex fStateLock;
  std::shared_ptr<void> fState;
  std::array<TLaneQueue, 2> fLanes;  // login, data
  std::atomic<int32_t> fInFlight{0};
  std::atomic<int64_t> fQueuedBytes{0};
};

class TServer {
 public:
  // log receives one line per event (connections, logins, refusals); never a password. Lines are
  // made safe and repeated events summarised (TServerLog) before they reach it.
  TServer(TServerConfig config, TRequestHandler handler,
          std::function<void(const std::string&)> log);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Without a router, user packages take the login lane and everything else the data lane.
  void SetLaneRouter(TLaneRouter router) { fRouter = std::move(router); }

  // Binds and starts accepting; raises ESocketError when the address cannot be bound.
  void Start();
  // Closes the listener and every connection, finishes queued work; returns within a few seconds.
  void Stop();
  int32_t Port() const { return fListener.Port(); }
  // True while a Cheap request runs on its connection's reader thread (it may raise ENeedsWorker).
  static bool OnReaderThread();
  int32_t ConnectionCount() const;
  const TServerConfig& Config() const { return fConfig; }

 private:
  struct Job {
    std::shared_ptr<TServerSession> session;
    TServerRequest request;
  };
  struct TLane {
    int Index = 0;  // into TServerSession::fLanes
    std::mutex Lock;
    std::condition_variable Cond;
    std::deque<std::shared_ptr<TServerSession>> Ready;
    std::multimap<TServerSession::Clock::time_point, Job> Deferred;
    std::vector<std::thread> Workers;
  };
  void AcceptLoop();
  void Serve(std::shared_ptr<TServerSession> session);
  bool Welcome(TServerSession& s);
  bool ReadFrames(const std::shared_ptr<TServerSession>& s);
  // Queues a request on its lane; false (and NoAck 3 sent) when the bounds refuse it.
  void Enqueue(TLane& lane, const std::shared_ptr<TServerSession>& s, TServerRequest request);
  void Answer(TServerSession& s, const TServerRequest& request);
  // Answer in two steps: the handler's reply (nothing when deferred or failed; a failure closes
  // the connection), then its send.
  std::optional<std::vector<uint8_t>> Compute(TServerSession& s, const TServerRequest& request);
  void Reply(TServerSession& s, const TServerRequest& request,
             const std::optional<std::vector<uint8_t>>& reply);
  // A Cheap request on the reader thread; false when the handler raised ENeedsWorker.
  bool AnswerOnReader(TServerSession& s, const TServerRequest& request);
  // Nothing of the connection waits or runs in a lane.
  bool LanesIdle(TServerSession& s);
  void WorkerLoop(TLane& lane);
  void Log(const std::string& line) const;
  void LogEvent(const char* kind, const TServerSession& s, const std::string& line) const;

  TServerConfig fConfig;
  TRequestHandler fHandler;
  TLaneRouter fRouter;
  std::unique_ptr<TServerLog> fLog;
  TTCPListenSocket fListener;
  std::thread fAcceptThread;
  std::atomic<bool> fStopping{false};

  mutable std::mutex fSessionsLock;
  std::condition_variable fSessionsDone;
  std::list<std::shared_ptr<TServerSession>> fSessions;  // one detached reader thread each
  std::map<std::string, int32_t> fPerAddress;            // connections per IP address
  // New connections per IP address in the current second (accept thread only).
  std::map<std::string, int32_t> fConnectsThisSecond;
  std::chrono::steady_clock::time_point fSecondStart{};
  std::atomic<uint64_t> fNextSession{1};

  TLane fLoginLane;
  TLane fDataLane;
  std::atomic<int32_t> fQueued{0};  // requests waiting for a worker, over all connections and lanes
};

}  // namespace tolvex::server
