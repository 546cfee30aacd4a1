// The channel layer's process-wide objects in the framework's start-up routine
// (support/process_objects.h): the callback-event monitor, the waiting-request list and the
// waiting-request checker thread, each at its slot. Call RegisterChannelProcessObjects once before
// StartProcessObjects in every executable that uses a channel.
#pragma once

#include <cstdint>

namespace tolvex {

// aCheckIntervalMs: the checker's period (20000 ms; tests pass less).
void RegisterChannelProcessObjects(uint32_t aCheckIntervalMs = 20000);

}  // namespace tolvex
