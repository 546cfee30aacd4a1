// Bounded polling for tests of background threads.
#pragma once

#include <chrono>
#include <thread>

namespace tolvex {

// Polls cond every millisecond until it holds (true) or the limit has passed (false).
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tolvex
