/*
 * Keeps TEvent's state in a flag guarded by fLock and wakes waiters through fCond: all of them for
 * a manual-reset event, one for an auto-reset event.
 */
#include "platform/sync/event.h"

#include <chrono>

namespace tolvex {

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fSignaled = true;
  }
  if (fManualReset)
    fCond.notify_all();
  else
    fCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(fLock);
  fSignaled = false;
}

bool TEvent::IsSignaled() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fSignaled;
}

TWaitResult TEvent::WaitFor(uint32_t aTimeoutMs) {
  std::unique_lock<std::mutex> lock(fLock);
  auto ready = [this] { return fSignaled; };
  if (aTimeoutMs == INFINITE) {
    fCond.wait(lock, ready);
  } else if (!fCond.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), ready)) {
    return TWaitResult::wrTimeout;
  }
  // The waiter that got through clears an auto-reset event, so the next waiter blocks until
  // another SetEvent.
  if (!fManualReset) fSignaled = false;
  return TWaitResult::wrSignaled;
}

}  // namespace tolvex
