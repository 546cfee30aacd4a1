// TROMessage: the base of messages, the objects that turn one remote call into a request stream
// and a response stream back into results. A proxy initialises the message, writes the parameters
// through it, has the transport channel dispatch it, and reads the results through it.
//
// A resource type: one owner, not copyable (Clone makes a new message with the same settings).
// Not synchronised; a message serves one call at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/stream.h"
#include "platform/rpc/complex_type.h"
#include "platform/rpc/serializer.h"
#include "platform/rpc/variant.h"

namespace tolvex {

class TROTransportChannel;

enum TMessageType : int {
  mtRequest,
  mtResponse,
  mtAsyncMessage,
  mtException,
  mtQueryServiceInfo,
  mtEvent,
  mtPoll,
  mtPollResponse,
  mtAsyncAck,
};

class TROMessage {
 public:
  TROMessage() = default;
  TROMessage(const TROMessage&) = delete;
  TROMessage& operator=(const TROMessage&) = delete;
  virtual ~TROMessage() = default;

  virtual std::string ClassName() const = 0;
  // A new message of the same class with default settings.
  virtual std::unique_ptr<TROMessage> CreateInstance() const = 0;
  // A new message of the same class with this one's settings (CreateInstance, then Assign).
  std::unique_ptr<TROMessage> Clone() const;
  // Copies settings (not the call state); subclasses raise for sources of another class.
  virtual void Assign(const TROMessage& source) {}
  virtual void CheckProperties() {}

  // Starts a new request: stores the names and the type and reports the content type to the
  // transport (which may be null). Subclasses begin the body.
  virtual void InitializeRequestMessage(TROTransportChannel* transport,
                                        std::string_view libraryName,
                                        std::string_view interfaceName,
                                        std::string_view messageName,
                                        TMessageType type = mtRequest);
  // Called after the last parameter, before the dispatch.
  virtual void Finalize() {}

  // The whole message (envelope and body) onto / from a stream. ReadFromStream reads from the
  // stream's start and raises what the envelope's reader documents.
  virtual void WriteToStream(TStream& stream) = 0;
  virtual void ReadFromStream(TStream& stream) = 0;
  // The same from a stream the message may keep as its body instead of copying it (a reply of
  // megabytes is read where it arrived); by default a plain ReadFromStream.
  virtual void TakeFromStream(std::unique_ptr<TStream> stream) { ReadFromStream(*stream); }
  // An exception reply onto a stream.
  virtual void WriteException(TStream& stream, const std::exception& error) = 0;
  virtual std::string ContentType() const = 0;

  const std::string& LibraryName() const { return fLibraryName; }
  const std::string& InterfaceName() const { return fInterfaceName; }
  const std::string& MessageName() const { return fMessageName; }
  TMessageType MessageType() const { return fMessageType; }
  // The client id as braced GUID text ("" when none).
  const std::string& ClientID() const { return fClientID; }
  void SetClientID(std::string id) { fClientID = std::move(id); }

  // The serializer pointed at the body.
  virtual TROSerializer& Serializer() = 0;

  // ---- parameters: written in contract order, read back in reply order -----------------------
  void WriteInteger(std::string_view name, TOrdType ordType, int64_t value) {
    BeforeWriteInteger(name, ordType, value);
    Serializer().WriteInteger(name, ordType, value);
  }
  void WriteInteger(std::string_view name, int32_t value) { WriteInteger(name, otSLong, value); }
  void ReadInteger(std::string_view name, int32_t& value) {
    int64_t v = 0;
    Serializer().ReadInteger(name, otSLong, v);
    value = static_cast<int32_t>(v);
  }
  void WriteInt64(std::string_view name, int64_t value) { Serializer().WriteInt64(name, value); }
  void ReadInt64(std::string_view name, int64_t& value) { Serializer().ReadInt64(name, value); }
  void WriteEnumerated(std::string_view name, int32_t value) {
    Serializer().WriteEnumerated(name, value);
  }
  void ReadEnumerated(std::string_view name, int32_t& value) {
    Serializer().ReadEnumerated(name, value);
  }
  // A Boolean is an enumeration (False 0, True 1).
  void WriteBoolean(std::string_view name, bool value) {
    Serializer().WriteEnumerated(name, value ? 1 : 0);
  }
  void ReadBoolean(std::string_view name, bool& value) {
    int32_t v = 0;
    Serializer().ReadEnumerated(name, v);
    value = v != 0;
  }
  void WriteDouble(std::string_view name, double value, TFloatType type = ftDouble) {
    Serializer().WriteDouble(name, type, value);
  }
  void ReadDouble(std::string_view name, double& value, TFloatType type = ftDouble) {
    Serializer().ReadDouble(name, type, value);
  }
  void WriteDateTime(std::string_view name, TDateTime value) {
    Serializer().WriteDateTime(name, value);
  }
  void ReadDateTime(std::string_view name, TDateTime& value) {
    Serializer().ReadDateTime(name, value);
  }
  void WriteUTF8String(std::string_view name, std::string_view value) {
    Serializer().WriteUTF8String(name, value);
  }
  void ReadUTF8String(std::string_view name, std::string& value) {
    Serializer().ReadUTF8String(name, value);
  }
  void WriteAnsiString(std::string_view name, const AnsiString& value) {
    Serializer().WriteAnsiString(name, value);
  }
  void ReadAnsiString(std::string_view name, AnsiString& value) {
    Serializer().ReadAnsiString(name, value);
  }
  void WriteWideString(std::string_view name, std::string_view value) {
    Serializer().WriteWideString(name, value);
  }
  void ReadWideString(std::string_view name, std::string& value) {
    Serializer().ReadWideString(name, value);
  }
  void WriteUnicodeString(std::string_view name, std::string_view value) {
    Serializer().WriteUnicodeString(name, value);
  }
  void ReadUnicodeString(std::string_view name, std::string& value) {
    Serializer().ReadUnicodeString(name, value);
  }
  void WriteGuid(std::string_view name, std::string_view value) {
    Serializer().WriteGuid(name, value);
  }
  void ReadGuid(std::string_view name, std::string& value) { Serializer().ReadGuid(name, value); }
  void WriteDecimal(std::string_view name, const Variant& value) {
    Serializer().WriteDecimal(name, value);
  }
  void ReadDecimal(std::string_view name, Variant& value) { Serializer().ReadDecimal(name, value); }
  void WriteXml(std::string_view name, const std::optional<std::string>& value) {
    Serializer().WriteXml(name, value);
  }
  void ReadXml(std::string_view name, std::optional<std::string>& value) {
    Serializer().ReadXml(name, value);
  }
  void WriteBinary(std::string_view name, TStream* value) { Serializer().WriteBinary(name, value); }
  void ReadBinary(std::string_view name, std::unique_ptr<TStream>& value) {
    Serializer().ReadBinary(name, value);
  }
  void WriteVariant(std::string_view name, const Variant& value) {
    Serializer().WriteVariant(name, value);
  }
  void ReadVariant(std::string_view name, Variant& value) { Serializer().ReadVariant(name, value); }
  template <class T>
  void WriteStruct(std::string_view name, const T* value) {
    Serializer().WriteStruct(name, value, T::StaticClassInfo());
  }
  template <class T>
  void ReadStruct(std::string_view name, std::unique_ptr<T>& value) {
    std::unique_ptr<TROComplexType> o;
    Serializer().ReadStruct(name, T::StaticClassInfo(), o);
    value = Downcast<T>(std::move(o));
  }
  template <class T>
  void WriteArray(std::string_view name, const T* value) {
    Serializer().WriteArray(name, value, T::StaticClassInfo());
  }
  template <class T>
  void ReadArray(std::string_view name, std::unique_ptr<T>& value) {
    std::unique_ptr<TROComplexType> o;
    Serializer().ReadArray(name, T::StaticClassInfo(), o);
    value = Downcast<T>(std::move(o));
  }

 protected:
  // Sees every integer parameter before it is written.
  virtual void BeforeWriteInteger(std::string_view name, TOrdType ordType, int64_t value) {}

  void SetNames(std::string_view libraryName, std::string_view interfaceName,
                std::string_view messageName) {
    fLibraryName = libraryName;
    fInterfaceName = interfaceName;
    fMessageName = messageName;
  }
  void SetMessageType(TMessageType type) { fMessageType = type; }

 private:
  template <class T>
  static std::unique_ptr<T> Downcast(std::unique_ptr<TROComplexType> o) {
    if (!o) return nullptr;
    T* typed = dynamic_cast<T*>(o.get());
    if (typed == nullptr) throw Exception("Invalid class for parameter: " + o->ClassName());
    o.release();
    return std::unique_ptr<T>(typed);
  }

  std::string fLibraryName;
  std::string fInterfaceName;
  std::string fMessageName;
  std::string fClientID;
  TMessageType fMessageType = mtRequest;
};

}  // namespace tolvex
