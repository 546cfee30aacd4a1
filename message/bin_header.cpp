/*
 * Converts the 24-byte message header between its fields and little-endian bytes, and moves it to
 * and from streams. Encode and Decode do the byte work. ThBinHeader wraps them: it reads the
 * header from the stream's start but writes it at the stream's current position.
 */
#include "message/bin_header.h"

#include <cstring>

namespace tolvex {
namespace {

// Least significant byte first: 0x01020304 is stored as 04 03 02 01, and Get32 reverses this.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Signed fields pass through uint32, so an AppID of -1 is written as FF FF FF FF, and Decode turns
// those bytes back into -1.
void rBinHeader::Encode(uint8_t* b) const {
  std::memcpy(b, BinSignature.data(), 5);
  b[5] = compressed;
  b[6] = message_type;
  b[7] = NoUseByte;
  Put32(b + 8, static_cast<uint32_t>(AppID));
  Put32(b + 12, static_cast<uint32_t>(FromGateAppID));
  Put32(b + 16, static_cast<uint32_t>(AckInt));
  Put32(b + 20, UnZipSize);
}

rBinHeader rBinHeader::Decode(const uint8_t* b) {
  rBinHeader h;
  std::memcpy(h.BinSignature.data(), b, 5);
  h.compressed = b[5];
  h.message_type = b[6];
  h.NoUseByte = b[7];
  h.AppID = static_cast<int32_t>(Get32(b + 8));
  h.FromGateAppID = static_cast<int32_t>(Get32(b + 12));
  h.AckInt = static_cast<int32_t>(Get32(b + 16));
  h.UnZipSize = Get32(b + 20);
  return h;
}

ThBinHeader ThBinHeader::CreateFromStream(TStream& stream) {
  uint8_t b[rBinHeader::kSize];
  // Rewinding first means the header always comes from offset 0, whatever position the caller
  // left.
  stream.SetPosition(0);
  stream.ReadBuffer(b, rBinHeader::kSize);
  ThBinHeader h;
  h.fHeader = rBinHeader::Decode(b);
  return h;
}

void ThBinHeader::WriteToStream(TStream& stream) const {
  uint8_t b[rBinHeader::kSize];
  fHeader.Encode(b);
  stream.WriteBuffer(b, rBinHeader::kSize);
}

bool ThBinHeader::GetSignatureValid() const {
  const auto& s = fHeader.BinSignature;
  return std::memcmp(s.data(), "RO107", 5) == 0 || std::memcmp(s.data(), "RO100", 5) == 0;
}

// Unlike GetSignatureValid, this rejects "RO107".
bool ThBinHeader::GethSignatureValid() const {
  return std::memcmp(fHeader.BinSignature.data(), "RO100", 5) == 0;
}

}  // namespace tolvex
