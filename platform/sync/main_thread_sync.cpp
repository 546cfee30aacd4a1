/*
 * Keeps one process-wide queue, guarded by a single mutex, of pointers to requests that live on
 * the stack of each waiting Synchronize call. A worker queues its request, signals Arrived and
 * calls the wake hook, then sleeps on Finished. The main thread takes the whole queue in
 * CheckSynchronize, runs each request without the lock and marks it Done under the lock. WakeUp
 * lets WakeMainThread end a wait even when nothing is queued.
 */
#include "platform/sync/main_thread_sync.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tolvex {
namespace {

struct TSyncRequest {
  // Points at the caller's function; it stays valid because Synchronize does not return before
  // Done is set.
  const std::function<void()>* Method;
  std::exception_ptr Error;
  bool Done = false;
};

struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable Arrived;   // a request was queued or the main thread was woken
  std::condition_variable Finished;  // a request has run
  std::deque<TSyncRequest*> Pending;
  bool WakeUp = false;
  std::function<void()> WakeHook;
  std::thread::id MainThread = std::this_thread::get_id();
};

TSyncQueue& Queue() {
  static TSyncQueue queue;
  return queue;
}
// Record the main thread while static initialisation runs on it.
[[maybe_unused]] const bool gMainThreadNoted = (Queue(), true);

// The hook runs on a copy and without the lock, so it may call back into this module, and
// replacing the hook meanwhile does not destroy the one that is running.
void CallWakeHook(std::unique_lock<std::mutex>& lock) {
  TSyncQueue& q = Queue();
  if (!q.WakeHook) return;
  std::function<void()> hook = q.WakeHook;
  lock.unlock();
  hook();
  lock.lock();
}

}  // namespace

bool IsMainThread() {
  TSyncQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.Lock);
  return q.MainThread == std::this_thread::get_id();
}

void SetMainThread() {
  TSyncQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.Lock);
  q.MainThread = std::this_thread::get_id();
}

void Synchronize(const std::function<void()>& aMethod) {
  if (IsMainThread()) {
    aMethod();
    return;
  }
  TSyncQueue& q = Queue();
  TSyncRequest request{&aMethod, nullptr, false};
  std::unique_lock<std::mutex> lock(q.Lock);
  q.Pending.push_back(&request);
  q.Arrived.notify_all();
  CallWakeHook(lock);
  // The predicate guards against spurious wake-ups and against notifications meant for other
  // requests.
  q.Finished.wait(lock, [&] { return request.Done; });
  if (request.Error) std::rethrow_exception(request.Error);
}

int CheckSynchronize(uint32_t aTimeoutMs) {
  TSyncQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.Lock);
  // With a timeout of 0, or with requests already pending, there is no wait.
  if (q.Pending.empty() && aTimeoutMs > 0)
    q.Arrived.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                       [&] { return !q.Pending.empty() || q.WakeUp; });
  q.WakeUp = false;
  // Only the requests queued so far: one that a request queues while it runs waits for the next
  // call, so a chatty worker cannot keep the main thread here forever.
  std::deque<TSyncRequest*> batch;
  batch.swap(q.Pending);
  // Requests run without the lock, so they may call WakeMainThread or other functions here without
  // deadlock.
  lock.unlock();
  int ran = 0;
  for (TSyncRequest* r : batch) {
    try {
      (*r->Method)();
    } catch (...) {
      r->Error = std::current_exception();
    }
    ++ran;
    std::lock_guard<std::mutex> done(q.Lock);
    // Done is set under the lock so the waiting thread cannot miss it; r is not touched again,
    // since its owner may return at once.
    r->Done = true;
    q.Finished.notify_all();
  }
  return ran;
}

bool WaitForSyncOrWake(uint32_t aTimeoutMs) {
  TSyncQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.Lock);
  q.Arrived.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                     [&] { return !q.Pending.empty() || q.WakeUp; });
  q.WakeUp = false;
  return !q.Pending.empty();
}

void WakeMainThread() {
  TSyncQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.Lock);
  // The flag stays set until a wait consumes it, so a wake-up sent before the main thread starts
  // waiting is not lost.
  q.WakeUp = true;
  q.Arrived.notify_all();
  CallWakeHook(lock);
}

void SetSyncWakeHook(std::function<void()> aHook) {
  TSyncQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.Lock);
  q.WakeHook = std::move(aHook);
}

}  // namespace tolvex
