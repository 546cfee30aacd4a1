/*
 * Starts and stops the process-wide objects. StartProcessObjects walks kCreateOrder; for each slot
 * CreateOwn builds the slot's own object, then that slot's registered Create hooks run and each
 * one is recorded in Created. StopLocked reverses this: BeginAppClose, every Closing hook newest
 * first, then for each slot of kFreeOrder its Free hooks newest first before FreeOwn frees the
 * slot's object. RegistryLock guards the hook registry and the recursive RunLock serialises start
 * and stop; a start works on a copy of the registry. CreatedSlots lists the objects that really
 * exist, so a failed start frees only those.
 */
#include "support/process_objects.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "support/buf_pool.h"
#include "support/hash_string_list.h"
#include "support/log.h"
#include "support/thread_pool.h"
#include "support/win_socket.h"

namespace tolvex {

// Set by CreateOwn and cleared by FreeOwn, while ownership stays with State().AutoSave.
TProcessPtr<TLogAutoSaveThread> LogAutoSaveThread;

namespace {

struct TRegisteredHook {
  int Id;
  TProcessSlot Slot;
  std::string Name;
  TProcessObjectHook Hook;
};

struct TRoutineState {
  std::mutex RegistryLock;
  std::vector<TRegisteredHook> Hooks;
  int NextId = 1;

  std::recursive_mutex RunLock;  // start and stop
  bool Started = false;
  std::vector<TRegisteredHook> Created;    // hooks whose Create ran, in order
  std::vector<TProcessSlot> CreatedSlots;  // our own objects that exist
  TThreadPtr<TLogAutoSaveThread> AutoSave;
};

// A function-local static, so the state is built on the first call rather than at static
// initialisation.
TRoutineState& State() {
  static TRoutineState state;
  return state;
}

// ThreadPool comes before ThreadPoolStart, so the start step always finds a created pool; slots
// with no own object here only place hooks.
constexpr TProcessSlot kCreateOrder[] = {
    TProcessSlot::HashItemProvider,   TProcessSlot::SocketLayer,
    TProcessSlot::BufPools,           TProcessSlot::CallbackEventMonitor,
    TProcessSlot::LogThreadList,      TProcessSlot::ThreadPool,
    TProcessSlot::WaitingRequestList, TProcessSlot::ThreadPoolStart,
    TProcessSlot::AutoSaveLogThread,  TProcessSlot::WaitingRequestChecker,
};
// ThreadPoolStart comes first so its Free hooks run while the pool still exists; FreeOwn has
// nothing of its own to free for it.
constexpr TProcessSlot kFreeOrder[] = {
    TProcessSlot::ThreadPoolStart,       TProcessSlot::ThreadPool,
    TProcessSlot::WaitingRequestChecker, TProcessSlot::AutoSaveLogThread,
    TProcessSlot::WaitingRequestList,    TProcessSlot::LogThreadList,
    TProcessSlot::CallbackEventMonitor,  TProcessSlot::BufPools,
    TProcessSlot::SocketLayer,           TProcessSlot::HashItemProvider,
};

// The slot is listed in CreatedSlots only after its object was made; a step that raises leaves it
// unlisted, so FreeOwn later skips it.
void CreateOwn(TProcessSlot slot, const TProcessObjectsOptions& o) {
  TRoutineState& s = State();
  switch (slot) {
    case TProcessSlot::HashItemProvider:
      HashItemProvider = new ThHashItemProvider(o.HashItems);
      break;
    case TProcessSlot::SocketLayer:
      WinSocketStartup();
      break;
    case TProcessSlot::BufPools:
      BufPools = new TBufPools(o.BufRecords);
      break;
    case TProcessSlot::LogThreadList:
      CreateLogThreadList();
      break;
    case TProcessSlot::ThreadPool:
      ThreadPool = new TROIOCPThreadPool(o.ProcessorCount);
      break;
    case TProcessSlot::ThreadPoolStart:
      if (o.PoolWorkersOnFirstItem)
        ThreadPool->Init_On_First_Item();
      else
        ThreadPool->Init_In_Run();
      break;
    case TProcessSlot::AutoSaveLogThread:
      // Returning skips the push_back, so FreeOwn finds no AutoSaveLogThread to free.
      if (!o.LogSaver) return;
      s.AutoSave =
          NewThread<TLogAutoSaveThread>(false, "ROIOCPVclLogThread", false, 0, o.AutoSavePeriodMs);
      LogAutoSaveThread = s.AutoSave.get();
      break;
    default:
      return;  // a slot of a later layer
  }
  s.CreatedSlots.push_back(slot);
}

// The find makes freeing a slot that was never created, or is freed twice, do nothing.
void FreeOwn(TProcessSlot slot) {
  TRoutineState& s = State();
  auto it = std::find(s.CreatedSlots.begin(), s.CreatedSlots.end(), slot);
  if (it == s.CreatedSlots.end()) return;
  s.CreatedSlots.erase(it);
  switch (slot) {
    case TProcessSlot::HashItemProvider:
      delete HashItemProvider;
      HashItemProvider = nullptr;
      break;
    case TProcessSlot::SocketLayer:
      WinSocketShutdown();
      break;
    case TProcessSlot::BufPools:
      delete BufPools;
      BufPools = nullptr;
      break;
    case TProcessSlot::LogThreadList:
      FreeLogThreadList();
      break;
    case TProcessSlot::ThreadPool:
      // The global is cleared by the exchange before the pool is deleted.
      delete ThreadPool.exchange(nullptr);
      break;
    case TProcessSlot::AutoSaveLogThread:
      // Cleared before the reset, so the global never points at a thread being destroyed.
      LogAutoSaveThread = nullptr;
      s.AutoSave.reset();  // stops the thread (it saves once more) and waits for it
      break;
    default:
      break;
  }
}

// Shut-down goes on whatever one step raised; the failure is reported on the standard error
// (the process-wide log may already be gone).
void RunQuietly(const std::function<void()>& f, const std::string& aName) {
  if (!f) return;
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "StopProcessObjects: %s: %s\n", aName.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "StopProcessObjects: %s: unknown exception\n", aName.c_str());
  }
}

void StopLocked() {
  TRoutineState& s = State();
  BeginAppClose();
  // Closing hooks: s.Created is in creation order, so backwards is last slot first.
  std::vector<TRegisteredHook> created = s.Created;
  for (auto it = created.rbegin(); it != created.rend(); ++it)
    RunQuietly(it->Hook.Closing, it->Name);
  for (TProcessSlot slot : kFreeOrder) {
    for (auto it = s.Created.rbegin(); it != s.Created.rend(); ++it)
      if (it->Slot == slot) RunQuietly(it->Hook.Free, it->Name);
    // Runs after the slot's Free hooks, so they still see the slot's object.
    FreeOwn(slot);
  }
  s.Created.clear();
  s.Started = false;
}

}  // namespace

// Same name keeps its id: registering "a" (1), "b" (2), then "a" again returns 1 with the new slot
// and hook. Ids are never reused.
int RegisterProcessObjectHook(TProcessSlot aSlot, const std::string& aName,
                              TProcessObjectHook aHook) {
  TRoutineState& s = State();
  std::lock_guard<std::mutex> lock(s.RegistryLock);
  for (TRegisteredHook& h : s.Hooks) {
    if (h.Name == aName) {
      h.Slot = aSlot;
      h.Hook = std::move(aHook);
      return h.Id;
    }
  }
  s.Hooks.push_back(TRegisteredHook{s.NextId, aSlot, aName, std::move(aHook)});
  return s.NextId++;
}

// An unknown id removes nothing.
void UnregisterProcessObjectHook(int aId) {
  TRoutineState& s = State();
  std::lock_guard<std::mutex> lock(s.RegistryLock);
  s.Hooks.erase(std::remove_if(s.Hooks.begin(), s.Hooks.end(),
                               [aId](const TRegisteredHook& h) { return h.Id == aId; }),
                s.Hooks.end());
}

void StartProcessObjects(const TProcessObjectsOptions& aOptions) {
  TRoutineState& s = State();
  std::lock_guard<std::recursive_mutex> run(s.RunLock);
  if (s.Started) return;
  std::vector<TRegisteredHook> hooks;
  {
    std::lock_guard<std::mutex> lock(s.RegistryLock);
    hooks = s.Hooks;
  }
  // Set before anything is created, so a nested start from a Create hook on this thread returns at
  // once.
  s.Started = true;
  AppClosing.store(false);
  try {
    for (TProcessSlot slot : kCreateOrder) {
      CreateOwn(slot, aOptions);
      for (const TRegisteredHook& h : hooks) {
        if (h.Slot != slot) continue;
        if (h.Hook.Create) h.Hook.Create();
        // Pushed only after Create returned, so a hook whose Create raised gets no Closing or
        // Free; hooks without Create are still recorded.
        s.Created.push_back(h);
      }
    }
  } catch (...) {
    // StopLocked frees what exists and resets Started before the error is rethrown.
    StopLocked();
    throw;
  }
}

void StopProcessObjects() {
  TRoutineState& s = State();
  std::lock_guard<std::recursive_mutex> run(s.RunLock);
  if (!s.Started) return;
  StopLocked();
}

bool ProcessObjectsStarted() {
  TRoutineState& s = State();
  std::lock_guard<std::recursive_mutex> run(s.RunLock);
  return s.Started;
}

}  // namespace tolvex
