/*
 * Registers the channel's three process-wide objects, each with a create step and a free step, so
 * the framework's start-up routine builds them and tears them down at their slots.
 */
#include "channel/process_hooks.h"

#include "channel/pool_events.h"
#include "channel/waiting_request.h"
#include "support/process_objects.h"

namespace tolvex {

void RegisterChannelProcessObjects(uint32_t aCheckIntervalMs) {
  // Registering again under the same names replaces the hooks, so repeated calls are harmless.
  RegisterProcessObjectHook(
      TProcessSlot::CallbackEventMonitor, "channel.EventCallBackMoniter",
      {[] { CreateEventCallBackMoniter(); }, nullptr, [] { FreeEventCallBackMoniter(); }});
  RegisterProcessObjectHook(
      TProcessSlot::WaitingRequestList, "channel.WaitingRequestList",
      {[] { CreateWaitingRequestList(); }, nullptr, [] { FreeWaitingRequestList(); }});
  // The interval is captured by value, so the checker started later uses the value passed to this
  // call.
  RegisterProcessObjectHook(
      TProcessSlot::WaitingRequestChecker, "channel.CheckWaitingRequestsThread",
      {[aCheckIntervalMs] { StartCheckWaitingRequestsThread(aCheckIntervalMs); }, nullptr,
       [] { StopCheckWaitingRequestsThread(); }});
}

}  // namespace tolvex
