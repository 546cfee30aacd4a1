// The bytes of the channel's TCP protocol, both directions, as pure functions: no socket, no
// thread, no global state. The client worker, the stand-in server, the fakes of the tests and the
// fuzz targets all encode and parse through this one file (and the message head through
// wire/bin_header.h), so that the two sides cannot drift.
//
// Every integer is little-endian; fixed-width texts are ANSI bytes padded with NUL and read up to
// the first NUL. Nothing here raises except where a comment says so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/ansi_string.h"
#include "wire/bin_header.h"
#include "wire/little_endian.h"

namespace tolvex {

class ThMemoryStream;

// ---- command codes (TCMDCommHead.CMD) ----
constexpr uint8_t CmdPackData = 1;
constexpr uint8_t ScCmdAck = 2;
constexpr uint8_t ScCmdNoAck = 3;
constexpr uint8_t CmdPing = 4;
constexpr uint8_t CmdPingReply = 5;
constexpr uint8_t CmdOptions = 6;
constexpr uint8_t ScCmdDeadCode = 201;

// ---- fixed values ----
constexpr int32_t kClientPingValue = -777777;
constexpr uint8_t kClientPingExtByte = 111;
constexpr int32_t kServerDropPingValue = 9999;  // a server ping with this value ends the connection
constexpr uint8_t kNoAckIgnored = 255;          // a refusal with this error number changes nothing
constexpr uint8_t kNoAckTooLarge = 0;
constexpr uint8_t kNoAckQueueFull = 3;
constexpr uint8_t kMessageExtByte = 0;
constexpr uint8_t kUserPackExtByte = 255;
constexpr uint8_t kWelcomeOptionsExtByte = 111;
constexpr int32_t kDefaultMaxPackageSize = 104857600;

constexpr int32_t kCommHeadSize = 6;
constexpr int32_t kOptionsSize = 183;
constexpr int32_t kCmdOptionsSize = 189;
constexpr int32_t kWelcomePackSize = 215;
constexpr int32_t kWelcomeAnswerSize = 26;  // magic, GUID, 4 bytes the client does not read
constexpr int32_t kSendPackHeadSize = 16;
constexpr int32_t kSendBlockSize = 2048;
constexpr int32_t kMinBlockSize = 6;  // a shorter final block is padded with zero bytes to this
constexpr int32_t UserPackHeadSize = 73;
constexpr int32_t kUserPackZipThreshold = UserPackHeadSize + 1024;  // longer packages are zipped
constexpr uint8_t kUserPackTypeLogin = 200;  // the login record and its answer
constexpr uint8_t kUserPackTypePush = 100;

// Offsets of the fields of the common user-package header.
namespace user_pack {
constexpr int32_t kType = 0;        // uint8
constexpr int32_t kSubType = 1;     // uint16
constexpr int32_t kId = 3;          // int32; negative in an answer
constexpr int32_t kGateAppID = 57;  // int32
constexpr int32_t kZipSize = 69;    // int32; 0 when the tail is not compressed
}  // namespace user_pack

// The shortest payloads the router may read its fields from: a user package up to its gate id,
// a message up to its AckInt.
constexpr int32_t kMinRoutableUserPackage = user_pack::kGateAppID + 4;
constexpr int32_t kMinRoutableMessage = bin_head::kAckInt + 4;

extern const std::array<uint8_t, 6> kWelcomeMagic;  // "Kel~RO"
extern const std::array<uint8_t, 4> kPackFlag;      // "k~`z"

// ---- GUID, a value type ----
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};

  // A new random (version 4) GUID.
  static TGUID New();
  // The 16-byte binary layout: D1, D2, D3 little-endian, then D4 as it is.
  void ToBytes(uint8_t* out16) const;
  static TGUID FromBytes(const uint8_t* in16);
  // The 38-character registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
  std::string ToString() const;
  bool IsNull() const;
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// ---- TCMDCommHead: the 6-byte frame head ----
struct TCMDCommHead {
  uint8_t CMD = 0;
  int32_t Value = 0;
  uint8_t ExtByte = 0;
  friend bool operator==(const TCMDCommHead&, const TCMDCommHead&) = default;
};
void EncodeCommHead(const TCMDCommHead& head, uint8_t* out6);
TCMDCommHead DecodeCommHead(const uint8_t* in6);
std::array<uint8_t, 6> CommHeadBytes(uint8_t cmd, int32_t value, uint8_t extByte);

// ---- TOptions: the 183-byte connection options ----
struct TOptions {
  uint8_t OptionVer = 0;
  int32_t ServerGateID = 0;
  AnsiString ServerInsideIP;  // 20 bytes on the wire
  uint16_t ServerInsidePort = 0;
  AnsiString ServerOutsideIP;  // 20
  uint16_t ServerOutsidePort = 0;
  int32_t IfGateAppID = 0;
  int32_t IsHttpProxy = 0;
  AnsiString ExeName;      // 50
  AnsiString PcOutsideIP;  // 20
  uint16_t PcOutsidePort = 0;
  int32_t PcVersion = 0;
  AnsiString PcClientId;  // 50, NUL-terminated registry form of the client id
  friend bool operator==(const TOptions&, const TOptions&) = default;
};
// Texts longer than their field are cut; PcClientId keeps room for its terminating NUL.
void EncodeOptions(const TOptions& options, uint8_t* out183);
// Reads the 183 bytes at in183 (the caller provides that many, zero-filled where absent).
TOptions DecodeOptions(const uint8_t* in183);

// ---- TCmdOptions: head + options, 189 bytes ----
struct TCmdOptions {
  TCMDCommHead Head;
  TOptions Options;
  friend bool operator==(const TCmdOptions&, const TCmdOptions&) = default;
};
void EncodeCmdOptions(const TCmdOptions& cmdOptions, uint8_t* out189);

// ---- TWelcomePack: the client's 215-byte connection request ----
// The options the client offers before OnClientSendCmdOptions may change them: head (6, 183, 111),
// everything else zero but IsHttpProxy, PcVersion and PcClientId.
TCmdOptions InitialClientCmdOptions(const TGUID& clientId, bool isHttpProxy, int32_t pcVersion);
std::array<uint8_t, kWelcomePackSize> EncodeWelcomePack(const TGUID& clientId,
                                                        int32_t maxPackageSize,
                                                        const TCmdOptions& cmdOptions);
struct TWelcomePackInfo {
  TGUID ClientId;
  int32_t MaxPackageSize = 0;
  TCmdOptions CmdOptions;
};
// Server side: false when fewer than 215 bytes are given or the magic is wrong.
bool ParseWelcomePack(const uint8_t* data, size_t size, TWelcomePackInfo& out);

// ---- connection answer (server to client) ----
// 26 bytes (magic, GUID, 4 reserved bytes), a head whose Value is optionsLength, then
// optionsLength bytes: the first bytes of the encoded options, zero beyond 183.
std::vector<uint8_t> EncodeConnectionAnswer(const TGUID& clientId, const TOptions& options,
                                            int32_t optionsLength = kOptionsSize);
// Client side, step 2: true when the 26 bytes carry the magic and the expected GUID.
bool CheckConnectionAnswer(const uint8_t* in26, const TGUID& expectedClientId);
// Client side, step 3: the options of an answer or a CmdOptions frame of length n, read from the
// first min(n, 189) bytes placed in a zeroed 189-byte buffer.
TOptions OptionsFromAnswer(const uint8_t* data, int32_t n);

// ---- client data frames: TSendPackHead + body in 2048-byte blocks ----
struct TSendPackHead {
  uint8_t CMD = CmdPackData;
  std::array<uint8_t, 4> PackFlag = kPackFlag;
  uint8_t ExtByte = 0;
  int32_t DataID = 0;
  int32_t PackSize = 0;
  uint16_t BlockSize = kSendBlockSize;
  friend bool operator==(const TSendPackHead&, const TSendPackHead&) = default;
};
void EncodeSendPackHead(const TSendPackHead& head, uint8_t* out16);
TSendPackHead DecodeSendPackHead(const uint8_t* in16);
// Bytes on the wire after the head for a body of bodySize bytes (blocks padded to 6).
int64_t ClientFrameBodyWireSize(int32_t bodySize, int32_t blockSize = kSendBlockSize);
// The whole frame as the client writes it: head, then blocks, the last one padded to 6 bytes.
std::vector<uint8_t> EncodeClientFrame(uint8_t extByte, int32_t dataId, const uint8_t* body,
                                       int32_t bodySize);

// Server side: one frame from the start of a byte buffer the client sent after its welcome.
struct TClientFrame {
  uint8_t CMD = 0;
  TCMDCommHead Head;          // pings and ping answers (CMD 4, 5)
  TSendPackHead PackHead;     // data frames (CMD 1)
  std::vector<uint8_t> Body;  // data frames: the body without filler
};
enum class TFrameParse {
  NeedMore,  // the buffer holds only the start of a frame
  Ok,        // one frame decoded; consumed says how many bytes it took
  Error      // the bytes cannot be a client frame (unknown CMD, bad tag, bad sizes)
};
// maxBody bounds PackSize; a negative or larger size is an error.
TFrameParse ParseClientFrame(const uint8_t* data, size_t size, int32_t maxBody, TClientFrame& out,
                             size_t& consumed);

// ---- server frames ----
// Data frame: head (1, DataID, payload kind), int32 length, the body.
std::vector<uint8_t> EncodeServerDataFrame(int32_t dataId, uint8_t extByte, const uint8_t* body,
                                           int32_t bodySize);
// The part of a data frame before its body, for a writer that sends the body from where it lies.
constexpr int32_t kServerDataHeadSize = kCommHeadSize + 4;
void EncodeServerDataHead(int32_t dataId, uint8_t extByte, int32_t bodySize,
                          uint8_t out[kServerDataHeadSize]);
// CmdOptions frame: head (6, n, 0) then n option bytes as in the connection answer.
std::vector<uint8_t> EncodeCmdOptionsFrame(const TOptions& options,
                                           int32_t optionsLength = kOptionsSize);
// A ping answer echoes a ping with CMD 5.
inline TCMDCommHead PingReplyFor(const TCMDCommHead& ping) {
  return TCMDCommHead{CmdPingReply, ping.Value, ping.ExtByte};
}

// ---- user packages ----
// Field readers; the caller guarantees the record holds the field.
inline uint8_t UserPackType(const uint8_t* p) {
  return p[user_pack::kType];
}
inline uint16_t UserPackSubType(const uint8_t* p) {
  return GetWord(p + user_pack::kSubType);
}
inline int32_t UserPackId(const uint8_t* p) {
  return GetInt32(p + user_pack::kId);
}
inline int32_t UserPackGateAppID(const uint8_t* p) {
  return GetInt32(p + user_pack::kGateAppID);
}
inline int32_t UserPackZipSize(const uint8_t* p) {
  return GetInt32(p + user_pack::kZipSize);
}
inline void SetUserPackType(uint8_t* p, uint8_t type, uint16_t subType) {
  p[user_pack::kType] = type;
  PutWord(p + user_pack::kSubType, subType);
}
inline void SetUserPackId(uint8_t* p, int32_t v) {
  PutInt32(p + user_pack::kId, v);
}
inline void SetUserPackZipSize(uint8_t* p, int32_t v) {
  PutInt32(p + user_pack::kZipSize, v);
}

// The package to put on the wire for pkg (read from its start): a new compressed package when
// UserPackZipSize is 0 and pkg is longer than 73 + 1024 bytes, else nullptr (send pkg as it is).
// Raises Exception when pkg is shorter than the 73-byte header.
std::unique_ptr<ThMemoryStream> CompressUserPackage(ThMemoryStream& pkg);
// Inflates a package whose UserPackZipSize is not 0, in place: the header stays, the tail is
// replaced by its inflated form, bounded so that the whole package stays within maxPackageSize,
// and UserPackZipSize becomes 0. Returns false when inflating failed part-way (pkg then holds
// what could be restored, still with UserPackZipSize 0) and true otherwise, including when there
// was nothing to do or pkg is shorter than the header. Leaves the position at 0.
bool RestoreUserPackage(ThMemoryStream& pkg, int64_t maxPackageSize = kDefaultMaxPackageSize);

}  // namespace tolvex
