// TLatency: the durations of one kind of call, for percentiles. Not thread-safe: each worker keeps
// its own and they are merged at the end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tolvex::tools {

class TLatency {
 public:
  void Add(double ms) { fMs.push_back(ms); }
  void AddFailure() { ++fFailures; }
  void Merge(const TLatency& other) {
    fMs.insert(fMs.end(), other.fMs.begin(), other.fMs.end());
    fFailures += other.fFailures;
  }
  size_t Count() const { return fMs.size(); }
  uint64_t Failures() const { return fFailures; }
  // The p-th percentile (0..100) by the nearest-rank method; 0 without samples.
  double Percentile(double p) const {
    if (fMs.empty()) return 0;
    std::vector<double> v = fMs;
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, v.size());
    std::nth_element(v.begin(), v.begin() + static_cast<long>(rank - 1), v.end());
    return v[rank - 1];
  }
  double Max() const { return fMs.empty() ? 0 : *std::max_element(fMs.begin(), fMs.end()); }

 private:
  std::vector<double> fMs;
  uint64_t fFailures = 0;
};

}  // namespace tolvex::tools
