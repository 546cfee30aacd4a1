// Background threads of the system: TBaseThread (wake-up event, active flag, optional manager),
// TLogThread (an owned ThLog behind a gate), TLogAutoSaveThread (saves its log periodically),
// ThThreadMgr (counts, starts and stops threads together, waits for them on the main thread
// while serving their synchronize requests), and the tick-count helpers.
//
// Life of a thread object:
// - Create it with NewThread<T>(...) (or call AfterConstruction() yourself): the OS thread
//   starts only once the object is fully built, so a body never sees a half-built object.
// - Unmanaged threads belong to their creator. Destroying one (TThreadPtr does it) first asks it
//   to stop and waits until its body has ended.
// - Threads created with a manager free themselves when their body ends (after removing
//   themselves from the manager). Create them with NewManagedThread<T>(mgr, ...); the returned
//   pointer is a handle that is valid only while the manager lists the thread.
// - A concrete thread class whose RunThread uses members of its own must call WillFree() first
//   in its destructor, so the body has ended before those members go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sync/event.h"
#include "support/log.h"

namespace tolvex {

class ThThreadMgr;

class TBaseThread {
 public:
  explicit TBaseThread(bool CreateSuspended);
  // Asks aMgr to take the thread; a refused thread (manager closing, no manager) is terminated
  // before its first pass. Such a thread frees itself when its body ends.
  TBaseThread(ThThreadMgr* aMgr, bool CreateSuspended);
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;
  virtual ~TBaseThread();

  // Starts the OS thread unless the object was created suspended.
  void AfterConstruction();
  // Set Active and let a suspended thread run.
  void Resume();
  void Start() { Resume(); }
  // Stop request: mark terminated, let a suspended thread run so it sees it, signal the wake-up
  // event (it stays signalled), and for an unmanaged thread wait until its body has ended.
  virtual void WillFree();
  // Marks the thread terminated (nothing else).
  void Terminate() { fTerminated.store(true); }
  bool Terminated() const { return fTerminated.load(); }
  TEvent& LockEvent() { return fEvent; }
  bool Active() const { return fActive.load(); }
  ThThreadMgr* Mgr() const { return fMgr; }
  bool FreeOnTerminate() const { return fFreeOnTerminate; }
  // Waits until the body has ended; returns at once on the thread itself or for a thread that
  // frees itself.
  void WaitFor();
  // Runs aMethod on the main thread and waits for it (see platform/sync/main_thread_sync.h).
  void Synchronize(const std::function<void()>& aMethod);

 protected:
  // The platform entry: Active, RunThread, then (managed) remove from the manager.
  virtual void Execute();
  // The thread body; the base does nothing.
  virtual void RunThread() {}
  // For a constructor of a derived class that decides late whether to start suspended.
  void SetCreateSuspended(bool aSuspended);

 private:
  void StartOsThread();
  void ThreadMain();

  std::atomic<bool> fActive{false};
  bool fThreadCreateSuspended = false;
  TEvent fEvent{true, false};
  ThThreadMgr* fMgr = nullptr;
  std::atomic<bool> fTerminated{false};
  bool fFreeOnTerminate = false;
  bool fConstructed = false;  // AfterConstruction ran
  std::mutex fStartLock;      // the OS thread's start and detach
  std::mutex fJoinLock;
  std::thread fThread;
  bool fStarted = false;
};

// Deleter of unmanaged threads: stop and wait, then free.
struct TThreadFree {
  void operator()(TBaseThread* aThread) const {
    aThread->WillFree();
    delete aThread;
  }
};
template <class T>
using TThreadPtr = std::unique_ptr<T, TThreadFree>;

// The thread with a log. A log operation passes to the log only when (the thread has no manager
// and LogEnabled is on) or (it has a manager whose SaveLog is on).
class TLogThread : public TBaseThread {
 public:
  // Unmanaged: the log is named ALogNameFist, or aClassName when that is empty; the thread is
  // listed in LogThreadList while it lives.
  TLogThread(bool CreateSuspended, const std::string& ALogNameFist, bool bLoadLog,
             int iAddEmptyLineCount, std::string_view aClassName = "TLogThread");
  // Managed: the log is named after the manager; starts suspended (runs after ResumeAll), or, when
  // the manager refuses it, runs at once and ends at once.
  TLogThread(ThThreadMgr* aMgr, bool bLoadLog, int iAddEmptyLineCount,
             std::string_view aClassName = "TLogThread");
  ~TLogThread() override;

  virtual bool GetLogFileName(bool bLoadLog);
  virtual void LogAdd(const std::string& ALog, int iIndex = -1, bool bAddFromIndex = false);
  virtual void LogAddSave(const std::string& ALog, int iIndex = -1, bool bAddFromIndex = false);
  virtual void LogSave();
  virtual void LogClear();
  void LogDelAfterIndex(int aIndex);
  void WillFree() override;

  std::string FileName() const { return hLog->FileName(); }
  // NowText of the last completed pass.
  std::string LastExecTime() const;
  ThLog& Log() { return *hLog; }

 protected:
  void SetLastExecTime(const std::string& aText);
  bool LogGate() const;

  std::unique_ptr<ThLog> hLog;
  bool fIntLog = false;  // the start line was written (thread's own state)

 private:
  mutable std::mutex fTimeLock;
  std::string fLastExecTime;
  bool fInLogThreadList = false;
};

// The process's log saver: every period it saves its log; its first pass writes the start line
// "<time>：线程启动" to line 0. Stopping it saves once more.
class TLogAutoSaveThread : public TLogThread {
 public:
  static constexpr uint32_t kDefaultPeriodMs = 20000;
  TLogAutoSaveThread(bool CreateSuspended, const std::string& ALogNameFist, bool bLoadLog,
                     int iAddEmptyLineCount, uint32_t aPeriodMs = kDefaultPeriodMs);
  ~TLogAutoSaveThread() override;
  // Only adds the line; the next pass saves it.
  void LogAddSave(const std::string& ALog, int iIndex = -1, bool bAddFromIndex = false) override;

 protected:
  void RunThread() override;

 private:
  const uint32_t fPeriodMs;
};

// The thread manager. Create, terminate and destroy it on the main thread; it must outlive its
// threads (TerminateAll on the main thread waits until every managed thread has removed itself).
class ThThreadMgr {
 public:
  explicit ThThreadMgr(const std::string& aMgrName, bool aSaveLog = false);
  ThThreadMgr(const ThThreadMgr&) = delete;
  ThThreadMgr& operator=(const ThThreadMgr&) = delete;
  virtual ~ThThreadMgr();

  void Enter() { fSection.lock(); }
  void Leave() { fSection.unlock(); }
  bool TryEnter() { return fSection.try_lock(); }

  // False for no thread or once TerminateAll has begun. Adding a listed thread again counts again.
  bool AddThread(TBaseThread* AThread);
  // Unlists Item (when listed) and counts one thread less.
  void RemoveThread(const void* Item);
  void ResumeAll();
  // Closes the manager to new threads, asks every thread to stop and, on the main thread, waits
  // (serving synchronize requests) until all have removed themselves. Elsewhere it does not wait.
  void TerminateAll();
  // On the main thread, waits the same way; elsewhere returns at once.
  void WaitForAll();

  // The list with the section entered; the section is left when the result goes.
  struct TLockedList {
    std::unique_lock<std::recursive_mutex> Lock;
    const std::vector<TBaseThread*>& List;
  };
  TLockedList LockThreadList();

  bool SaveLog() const { return fSaveLog.load(); }
  void SetSaveLog(bool aValue) { fSaveLog.store(aValue); }
  int ThreadCount() const { return fThreadCount.load(); }
  const std::string& MgrName() const { return fMgrName; }

 private:
  void WaitUntilEmpty();

  std::atomic<bool> fSaveLog;
  std::atomic<int> fThreadCount{0};
  std::recursive_mutex fSection;
  std::vector<TBaseThread*> fThreadList;
  bool fInWellFree = false;
  bool fTerminateAllRan = false;
  const std::string fMgrName;
};

// Creates an unmanaged thread and starts it unless it was created suspended.
template <class T, class... Args>
TThreadPtr<T> NewThread(Args&&... args) {
  TThreadPtr<T> thread(new T(std::forward<Args>(args)...));
  thread->AfterConstruction();
  return thread;
}

// Creates a thread with a manager (the first constructor argument). It frees itself.
template <class T, class... Args>
T* NewManagedThread(ThThreadMgr* aMgr, Args&&... args) {
  T* thread = new T(aMgr, std::forward<Args>(args)...);
  thread->AfterConstruction();
  return thread;
}

// The process-wide list of the log threads created without a manager. Created and freed by the
// process start-up routine; absent (nullptr) outside it, in which case threads are not listed.
class TLogThreadList {
 public:
  int Count() const;
  bool Contains(const TLogThread* aThread) const;

 private:
  friend class TLogThread;
  void Add(TLogThread* aThread);
  void Remove(TLogThread* aThread);
  mutable std::mutex fLock;
  std::vector<TLogThread*> fList;
};
extern TLogThreadList* LogThreadList;
void CreateLogThreadList();
void FreeLogThreadList();

// Milliseconds from tick a to tick b, across one wrap of the 32-bit tick count.
constexpr uint32_t TicksBetween(uint32_t a, uint32_t b) {
  return b >= a ? b - a : 0xFFFFFFFFu - a + b;
}
uint32_t TicksSince(uint32_t a);

// One step of a wait on the main thread: waits up to 1000 ms for a synchronize request or a
// wake-up, runs the pending requests, then sleeps 10 ms.
void ProcessSyncWait();

}  // namespace tolvex
