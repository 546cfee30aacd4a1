/*
 * Runs remote calls for service proxies and keeps a process-wide table that maps interface
 * identifiers to proxy factories. Call delegates to CallOnce, which initialises, fills, finalises
 * and dispatches the message, then reads results. If the server aborts, an optional hook may allow
 * exactly one retry. The registry functions share a single map guarded by one mutex.
 */
#include "platform/rpc/proxy.h"

#include <map>
#include <mutex>

namespace tolvex {
namespace {

// Only ASCII letters are uppercased, so "{c69b...}" and "{C69B...}" find the same entry.
std::string Folded(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

struct ProxyRegistry {
  std::mutex lock;
  std::map<std::string, TROProxyFactory> factories;
};

ProxyRegistry& TheProxyRegistry() {
  // A function-local static is built on first use, so registration from other static initialisers
  // finds it ready.
  static ProxyRegistry r;
  return r;
}

}  // namespace

void TROProxy::Call(std::string_view libraryName, std::string_view interfaceName,
                    std::string_view messageName, const TParamsFn& writeParams,
                    const TParamsFn& readResults) {
  try {
    CallOnce(libraryName, interfaceName, messageName, writeParams, readResults);
  } catch (const EServerAbort& e) {
    // With no hook, or a hook that returns false, the original abort is rethrown. A second abort
    // from the retry is not caught here.
    if (!fServerAbortHook || !fServerAbortHook(e)) throw;
    CallOnce(libraryName, interfaceName, messageName, writeParams, readResults);
  }
}

void TROProxy::CallOnce(std::string_view libraryName, std::string_view interfaceName,
                        std::string_view messageName, const TParamsFn& writeParams,
                        const TParamsFn& readResults) {
  std::unique_ptr<TROMessage> copy;
  // A thread-safe channel can run calls concurrently, so each call gets its own clone. Otherwise
  // the shared message is reused and the channel's lock serialises use of it.
  if (fChannel.ThreadSafe()) copy = fMessage.Clone();
  TROMessage& message = copy ? *copy : fMessage;
  message.InitializeRequestMessage(&fChannel, libraryName, interfaceName, messageName);
  if (writeParams) writeParams(message);
  message.Finalize();
  fChannel.Dispatch(message);
  if (readResults) readResults(message);
}

void RegisterProxyClass(std::string_view interfaceId, TROProxyFactory factory) {
  ProxyRegistry& r = TheProxyRegistry();
  std::lock_guard guard(r.lock);
  // Registering the same identifier twice replaces the earlier factory.
  r.factories[Folded(interfaceId)] = std::move(factory);
}

bool ProxyClassRegistered(std::string_view interfaceId) {
  ProxyRegistry& r = TheProxyRegistry();
  std::lock_guard guard(r.lock);
  return r.factories.count(Folded(interfaceId)) != 0;
}

std::shared_ptr<TROProxy> CreateProxy(std::string_view interfaceId, TROMessage& message,
                                      TROTransportChannel& channel) {
  TROProxyFactory factory;
  {
    ProxyRegistry& r = TheProxyRegistry();
    std::lock_guard guard(r.lock);
    auto it = r.factories.find(Folded(interfaceId));
    if (it == r.factories.end()) return nullptr;
    // The factory is copied out and run after the lock is released, so a factory may call the
    // registry itself without deadlocking.
    factory = it->second;
  }
  return factory(message, channel);
}

}  // namespace tolvex
