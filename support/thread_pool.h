// The process-wide thread pool: a first-in first-out queue of work items carried in operation
// records from BufPools, a counting semaphore that wakes one worker per item, and five workers by
// default. AppClosing stops the queueing and the running of new work when the application closes;
// BeginAppClose also lets running items finish (serving their synchronize requests).
//
// Lock order: the pool's queue lock before the record pool's lock; the worker list's lock before
// the worker registry's lock (a safe hashed list) before the item pool's lock.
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

#include "platform/sync/event.h"
#include "support/buf_pool.h"
#include "support/hash_string_list.h"
#include "support/process_pointer.h"

namespace tolvex {

class TROIOCPThreadPool;
class TROIOCPPooledThread;

// A work item. The pool holds a counted reference to it while it is queued and while it runs.
// Callback runs on a worker; a failure it raises is counted (FailedCallCount) and logged to the
// process-wide log, and the worker goes on.
class IROThreadPoolCallback {
 public:
  virtual ~IROThreadPoolCallback() = default;
  virtual void Callback(TROIOCPThreadPool* Caller, TROIOCPPooledThread* Thread) = 0;
};

// Counting semaphore, initial count 0, maximum 2147483646.
class TROSemaphore {
 public:
  static constexpr int64_t kMaxCount = 2147483646;
  TROSemaphore() = default;
  TROSemaphore(const TROSemaphore&) = delete;
  TROSemaphore& operator=(const TROSemaphore&) = delete;
  // Adds Count (up to the maximum); false when that would pass the maximum (nothing is added).
  bool Release(int32_t Count = 1);
  // True when a count was taken within TimeoutMs.
  bool WaitFor(uint32_t TimeoutMs);
  void CloseHandle() {}  // the semaphore holds no handle of the system here
  int64_t Count() const;

 private:
  mutable std::mutex fLock;
  std::condition_variable fCond;
  int64_t fCount = 0;
  int fWaiters = 0;
};

// A worker. It frees itself when its loop ends, after leaving the pool's list (under the list's
// lock) and, last of all, the pool's thread count: a destroying pool waits for that count only.
class TROIOCPPooledThread : public TObject {
 public:
  static constexpr const char* kIdleFuncName = "TROIOCPPooledThread.Execute";
  static constexpr int32_t kRunningStep = 110;

  // Marks the worker terminated; it ends at its next wake-up.
  void Stop() { fTerminated.store(true); }
  bool Terminated() const { return fTerminated.load(); }
  // Runs aMethod on the main thread and waits for it.
  void Synchronize(const std::function<void()>& aMethod);
  uint32_t ThreadID() const { return fSaveThreadID; }
  bool Active() const { return fActive.load(); }

  // Activity fields: a running item records its name and step here (name: a string literal).
  void SetActivity(const char* aFuncName, int32_t aStep);
  const char* ActiveFuncName() const { return fActiveFuncName.load(); }
  int32_t ActiveStep() const { return fActiveStep.load(); }
  std::string ActiveLastTime() const;  // NowText-style time the current item started
  bool InDownLoadFile() const { return fInDownLoadFile.load(); }
  void SetInDownLoadFile(bool aValue) { fInDownLoadFile.store(aValue); }

 private:
  friend class TROIOCPThreadPool;
  explicit TROIOCPPooledThread(TROIOCPThreadPool* aOwner);
  ~TROIOCPPooledThread() override;
  void Execute();

  TROIOCPThreadPool* const fThreadPool;
  bool IsDecThreadCount = false;
  std::atomic<bool> fActive{false};
  std::atomic<bool> fInDownLoadFile{false};
  std::atomic<int64_t> fActiveLastTime{0};  // ms since the epoch of the system clock
  std::atomic<int32_t> fActiveStep{0};
  std::atomic<const char*> fActiveFuncName{kIdleFuncName};
  IOCP_Operation_Data* Pt_PerIoData = nullptr;
  uint32_t fSaveThreadID = 0;
  std::atomic<bool> fTerminated{false};
};

class TROIOCPThreadPool {
 public:
  static constexpr int32_t kDefaultMinThreads = 5;
  static constexpr int32_t kThreadsPerProcessor = 300;
  static constexpr int32_t kDefaultOneThreadQueueCount = 20;
  static constexpr uint32_t kIdleWaitMs = 60000;
  static constexpr uint32_t kStartWaitMs = 30000;

  // aProcessorCount 0: the machine's logical processors. Needs BufPools (taken at creation).
  explicit TROIOCPThreadPool(int aProcessorCount = 0);
  TROIOCPThreadPool(const TROIOCPThreadPool&) = delete;
  TROIOCPThreadPool& operator=(const TROIOCPThreadPool&) = delete;
  // Stops every worker (running items finish first), waits for them, and returns the records of
  // queued items to BufPools without running the items.
  ~TROIOCPThreadPool();

  // Starts fMinThreads workers, once, and waits (at most 30 s) until they are in their loop.
  // aWait false: returns once they are launched; items queued meanwhile wait for them (a
  // short-lived program need not pay for the scheduling of threads it may not use at all).
  void Init_In_Run(bool aWait = true);
  // Leaves the start to the first QueueItem, which then calls Init_In_Run(false): a program that
  // queues nothing before its first connection starts no worker before it.
  void Init_On_First_Item() { fStartOnFirstItem.store(true); }
  // Queues Callback; never raises. False when it was refused (AppClosing is set or the queue is
  // full): the pool then drops its reference, and work that must not be lost is the caller's to
  // run another way.
  bool QueueItem(std::shared_ptr<IROThreadPoolCallback> Callback);
  // The queue's head, or nullptr (used by the workers).
  IOCP_Operation_Data* GetTask();
  TROIOCPPooledThread* ThreadFromThreadID(uint32_t ThreadID);
  void ClearQueueItems();
  // One line per worker: "<time>(<index>): <function>(<step>)".
  void GetLogicThreadsInfo(std::vector<std::string>& aInfoList);

  void SetMaxThreads(int32_t Value);
  void SetMinThreads(int32_t Value);
  void SetOneThreadQueueCount(int32_t Value);
  void Assign(const TROIOCPThreadPool& Source);
  // How long an idle worker waits before it checks whether to retire (60 s).
  void SetIdleWaitMs(uint32_t aValue) { fIdleWaitMs.store(aValue); }

  int32_t MinThreads() const { return fMinThreads.load(); }
  int32_t MaxThreads() const { return fMaxThreads.load(); }
  int32_t MaxQueueCount() const { return fMaxQueueCount.load(); }
  int32_t QueueCount() const { return fQueueCount.load(); }
  int32_t ThreadCount() const { return fThreadCount.load(); }  // launched and not ended
  int32_t ThreadActiveCount() const { return fThreadActiveCount.load(); }
  int32_t WorkingCount() const { return fWorkingCount.load(); }
  std::string LastGetQueueItemTime() const;

  // Statistics.
  std::atomic<int32_t> SlowGetCount{0};     // takes from the queue that lasted more than 100 ms
  std::atomic<int32_t> SlowCallCount{0};    // items that ran more than 200 ms
  std::atomic<int32_t> PerInCount{0};       // queueing attempts past the first check
  std::atomic<int32_t> PerOutCount{0};      // items taken by workers
  std::atomic<int32_t> PerThrowCount{0};    // items refused under the queue lock (queue full)
  std::atomic<int32_t> FailedCallCount{0};  // items whose Callback raised
  std::atomic<int32_t> ServerTotalDownloadCount{0};
  int32_t ServerInDownloadCount() const { return ThreadPoolDownloadCount.load(); }

 private:
  friend class TROIOCPPooledThread;
  // Counts and starts a worker; the worker lists itself (RegisterWorker) from its own thread.
  void LaunchWorker();
  // False when the pool is being destroyed: the worker then ends without being listed.
  bool RegisterWorker(TROIOCPPooledThread* worker);
  void RemoveWorker(TROIOCPPooledThread* aWorker);  // with fThreadsLock held
  // Gives a record back to BufPools; the item it carried is dropped by the caller, outside locks.
  std::shared_ptr<IROThreadPoolCallback> ReturnRecord(IOCP_Operation_Data*& aRecord);

  std::atomic<int32_t> fMinThreads{kDefaultMinThreads};
  std::atomic<int32_t> fMaxThreads;
  std::atomic<int32_t> fWorkingCount{0};
  std::atomic<int32_t> fOneThreadQueueCount{kDefaultOneThreadQueueCount};
  std::atomic<int32_t> fMaxQueueCount;
  std::atomic<int32_t> fThreadCount{0};
  std::atomic<int32_t> fThreadActiveCount{0};
  std::atomic<int32_t> fInit_In_Run_Flag{0};
  std::atomic<bool> fStartOnFirstItem{false};
  std::atomic<uint32_t> fIdleWaitMs{kIdleWaitMs};
  TROSemaphore fSemaphore;
  std::mutex fThreadsLock;  // fThreads
  std::vector<TROIOCPPooledThread*> fThreads;
  ThSafeHashStringList fThreadItems;
  std::mutex fQueueLock;
  std::atomic<int32_t> fQueueCount{0};
  IOCP_Operation_Data* NowPoolBuf = nullptr;    // head of the queue
  IOCP_Operation_Data* fLastPoolBuf = nullptr;  // tail of the queue
  std::atomic<int64_t> fLastGetQueueItemTime{0};
  std::atomic<bool> fDestroying{false};
  TBufPools* const fBufPools;
};

// The process-wide pool and the closing switch.
extern TProcessPtr<TROIOCPThreadPool> ThreadPool;
extern std::atomic<bool> AppClosing;

// Sets AppClosing; on the main thread, while ThreadPool exists, waits (serving synchronize
// requests) until no worker runs an item.
void BeginAppClose();

}  // namespace tolvex
