// Bounded polling for tests of background threads, shared by every test folder.
#pragma once

#include <chrono>
#include <thread>

namespace tolvex {

// Polls cond every `every` until it holds (true) or the limit has passed (then one last look).
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace tolvex
