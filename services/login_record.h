// The login exchange: the 540-byte login user package the client sends and the answer the server
// returns. Both sides build and read the records here, so their offsets are written down once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/exception.h"
#include "platform/text/ansi_string.h"

namespace tolvex {

constexpr int32_t kLoginRequestSize = 540;
constexpr uint16_t kLoginPackSubType = 8;  // of kUserPackTypeLogin (wire/wire_protocol.h)
constexpr const char* kLoginSoftwareName = "Tolvex_Client";
// How the server's exception begins when a call arrives on a connection without an accepted login
// (a new connection after a reconnect, say): the client logs in again and repeats the call.
constexpr const char* kNotLoggedInText = "Not logged in: ";

// Field offsets and widths (widths include the terminating zero byte).
namespace login_offsets {
constexpr int32_t kUserName = 73, kUserNameWidth = 105;
constexpr int32_t kPassword = 178, kPasswordWidth = 200;
constexpr int32_t kClientVersion = 378;
constexpr int32_t kSoftwareName = 436, kSoftwareNameWidth = 50;
constexpr int32_t kReserved = 486;
constexpr int32_t kClientId = 490, kClientIdWidth = 50;
// The answer.
constexpr int32_t kAccepted = 73;
constexpr int32_t kCustomerNumber = 74, kCustomerNumberWidth = 20;
constexpr int32_t kErrorText = 94, kErrorTextWidth = 80;
constexpr int32_t kReplySize = kErrorText + kErrorTextWidth;
}  // namespace login_offsets

class ELoginRecordError : public Exception {
 public:
  using Exception::Exception;
};

struct TLoginRequest {
  int32_t DataID = 0;
  AnsiString UserName;
  AnsiString Password;  // the protected (hexadecimal) password text
  double ClientVersion = 0;
  std::string ClientID;  // the channel's client id in its 38-character braced form
};

// Builds the 540-byte record. A user name of more than 104 bytes or a password text of more than
// 199 bytes raises ELoginRecordError before anything is built: nothing is cut silently.
std::array<uint8_t, kLoginRequestSize> BuildLoginRequest(const TLoginRequest& request);
// Reads a login record (server side); nullopt when it is not one (short, wrong type).
std::optional<TLoginRequest> ParseLoginRequest(const uint8_t* data, size_t size);

struct TLoginReply {
  bool Accepted = false;
  AnsiString CustomerNumber;  // decimal text, when accepted
  AnsiString ErrorText;       // for the user, when refused
};

// The answer as a user package: the 73-byte header (type 200, sub-type 8, UserPackId = -DataID)
// followed by the accepted byte, the customer number and the error text fields. Texts longer than
// their fields are cut at the field's width (the reader takes a field without terminator whole).
std::vector<uint8_t> BuildLoginReply(int32_t dataId, const TLoginReply& reply);
// Reads the fields the client uses. A reply shorter than a field reads that field as empty (and a
// reply without the accepted byte as refused).
TLoginReply ParseLoginReply(const uint8_t* data, size_t size);
// The customer number of an accepted reply as a 64-bit integer; 0 when it is not a number.
int64_t LoginCustomerID(const TLoginReply& reply);

}  // namespace tolvex
