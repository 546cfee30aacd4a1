// TROProxy: the base of the generated service proxies. Each operation of a service is one Call:
// initialise the message with the library, interface and operation names, write the parameters,
// finalise, dispatch through the channel, read the results; the message copy (if any) is released
// whether or not the call failed.
//
// The proxy refers to the message and channel of its remote-service component; it owns neither.
// With a thread-safe channel every call works on its own copy of the message (Clone: same
// settings, fresh call state), so calls from several threads do not share a body; otherwise the
// shared message is used directly and the channel serialises the calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rpc/abort.h"
#include "platform/rpc/message.h"
#include "platform/rpc/transport_channel.h"

namespace tolvex {

class TROProxy {
 public:
  TROProxy(TROMessage& message, TROTransportChannel& channel)
      : fMessage(message), fChannel(channel) {}
  TROProxy(const TROProxy&) = delete;
  TROProxy& operator=(const TROProxy&) = delete;
  virtual ~TROProxy() = default;

  TROMessage& Message() const { return fMessage; }
  TROTransportChannel& Channel() const { return fChannel; }

  // Called when a call ends with the server's exception (EServerAbort); true makes the same call
  // once more (after the hook has put right what the server complained of), false passes the
  // abort on. Set it before calls are made.
  using TServerAbortHook = std::function<bool(const EServerAbort&)>;
  void SetServerAbortHook(TServerAbortHook hook) { fServerAbortHook = std::move(hook); }

 protected:
  using TParamsFn = std::function<void(TROMessage&)>;
  // One remote call. writeParams writes the in and in/out parameters; readResults (may be empty)
  // reads "Result" and the out parameters. Raises whatever the channel or the message raises.
  void Call(std::string_view libraryName, std::string_view interfaceName,
            std::string_view messageName, const TParamsFn& writeParams,
            const TParamsFn& readResults);

 private:
  void CallOnce(std::string_view libraryName, std::string_view interfaceName,
                std::string_view messageName, const TParamsFn& writeParams,
                const TParamsFn& readResults);

  TROMessage& fMessage;
  TROTransportChannel& fChannel;
  TServerAbortHook fServerAbortHook;
};

// Proxy classes by interface identifier ("{C69B876D-...}"), so that a remote-service component
// can hand out a service interface it does not implement itself. Thread-safe.
using TROProxyFactory =
    std::function<std::shared_ptr<TROProxy>(TROMessage& message, TROTransportChannel& channel)>;
void RegisterProxyClass(std::string_view interfaceId, TROProxyFactory factory);
// Whether a proxy class is registered for the interface.
bool ProxyClassRegistered(std::string_view interfaceId);
// A new proxy for the interface, or nullptr when no proxy class is registered for it.
std::shared_ptr<TROProxy> CreateProxy(std::string_view interfaceId, TROMessage& message,
                                      TROTransportChannel& channel);

}  // namespace tolvex
