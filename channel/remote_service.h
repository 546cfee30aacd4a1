// TROIOCPRemoteService: the component through which the service proxies find their channel and
// message. It hands out a service interface it does not implement itself by creating the proxy
// registered for that interface id (platform/rpc/proxy.h), after checking that it can connect.
//
// It refers to its channel and message; it owns neither. It owns the cached service library.
// Use from the owning thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"
#include "platform/rpc/message.h"
#include "platform/rpc/proxy.h"
#include "platform/rpc/transport_channel.h"

namespace tolvex {

// The service library a server describes itself with: services, their ancestors and operations.
struct TRODLService {
  std::string Name;
  std::string Ancestor;  // "" for none
  bool Abstract = false;
  std::vector<std::string> Operations;
};
struct TRODLLibrary {
  std::string Name;
  std::vector<TRODLService> Services;
  const TRODLService* FindService(std::string_view name) const;
};

class TROIOCPRemoteService {
 public:
  explicit TROIOCPRemoteService(std::string aName = "RemoteService") : fName(std::move(aName)) {}
  TROIOCPRemoteService(const TROIOCPRemoteService&) = delete;
  TROIOCPRemoteService& operator=(const TROIOCPRemoteService&) = delete;
  virtual ~TROIOCPRemoteService() = default;

  const std::string& Name() const { return fName; }
  const std::string& ServiceName() const { return fServiceName; }
  void SetServiceName(const std::string& Value);  // trimmed
  bool CacheRODL() const { return fCacheRODL; }
  void SetCacheRODL(bool Value);  // off frees the cached library
  TROTransportChannel* Channel() const { return fChannel; }
  void SetChannel(TROTransportChannel* Value);
  TROMessage* Message() const { return fMessage; }
  void SetMessage(TROMessage* Value);

  // Raises Exception "<Name>.Channel must be assigned." / ".Message must be assigned." (after
  // which the channel's and the message's own checks run) and, with CheckServiceName,
  // ".ServiceName must be specified.".
  void CheckCanConnect(bool CheckServiceName);
  void CheckProperties() { CheckCanConnect(true); }

  // A proxy bound to this component's message and channel for the interface id, or nullptr when
  // no proxy class is registered for it. Runs CheckCanConnect(false) first when there is one.
  std::shared_ptr<TROProxy> QueryInterface(std::string_view interfaceId);
  template <class I>
  std::shared_ptr<I> QueryInterfaceAs(std::string_view interfaceId) {
    return std::dynamic_pointer_cast<I>(QueryInterface(interfaceId));
  }

  // The cached library when CacheRODL is on and one is cached; otherwise it is read through the
  // channel, which here never offers a metadata reader: raises "Channel does not support
  // IROMetadataReader".
  const TRODLLibrary& GetRODLLibrary();
  // Replaces the cached library and turns CacheRODL on.
  void SetRODLLibrary(std::unique_ptr<TRODLLibrary> aLibrary);
  std::vector<std::string> GetServiceNames(bool aIncludeAbstractServices = false);
  // The operations of ServiceName and of its ancestors, sorted. Raises what CheckCanConnect raises,
  // "Library could not retrieved from server" when no library can be had, or
  // "Service "<name>" not found in library".
  std::vector<std::string> GetServiceMethods();

 private:
  // The cached library, or the one read through the channel (never here): nullptr.
  const TRODLLibrary* FindRODLLibrary();

  const std::string fName;
  std::string fServiceName;
  bool fCacheRODL = false;
  TROTransportChannel* fChannel = nullptr;
  TROMessage* fMessage = nullptr;
  std::unique_ptr<TRODLLibrary> fRodlLibrary;
};

}  // namespace tolvex
