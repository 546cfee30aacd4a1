// TROTransportChannel: the base of the transports that carry a message to the server and bring
// the reply back. Dispatch runs the fixed sequence of every remote call; a concrete channel
// plugs in BeforeDispatch (its own checks), IntDispatch (send the request stream, fill the
// response stream) and the streams the sequence works on.
//
// A resource type. When ThreadSafe() is on, several threads may dispatch at the same time (each
// with its own message); otherwise Dispatch serialises the calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/stream.h"

namespace tolvex {

class TROMessage;

class TROTransportChannel {
 public:
  TROTransportChannel() = default;
  TROTransportChannel(const TROTransportChannel&) = delete;
  TROTransportChannel& operator=(const TROTransportChannel&) = delete;
  virtual ~TROTransportChannel() = default;

  // 1. BeforeDispatch(message); 2. the message writes the request stream; 3. IntDispatch with the
  // request (rewound) and an empty response stream; 4. the message reads the response (rewound).
  // Whatever a step raises ends the call and passes on (EAbort for the silent abort).
  void Dispatch(TROMessage& message);

  bool ThreadSafe() const { return fThreadSafe; }
  void SetThreadSafe(bool value) { fThreadSafe = value; }
  // What the message reported it writes ("application/binary").
  std::string ContentType() const {
    std::lock_guard guard(fInfoLock);
    return fContentType;
  }
  void SetTransportContentType(std::string_view value) {
    std::lock_guard guard(fInfoLock);
    if (fContentType != value) fContentType = value;
  }
  // Raises when the channel's settings cannot work; the base accepts everything.
  virtual void CheckProperties() {}

 protected:
  // The base runs CheckProperties.
  virtual void BeforeDispatch(TROMessage& message);
  virtual void IntDispatch(TStream& request, TStream& response) = 0;
  // A new empty stream for a request or a response.
  virtual std::unique_ptr<TStream> CreateStream() = 0;

 private:
  bool fThreadSafe = false;
  mutable std::mutex fInfoLock;
  std::string fContentType;
  std::mutex fDispatchLock;  // used only when not thread-safe
};

}  // namespace tolvex
