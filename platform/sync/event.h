// TEvent: the event object of the threads (manual- or auto-reset), as the channel, the waiting
// requests and the background threads use it to wake each other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvex {

enum class TWaitResult { wrSignaled, wrTimeout };

// Not copyable; any thread may set, reset or wait. A manual-reset event stays signalled until
// ResetEvent; an auto-reset event lets exactly one waiter through per SetEvent.
class TEvent {
 public:
  static constexpr uint32_t INFINITE = 0xFFFFFFFFu;

  explicit TEvent(bool aManualReset = true, bool aInitialState = false)
      : fManualReset(aManualReset), fSignaled(aInitialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits at most aTimeoutMs milliseconds (INFINITE waits without limit).
  TWaitResult WaitFor(uint32_t aTimeoutMs);
  bool IsSignaled() const;

 private:
  mutable std::mutex fLock;
  std::condition_variable fCond;
  const bool fManualReset;
  bool fSignaled;
};

}  // namespace tolvex
