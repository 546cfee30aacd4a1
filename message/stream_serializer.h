// TROIOCPStreamSerializer: the binary encoding of parameters and complex-type fields in a message
// body. Names are never written: a body is its values, little-endian, in the order the contract
// writes them. ThStreamSerializer puts fixed-layout records into a memory stream.
//
// Reading is forgiving about the end of the stream: a fixed-size value that is cut off reads as
// zero, a missing count as 0, a missing presence byte as nil, a missing variant type as Null. It
// is strict about what the stream claims: a count larger than the bytes that remain raises
// EReadError "Stream read error: Invalid string length "<count>"", and so does a text longer than
// the caller's maximum. Other read errors (texts exact):
//   Exception   "Unknown class "<name>" found in stream."
//   Exception   "Unexpected class found in stream; class "<found>" does not descend from
//               "<expected>"."
//   Exception   "Unsupported variant type "<code>""
//   Exception   "Marshaling of IDispatch (9) type variants is not supported."
//   EReadError  "Stream read error" for structs, arrays or variants nested more than 64 deep.
//   EReadError  "Stream read error: <n> elements exceed the limit of <max>" when the arrays and
//               variant arrays read since the last SetMaxElements declare more items in all than
//               it allows (a peer's declared count never decides what is allocated).
// Writing raises "Unsupported variant type "14"" for decimal variants, "Variant Array DimCount
// must be 1 but is <n>" for arrays of more dimensions, and EConvertError for a GUID text that is
// not one.
//
// The serializer does not own its stream. Not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rpc/serializer.h"
#include "support/memory_stream.h"

namespace tolvex {

class TROIOCPStreamSerializer : public TROSerializer {
 public:
  static constexpr int kMaxNesting = 64;

  explicit TROIOCPStreamSerializer(TStream* storageRef = nullptr) { SetStorageRef(storageRef); }

  void SetStorageRef(TStream* stream) override;
  TStream* StorageRef() const override { return fStream; }

  // Caps the items of every array and variant array read from now on, all counted together
  // (byte arrays are bytes, not items); negative: no cap (the default). Restarts the count.
  void SetMaxElements(int64_t maxElements) {
    fMaxElements = maxElements;
    fElements = 0;
  }

  void WriteInteger(std::string_view name, TOrdType ordType, int64_t value,
                    int32_t arrayIndex = -1) override;
  void ReadInteger(std::string_view name, TOrdType ordType, int64_t& value,
                   int32_t arrayIndex = -1) override;
  void WriteInt64(std::string_view name, int64_t value, int32_t arrayIndex = -1) override;
  void ReadInt64(std::string_view name, int64_t& value, int32_t arrayIndex = -1) override;
  void WriteEnumerated(std::string_view name, int32_t ordinal, int32_t arrayIndex = -1) override;
  void ReadEnumerated(std::string_view name, int32_t& ordinal, int32_t arrayIndex = -1) override;
  void WriteDouble(std::string_view name, TFloatType floatType, double value,
                   int32_t arrayIndex = -1) override;
  void ReadDouble(std::string_view name, TFloatType floatType, double& value,
                  int32_t arrayIndex = -1) override;
  void WriteDateTime(std::string_view name, TDateTime value, int32_t arrayIndex = -1) override;
  void ReadDateTime(std::string_view name, TDateTime& value, int32_t arrayIndex = -1) override;

  void WriteUTF8String(std::string_view name, std::string_view value,
                       int32_t arrayIndex = -1) override;
  void ReadUTF8String(std::string_view name, std::string& value, int32_t arrayIndex = -1,
                      int32_t maxLength = -1) override;
  void WriteAnsiString(std::string_view name, const AnsiString& value,
                       int32_t arrayIndex = -1) override;
  void ReadAnsiString(std::string_view name, AnsiString& value, int32_t arrayIndex = -1,
                      int32_t maxLength = -1) override;
  void WriteWideString(std::string_view name, std::string_view value,
                       int32_t arrayIndex = -1) override;
  void ReadWideString(std::string_view name, std::string& value, int32_t arrayIndex = -1,
                      int32_t maxLength = -1) override;
  void WriteUnicodeString(std::string_view name, std::string_view value,
                          int32_t arrayIndex = -1) override;
  void ReadUnicodeString(std::string_view name, std::string& value, int32_t arrayIndex = -1,
                         int32_t maxLength = -1) override;

  void WriteGuid(std::string_view name, std::string_view value, int32_t arrayIndex = -1) override;
  void ReadGuid(std::string_view name, std::string& value, int32_t arrayIndex = -1) override;
  void WriteDecimal(std::string_view name, const Variant& value, int32_t arrayIndex = -1) override;
  void ReadDecimal(std::string_view name, Variant& value, int32_t arrayIndex = -1) override;
  void WriteXml(std::string_view name, const std::optional<std::string>& value,
                int32_t arrayIndex = -1) override;
  void ReadXml(std::string_view name, std::optional<std::string>& value,
               int32_t arrayIndex = -1) override;
  void WriteBinary(std::string_view name, TStream* value, int32_t arrayIndex = -1) override;
  // The value read is a ThMemoryStream.
  void ReadBinary(std::string_view name, std::unique_ptr<TStream>& value,
                  int32_t arrayIndex = -1) override;

  void WriteStruct(std::string_view name, const TROComplexType* value, const TROClassInfo& cls,
                   int32_t arrayIndex = -1) override;
  void ReadStruct(std::string_view name, const TROClassInfo& cls,
                  std::unique_ptr<TROComplexType>& value, int32_t arrayIndex = -1) override;
  void WriteArray(std::string_view name, const TROComplexType* value, const TROClassInfo& cls,
                  int32_t arrayIndex = -1) override;
  void ReadArray(std::string_view name, const TROClassInfo& cls,
                 std::unique_ptr<TROComplexType>& value, int32_t arrayIndex = -1) override;

  void WriteVariant(std::string_view name, const Variant& value, int32_t arrayIndex = -1) override;
  void ReadVariant(std::string_view name, Variant& value, int32_t arrayIndex = -1) override;

  void WriteException(std::string_view name, const EROException* value) override;
  void ReadException(std::string_view name, EROException* value) override;

 private:
  class TDepthGuard;

  void Put(const void* data, int32_t count);
  // Reads up to count bytes; returns how many there were.
  int32_t Get(void* data, int32_t count);
  // Reads exactly count bytes or, when the stream ends first, zero-fills and returns false.
  bool GetFixed(void* data, int32_t count);
  int64_t Remaining() const;
  template <class T>
  void PutLE(T value);
  template <class T>
  T GetLE();  // zero when cut off

  // Validates a count read from the stream against the caller's maximum and what remains;
  // unitSize is the number of bytes per counted unit.
  void CheckCount(int64_t count, int64_t maxLength, int64_t unitSize) const;
  // Adds count items to the elements read; raises beyond the cap.
  void CountElements(int64_t count);
  std::string ReadCountedBytes(int64_t maxLength);
  std::string ReadCountedUtf16(int64_t maxLength);
  void WriteCountedUtf16(std::string_view utf8);

  void WriteVariantValue(const Variant& value, bool element);
  void WriteVariantArray(const Variant& value);
  Variant ReadVariantValue(bool element);
  Variant ReadVariantArray(uint32_t code);

  TStream* fStream = nullptr;
  ThMemoryStream* fMemory = nullptr;  // fStream when it is a memory stream (the fast path)
  int fDepth = 0;
  int64_t fMaxElements = -1;
  int64_t fElements = 0;
};

// Fixed-layout records in a memory stream (the login record, user packages).
class ThStreamSerializer {
 public:
  explicit ThStreamSerializer(ThMemoryStream* storageRef = nullptr) { SetStorageRef(storageRef); }
  void SetStorageRef(ThMemoryStream* storageRef) { fDataStream = storageRef; }
  ThMemoryStream* DataStream() const { return fDataStream; }

  // Appends size raw bytes at the stream's position.
  void WritePointer(const void* ref, int32_t size);
  // Reads exactly size bytes; raises EReadError "Stream read error" when fewer remain.
  void ReadPointer(void* ref, int32_t size);
  // Replace the whole content of the stream by its zlib compression (default level) or its
  // inflation (bounded as ZDecompressStream is) and rewind it.
  static void ZlibCompress(ThMemoryStream& sourceStream);
  static void ZlibDecompress(ThMemoryStream& sourceStream);

 private:
  ThMemoryStream* fDataStream = nullptr;
};

}  // namespace tolvex
