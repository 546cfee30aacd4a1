/*
 * Hands out process-wide identifiers from one atomic counter; the compare-and-swap loop gives
 * concurrent callers distinct values and wraps past INT32_MAX to 1.
 */
#include "support/data_id.h"

#include <atomic>

namespace tolvex {
namespace {
std::atomic<int32_t> gDataID{0};
}

int32_t NewDataID() {
  int32_t current = gDataID.load(std::memory_order_relaxed);
  int32_t next;
  do {
    next = current == INT32_MAX ? 1 : current + 1;
    if (next <= 0) next = 1;
  } while (!gDataID.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

void SetDataIDCounter(int32_t value) {
  gDataID.store(value, std::memory_order_relaxed);
}

}  // namespace tolvex
