/*
 * Writes and reads the login exchange's records at the offsets from login_record.h.
 * BuildLoginRequest rejects over-long texts, then fills a zeroed 540-byte array with the header,
 * the texts and the client version's eight bytes, least significant first. ParseLoginRequest
 * checks size, type and sub-type and reads those fields back. The reply pair does the same for the
 * answer, and LoginCustomerID turns its decimal customer number into an integer.
 */
#include "services/login_record.h"

#include <charconv>
#include <cstring>

#include "wire/wire_protocol.h"

namespace tolvex {
namespace {

using namespace login_offsets;

// Checks no length: each caller must already know the text is shorter than the field's width.
void PutText(uint8_t* record, int32_t offset, const std::string& bytes) {
  std::memcpy(record + offset, bytes.data(), bytes.size());  // the zero byte is already there
}

// The text of a fixed field: up to the first zero byte or the whole field.
std::string FieldText(const uint8_t* data, size_t size, int32_t offset, int32_t width) {
  if (size <= static_cast<size_t>(offset)) return {};
  // Clamps the read to the bytes present: with size 100, offset 94 and width 80, avail is min(80,
  // 6) = 6, and strnlen then stops at the first zero within those.
  const size_t avail =
      std::min<size_t>(static_cast<size_t>(width), size - static_cast<size_t>(offset));
  const char* p = reinterpret_cast<const char*>(data + offset);
  return std::string(p, strnlen(p, avail));
}

}  // namespace

std::array<uint8_t, kLoginRequestSize> BuildLoginRequest(const TLoginRequest& r) {
  // Each limit is the width less one, so the zeroed last byte stays a terminator; a user name of
  // 104 bytes fits, and one of 105 throws.
  if (r.UserName.size() > static_cast<size_t>(kUserNameWidth - 1))
    throw ELoginRecordError("The user name is longer than " + std::to_string(kUserNameWidth - 1) +
                            " bytes");
  if (r.Password.size() > static_cast<size_t>(kPasswordWidth - 1))
    throw ELoginRecordError("The password is longer than the login record can carry (" +
                            std::to_string(kPasswordWidth - 1) + " bytes of protected text)");
  if (r.ClientID.size() > static_cast<size_t>(kClientIdWidth - 1))
    throw ELoginRecordError("The client id is longer than " + std::to_string(kClientIdWidth - 1) +
                            " bytes");
  std::array<uint8_t, kLoginRequestSize> rec{};
  SetUserPackType(rec.data(), kUserPackTypeLogin, kLoginPackSubType);
  SetUserPackId(rec.data(), r.DataID);
  PutText(rec.data(), kUserName, r.UserName.bytes());
  PutText(rec.data(), kPassword, r.Password.bytes());
  uint64_t bits;
  std::memcpy(&bits, &r.ClientVersion, 8);
  // Copies the double's bit pattern and stores it least significant byte first; 1.0
  // (0x3FF0000000000000) lands as 00 00 00 00 00 00 F0 3F.
  for (int i = 0; i < 8; ++i) rec[kClientVersion + i] = static_cast<uint8_t>(bits >> (8 * i));
  PutText(rec.data(), kSoftwareName, kLoginSoftwareName);
  PutText(rec.data(), kClientId, r.ClientID);
  return rec;
}

std::optional<TLoginRequest> ParseLoginRequest(const uint8_t* data, size_t size) {
  // The size check comes first, so a short buffer returns nullopt before the header or any field
  // is read.
  if (size < static_cast<size_t>(kLoginRequestSize) || UserPackType(data) != kUserPackTypeLogin ||
      UserPackSubType(data) != kLoginPackSubType)
    return std::nullopt;
  TLoginRequest r;
  r.DataID = UserPackId(data);
  // The record's texts are zero-terminated: the last byte of each field is never text.
  r.UserName = AnsiString(FieldText(data, size, kUserName, kUserNameWidth - 1));
  r.Password = AnsiString(FieldText(data, size, kPassword, kPasswordWidth - 1));
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(data[kClientVersion + i]) << (8 * i);
  std::memcpy(&r.ClientVersion, &bits, 8);
  r.ClientID = FieldText(data, size, kClientId, kClientIdWidth - 1);
  return r;
}

std::vector<uint8_t> BuildLoginReply(int32_t dataId, const TLoginReply& reply) {
  std::vector<uint8_t> rec(kReplySize, 0);
  SetUserPackType(rec.data(), kUserPackTypeLogin, kLoginPackSubType);
  SetUserPackId(rec.data(), -dataId);
  rec[kAccepted] = reply.Accepted ? 1 : 0;
  const std::string& number = reply.CustomerNumber.bytes();
  std::memcpy(&rec[kCustomerNumber], number.data(),
              std::min<size_t>(number.size(), kCustomerNumberWidth));
  const std::string& text = reply.ErrorText.bytes();
  std::memcpy(&rec[kErrorText], text.data(), std::min<size_t>(text.size(), kErrorTextWidth));
  return rec;
}

TLoginReply ParseLoginReply(const uint8_t* data, size_t size) {
  TLoginReply r;
  // Byte 73 exists only when size is at least 74; a shorter reply is read as refused without
  // touching data.
  r.Accepted = size > static_cast<size_t>(kAccepted) && data[kAccepted] != 0;
  if (r.Accepted)
    r.CustomerNumber = AnsiString(FieldText(data, size, kCustomerNumber, kCustomerNumberWidth));
  else
    r.ErrorText = AnsiString(FieldText(data, size, kErrorText, kErrorTextWidth));
  return r;
}

int64_t LoginCustomerID(const TLoginReply& reply) {
  const std::string& s = reply.CustomerNumber.bytes();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both conditions are needed: "12a" parses 12 but stops short of the end, so it gives 0, as do
  // an empty text and a value beyond int64_t.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace tolvex
