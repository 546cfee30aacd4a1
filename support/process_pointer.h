// TProcessPtr: how the framework's process-wide objects (the thread pool, the waiting-request list,
// the auto-save log thread, ...) are reached. The start-up routine sets and clears the pointer on
// the main thread while worker threads read it, so it is an atomic (acquire/release) that reads
// like a plain pointer. It never owns: the routine that sets it frees the object.
#pragma once

#include <atomic>

namespace tolvex {

template <class T>
class TProcessPtr {
 public:
  constexpr TProcessPtr() = default;
  TProcessPtr(const TProcessPtr&) = delete;
  TProcessPtr& operator=(const TProcessPtr&) = delete;

  TProcessPtr& operator=(T* aObject) {
    fPtr.store(aObject, std::memory_order_release);
    return *this;
  }
  T* load() const { return fPtr.load(std::memory_order_acquire); }
  // Clears (or replaces) the pointer and returns what it held.
  T* exchange(T* aObject) { return fPtr.exchange(aObject, std::memory_order_acq_rel); }
  operator T*() const { return load(); }
  T* operator->() const { return load(); }

 private:
  std::atomic<T*> fPtr{nullptr};
};

}  // namespace tolvex
