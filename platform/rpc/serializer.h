// TROSerializer: the typed write and read operations through which messages, proxies and complex
// types put values into a message body and take them out. Names are passed for serializers that
// use them; arrayIndex is the element's index inside an array (-1 outside arrays).
//
// A serializer works on a stream it does not own (SetStorageRef). Read operations raise the
// errors their implementation documents; writing raises only what the stream raises or what a
// value that cannot be encoded raises.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/exception.h"
#include "platform/core/stream.h"
#include "platform/rpc/variant.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"

namespace tolvex {

class TROClassInfo;
class TROComplexType;
class TROSerializer;

// Declared sizes of integers and kinds of floating point values.
enum TOrdType : int { otSByte, otUByte, otSWord, otUWord, otSLong, otULong };
enum TFloatType : int { ftSingle, ftDouble, ftExtended, ftComp, ftCurr };

// An exception that can travel as a value: it writes and reads its own fields (none here).
class EROException : public Exception {
 public:
  using Exception::Exception;
  virtual void WriteException(TROSerializer& serializer) const {}
  virtual void ReadException(TROSerializer& serializer) {}
};

// An exception the server reported, rebuilt from its class name and message.
class EROServerException : public EROException {
 public:
  EROServerException(std::string className, std::string message)
      : EROException(std::move(message)), fClassName(std::move(className)) {}
  const std::string& ServerClassName() const { return fClassName; }

 private:
  std::string fClassName;
};

class TROSerializer {
 public:
  TROSerializer() = default;
  TROSerializer(const TROSerializer&) = delete;
  TROSerializer& operator=(const TROSerializer&) = delete;
  virtual ~TROSerializer() = default;

  virtual void SetStorageRef(TStream* stream) = 0;
  virtual TStream* StorageRef() const = 0;

  // Integers of the declared size (the value is truncated to it).
  virtual void WriteInteger(std::string_view name, TOrdType ordType, int64_t value,
                            int32_t arrayIndex = -1) = 0;
  virtual void ReadInteger(std::string_view name, TOrdType ordType, int64_t& value,
                           int32_t arrayIndex = -1) = 0;
  virtual void WriteInt64(std::string_view name, int64_t value, int32_t arrayIndex = -1) = 0;
  virtual void ReadInt64(std::string_view name, int64_t& value, int32_t arrayIndex = -1) = 0;
  // Enumerations (Boolean among them) by ordinal value.
  virtual void WriteEnumerated(std::string_view name, int32_t ordinal, int32_t arrayIndex = -1) = 0;
  virtual void ReadEnumerated(std::string_view name, int32_t& ordinal, int32_t arrayIndex = -1) = 0;
  // Floating point of the declared kind (currency as its value, comp as an integral value).
  virtual void WriteDouble(std::string_view name, TFloatType floatType, double value,
                           int32_t arrayIndex = -1) = 0;
  virtual void ReadDouble(std::string_view name, TFloatType floatType, double& value,
                          int32_t arrayIndex = -1) = 0;
  virtual void WriteDateTime(std::string_view name, TDateTime value, int32_t arrayIndex = -1) = 0;
  virtual void ReadDateTime(std::string_view name, TDateTime& value, int32_t arrayIndex = -1) = 0;

  // Texts. std::string is UTF-8 (also for the UTF-16 kinds, converted at the edge). maxLength is
  // the largest count accepted on reading (bytes, or UTF-16 units), -1 for no limit.
  virtual void WriteUTF8String(std::string_view name, std::string_view value,
                               int32_t arrayIndex = -1) = 0;
  virtual void ReadUTF8String(std::string_view name, std::string& value, int32_t arrayIndex = -1,
                              int32_t maxLength = -1) = 0;
  virtual void WriteAnsiString(std::string_view name, const AnsiString& value,
                               int32_t arrayIndex = -1) = 0;
  virtual void ReadAnsiString(std::string_view name, AnsiString& value, int32_t arrayIndex = -1,
                              int32_t maxLength = -1) = 0;
  virtual void WriteWideString(std::string_view name, std::string_view value,
                               int32_t arrayIndex = -1) = 0;
  virtual void ReadWideString(std::string_view name, std::string& value, int32_t arrayIndex = -1,
                              int32_t maxLength = -1) = 0;
  virtual void WriteUnicodeString(std::string_view name, std::string_view value,
                                  int32_t arrayIndex = -1) = 0;
  virtual void ReadUnicodeString(std::string_view name, std::string& value, int32_t arrayIndex = -1,
                                 int32_t maxLength = -1) = 0;

  // A GUID held as its braced text ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"); "" is the zero GUID.
  virtual void WriteGuid(std::string_view name, std::string_view value,
                         int32_t arrayIndex = -1) = 0;
  virtual void ReadGuid(std::string_view name, std::string& value, int32_t arrayIndex = -1) = 0;
  // A decimal held in a variant (Null, a 16-byte array or any value convertible to decimal text);
  // reads back as a 16-element byte array.
  virtual void WriteDecimal(std::string_view name, const Variant& value,
                            int32_t arrayIndex = -1) = 0;
  virtual void ReadDecimal(std::string_view name, Variant& value, int32_t arrayIndex = -1) = 0;
  // An XML document as its text; nullopt is no document.
  virtual void WriteXml(std::string_view name, const std::optional<std::string>& value,
                        int32_t arrayIndex = -1) = 0;
  virtual void ReadXml(std::string_view name, std::optional<std::string>& value,
                       int32_t arrayIndex = -1) = 0;
  // A byte stream (its whole content) or nil; reads back as a new rewound memory stream.
  virtual void WriteBinary(std::string_view name, TStream* value, int32_t arrayIndex = -1) = 0;
  virtual void ReadBinary(std::string_view name, std::unique_ptr<TStream>& value,
                          int32_t arrayIndex = -1) = 0;

  // Complex types or nil. `cls` is the declared class; reading creates an object of the class the
  // stream names (which must descend from it).
  virtual void WriteStruct(std::string_view name, const TROComplexType* value,
                           const TROClassInfo& cls, int32_t arrayIndex = -1) = 0;
  virtual void ReadStruct(std::string_view name, const TROClassInfo& cls,
                          std::unique_ptr<TROComplexType>& value, int32_t arrayIndex = -1) = 0;
  virtual void WriteArray(std::string_view name, const TROComplexType* value,
                          const TROClassInfo& cls, int32_t arrayIndex = -1) = 0;
  virtual void ReadArray(std::string_view name, const TROClassInfo& cls,
                         std::unique_ptr<TROComplexType>& value, int32_t arrayIndex = -1) = 0;

  virtual void WriteVariant(std::string_view name, const Variant& value,
                            int32_t arrayIndex = -1) = 0;
  virtual void ReadVariant(std::string_view name, Variant& value, int32_t arrayIndex = -1) = 0;

  // Whatever the exception writes of itself; nothing for nil.
  virtual void WriteException(std::string_view name, const EROException* value) = 0;
  virtual void ReadException(std::string_view name, EROException* value) = 0;
};

}  // namespace tolvex
