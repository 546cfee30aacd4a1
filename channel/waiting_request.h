// Waiting requests: how a caller that sent a request meets the receive thread that reads its
// reply. TROWaitingRequest is one outstanding request (the event the caller sleeps on, the slot
// the reply lands in); TROWaitingRequestList is the process-wide registry in which the receive
// thread finds a request by its DataID; TCheckWaitingRequestsThread unlists requests nobody
// collected.
//
// Ownership: a request is shared (std::shared_ptr). Its creator keeps it from creation to the end
// of its wait; the receive thread and queued callbacks take their own reference for as long as they
// use it; the list holds no reference at all (a request that is being destroyed is simply not found
// any more). So the checker thread and the shut-down only unlist requests: whoever still holds one
// frees it by letting go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync/event.h"
#include "support/hash_string_list.h"
#include "support/memory_stream.h"
#include "support/process_pointer.h"
#include "support/thread.h"

namespace tolvex {

class TROPcBaseChannelWorker;

enum TProgressType { ptStart, ptInProgress, ptDone };
enum TProgressDirection { pdSending, pdReceiving };
// Sender, kind, direction, bytes so far, total bytes.
using TROProgressEvent =
    std::function<void(void* Sender, TProgressType, TProgressDirection, int64_t, int64_t)>;

// ResultErrorCode of a request whose frame never left (no server uses negative numbers).
constexpr int32_t kSendFailedErrorCode = -2;

class TROWaitingRequest : public TObject, public std::enable_shared_from_this<TROWaitingRequest> {
 public:
  static constexpr int32_t kDefaultTimeOutMinute = 10;

  // A blocking request (NotInBlockingMode false) has an event; the client only makes those.
  static std::shared_ptr<TROWaitingRequest> Create(int32_t Id, bool NotInBlockingMode = false,
                                                   TROPcBaseChannelWorker* FromWorker = nullptr);
  TROWaitingRequest(const TROWaitingRequest&) = delete;
  TROWaitingRequest& operator=(const TROWaitingRequest&) = delete;
  // Unlists the request when it is still listed under its DataID.
  ~TROWaitingRequest() override;

  // True when there is no event or it is signalled within iMillisecond.
  bool WaitFor(uint32_t iMillisecond);
  // Like WaitFor in 50 ms steps, but the time restarts whenever new reply bytes have arrived (a
  // reply that keeps coming is waited for); false when the monitoring worker lost its connection
  // (or, with MonitorConnection, has connected anew since),
  // AppClosing is set, iMillisecond passed without new bytes, or the overall limit passed: arriving
  // bytes never extend the wait past TimeOutMinute after the request's creation (or iMillisecond
  // after the start, when that is later), the age at which the checker unlists it. On the main
  // thread, pending synchronize requests are served between steps.
  bool WaitForProcess(uint32_t iMillisecond);
  // Stores the reply (taking it over) before the event is signalled.
  void SetResultData(std::unique_ptr<ThMemoryStream> aData);
  // Hands the reply to the caller (nullptr when none came).
  std::unique_ptr<ThMemoryStream> TakeResultData();
  bool HasResultData();
  // Runs aWork on the stored reply (nullptr when none) under the request's lock.
  void WithResultData(const std::function<void(ThMemoryStream*)>& aWork);
  // Wakes the caller.
  void Signal();
  // Whether Signal has been called.
  bool Signaled() const { return fSignaled.load(std::memory_order_acquire); }

  int32_t Id() const { return fId; }
  std::string Key() const { return std::to_string(fId); }
  bool EventNotInBlockingMode() const { return fEventNotInBlockingMode; }
  TEvent* Event() { return fEvent.get(); }

  std::atomic<int32_t> ResultErrorCode{-1};
  std::atomic<bool> IsInMgrList{false};
  std::atomic<TROPcBaseChannelWorker*> FromChannelWorker{nullptr};
  std::atomic<TROPcBaseChannelWorker*> ReplyChannelWorker{nullptr};
  std::atomic<TROPcBaseChannelWorker*> MonitorChannelWorker{nullptr};
  // With MonitorChannelWorker: the worker's connection number the request was sent on (0: any).
  std::atomic<uint32_t> MonitorConnection{0};
  const uint32_t CreateTime;
  std::atomic<uint32_t> ProgressPosition{0};
  TROProgressEvent OnProgress;  // set by the creator before the request is sent
  std::atomic<int32_t> TimeOutMinute{kDefaultTimeOutMinute};
  // Never set by the client.
  std::string FromIP;
  int32_t FromPort = 0;
  int32_t OriginDataID = 0;
  bool IsLikeROCalled = false;

 private:
  TROWaitingRequest(int32_t Id, bool NotInBlockingMode, TROPcBaseChannelWorker* FromWorker);

  const int32_t fId;
  const bool fEventNotInBlockingMode;
  std::mutex fResultLock;
  std::unique_ptr<ThMemoryStream> ResultData;  // the reply payload, owned once set
  std::unique_ptr<TEvent> fEvent;
  std::atomic<bool> fSignaled{false};  // mirrors the event for the short watch before sleeping
};

using TROWaitingRequestPtr = std::shared_ptr<TROWaitingRequest>;

// The process-wide registry, keyed by the DataID's decimal text ("WaitingRequestList", 3079
// buckets, case-insensitive). Every operation takes the list's own lock.
class TROWaitingRequestList {
 public:
  static constexpr int kBuckets = 3079;
  TROWaitingRequestList();
  TROWaitingRequestList(const TROWaitingRequestList&) = delete;
  TROWaitingRequestList& operator=(const TROWaitingRequestList&) = delete;
  // Unlists whatever is still listed.
  ~TROWaitingRequestList();

  // Lists AObject under S and sets its IsInMgrList. Raises on a duplicate key.
  void AddObject(const std::string& S, const TROWaitingRequestPtr& AObject);
  // The request under S, as a new reference; nullptr when absent or being destroyed.
  TROWaitingRequestPtr ObjectFromStr(const std::string& S);
  // Unlists S and returns the request (nullptr when absent). The list never frees a request:
  // bFree only drops the returned reference here.
  TROWaitingRequestPtr DeleteByStr(const std::string& S, bool bFree = false);
  // Unlists aRequest when it is the one listed under its key.
  void Remove(TROWaitingRequest* aRequest);
  // Unlists everything (owners free their requests).
  void ObjectsFreeAndClear();
  int Count();
  // Unlists every request older than its TimeOutMinute at tick NowTime; returns how many.
  int RemoveExpired(uint32_t NowTime);

 private:
  ThSafeHashStringList fList;
};

// The process-wide list; nullptr outside the channel subsystem's life (see CreateWaitingRequests).
extern TProcessPtr<TROWaitingRequestList> WaitingRequestList;

// Every 20 s (CheckIntervalMs) unlists requests older than their TimeOutMinute.
class TCheckWaitingRequestsThread : public TLogThread {
 public:
  static constexpr uint32_t kDefaultCheckIntervalMs = 20000;
  explicit TCheckWaitingRequestsThread(uint32_t aCheckIntervalMs = kDefaultCheckIntervalMs);
  ~TCheckWaitingRequestsThread() override;

  std::atomic<int32_t> iDelNum{0};
  std::atomic<int32_t> PassCount{0};  // completed passes

 protected:
  void RunThread() override;

 private:
  const uint32_t fCheckIntervalMs;
  uint32_t NowTime = 0;
};

// The checker thread while it runs (owned by the start and stop routines below), or nullptr.
extern TProcessPtr<TCheckWaitingRequestsThread> CheckWaitingRequestsThread;

// Process-wide objects of the channel layer, in the start-up routine's order: the list (with the
// other lists, before the thread pool starts) and the checker thread (after the pool started).
void CreateWaitingRequestList();
void FreeWaitingRequestList();  // unlists what is left first
void StartCheckWaitingRequestsThread(
    uint32_t aCheckIntervalMs = TCheckWaitingRequestsThread::kDefaultCheckIntervalMs);
void StopCheckWaitingRequestsThread();

}  // namespace tolvex
