// The main-thread hand-over: a worker thread's Synchronize queues a function for the main thread
// and waits until the main thread has run it. The main thread drains the queue while it waits for
// background threads (ProcessSyncWait in support/thread.h) and, once the window exists, from its
// event loop (install a wake hook that posts an event to the loop, and call CheckSynchronize from
// the handler).
//
// "The main thread" is the thread that initialised this module's statics (the thread running
// main) unless SetMainThread names another one.
#pragma once

#include <cstdint>
#include <functional>

namespace tolvex {

bool IsMainThread();
// Makes the calling thread the main thread. Call it before any other thread synchronizes.
void SetMainThread();

// Runs aMethod on the main thread and returns when it has run. On the main thread it runs at
// once. An exception raised by aMethod is raised again in the caller. Blocks for as long as the
// main thread does not drain the queue.
void Synchronize(const std::function<void()>& aMethod);

// Main thread only: runs every request queued so far, in order; returns how many ran. With a
// timeout, first waits up to aTimeoutMs for a request or a wake-up when none is pending.
int CheckSynchronize(uint32_t aTimeoutMs = 0);

// Main thread only: waits up to aTimeoutMs until a request is pending or WakeMainThread was called
// since the last wait. Returns true when a request is pending. Consumes the wake-up.
bool WaitForSyncOrWake(uint32_t aTimeoutMs);

// Ends a current or the next WaitForSyncOrWake early: the counterpart of a message sent to the
// main thread. Threads call it when something the main thread may be waiting for has changed.
void WakeMainThread();

// Called (on the queueing thread) whenever a request is queued or WakeMainThread is called; the
// window's event loop sets it to post itself an event. Pass an empty function to remove it.
void SetSyncWakeHook(std::function<void()> aHook);

}  // namespace tolvex
