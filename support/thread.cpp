/*
 * Implements the thread objects. A thread starts its OS thread under fStartLock from
 * AfterConstruction, Resume or WillFree, and ThreadMain takes that lock once so the body begins
 * only after fThread is assigned and, for self-freeing threads, detached. Execute runs RunThread,
 * logs a failure, then unlists a managed thread, which ThreadMain then deletes. WillFree is the
 * one stop path: terminated flag, start of a built but unstarted thread, the signalled event, and
 * a join for unmanaged threads. The rest provides the log-thread list under gLogThreadListLock,
 * the gated logging of TLogThread, the periodic saver, and the manager that counts threads and
 * waits for them on the main thread.
 */
#include "support/thread.h"

#include <algorithm>
#include <chrono>

#include "platform/sync/main_thread_sync.h"
#include "platform/text/text_helpers.h"

namespace tolvex {

// ---------------------------------------------------------------------------------------------
// TBaseThread

TBaseThread::TBaseThread(bool CreateSuspended) {
  // fFreeOnTerminate stays false, so the owner's destructor joins this thread.
  SetCreateSuspended(CreateSuspended);
}

TBaseThread::TBaseThread(ThThreadMgr* aMgr, bool CreateSuspended) {
  // A managed thread frees itself even when the manager refuses it; a refused one is terminated
  // and keeps fMgr null, so Execute does not call RemoveThread.
  fFreeOnTerminate = true;
  if (aMgr != nullptr && aMgr->AddThread(this))
    fMgr = aMgr;
  else
    fTerminated.store(true);
  SetCreateSuspended(CreateSuspended);
}

// The get_id check skips the join when the destructor runs on the thread itself.
TBaseThread::~TBaseThread() {
  WillFree();
  std::lock_guard<std::mutex> lock(fJoinLock);
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TBaseThread::SetCreateSuspended(bool aSuspended) {
  fThreadCreateSuspended = aSuspended;
  // Active mirrors the suspension until Execute sets it on the thread.
  fActive.store(!aSuspended);
}

void TBaseThread::AfterConstruction() {
  std::lock_guard<std::mutex> lock(fStartLock);
  // fConstructed tells WillFree that starting the OS thread is now allowed.
  fConstructed = true;
  if (!fThreadCreateSuspended) StartOsThread();
}

void TBaseThread::StartOsThread() {
  // Called with fStartLock held; the new thread waits for that lock before it runs, so fThread is
  // assigned (and detached for a self-freeing thread) before the body can end.
  if (fStarted) return;
  // fStarted makes every later call a no-op, so the OS thread starts at most once.
  fStarted = true;
  fThread = std::thread(&TBaseThread::ThreadMain, this);
  // A joinable std::thread must not be destroyed, so a thread that deletes itself is detached
  // here, before its body can end.
  if (fFreeOnTerminate) fThread.detach();
}

void TBaseThread::Resume() {
  fActive.store(true);
  std::lock_guard<std::mutex> lock(fStartLock);
  // Resume also counts as construction done, so it starts a thread that AfterConstruction never
  // started.
  fConstructed = true;
  StartOsThread();
}

void TBaseThread::ThreadMain() {
  { std::lock_guard<std::mutex> started(fStartLock); }
  Execute();
  // Execute has already unlisted a managed thread, so the object is gone only after the manager
  // stopped counting it.
  if (fFreeOnTerminate) delete this;
}

void TBaseThread::Execute() {
  fActive.store(true);
  try {
    RunThread();
  } catch (...) {
    // A body's failure ends the thread, as the platform's threads do; the log keeps what it was.
    LogCaught("thread body");
  }
  fActive.store(false);
  // Unlisting is the last access through the manager; after it the manager may reach zero and be
  // destroyed.
  if (fMgr != nullptr) fMgr->RemoveThread(this);
}

// Safe to call twice (TThreadFree and the destructor): fStarted, the already signalled event and
// the non-joinable fThread make the repeat harmless.
void TBaseThread::WillFree() {
  fTerminated.store(true);
  {
    std::lock_guard<std::mutex> lock(fStartLock);
    // A suspended thread runs so that it sees the request (its body ends at once); an object
    // that is still being built is not started here.
    if (fConstructed && !fStarted) StartOsThread();
  }
  fEvent.SetEvent();
  // A managed thread is not joined here; its manager waits for it by count instead.
  if (fMgr == nullptr) WaitFor();
}

void TBaseThread::WaitFor() {
  if (fFreeOnTerminate) return;
  // fJoinLock keeps WaitFor and the destructor from joining at the same time.
  std::lock_guard<std::mutex> lock(fJoinLock);
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TBaseThread::Synchronize(const std::function<void()>& aMethod) {
  tolvex::Synchronize(aMethod);
}

// ---------------------------------------------------------------------------------------------
// LogThreadList

TLogThreadList* LogThreadList = nullptr;
namespace {
std::mutex gLogThreadListLock;  // the pointer above and the list's existence
}

int TLogThreadList::Count() const {
  std::lock_guard<std::mutex> lock(fLock);
  return static_cast<int>(fList.size());
}

bool TLogThreadList::Contains(const TLogThread* aThread) const {
  std::lock_guard<std::mutex> lock(fLock);
  return std::find(fList.begin(), fList.end(), aThread) != fList.end();
}

void TLogThreadList::Add(TLogThread* aThread) {
  std::lock_guard<std::mutex> lock(fLock);
  fList.push_back(aThread);
}

void TLogThreadList::Remove(TLogThread* aThread) {
  std::lock_guard<std::mutex> lock(fLock);
  auto it = std::find(fList.begin(), fList.end(), aThread);
  if (it != fList.end()) fList.erase(it);
}

// A second call keeps the existing list.
void CreateLogThreadList() {
  std::lock_guard<std::mutex> lock(gLogThreadListLock);
  if (LogThreadList == nullptr) LogThreadList = new TLogThreadList();
}

void FreeLogThreadList() {
  std::lock_guard<std::mutex> lock(gLogThreadListLock);
  delete LogThreadList;
  LogThreadList = nullptr;
}

// ---------------------------------------------------------------------------------------------
// TLogThread

TLogThread::TLogThread(bool CreateSuspended, const std::string& ALogNameFist, bool bLoadLog,
                       int iAddEmptyLineCount, std::string_view aClassName)
    : TBaseThread(CreateSuspended),
      hLog(std::make_unique<ThLog>(ALogNameFist, bLoadLog, iAddEmptyLineCount, aClassName)) {
  // The global lock keeps the list from being freed between the null check and Add.
  std::lock_guard<std::mutex> lock(gLogThreadListLock);
  if (LogThreadList != nullptr) {
    LogThreadList->Add(this);
    fInLogThreadList = true;
  }
}

TLogThread::TLogThread(ThThreadMgr* aMgr, bool bLoadLog, int iAddEmptyLineCount,
                       std::string_view aClassName)
    : TBaseThread(aMgr, true),
      hLog(std::make_unique<ThLog>(aMgr != nullptr ? aMgr->MgrName() : std::string(), bLoadLog,
                                   iAddEmptyLineCount, aClassName)) {
  // Accepted by the manager: starts suspended until ResumeAll. Refused: terminated, so it starts
  // at once and its body ends at once.
  SetCreateSuspended(!Terminated());
  if (Mgr() == nullptr) {
    std::lock_guard<std::mutex> lock(gLogThreadListLock);
    if (LogThreadList != nullptr) {
      LogThreadList->Add(this);
      fInLogThreadList = true;
    }
  }
}

TLogThread::~TLogThread() {
  WillFree();
}

// fInLogThreadList makes the removal happen once; if the list was freed meanwhile, only the flag
// is cleared.
void TLogThread::WillFree() {
  TBaseThread::WillFree();
  if (Mgr() == nullptr && fInLogThreadList) {
    std::lock_guard<std::mutex> lock(gLogThreadListLock);
    if (LogThreadList != nullptr) LogThreadList->Remove(this);
    fInLogThreadList = false;
  }
}

bool TLogThread::LogGate() const {
  ThThreadMgr* mgr = Mgr();
  return mgr == nullptr ? LogEnabled.load(std::memory_order_relaxed) : mgr->SaveLog();
}

bool TLogThread::GetLogFileName(bool bLoadLog) {
  return LogGate() ? hLog->GetLogFileName(bLoadLog) : false;
}
void TLogThread::LogAdd(const std::string& ALog, int iIndex, bool bAddFromIndex) {
  if (LogGate()) hLog->LogAdd(ALog, iIndex, bAddFromIndex);
}
void TLogThread::LogAddSave(const std::string& ALog, int iIndex, bool bAddFromIndex) {
  if (LogGate()) hLog->LogAddSave(ALog, iIndex, bAddFromIndex);
}
void TLogThread::LogSave() {
  if (LogGate()) hLog->LogSave();
}
void TLogThread::LogClear() {
  if (LogGate()) hLog->LogClear();
}
void TLogThread::LogDelAfterIndex(int aIndex) {
  if (LogGate()) hLog->LogDelAfterIndex(aIndex);
}

std::string TLogThread::LastExecTime() const {
  std::lock_guard<std::mutex> lock(fTimeLock);
  return fLastExecTime;
}

void TLogThread::SetLastExecTime(const std::string& aText) {
  std::lock_guard<std::mutex> lock(fTimeLock);
  fLastExecTime = aText;
}

// ---------------------------------------------------------------------------------------------
// TLogAutoSaveThread

TLogAutoSaveThread::TLogAutoSaveThread(bool CreateSuspended, const std::string& ALogNameFist,
                                       bool bLoadLog, int iAddEmptyLineCount, uint32_t aPeriodMs)
    : TLogThread(CreateSuspended, ALogNameFist, bLoadLog, iAddEmptyLineCount, "TLogAutoSaveThread"),
      fPeriodMs(aPeriodMs) {}

TLogAutoSaveThread::~TLogAutoSaveThread() {
  WillFree();
}

void TLogAutoSaveThread::LogAddSave(const std::string& ALog, int iIndex, bool bAddFromIndex) {
  LogAdd(ALog, iIndex, bAddFromIndex);
}

void TLogAutoSaveThread::RunThread() {
  while (!Terminated()) {
    // The event stays signalled after WillFree, so this wait returns at once and the next check
    // ends the loop.
    LockEvent().WaitFor(fPeriodMs);
    if (Terminated()) break;
    try {
      if (!fIntLog) {
        fIntLog = true;
        LogAddSave(NowText() + "：线程启动", 0, false);
      }
      // Goes to hLog directly, so this save ignores LogGate.
      hLog->LogSave();
      SetLastExecTime(NowText());
    } catch (...) {
      LogCaught("log auto-save");
    }
  }
  // What was added before the stop is saved, also when the stop came before the thread first ran
  // (a saver stopped right after it was made, or made suspended).
  try {
    hLog->LogSave();
  } catch (...) {
    LogCaught("log auto-save");
  }
}

// ---------------------------------------------------------------------------------------------
// ThThreadMgr

ThThreadMgr::ThThreadMgr(const std::string& aMgrName, bool aSaveLog)
    : fSaveLog(aSaveLog), fMgrName(TrimText(aMgrName).empty() ? "hThreadMgr" : aMgrName) {}

// Skips the stop when TerminateAll already ran.
ThThreadMgr::~ThThreadMgr() {
  if (!fTerminateAllRan) TerminateAll();
}

bool ThThreadMgr::AddThread(TBaseThread* AThread) {
  std::lock_guard<std::recursive_mutex> lock(fSection);
  if (AThread == nullptr || fInWellFree) return false;
  if (std::find(fThreadList.begin(), fThreadList.end(), AThread) == fThreadList.end())
    fThreadList.push_back(AThread);
  fThreadCount.fetch_add(1);
  return true;
}

void ThThreadMgr::RemoveThread(const void* Item) {
  {
    std::lock_guard<std::recursive_mutex> lock(fSection);
    if (Item == nullptr) return;
    auto it = std::find(fThreadList.begin(), fThreadList.end(), Item);
    if (it != fThreadList.end()) fThreadList.erase(it);
    // The count drops for any non-null Item, listed or not.
    fThreadCount.fetch_sub(1);
  }
  // A main thread waiting in TerminateAll/WaitForAll rechecks the count at once.
  WakeMainThread();
}

void ThThreadMgr::ResumeAll() {
  std::lock_guard<std::recursive_mutex> lock(fSection);
  for (auto it = fThreadList.rbegin(); it != fThreadList.rend(); ++it) (*it)->Resume();
}

void ThThreadMgr::TerminateAll() {
  {
    std::lock_guard<std::recursive_mutex> lock(fSection);
    // Set first, so AddThread refuses any thread created while the others are stopping.
    fInWellFree = true;
    fTerminateAllRan = true;
    // Copy first: an unmanaged thread listed here might be waited for inside WillFree.
    std::vector<TBaseThread*> threads = fThreadList;
    for (auto it = threads.rbegin(); it != threads.rend(); ++it) (*it)->WillFree();
  }
  // Only the main thread waits, because waiting serves the synchronize requests that threads may
  // block on.
  if (IsMainThread()) WaitUntilEmpty();
}

void ThThreadMgr::WaitForAll() {
  if (IsMainThread()) WaitUntilEmpty();
}

void ThThreadMgr::WaitUntilEmpty() {
  while (fThreadCount.load() > 0) ProcessSyncWait();
}

ThThreadMgr::TLockedList ThThreadMgr::LockThreadList() {
  // The lock moves into the result and is held until the caller drops it.
  return TLockedList{std::unique_lock<std::recursive_mutex>(fSection), fThreadList};
}

// ---------------------------------------------------------------------------------------------

uint32_t TicksSince(uint32_t a) {
  // Within one wrap: from a = 0xFFFFFFF0 to a tick of 0x10 gives 0xF + 0x10 = 31.
  return TicksBetween(a, GetTickCount());
}

void ProcessSyncWait() {
  // CheckSynchronize runs only when the wait reports something; the 10 ms sleep follows either
  // way.
  if (WaitForSyncOrWake(1000)) CheckSynchronize();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tolvex
