/*
 * Runs the fixed dispatch sequence for every channel. It takes a lock when the channel is not
 * thread-safe, serialises the message into a new stream, sends it, and hands the rewound reply
 * stream to the message.
 */
#include "platform/rpc/transport_channel.h"

#include "platform/rpc/message.h"

namespace tolvex {

void TROTransportChannel::BeforeDispatch(TROMessage& message) {
  CheckProperties();
}

void TROTransportChannel::Dispatch(TROMessage& message) {
  // The lock is deferred so that thread-safe channels never take it.
  std::unique_lock<std::mutex> guard(fDispatchLock, std::defer_lock);
  if (!fThreadSafe) guard.lock();
  BeforeDispatch(message);
  std::unique_ptr<TStream> request = CreateStream();
  message.WriteToStream(*request);
  // Rewinding lets IntDispatch read the request from its start.
  request->SetPosition(0);
  std::unique_ptr<TStream> response = CreateStream();
  IntDispatch(*request, *response);
  response->SetPosition(0);
  // The response stream is handed over to the message, which may keep it as its body.
  message.TakeFromStream(std::move(response));
}

}  // namespace tolvex
