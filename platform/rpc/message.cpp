/*
 * Creates and resets messages: cloning builds a fresh instance of the same class and copies
 * settings into it, and starting a request records its names and type and reports the content
 * type.
 */
#include "platform/rpc/message.h"

#include "platform/rpc/transport_channel.h"

namespace tolvex {

// Assign runs on an instance made by CreateInstance, so a subclass that rejects a source of
// another class raises here.
std::unique_ptr<TROMessage> TROMessage::Clone() const {
  std::unique_ptr<TROMessage> copy = CreateInstance();
  copy->Assign(*this);
  return copy;
}

void TROMessage::InitializeRequestMessage(TROTransportChannel* transport,
                                          std::string_view libraryName,
                                          std::string_view interfaceName,
                                          std::string_view messageName, TMessageType type) {
  // A null transport only skips the content-type report.
  if (transport != nullptr) transport->SetTransportContentType(ContentType());
  SetNames(libraryName, interfaceName, messageName);
  fMessageType = type;
}

}  // namespace tolvex
