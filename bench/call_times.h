// Per-call times of a benchmark, for the tail beside the mean that real_time reports.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tolvex {

// The 99th percentile of one run's calls, in microseconds (counter "p99_us"): the tail that a
// loaded machine gives each side, beside the mean that real_time reports.
class TCallTimes {
 public:
  void Start() { fStart = std::chrono::steady_clock::now(); }
  void Stop() {
    fUs.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - fStart)
            .count());
  }
  void Report(benchmark::State& state) {
    if (fUs.empty()) return;
    const size_t at = std::min(fUs.size() - 1, fUs.size() * 99 / 100);
    std::nth_element(fUs.begin(), fUs.begin() + static_cast<long>(at), fUs.end());
    state.counters["p99_us"] = fUs[at];
  }

 private:
  std::chrono::steady_clock::time_point fStart;
  std::vector<double> fUs;
};

}  // namespace tolvex
