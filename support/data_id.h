// NewDataID: the process-wide generator of request, reply and frame identifiers.
#pragma once

#include <cstdint>

namespace tolvex {

// Returns 1, 2, 3, ...; after 2147483647 the next is 1 again. Never 0 or negative. Thread-safe.
int32_t NewDataID();

// Sets the counter, so that the next identifier is value + 1 (or 1 past the top). For tests.
void SetDataIDCounter(int32_t value);

}  // namespace tolvex
