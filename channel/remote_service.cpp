/*
 * Implements the remote-service component: its property setters, the connection checks, proxy
 * creation and the service-library queries. QueryInterface and the library queries depend on
 * CheckCanConnect passing. The library queries use the cached library when caching is on;
 * otherwise they raise an Exception.
 */
#include "channel/remote_service.h"

#include <algorithm>

#include "platform/text/text_helpers.h"

namespace tolvex {

const TRODLService* TRODLLibrary::FindService(std::string_view name) const {
  // Linear search that returns the first service with the name, so with duplicate names the
  // earliest wins; returns nullptr when none matches.
  for (const auto& s : Services)
    if (s.Name == name) return &s;
  return nullptr;
}

void TROIOCPRemoteService::SetServiceName(const std::string& Value) {
  fServiceName = TrimText(Value);
}

void TROIOCPRemoteService::SetCacheRODL(bool Value) {
  fCacheRODL = Value;
  // Turning caching off drops the library, so a later FindRODLLibrary cannot return it.
  if (!Value) fRodlLibrary.reset();
}

void TROIOCPRemoteService::SetChannel(TROTransportChannel* Value) {
  if (Value != fChannel) fChannel = Value;
}

void TROIOCPRemoteService::SetMessage(TROMessage* Value) {
  if (Value != fMessage) fMessage = Value;
}

void TROIOCPRemoteService::CheckCanConnect(bool CheckServiceName) {
  // The checks run in order: channel, then message, each presence test before its own
  // CheckProperties. The first failure is the one raised.
  if (fChannel == nullptr) throw Exception(fName + ".Channel must be assigned.");
  fChannel->CheckProperties();
  if (fMessage == nullptr) throw Exception(fName + ".Message must be assigned.");
  fMessage->CheckProperties();
  if (CheckServiceName && fServiceName.empty())
    throw Exception(fName + ".ServiceName must be specified.");
}

std::shared_ptr<TROProxy> TROIOCPRemoteService::QueryInterface(std::string_view interfaceId) {
  // Only an interface that has a proxy class needs a channel and a message.
  if (!ProxyClassRegistered(interfaceId)) return nullptr;
  CheckCanConnect(false);
  return CreateProxy(interfaceId, *fMessage, *fChannel);
}

const TRODLLibrary* TROIOCPRemoteService::FindRODLLibrary() {
  // The cache is used only with caching on. Otherwise the cache is dropped, the connection is
  // checked, and nullptr follows.
  if (fCacheRODL && fRodlLibrary) return fRodlLibrary.get();
  fRodlLibrary.reset();
  CheckCanConnect(false);
  // None of this system's channels can read a service library from its server.
  return nullptr;
}

const TRODLLibrary& TROIOCPRemoteService::GetRODLLibrary() {
  const TRODLLibrary* lib = FindRODLLibrary();
  if (lib == nullptr) throw Exception("Channel does not support IROMetadataReader");
  return *lib;
}

void TROIOCPRemoteService::SetRODLLibrary(std::unique_ptr<TRODLLibrary> aLibrary) {
  fRodlLibrary = std::move(aLibrary);
  fCacheRODL = true;
}

std::vector<std::string> TROIOCPRemoteService::GetServiceNames(bool aIncludeAbstractServices) {
  const TRODLLibrary& lib = GetRODLLibrary();
  std::vector<std::string> names;
  for (const auto& s : lib.Services)
    if (aIncludeAbstractServices || !s.Abstract) names.push_back(s.Name);
  return names;
}

std::vector<std::string> TROIOCPRemoteService::GetServiceMethods() {
  const TRODLLibrary* lib = FindRODLLibrary();
  if (lib == nullptr) throw Exception("Library could not retrieved from server");
  const TRODLService* service = lib->FindService(fServiceName);
  if (service == nullptr) throw Exception("Service \"" + fServiceName + "\" not found in library");
  std::vector<std::string> methods;
  // Ancestors by name, each once (a cycle in a broken library must not loop for ever).
  std::vector<const TRODLService*> seen;
  // seen stops the walk at a service already visited. Example: A's ancestor is B and B's ancestor
  // is A; A and B are each added once and the loop ends.
  while (service != nullptr && std::find(seen.begin(), seen.end(), service) == seen.end()) {
    seen.push_back(service);
    methods.insert(methods.end(), service->Operations.begin(), service->Operations.end());
    // An ancestor name that is not in the library ends the walk, as an empty name does.
    service = service->Ancestor.empty() ? nullptr : lib->FindService(service->Ancestor);
  }
  // Sorting merges the operations of all levels into one order; a name that occurs at two levels
  // appears twice.
  std::sort(methods.begin(), methods.end());
  return methods;
}

}  // namespace tolvex
