// The one start-up and shut-down routine of the framework's process-wide objects. Every
// executable calls StartProcessObjects once early in main (or holds a TProcessObjects) and
// StopProcessObjects before it returns; both run on the main thread.
//
// Creation order, one slot each:
//   HashItemProvider (100000 items), SocketLayer, BufPools (10000 records), CallbackEventMonitor,
//   LogThreadList, ThreadPool (created), WaitingRequestList, ThreadPoolStart (five workers
//   started and waited for, or left to the first queued item), AutoSaveLogThread
//   ("ROIOCPVclLogThread"), WaitingRequestChecker.
// Shut-down: BeginAppClose; the Closing hooks of every slot, last slot first; then the slots are
// freed in this order: ThreadPoolStart, ThreadPool, WaitingRequestChecker, AutoSaveLogThread,
// WaitingRequestList, LogThreadList, CallbackEventMonitor, BufPools, SocketLayer, HashItemProvider.
//
// The support library fills the slots it owns; CallbackEventMonitor, WaitingRequestList and
// WaitingRequestChecker are left to later layers, which register hooks there. At start-up a
// slot's Create hooks run (in registration order) right after the slot's own object; at shut-down
// its Free hooks run (in reverse order) right before the slot's own object is freed. Register
// before StartProcessObjects: a hook registered while started takes part from the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/process_pointer.h"
#include "support/thread.h"

namespace tolvex {

enum class TProcessSlot : int {
  HashItemProvider,
  SocketLayer,
  BufPools,
  CallbackEventMonitor,
  LogThreadList,
  ThreadPool,
  WaitingRequestList,
  ThreadPoolStart,
  AutoSaveLogThread,
  WaitingRequestChecker,
};

struct TProcessObjectHook {
  std::function<void()> Create;   // at start-up; an exception stops the start-up (see below)
  std::function<void()> Closing;  // at the beginning of shut-down, after BeginAppClose
  std::function<void()> Free;     // at shut-down; exceptions are swallowed
};

// Registers (or, under the same name, replaces) a hook at aSlot. Returns an id for
// UnregisterProcessObjectHook.
int RegisterProcessObjectHook(TProcessSlot aSlot, const std::string& aName,
                              TProcessObjectHook aHook);
void UnregisterProcessObjectHook(int aId);

struct TProcessObjectsOptions {
  int ProcessorCount = 0;  // 0: the machine's; fixes the thread pool's queue limit
  uint32_t AutoSavePeriodMs = TLogAutoSaveThread::kDefaultPeriodMs;
  int HashItems = 100000;
  int BufRecords = 10000;
  // true: ThreadPoolStart leaves the workers to the pool's first queued item, which launches them
  // without waiting until they run (for a short command that wants its connection first: its
  // first item comes once it is connected).
  bool PoolWorkersOnFirstItem = false;
  // false: no auto-save log thread (LogAutoSaveThread stays null), for a program that writes no
  // logs: the thread would only wake to save nothing.
  bool LogSaver = true;
};

// Creates the objects in order and clears AppClosing. When a step raises, what was created is
// freed again (in shut-down order) and the error propagates. Does nothing when already started.
void StartProcessObjects(const TProcessObjectsOptions& aOptions = {});
// Frees everything in shut-down order; does nothing when not started.
void StopProcessObjects();
bool ProcessObjectsStarted();

// The process-wide auto-save log thread (owned by the routine), or nullptr.
extern TProcessPtr<TLogAutoSaveThread> LogAutoSaveThread;

// Starts the process-wide objects for its lifetime.
class TProcessObjects {
 public:
  explicit TProcessObjects(const TProcessObjectsOptions& aOptions = {}) {
    StartProcessObjects(aOptions);
  }
  ~TProcessObjects() { StopProcessObjects(); }
  TProcessObjects(const TProcessObjects&) = delete;
  TProcessObjects& operator=(const TProcessObjects&) = delete;
};

}  // namespace tolvex
