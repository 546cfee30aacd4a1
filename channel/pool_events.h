// Work items the channel hands to the process-wide thread pool: finishing a request answered by a
// user package, carrying an unsolicited server package, firing the channel's asynchronous events.
// Each records its name and step in the pool thread's activity fields while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channel/waiting_request.h"
#include "support/memory_stream.h"
#include "support/process_pointer.h"
#include "support/thread_pool.h"

namespace tolvex {

class TROPcBaseChannelWorker;

// Process-wide counters of slow callbacks; only ever incremented.
class TEventCallBackMoniter {
 public:
  std::atomic<int32_t> InvokerQueueItemCount{0};  // invoker items that took more than 300 ms
  std::atomic<int32_t> PooledEventCount{0};       // user-data callbacks over 200 ms
  std::atomic<int32_t> ChannelWorkerEventCount{0};
  std::atomic<int32_t> ChannelWorkerAcceptedEventCount{0};
};
extern TProcessPtr<TEventCallBackMoniter> EventCallBackMoniter;
void CreateEventCallBackMoniter();
void FreeEventCallBackMoniter();

// Finishes a request answered by a user package: notes the worker, restores a compressed package
// in ResultData (bounded by the worker's largest package), then signals the caller. It never frees
// the request; it only lets go of its reference.
class TROClientUserDataEvent : public IROThreadPoolCallback {
 public:
  static constexpr int32_t kStep = 710;
  // aMaxPackageSize bounds the restored package (the channel's MaxPackageSize when queued).
  TROClientUserDataEvent(uint8_t aExtByte, TROWaitingRequestPtr aRequest,
                         TROPcBaseChannelWorker* aClientWorker,
                         int64_t aMaxPackageSize = 104857600);
  void Callback(TROIOCPThreadPool* Caller, TROIOCPPooledThread* Thread) override;

  uint8_t ExtByte;
  TROWaitingRequestPtr fWaitingRequest;
  TROPcBaseChannelWorker* fClientWorker;  // noted in the request, never used here
  int64_t fMaxPackageSize;
};

class TROHttpProxyEvent;
// The process-wide hook for unsolicited type-100 packages. The client installs none (the package
// is then dropped with the event); tests may.
using TServerPushHook = std::function<void(TROIOCPPooledThread* Thread, TROHttpProxyEvent& Event)>;
void SetServerPushHook(TServerPushHook aHook);

class TROHttpProxyEvent : public IROThreadPoolCallback {
 public:
  static constexpr int32_t kStep = 910;
  TROHttpProxyEvent(TROPcBaseChannelWorker* aClientWorker, int32_t aFromGateAppID,
                    uint8_t aUserExtByte, std::unique_ptr<ThMemoryStream> aData, int32_t aId);
  void Callback(TROIOCPThreadPool* Caller, TROIOCPPooledThread* Thread) override;

  std::unique_ptr<ThMemoryStream> Data;
  int32_t Id;
  int32_t FromGateAppID;
  uint8_t UserExtByte;
  TROPcBaseChannelWorker* ClientWorker;  // not owned
};

// Fires one notify event on a pool thread; a failure is logged to the process-wide log.
class TObjectFun2PoolEvent : public IROThreadPoolCallback {
 public:
  static constexpr int32_t kStep = 1010;
  explicit TObjectFun2PoolEvent(std::function<void()> aEvent) : fEvent(std::move(aEvent)) {}
  void Callback(TROIOCPThreadPool* Caller, TROIOCPPooledThread* Thread) override;

 private:
  std::function<void()> fEvent;  // the event bound to its sender
};

// Gateway relay: inactive in this system; kept so that a queued item of this kind is harmless.
class TROGateMutilLevelTransEvent : public IROThreadPoolCallback {
 public:
  static constexpr int32_t kStep = 810;
  void Callback(TROIOCPThreadPool* Caller, TROIOCPPooledThread* Thread) override;
  std::unique_ptr<ThMemoryStream> Data;
  int32_t Id = 0;
  int32_t FromGateAppID = 0;
  uint8_t UserExtByte = 0;
};

// Server-side invocation and replies to non-blocking requests: unused by the client.
class TROIOCPInvokerQueueItem : public IROThreadPoolCallback {
 public:
  static constexpr int32_t kStep = 610;
  void Callback(TROIOCPThreadPool* Caller, TROIOCPPooledThread* Thread) override;
  std::unique_ptr<ThMemoryStream> fData;
  int32_t fId = 0;
  int32_t FromGateAppID = 0;
  uint8_t UserExtByte = 0;
  std::string fFromIP;
  int32_t fFromPort = 0;
  TROWaitingRequestPtr fWaitingRequest;
};

// Queues an item to ThreadPool. Without a pool, or when the pool refuses it (full queue, closing),
// the item is dropped, or run at once on the calling thread when aRunWithoutPool (work that must
// not be lost, such as completing a reply).
void QueueToThreadPool(std::shared_ptr<IROThreadPoolCallback> aItem, bool aRunWithoutPool = false);

}  // namespace tolvex
