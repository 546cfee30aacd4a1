// TFaultProxy: a TCP proxy on loopback that sits between clients and a server and, from a seeded
// schedule (fault_schedule.h), delays, splits, stalls, throttles and resets the byte streams in
// both directions. It knows nothing of frames: a split may fall on any byte.
//
// Every fault it applies is reported through Log, one line each, so that a failing run can be
// replayed from its seed. Connections are numbered in the order they are accepted, from 1.
//
// Bounds: at most MaxConnections at a time (a further client is closed at once), every pause is
// bounded by the plan, and Stop() (or destruction) ends every connection and joins every thread
// within about 100 ms plus the longest pause in progress.
//
// Resource type: not copyable. Start/Stop from one thread; Counts() and Log from any.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/fault_proxy/fault_schedule.h"

namespace tolvex::tools {

struct TFaultProxyOptions {
  std::string ListenHost = "127.0.0.1";
  int32_t ListenPort = 0;  // 0: an ephemeral port (see Port())
  std::string UpstreamHost = "127.0.0.1";
  int32_t UpstreamPort = 0;
  int32_t MaxConnections = 64;
  TFaultPlan Plan;
  // One line per fault and per connection opened or closed; may be empty. Called from the
  // proxy's threads, one call at a time.
  std::function<void(const std::string&)> Log;
};

class TFaultProxy {
 public:
  explicit TFaultProxy(TFaultProxyOptions options);
  TFaultProxy(const TFaultProxy&) = delete;
  TFaultProxy& operator=(const TFaultProxy&) = delete;
  ~TFaultProxy();

  // Binds (loopback only: any other listen host is refused with std::runtime_error) and starts
  // accepting.
  void Start();
  void Stop();
  int32_t Port() const { return fPort; }

  // Faults applied so far, by kind, and connections accepted.
  std::array<uint64_t, kFaultKindCount> Counts() const;
  uint64_t Connections() const { return fAccepted.load(); }

 private:
  struct TLink;
  void AcceptLoop();
  void Pump(TLink& link, TFaultDirection direction);
  // Waits up to ms or until Stop(); false when stopping.
  bool Pause(int32_t ms);
  bool SendAll(TLink& link, int fd, const uint8_t* data, size_t len);
  void Emit(const std::string& line);
  void ReapFinished(bool all);

  TFaultProxyOptions fOptions;
  int fListenFd = -1;
  int32_t fPort = 0;
  std::atomic<bool> fStopping{false};
  std::mutex fPauseLock;
  std::condition_variable fPauseWake;
  std::mutex fLogLock;
  std::array<std::atomic<uint64_t>, kFaultKindCount> fCounts{};
  std::atomic<uint64_t> fAccepted{0};
  std::mutex fLinksLock;  // guards fLinks
  std::list<std::unique_ptr<TLink>> fLinks;
  std::thread fAcceptThread;
};

}  // namespace tolvex::tools
