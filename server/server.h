// tolvex-server's network side: accepts channel connections, greets them, answers pings in both
// directions, reads client frames in 2048-byte blocks and hands each request to a bounded worker
// pool, which answers on the same connection. Refusals follow the channel protocol: ScCmdNoAck 0
// for a message above the size limit, 3 when the work queue is full.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/wire_protocol.h"
#include "platform/net/tcp_socket.h"

namespace tolvex::server {

struct TServerConfig {
  std::string Host = "127.0.0.1";
  int32_t Port = 12001;
  int32_t MaxMessageSize = 16 * 1024 * 1024;  // larger requests are refused with NoAck 0
  int32_t MaxConnections = 64;
  int32_t WorkerCount = 4;
  int32_t MaxQueuedRequests = 256;  // beyond: NoAck 3
  int32_t IdleTimeoutMs = 120000;   // a connection silent this long is closed
  int32_t PingIntervalMs = 30000;   // the server pings a connection silent this long
  int32_t WelcomeTimeoutMs = 10000;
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

// Answers a request: the body of the reply frame (sent with the request's DataID and payload kind),
// or nothing to send no reply. Runs on a worker thread; may raise, which closes the connection.
using TRequestHandler =
    std::function<std::optional<std::vector<uint8_t>>(TServerSession&, const TServerRequest&)>;

// One client connection. Its state is read and written by its reader thread and by workers.
class TServerSession {
 public:
  TServerSession(std::unique_ptr<TTCPBlockSocket> socket, uint64_t number);
  TServerSession(const TServerSession&) = delete;
  TServerSession& operator=(const TServerSession&) = delete;

  uint64_t Number() const { return fNumber; }
  const TGUID& ClientID() const { return fClientID; }
  const TOptions& ClientOptions() const { return fClientOptions; }
  std::string PeerText() const;

  // The customer this connection logged in as (0: none yet). SQL operations need a login.
  int64_t CustomerID() const { return fCustomerID.load(); }
  void SetCustomerID(int64_t id) { fCustomerID.store(id); }

  // Writes whole frames under the connection's write lock; false when the connection is gone.
  bool SendFrame(const std::vector<uint8_t>& frame);
  bool SendHead(uint8_t cmd, int32_t value, uint8_t extByte);
  void Close() { fSocket->CloseSocket(); }

  // State the services keep for this connection (cached results); freed with the session, once
  // the connection is closed and its last request answered. Guarded by StateLock().
  std::mutex& StateLock() { return fStateLock; }
  std::shared_ptr<void>& State() { return fState; }
  bool Closed() const { return fSocket->Socket() == kInvalidSocket; }

 private:
  friend class TServer;
  std::unique_ptr<TTCPBlockSocket> fSocket;
  uint64_t fNumber;
  std::mutex fWriteLock;
  TGUID fClientID;
  TOptions fClientOptions;
  std::atomic<int64_t> fCustomerID{0};
  std::mutex fStateLock;
  std::shared_ptr<void> fState;
};

class TServer {
 public:
  // log receives one line per event (connections, logins, refusals); never a password.
  TServer(TServerConfig config, TRequestHandler handler,
          std::function<void(const std::string&)> log);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Binds and starts accepting; raises ESocketError when the address cannot be bound.
  void Start();
  // Closes the listener and every connection, finishes queued work; returns within a few seconds.
  void Stop();
  int32_t Port() const { return fListener.Port(); }
  int32_t ConnectionCount() const;

 private:
  struct Job {
    std::shared_ptr<TServerSession> session;
    TServerRequest request;
  };
  void AcceptLoop();
  void Serve(std::shared_ptr<TServerSession> session);
  bool Welcome(TServerSession& s);
  bool ReadFrames(const std::shared_ptr<TServerSession>& s);
  void WorkerLoop();
  void Log(const std::string& line) const;

  TServerConfig fConfig;
  TRequestHandler fHandler;
  std::function<void(const std::string&)> fLog;
  TTCPListenSocket fListener;
  std::thread fAcceptThread;
  std::vector<std::thread> fWorkers;
  std::atomic<bool> fStopping{false};

  mutable std::mutex fSessionsLock;
  std::condition_variable fSessionsDone;
  std::list<std::shared_ptr<TServerSession>> fSessions;  // one detached reader thread each
  std::atomic<uint64_t> fNextSession{1};

  std::mutex fQueueLock;
  std::condition_variable fQueueCond;
  std::deque<Job> fQueue;
};

}  // namespace tolvex::server
