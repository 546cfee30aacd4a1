/*
 * Holds each outstanding request as a shared object that its caller waits on and a receive thread
 * fills, plus a hash list that maps the request's decimal id to a raw pointer without owning it. A
 * lookup takes the list lock and promotes the pointer through weak_from_this, so a request whose
 * last reference is gone yields nullptr instead of a dangling object. The request's destructor
 * unlists it under that same lock. The reply is stored with SetResultData before Signal wakes the
 * waiter, and WaitForProcess sleeps in 50 ms steps, restarting its quiet time while progress bytes
 * keep arriving. A background thread periodically unlists requests older than their TimeOutMinute
 * without freeing any of them.
 */
#include "channel/waiting_request.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "channel/channel_worker.h"
#include "platform/sync/main_thread_sync.h"
#include "platform/text/date_time.h"
#include "support/log.h"
#include "support/thread_pool.h"

namespace tolvex {

TProcessPtr<TROWaitingRequestList> WaitingRequestList;
TProcessPtr<TCheckWaitingRequestsThread> CheckWaitingRequestsThread;

namespace {
// The list's lock also orders the hand-over between a request that is being destroyed and a
// thread that looks it up: lookups turn the raw pointer into a reference under this lock.
class TListLock {
 public:
  explicit TListLock(ThSafeHashStringList& l) : fList(l) { fList.LockList(); }
  ~TListLock() { fList.UnLockList(); }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;

 private:
  ThSafeHashStringList& fList;
};

// The list keeps the object pointer as an integer in iObject; it is widened back through intptr_t
// and downcast from TObject, which holds because AddObject only ever stores TROWaitingRequest
// objects.
TROWaitingRequest* AsRequest(const THashItem& item) {
  return static_cast<TROWaitingRequest*>(
      reinterpret_cast<TObject*>(static_cast<intptr_t>(item.iObject)));
}
}  // namespace

// ---- TROWaitingRequest ----

namespace {
// How long a caller watches for its reply before it goes to sleep on the event.
constexpr int kSpinUs = 500;

}  // namespace

TROWaitingRequest::TROWaitingRequest(int32_t Id, bool NotInBlockingMode,
                                     TROPcBaseChannelWorker* FromWorker)
    : CreateTime(GetTickCount()), fId(Id), fEventNotInBlockingMode(NotInBlockingMode) {
  // Only a blocking request gets an event; without one, WaitFor and WaitForProcess return true at
  // once and Signal only sets the flag.
  if (!NotInBlockingMode) fEvent = std::make_unique<TEvent>(true, false);
  FromChannelWorker.store(FromWorker);
}

// Construction goes through Create so every request lives in a shared_ptr from the start; the
// list's lookups rely on weak_from_this, which gives nullptr for an object no shared_ptr owns.
std::shared_ptr<TROWaitingRequest> TROWaitingRequest::Create(int32_t Id, bool NotInBlockingMode,
                                                             TROPcBaseChannelWorker* FromWorker) {
  return std::shared_ptr<TROWaitingRequest>(
      new TROWaitingRequest(Id, NotInBlockingMode, FromWorker));
}

TROWaitingRequest::~TROWaitingRequest() {
  TROWaitingRequestList* list = WaitingRequestList;
  // IsInMgrList skips the list lock for requests already unlisted, and a null global list (after
  // FreeWaitingRequestList) is never touched.
  if (IsInMgrList.load() && list != nullptr) list->Remove(this);
  FromChannelWorker.store(nullptr);
  ReplyChannelWorker.store(nullptr);
  MonitorChannelWorker.store(nullptr);
}

bool TROWaitingRequest::WaitFor(uint32_t iMillisecond) {
  return !fEvent || fEvent->WaitFor(iMillisecond) == TWaitResult::wrSignaled;
}

bool TROWaitingRequest::WaitForProcess(uint32_t iMillisecond) {
  const uint32_t begin = GetTickCount();
  uint32_t start = begin;
  uint32_t p0 = ProgressPosition.load();
  // Bytes that keep coming extend the wait, but not past this.
  const uint64_t ageLimit = static_cast<uint64_t>(std::max(TimeOutMinute.load(), 0)) * 60000u;
  // The age is an unsigned 32-bit tick difference, so a wrapped tick counter still gives the right
  // elapsed time. With TimeOutMinute 10 the limit is 600000 ms; a request 100000 ms old has 500000
  // ms left, so with iMillisecond 30000 the cap is 500000; one already 700000 ms old has 0 left
  // and the cap falls back to 30000.
  const uint64_t overall = std::max<uint64_t>(
      iMillisecond, ageLimit > static_cast<uint32_t>(begin - CreateTime)
                        ? ageLimit - static_cast<uint32_t>(begin - CreateTime)
                        : 0);
  const bool onMain = IsMainThread();
  // A reply on a fast link often comes within microseconds; yielding for a moment before
  // sleeping saves the caller a full wake-up then.
  if (fEvent) {
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
    while (std::chrono::steady_clock::now() < spinUntil) {
      // Signal stores this flag before setting the event, so a reply that lands during the spin is
      // seen here without touching the event.
      if (fSignaled.load(std::memory_order_acquire)) return true;
      std::this_thread::yield();
    }
  }
  for (;;) {
    // Serving pending synchronize calls each step keeps work queued to the main thread moving
    // while it waits here; without it that work would stall until the wait ends.
    if (onMain) CheckSynchronize(0);
    if (!fEvent || fEvent->WaitFor(50) == TWaitResult::wrSignaled) return true;
    // New reply bytes restart the time: a reply that is still coming is waited for.
    const uint32_t p = ProgressPosition.load();
    if (p != p0) {
      p0 = p;
      start = GetTickCount();
    }
    // A dropped connection on the monitoring worker ends the wait at once; when MonitorConnection
    // is non-zero, a different connection number (a reconnect) ends it too.
    TROPcBaseChannelWorker* monitor = MonitorChannelWorker.load();
    if (monitor != nullptr) {
      const uint32_t sentOn = MonitorConnection.load();
      if (!monitor->fConnected.load() ||
          (sentOn != 0 && monitor->fConnectionNumber.load() != sentOn))
        return false;
    }
    // start marks the last progress change, so this is the quiet time; begin measures the whole
    // wait against the overall cap.
    if (AppClosing.load() || TicksSince(start) > iMillisecond) return false;
    if (TicksSince(begin) > overall) return false;
  }
}

void TROWaitingRequest::SetResultData(std::unique_ptr<ThMemoryStream> aData) {
  std::lock_guard<std::mutex> g(fResultLock);
  ResultData = std::move(aData);
}

// Moving the pointer out leaves ResultData null, so a second call returns nullptr and
// HasResultData then reports false.
std::unique_ptr<ThMemoryStream> TROWaitingRequest::TakeResultData() {
  std::lock_guard<std::mutex> g(fResultLock);
  return std::move(ResultData);
}

bool TROWaitingRequest::HasResultData() {
  std::lock_guard<std::mutex> g(fResultLock);
  return ResultData != nullptr;
}

// aWork runs with fResultLock held, so it must not call another result method on the same request:
// std::mutex is not recursive.
void TROWaitingRequest::WithResultData(const std::function<void(ThMemoryStream*)>& aWork) {
  std::lock_guard<std::mutex> g(fResultLock);
  aWork(ResultData.get());
}

void TROWaitingRequest::Signal() {
  fSignaled.store(true, std::memory_order_release);
  if (fEvent) fEvent->SetEvent();
}

// ---- TROWaitingRequestList ----

TROWaitingRequestList::TROWaitingRequestList() : fList("WaitingRequestList", kBuckets, false) {}

TROWaitingRequestList::~TROWaitingRequestList() {
  ObjectsFreeAndClear();
}

// The list holds a raw pointer, not a reference; the request's destructor calls Remove before the
// object is freed.
void TROWaitingRequestList::AddObject(const std::string& S, const TROWaitingRequestPtr& AObject) {
  TListLock lock(fList);
  fList.AddObject(S, AObject.get());
  AObject->IsInMgrList.store(true);
}

TROWaitingRequestPtr TROWaitingRequestList::ObjectFromStr(const std::string& S) {
  TListLock lock(fList);
  auto* r = static_cast<TROWaitingRequest*>(fList.GetObjectFromStr(S));
  // When the last shared_ptr is gone but the destructor has not yet reached Remove, lock() returns
  // nullptr; the object's memory stays valid meanwhile because that Remove must wait for this
  // lock.
  return r != nullptr ? r->weak_from_this().lock() : nullptr;
}

TROWaitingRequestPtr TROWaitingRequestList::DeleteByStr(const std::string& S, bool /*bFree*/) {
  TListLock lock(fList);
  auto* r = static_cast<TROWaitingRequest*>(fList.GetObjectFromStr(S));
  if (r == nullptr) return nullptr;
  fList.DeleteByStr(S, false);
  r->IsInMgrList.store(false);
  return r->weak_from_this().lock();
}

void TROWaitingRequestList::Remove(TROWaitingRequest* aRequest) {
  TListLock lock(fList);
  const std::string key = aRequest->Key();
  // The entry is deleted only when it still points at this object, so another request listed under
  // the same id is left alone.
  if (fList.GetObjectFromStr(key) == aRequest) fList.DeleteByStr(key, false);
  aRequest->IsInMgrList.store(false);
}

void TROWaitingRequestList::ObjectsFreeAndClear() {
  TListLock lock(fList);
  // Every item is marked unlisted and deleted, none freed; holders keep their requests, whose
  // destructors then skip Remove.
  fList.ForEach([](THashItem& item, bool& del) {
    auto* r = AsRequest(item);
    if (r != nullptr) r->IsInMgrList.store(false);
    del = true;
  });
}

int TROWaitingRequestList::Count() {
  return fList.GetCount();
}

int TROWaitingRequestList::RemoveExpired(uint32_t NowTime) {
  int removed = 0;
  TListLock lock(fList);
  fList.ForEach([&](THashItem& item, bool& del) {
    auto* r = AsRequest(item);
    if (r == nullptr) return;
    // TimeOutMinute 10 gives 600000 ms; a negative value gives 0, so such a request goes on the
    // first pass at which it is at least 1 ms old.
    const uint64_t limit = static_cast<uint64_t>(std::max(r->TimeOutMinute.load(), 0)) * 60000u;
    // NowTime is read before the lock is taken: a request made in between is younger than that
    // tick, not 49 days old.
    const auto age = static_cast<int32_t>(NowTime - r->CreateTime);
    // The signed cast turns a CreateTime just after NowTime into a small negative age that is
    // skipped: CreateTime 1005 and NowTime 1000 give -5, not about 4294967291.
    if (age > 0 && static_cast<uint64_t>(age) > limit) {
      r->IsInMgrList.store(false);
      del = true;
      ++removed;
    }
  });
  return removed;
}

// ---- TCheckWaitingRequestsThread ----

TCheckWaitingRequestsThread::TCheckWaitingRequestsThread(uint32_t aCheckIntervalMs)
    : TLogThread(false, "", false, 10, "TCheckWaitingRequestsThread"),
      fCheckIntervalMs(aCheckIntervalMs) {}

TCheckWaitingRequestsThread::~TCheckWaitingRequestsThread() {
  WillFree();
}

void TCheckWaitingRequestsThread::RunThread() {
  while (!Terminated()) {
    LockEvent().WaitFor(fCheckIntervalMs);
    // Both are rechecked right after the interval, so a stop or shutdown during the wait skips the
    // pass.
    if (Terminated() || AppClosing.load()) break;
    try {
      if (!fIntLog) {
        fIntLog = true;
        LogAdd(NowText() + "：线程启动", 0);
      }
      SetLastExecTime(NowText());
      iDelNum.store(0);
      LogAdd(NowText() + "：开始检查 WaitingRequests ", 4);
      // NowTime is read before RemoveExpired takes the list lock, which its signed age check
      // allows for.
      NowTime = GetTickCount();
      TROWaitingRequestList* list = WaitingRequestList;
      const int total = list != nullptr ? list->Count() : 0;
      // Expired requests are only unlisted: each one still belongs to whoever holds it.
      if (list != nullptr) iDelNum.store(list->RemoveExpired(NowTime));
      LogAdd(NowText() + "：检查完成，总数：" + std::to_string(total) + "，处理数：" +
                 std::to_string(iDelNum.load()) + " ",
             5);
    } catch (const std::exception& e) {
      LogAddSave(NowText() + "：错误(TCheckWaitingRequestsThread)执行出现异常了：" + e.what() +
                 " ");
    }
    // Counted after every pass that got this far, including one that ended in an exception.
    PassCount.fetch_add(1);
  }
}

// ---- process-wide objects ----

namespace {
// The checker thread belongs here, like the auto-save thread belongs to the start-up routine.
struct TCheckerOwner {
  std::mutex Lock;
  TThreadPtr<TCheckWaitingRequestsThread> Thread;
};
// A function-local static is built on first use, so the mutex exists before any start or stop
// call.
TCheckerOwner& Checker() {
  static TCheckerOwner owner;
  return owner;
}
}  // namespace

void CreateWaitingRequestList() {
  if (WaitingRequestList == nullptr) WaitingRequestList = new TROWaitingRequestList();
}

void FreeWaitingRequestList() {
  TROWaitingRequestList* list = WaitingRequestList.load();
  if (list == nullptr) return;
  list->ObjectsFreeAndClear();
  // The global is cleared before delete, so a request destroyed later reads nullptr and never
  // touches the deleted list.
  WaitingRequestList = nullptr;
  delete list;
}

void StartCheckWaitingRequestsThread(uint32_t aCheckIntervalMs) {
  TCheckerOwner& c = Checker();
  std::lock_guard<std::mutex> g(c.Lock);
  // A start while a thread is already owned is ignored.
  if (c.Thread) return;
  c.Thread = NewThread<TCheckWaitingRequestsThread>(aCheckIntervalMs);
  // The global is only a view; c.Thread owns the thread.
  CheckWaitingRequestsThread = c.Thread.get();
}

void StopCheckWaitingRequestsThread() {
  TThreadPtr<TCheckWaitingRequestsThread> t;
  {
    TCheckerOwner& c = Checker();
    std::lock_guard<std::mutex> g(c.Lock);
    CheckWaitingRequestsThread = nullptr;
    // Clearing the global and moving ownership out under the lock means a second stop finds an
    // empty pointer and a later start may create a new thread.
    t = std::move(c.Thread);
  }
  t.reset();  // stops the thread and waits for it, outside the lock
}

}  // namespace tolvex
