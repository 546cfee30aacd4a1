#include "support/thread_pool.h"

#include <algorithm>
#include <cstdio>

#include "platform/core/process_info.h"
#include "platform/sync/main_thread_sync.h"
#include "platform/text/date_time.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "support/thread.h"

namespace tolvex {

TProcessPtr<TROIOCPThreadPool> ThreadPool;
std::atomic<bool> AppClosing{false};

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TimeText(int64_t ms) {
  if (ms == 0) return {};
  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", FromSystemTime(tp));
}

uint32_t CurrentThreadID() {
  return CurrentThreadId();
}

void LogToProcessLog(const std::string& aText) {
  TLogThread* t = LogAutoSaveThread;
  if (t != nullptr) t->LogAddSave(aText);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TROSemaphore

bool TROSemaphore::Release(int32_t Count) {
  if (Count <= 0) return false;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (fCount + Count > kMaxCount) return false;
    fCount += Count;
    wake = fWaiters > 0;
  }
  // Notified after unlocking, so the woken worker does not block on the lock at once.
  if (wake) {
    if (Count == 1)
      fCond.notify_one();
    else
      fCond.notify_all();
  }
  return true;
}

bool TROSemaphore::WaitFor(uint32_t TimeoutMs) {
  std::unique_lock<std::mutex> lock(fLock);
  if (fCount == 0) {
    ++fWaiters;
    bool got =
        fCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return fCount > 0; });
    --fWaiters;
    if (!got) return false;
  }
  --fCount;
  return true;
}

int64_t TROSemaphore::Count() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fCount;
}

// ---------------------------------------------------------------------------------------------
// TROIOCPPooledThread

TROIOCPPooledThread::TROIOCPPooledThread(TROIOCPThreadPool* aOwner) : fThreadPool(aOwner) {}

// The worker has left its loop and the pool's lists and counts (see the end of Execute).
TROIOCPPooledThread::~TROIOCPPooledThread() = default;

void TROIOCPPooledThread::Synchronize(const std::function<void()>& aMethod) {
  tolvex::Synchronize(aMethod);
}

void TROIOCPPooledThread::SetActivity(const char* aFuncName, int32_t aStep) {
  fActiveFuncName.store(aFuncName);
  fActiveStep.store(aStep);
}

std::string TROIOCPPooledThread::ActiveLastTime() const {
  return TimeText(fActiveLastTime.load());
}

void TROIOCPPooledThread::Execute() {
  fSaveThreadID = CurrentThreadID();
  TROIOCPThreadPool* pool = fThreadPool;
  // The worker lists itself, so that no starter waits for a new thread to be scheduled; a pool
  // that is being destroyed already is not joined (the worker ends at once).
  bool listed = pool->RegisterWorker(this);
  if (!listed) Stop();
  fActive.store(true);
  pool->fThreadActiveCount.fetch_add(1);
  // (The per-thread component-object initialisation of Windows has no counterpart here.)
  while (!Terminated()) {
    fInDownLoadFile.store(false);
    IsDecThreadCount = false;
    fActiveFuncName.store(kIdleFuncName);
    fActiveStep.store(0);
    Pt_PerIoData = nullptr;
    if (pool->fSemaphore.WaitFor(pool->fIdleWaitMs.load())) {
      if (!Terminated()) Pt_PerIoData = pool->GetTask();
      if (Pt_PerIoData == nullptr) continue;
      if (Terminated() || AppClosing.load()) {
        std::shared_ptr<IROThreadPoolCallback> dropped = pool->ReturnRecord(Pt_PerIoData);
        break;
      }
      pool->fWorkingCount.fetch_add(1);
      std::shared_ptr<IROThreadPoolCallback> item = pool->ReturnRecord(Pt_PerIoData);
      pool->PerOutCount.fetch_add(1);
      if (!AppClosing.load() && item) {
        fActiveStep.store(kRunningStep);
        fActiveLastTime.store(NowMs());
        uint32_t started = GetTickCount();
        // A failing item must not take its worker down: it is counted and logged.
        std::string failure;
        try {
          item->Callback(pool, this);
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        if (!failure.empty()) {
          pool->FailedCallCount.fetch_add(1);
          LogToProcessLog(NowText() + "：错误(TROIOCPPooledThread)执行出现异常了：" +
                          fActiveFuncName.load() + ": " + failure + " ");
        }
        if (TicksSince(started) > 200) pool->SlowCallCount.fetch_add(1);
      }
      item.reset();
      pool->fWorkingCount.fetch_sub(1);
      // BeginAppClose on the main thread waits for the working count: let it look again now.
      if (AppClosing.load()) WakeMainThread();
    } else {
      // Idle for a whole wait: retire while the pool holds more than its minimum. The decision
      // and the leaving of the list are one step, so that two workers never both retire below it.
      std::lock_guard<std::mutex> lock(pool->fThreadsLock);
      if (static_cast<int32_t>(pool->fThreads.size()) > pool->fMinThreads.load()) {
        pool->RemoveWorker(this);
        listed = false;
        IsDecThreadCount = true;
        break;
      }
    }
  }
  fActive.store(false);
  // A worker that goes leaves the list first, under its lock: a destroying pool, which marks
  // the listed workers under the same lock, never reaches one that is gone.
  if (listed) {
    std::lock_guard<std::mutex> lock(pool->fThreadsLock);
    pool->RemoveWorker(this);
  }
  pool->fThreadActiveCount.fetch_sub(1);
  // The last touch of the pool: a destroying pool waits for this count to reach 0 and may be gone
  // right after it.
  pool->fThreadCount.fetch_sub(1);
  delete this;
}

// ---------------------------------------------------------------------------------------------
// TROIOCPThreadPool

TROIOCPThreadPool::TROIOCPThreadPool(int aProcessorCount)
    : fThreadItems("fThreadItems", 3079, false), fBufPools(BufPools) {
  if (fBufPools == nullptr) throw Exception("TROIOCPThreadPool: BufPools does not exist");
  int processors =
      aProcessorCount > 0 ? aProcessorCount : static_cast<int>(std::thread::hardware_concurrency());
  if (processors <= 0) processors = 1;
  fMaxThreads.store(processors * kThreadsPerProcessor);
  fMaxQueueCount.store(fMaxThreads.load() * fOneThreadQueueCount.load());
  fThreads.reserve(2000);
}

TROIOCPThreadPool::~TROIOCPThreadPool() {
  {
    // Every worker still listed is alive: an ending one unlists itself under this lock first.
    std::lock_guard<std::mutex> lock(fThreadsLock);
    fDestroying.store(true);
    for (auto it = fThreads.rbegin(); it != fThreads.rend(); ++it) (*it)->Stop();
    fSemaphore.Release(static_cast<int32_t>(fThreads.size()) + 1);
  }
  // A running item may synchronize with the main thread: serve it while waiting there.
  const bool onMain = IsMainThread();
  while (fThreadCount.load() > 0) {
    if (onMain)
      CheckSynchronize(10);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ClearQueueItems();
}

std::shared_ptr<IROThreadPoolCallback> TROIOCPThreadPool::ReturnRecord(
    IOCP_Operation_Data*& aRecord) {
  std::shared_ptr<IROThreadPoolCallback> item = std::move(aRecord->Intf_ROThreadPoolCallback);
  fBufPools->ReleaseInstance(aRecord);
  return item;
}

void TROIOCPThreadPool::LaunchWorker() {
  // Counted before the thread runs: a destroying pool waits for every launched worker, listed or
  // not yet.
  fThreadCount.fetch_add(1);
  auto* worker = new TROIOCPPooledThread(this);
  try {
    std::thread(&TROIOCPPooledThread::Execute, worker).detach();
  } catch (...) {
    delete worker;
    fThreadCount.fetch_sub(1);
    throw;
  }
}

bool TROIOCPThreadPool::RegisterWorker(TROIOCPPooledThread* worker) {
  std::lock_guard<std::mutex> lock(fThreadsLock);
  if (fDestroying.load()) return false;
  fThreads.push_back(worker);
  fThreadItems.AddObject(std::to_string(worker->fSaveThreadID), worker);
  return true;
}

void TROIOCPThreadPool::RemoveWorker(TROIOCPPooledThread* aWorker) {
  auto it = std::find(fThreads.begin(), fThreads.end(), aWorker);
  if (it != fThreads.end()) fThreads.erase(it);
  fThreadItems.Delete(std::to_string(aWorker->fSaveThreadID));
}

void TROIOCPThreadPool::Init_In_Run(bool aWait) {
  if (fInit_In_Run_Flag.exchange(1) != 0) return;
  // All workers are launched before the first is waited for, so that their starts overlap: a
  // busy machine schedules each new thread late, and the process start should pay that once.
  const int32_t missing = fMinThreads.load() - fThreadCount.load();
  for (int32_t i = 0; i < missing; ++i) LaunchWorker();
  if (!aWait) return;
  uint32_t started = GetTickCount();
  while (fThreadActiveCount.load() < fMinThreads.load() && TicksSince(started) < kStartWaitMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool TROIOCPThreadPool::QueueItem(std::shared_ptr<IROThreadPoolCallback> Callback) {
  if (AppClosing.load() || fQueueCount.load() >= fMaxQueueCount.load()) return false;
  if (fStartOnFirstItem.load() && fStartOnFirstItem.exchange(false)) {
    try {
      Init_In_Run(false);
    } catch (const std::exception&) {
      return false;  // no thread to be had: refused, as documented (the caller runs it itself)
    }
  }
  IOCP_Operation_Data* record = fBufPools->GetInstance(10000, "");
  record->Intf_ROThreadPoolCallback = std::move(Callback);
  std::shared_ptr<IROThreadPoolCallback> dropped;  // released after the lock
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(fQueueLock);
    if (AppClosing.load()) {
      dropped = ReturnRecord(record);
      return false;
    }
    if (fQueueCount.load() < fMaxQueueCount.load()) {
      if (fLastPoolBuf != nullptr)
        fLastPoolBuf->NextBuf = record;
      else
        NowPoolBuf = record;
      fLastPoolBuf = record;
      fQueueCount.fetch_add(1);
      queued = true;
    } else {
      PerThrowCount.fetch_add(1);
      dropped = ReturnRecord(record);
    }
    PerInCount.fetch_add(1);
  }
  // One count per queued record. Released after the queue lock so the woken worker can take the
  // record at once; a worker woken by an earlier count may take this record first, and the
  // worker this count wakes then finds the queue empty and simply waits again.
  if (queued) fSemaphore.Release(1);
  return queued;
}

IOCP_Operation_Data* TROIOCPThreadPool::GetTask() {
  uint32_t started = GetTickCount();
  IOCP_Operation_Data* record;
  {
    std::lock_guard<std::mutex> lock(fQueueLock);
    record = NowPoolBuf;
    if (record != nullptr) {
      NowPoolBuf = record->NextBuf;
      if (NowPoolBuf == nullptr) fLastPoolBuf = nullptr;
      record->NextBuf = nullptr;
      fLastGetQueueItemTime.store(NowMs(), std::memory_order_relaxed);
      fQueueCount.fetch_sub(1);
    } else {
      fLastPoolBuf = nullptr;
    }
  }
  if (TicksSince(started) > 100) SlowGetCount.fetch_add(1);
  return record;
}

void TROIOCPThreadPool::ClearQueueItems() {
  std::vector<std::shared_ptr<IROThreadPoolCallback>> dropped;
  {
    std::lock_guard<std::mutex> lock(fQueueLock);
    while (NowPoolBuf != nullptr) {
      IOCP_Operation_Data* record = NowPoolBuf;
      NowPoolBuf = record->NextBuf;
      record->NextBuf = nullptr;
      dropped.push_back(ReturnRecord(record));
      fQueueCount.fetch_sub(1);
    }
    fLastPoolBuf = nullptr;
  }
}

TROIOCPPooledThread* TROIOCPThreadPool::ThreadFromThreadID(uint32_t ThreadID) {
  return static_cast<TROIOCPPooledThread*>(fThreadItems.GetObjectFromStr(std::to_string(ThreadID)));
}

void TROIOCPThreadPool::GetLogicThreadsInfo(std::vector<std::string>& aInfoList) {
  std::lock_guard<std::mutex> lock(fThreadsLock);
  for (size_t i = 0; i < fThreads.size(); ++i) {
    TROIOCPPooledThread* w = fThreads[i];
    aInfoList.push_back(w->ActiveLastTime() + "(" + std::to_string(i) +
                        "): " + w->ActiveFuncName() + "(" + std::to_string(w->ActiveStep()) + ")");
  }
}

std::string TROIOCPThreadPool::LastGetQueueItemTime() const {
  return TimeText(fLastGetQueueItemTime.load(std::memory_order_relaxed));
}

void TROIOCPThreadPool::SetMaxThreads(int32_t Value) {
  fMaxThreads.store(Value);
  fMaxQueueCount.store(Value * fOneThreadQueueCount.load());
}

void TROIOCPThreadPool::SetMinThreads(int32_t Value) {
  if (Value == fMinThreads.load()) return;
  if (Value > fMaxThreads.load()) Value = fMaxThreads.load();
  if (Value <= 5) Value = 10;
  fMinThreads.store(Value);
}

void TROIOCPThreadPool::SetOneThreadQueueCount(int32_t Value) {
  fOneThreadQueueCount.store(Value);
  fMaxQueueCount.store(Value * fMaxThreads.load());
}

void TROIOCPThreadPool::Assign(const TROIOCPThreadPool& Source) {
  SetMaxThreads(Source.fMaxThreads.load());
}

// ---------------------------------------------------------------------------------------------

void BeginAppClose() {
  AppClosing.store(true);
  if (!IsMainThread() || ThreadPool == nullptr) return;
  while (ThreadPool->WorkingCount() > 0) ProcessSyncWait();
}

}  // namespace tolvex
