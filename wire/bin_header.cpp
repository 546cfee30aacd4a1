/*
 * Converts the 24-byte message header between its rBinHeader fields and raw bytes at the bin_head
 * offsets, and moves it to and from streams through ThBinHeader. Encode and Decode are exact
 * inverses of each other. The stream methods go through a local 24-byte buffer, and the signature
 * checks compare the first five bytes against fixed texts.
 */
#include "wire/bin_header.h"

#include <cstring>

namespace tolvex {

void rBinHeader::Encode(uint8_t* b) const {
  std::memcpy(b, BinSignature.data(), 5);
  b[bin_head::kCompressed] = compressed;
  b[bin_head::kMessageType] = message_type;
  b[bin_head::kNoUseByte] = NoUseByte;
  PutInt32(b + bin_head::kAppID, AppID);
  PutInt32(b + bin_head::kFromGateAppID, FromGateAppID);
  PutInt32(b + bin_head::kAckInt, AckInt);
  // UnZipSize goes through the signed writer; the cast keeps the bit pattern, so Decode's cast
  // back restores values above 2^31 - 1.
  PutInt32(b + bin_head::kUnZipSize, static_cast<int32_t>(UnZipSize));
}

rBinHeader rBinHeader::Decode(const uint8_t* b) {
  rBinHeader h;
  std::memcpy(h.BinSignature.data(), b, 5);
  h.compressed = b[bin_head::kCompressed];
  h.message_type = b[bin_head::kMessageType];
  h.NoUseByte = b[bin_head::kNoUseByte];
  h.AppID = GetInt32(b + bin_head::kAppID);
  h.FromGateAppID = GetInt32(b + bin_head::kFromGateAppID);
  h.AckInt = GetInt32(b + bin_head::kAckInt);
  h.UnZipSize = static_cast<uint32_t>(GetInt32(b + bin_head::kUnZipSize));
  return h;
}

ThBinHeader ThBinHeader::CreateFromStream(TStream& stream) {
  uint8_t b[rBinHeader::kSize];
  // Rewinds first, so the header always comes from the stream's start, whatever was read before.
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

bool ThBinHeader::GethSignatureValid() const {
  return std::memcmp(fHeader.BinSignature.data(), "RO100", 5) == 0;
}

}  // namespace tolvex
