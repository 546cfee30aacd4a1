// The 24-byte header in front of every message body, little-endian:
//   0 BinSignature (5 ASCII bytes "RO100")  5 compressed (1 = zlib body)  6 message_type
//   7 NoUseByte 0  8 AppID int32  12 FromGateAppID int32  16 AckInt int32  20 UnZipSize uint32
#pragma once

#include <array>
#include <cstdint>

#include "platform/core/stream.h"
#include "wire/little_endian.h"

namespace tolvex {

struct rBinHeader {
  std::array<char, 5> BinSignature{'R', 'O', '1', '0', '0'};
  uint8_t compressed = 0;
  uint8_t message_type = 0;
  uint8_t NoUseByte = 0;
  int32_t AppID = 0;
  int32_t FromGateAppID = 0;
  int32_t AckInt = 0;
  uint32_t UnZipSize = 0;

  static constexpr int32_t kSize = 24;
  // Field by field; `bytes` holds at least kSize bytes.
  void Encode(uint8_t* bytes) const;
  static rBinHeader Decode(const uint8_t* bytes);
};

// Offsets of the header's fields, for readers of raw message bytes.
namespace bin_head {
constexpr int32_t kCompressed = 5;
constexpr int32_t kMessageType = 6;
constexpr int32_t kNoUseByte = 7;
constexpr int32_t kAppID = 8;
constexpr int32_t kFromGateAppID = 12;
constexpr int32_t kAckInt = 16;
constexpr int32_t kUnZipSize = 20;
}  // namespace bin_head

// Field readers and writers on raw message bytes, for routers that look at one field without
// decoding the whole header; the caller guarantees the bytes reach the field.
inline uint8_t BinHeadCompressed(const uint8_t* p) {
  return p[bin_head::kCompressed];
}
inline uint8_t BinHeadMessageType(const uint8_t* p) {
  return p[bin_head::kMessageType];
}
inline int32_t BinHeadFromGateAppID(const uint8_t* p) {
  return GetInt32(p + bin_head::kFromGateAppID);
}
inline int32_t BinHeadAckInt(const uint8_t* p) {
  return GetInt32(p + bin_head::kAckInt);
}
inline void SetBinHeadAckInt(uint8_t* p, int32_t v) {
  PutInt32(p + bin_head::kAckInt, v);
}
inline void SetBinHeadUnZipSize(uint8_t* p, uint32_t v) {
  PutInt32(p + bin_head::kUnZipSize, static_cast<int32_t>(v));
}
// A reply carries the request's application ids and the negated AckInt.
inline void SetBinHeadReplyTo(uint8_t* reply, const rBinHeader& request) {
  PutInt32(reply + bin_head::kAppID, request.AppID);
  PutInt32(reply + bin_head::kFromGateAppID, request.FromGateAppID);
  PutInt32(reply + bin_head::kAckInt, -request.AckInt);
}

// Header message types.
constexpr uint8_t kBinTypeRequest = 0;  // request or response
constexpr uint8_t kBinTypeException = 1;
constexpr uint8_t kBinTypeEvent = 2;
constexpr uint8_t kBinTypePoll = 128;
constexpr uint8_t kBinTypePollResponse = 129;

class ThBinHeader {
 public:
  // Zeros and the signature "RO100".
  ThBinHeader() = default;
  // Reads the first 24 bytes of the stream (from its start, leaving the position after them)
  // without checking them; raises EReadError "Stream read error" when fewer are there.
  static ThBinHeader CreateFromStream(TStream& stream);
  // Writes the 24 bytes at the stream's position.
  void WriteToStream(TStream& stream) const;

  const rBinHeader& Header() const { return fHeader; }
  uint8_t GetMessageType() const { return fHeader.message_type; }
  void SetMessageType(uint8_t v) { fHeader.message_type = v; }
  bool GetCompressed() const { return fHeader.compressed != 0; }
  void SetCompressed(bool v) { fHeader.compressed = v ? 1 : 0; }
  int32_t GetAppID() const { return fHeader.AppID; }
  void SetAppID(int32_t v) { fHeader.AppID = v; }
  int32_t GetFromGateAppID() const { return fHeader.FromGateAppID; }
  void SetFromGateAppID(int32_t v) { fHeader.FromGateAppID = v; }
  int32_t GetAckInt() const { return fHeader.AckInt; }
  void SetAckInt(int32_t v) { fHeader.AckInt = v; }
  uint32_t GetUnZipSize() const { return fHeader.UnZipSize; }
  void SetUnZipSize(uint32_t v) { fHeader.UnZipSize = v; }

  // "RO107" or "RO100".
  bool GetSignatureValid() const;
  // Only "RO100".
  bool GethSignatureValid() const;
  bool GetSignatureIsEncrypted() const { return false; }

 private:
  rBinHeader fHeader;
};

}  // namespace tolvex
