// The 24-byte header in front of every message body, little-endian:
//   0 BinSignature (5 ASCII bytes "RO100")  5 compressed (1 = zlib body)  6 message_type
//   7 NoUseByte 0  8 AppID int32  12 FromGateAppID int32  16 AckInt int32  20 UnZipSize uint32
#pragma once

#include <array>
#include <cstdint>

#include "platform/core/stream.h"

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
