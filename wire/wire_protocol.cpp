/*
 * Implements the channel's byte layouts declared in wire_protocol.h at fixed offsets that must
 * agree with its size constants, with every integer going through the little-endian helpers and
 * every text through PutText and GetText. A connection opens with the welcome pack and the
 * connection answer. After that the client sends frames with a 16-byte head and a block-padded
 * body, which ParseClientFrame splits off a buffer, and the server sends 10-byte data heads or
 * CmdOptions frames. User packages keep their 73-byte header plain and are zipped or inflated only
 * after it, and their zip-size field tells which state they are in.
 */
#include "wire/wire_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/core/exception.h"
#include "support/memory_stream.h"
#include "support/zlib_stream.h"

namespace tolvex {

const std::array<uint8_t, 6> kWelcomeMagic = {'K', 'e', 'l', '~', 'R', 'O'};
const std::array<uint8_t, 4> kPackFlag = {0x6B, 0x7E, 0x60, 0x7A};

namespace {

// Zero-fills the field before copying, so shorter texts end in NUL padding; a text as long as the
// field fills it with no NUL, unless keepTerminator reserves the last byte.
void PutText(uint8_t* p, int width, const AnsiString& text, bool keepTerminator = false) {
  std::memset(p, 0, static_cast<size_t>(width));
  const size_t room = static_cast<size_t>(keepTerminator ? width - 1 : width);
  std::memcpy(p, text.data(), std::min(room, text.size()));
}

AnsiString GetText(const uint8_t* p, int width) {
  // Stops at the first NUL or at width, so a 20-character IP in a 20-byte field comes back whole.
  const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(width)));
  const size_t n = end != nullptr ? static_cast<size_t>(end - p) : static_cast<size_t>(width);
  return AnsiString(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// ---- TGUID ----

TGUID TGUID::New() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t r = engine();
    std::memcpy(b + i, &r, 8);
  }
  TGUID g = FromBytes(b);
  // Forces the version nibble to 4 and the top two bits of D4[0] to 10, e.g. D3 0xABCD becomes
  // 0x4BCD.
  g.D3 = static_cast<uint16_t>((g.D3 & 0x0FFF) | 0x4000);
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}

void TGUID::ToBytes(uint8_t* out) const {
  PutInt32(out, static_cast<int32_t>(D1));
  PutWord(out + 4, D2);
  PutWord(out + 6, D3);
  std::memcpy(out + 8, D4.data(), 8);
}

TGUID TGUID::FromBytes(const uint8_t* in) {
  TGUID g;
  g.D1 = static_cast<uint32_t>(GetInt32(in));
  g.D2 = GetWord(in + 4);
  g.D3 = GetWord(in + 6);
  std::memcpy(g.D4.data(), in + 8, 8);
  return g;
}

std::string TGUID::ToString() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", D1, D2, D3,
                D4[0], D4[1], D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]);
  return buf;
}

bool TGUID::IsNull() const {
  return *this == TGUID{};
}

// ---- heads ----

void EncodeCommHead(const TCMDCommHead& head, uint8_t* out) {
  out[0] = head.CMD;
  PutInt32(out + 1, head.Value);
  out[5] = head.ExtByte;
}

TCMDCommHead DecodeCommHead(const uint8_t* in) {
  return {in[0], GetInt32(in + 1), in[5]};
}

std::array<uint8_t, 6> CommHeadBytes(uint8_t cmd, int32_t value, uint8_t extByte) {
  std::array<uint8_t, 6> b{};
  EncodeCommHead({cmd, value, extByte}, b.data());
  return b;
}

// ---- options ----

void EncodeOptions(const TOptions& o, uint8_t* p) {
  std::memset(p, 0, kOptionsSize);
  // Offsets follow the field widths: 1 + 4 + 20 + 2 + 20 + 2 + 4 + 4 + 50 + 20 + 2 + 4 + 50 = 183;
  // DecodeOptions must use the same ones.
  p[0] = o.OptionVer;
  PutInt32(p + 1, o.ServerGateID);
  PutText(p + 5, 20, o.ServerInsideIP);
  PutWord(p + 25, o.ServerInsidePort);
  PutText(p + 27, 20, o.ServerOutsideIP);
  PutWord(p + 47, o.ServerOutsidePort);
  PutInt32(p + 49, o.IfGateAppID);
  PutInt32(p + 53, o.IsHttpProxy);
  PutText(p + 57, 50, o.ExeName);
  PutText(p + 107, 20, o.PcOutsideIP);
  PutWord(p + 127, o.PcOutsidePort);
  PutInt32(p + 129, o.PcVersion);
  // At most 49 bytes are copied here, which holds the 38-character GUID form with its NUL.
  PutText(p + 133, 50, o.PcClientId, true);
}

TOptions DecodeOptions(const uint8_t* p) {
  TOptions o;
  o.OptionVer = p[0];
  o.ServerGateID = GetInt32(p + 1);
  o.ServerInsideIP = GetText(p + 5, 20);
  o.ServerInsidePort = GetWord(p + 25);
  o.ServerOutsideIP = GetText(p + 27, 20);
  o.ServerOutsidePort = GetWord(p + 47);
  o.IfGateAppID = GetInt32(p + 49);
  o.IsHttpProxy = GetInt32(p + 53);
  o.ExeName = GetText(p + 57, 50);
  o.PcOutsideIP = GetText(p + 107, 20);
  o.PcOutsidePort = GetWord(p + 127);
  o.PcVersion = GetInt32(p + 129);
  o.PcClientId = GetText(p + 133, 50);
  return o;
}

void EncodeCmdOptions(const TCmdOptions& c, uint8_t* out) {
  EncodeCommHead(c.Head, out);
  EncodeOptions(c.Options, out + kCommHeadSize);
}

// ---- welcome ----

TCmdOptions InitialClientCmdOptions(const TGUID& clientId, bool isHttpProxy, int32_t pcVersion) {
  TCmdOptions c;
  c.Head = {CmdOptions, kOptionsSize, kWelcomeOptionsExtByte};
  c.Options.IsHttpProxy = isHttpProxy ? 1 : 0;
  c.Options.PcVersion = pcVersion;
  c.Options.PcClientId = AnsiString(clientId.ToString());
  return c;
}

std::array<uint8_t, kWelcomePackSize> EncodeWelcomePack(const TGUID& clientId,
                                                        int32_t maxPackageSize,
                                                        const TCmdOptions& cmdOptions) {
  std::array<uint8_t, kWelcomePackSize> b{};
  // The magic is at 0, the GUID at 6 and the max package size at 22, then the 189-byte head and
  // options at 26, so the pack ends at 26 + 189 = 215.
  std::memcpy(b.data(), kWelcomeMagic.data(), 6);
  clientId.ToBytes(b.data() + 6);
  PutInt32(b.data() + 22, maxPackageSize);
  EncodeCmdOptions(cmdOptions, b.data() + 26);
  return b;
}

bool ParseWelcomePack(const uint8_t* data, size_t size, TWelcomePackInfo& out) {
  if (size < static_cast<size_t>(kWelcomePackSize)) return false;
  if (std::memcmp(data, kWelcomeMagic.data(), 6) != 0) return false;
  out.ClientId = TGUID::FromBytes(data + 6);
  out.MaxPackageSize = GetInt32(data + 22);
  out.CmdOptions.Head = DecodeCommHead(data + 26);
  // The options start at 32, after the 6-byte head at 26; bytes past 215 are ignored.
  out.CmdOptions.Options = DecodeOptions(data + 32);
  return true;
}

std::vector<uint8_t> EncodeConnectionAnswer(const TGUID& clientId, const TOptions& options,
                                            int32_t optionsLength) {
  // The head carries optionsLength as given, but a negative length sends no option bytes; bytes 22
  // to 25 stay zero.
  const int32_t n = std::max(optionsLength, 0);
  std::vector<uint8_t> b(static_cast<size_t>(kWelcomeAnswerSize + kCommHeadSize + n), 0);
  std::memcpy(b.data(), kWelcomeMagic.data(), 6);
  clientId.ToBytes(b.data() + 6);
  EncodeCommHead({CmdOptions, optionsLength, 0}, b.data() + kWelcomeAnswerSize);
  uint8_t encoded[kOptionsSize];
  EncodeOptions(options, encoded);
  // With optionsLength 200 the last 17 bytes stay zero, and with 100 the options end inside
  // ExeName (offsets 57 to 106).
  std::memcpy(b.data() + kWelcomeAnswerSize + kCommHeadSize, encoded,
              static_cast<size_t>(std::min(n, kOptionsSize)));
  return b;
}

bool CheckConnectionAnswer(const uint8_t* in26, const TGUID& expectedClientId) {
  return std::memcmp(in26, kWelcomeMagic.data(), 6) == 0 &&
         TGUID::FromBytes(in26 + 6) == expectedClientId;
}

TOptions OptionsFromAnswer(const uint8_t* data, int32_t n) {
  // Zeroed, so a short answer decodes as zeros and empty texts past its end; for example, n = 27
  // leaves ServerOutsideIP and everything after it empty.
  uint8_t buf[kCmdOptionsSize] = {};
  if (n > 0) std::memcpy(buf, data, static_cast<size_t>(std::min(n, kCmdOptionsSize)));
  return DecodeOptions(buf);
}

// ---- client data frames ----

void EncodeSendPackHead(const TSendPackHead& h, uint8_t* out) {
  out[0] = h.CMD;
  std::memcpy(out + 1, h.PackFlag.data(), 4);
  out[5] = h.ExtByte;
  PutInt32(out + 6, h.DataID);
  PutInt32(out + 10, h.PackSize);
  PutWord(out + 14, h.BlockSize);
}

TSendPackHead DecodeSendPackHead(const uint8_t* in) {
  TSendPackHead h;
  h.CMD = in[0];
  std::memcpy(h.PackFlag.data(), in + 1, 4);
  h.ExtByte = in[5];
  h.DataID = GetInt32(in + 6);
  h.PackSize = GetInt32(in + 10);
  h.BlockSize = GetWord(in + 14);
  return h;
}

// Full blocks go as they are, and a short last block is padded to kMinBlockSize: 4100 bytes give 2
// * 2048 + max(4, 6) = 4102, 4096 give 4096, and 3 give 6.
int64_t ClientFrameBodyWireSize(int32_t bodySize, int32_t blockSize) {
  if (bodySize <= 0 || blockSize <= 0) return 0;
  const int64_t full = bodySize / blockSize;
  const int32_t rest = bodySize % blockSize;
  return full * blockSize + (rest == 0 ? 0 : std::max(rest, kMinBlockSize));
}

std::vector<uint8_t> EncodeClientFrame(uint8_t extByte, int32_t dataId, const uint8_t* body,
                                       int32_t bodySize) {
  const int32_t n = std::max(bodySize, 0);
  // The zero-filled vector supplies the padding after the body.
  std::vector<uint8_t> b(static_cast<size_t>(kSendPackHeadSize + ClientFrameBodyWireSize(n)), 0);
  TSendPackHead h;
  h.ExtByte = extByte;
  h.DataID = dataId;
  h.PackSize = n;
  EncodeSendPackHead(h, b.data());
  if (n > 0) std::memcpy(b.data() + kSendPackHeadSize, body, static_cast<size_t>(n));
  return b;
}

TFrameParse ParseClientFrame(const uint8_t* data, size_t size, int32_t maxBody, TClientFrame& out,
                             size_t& consumed) {
  // consumed stays 0 for NeedMore and Error, and out is reset so that no earlier body remains.
  consumed = 0;
  if (size == 0) return TFrameParse::NeedMore;
  out = TClientFrame{};
  out.CMD = data[0];
  if (out.CMD == CmdPing || out.CMD == CmdPingReply) {
    if (size < static_cast<size_t>(kCommHeadSize)) return TFrameParse::NeedMore;
    out.Head = DecodeCommHead(data);
    consumed = kCommHeadSize;
    return TFrameParse::Ok;
  }
  if (out.CMD != CmdPackData) return TFrameParse::Error;
  // The tag is checked as soon as its bytes arrive, so a wrong frame fails before its head is
  // complete.
  if (size >= 5 && std::memcmp(data + 1, kPackFlag.data(), 4) != 0) return TFrameParse::Error;
  if (size < static_cast<size_t>(kSendPackHeadSize)) return TFrameParse::NeedMore;
  out.PackHead = DecodeSendPackHead(data);
  const TSendPackHead& h = out.PackHead;
  // BlockSize 0 is refused because the wire-size computation gives 0 for it.
  if (h.PackSize < 0 || h.PackSize > maxBody || h.BlockSize == 0) return TFrameParse::Error;
  const int64_t wire = ClientFrameBodyWireSize(h.PackSize, h.BlockSize);
  // The whole padded body must be buffered, though only PackSize bytes are kept; consumed below
  // includes the filler.
  if (static_cast<int64_t>(size) - kSendPackHeadSize < wire) return TFrameParse::NeedMore;
  // Every block but the last is full, so the body is contiguous; only the filler is dropped.
  out.Body.assign(data + kSendPackHeadSize, data + kSendPackHeadSize + h.PackSize);
  consumed = static_cast<size_t>(kSendPackHeadSize + wire);
  return TFrameParse::Ok;
}

// ---- server frames ----

std::vector<uint8_t> EncodeServerDataFrame(int32_t dataId, uint8_t extByte, const uint8_t* body,
                                           int32_t bodySize) {
  const int32_t n = std::max(bodySize, 0);
  std::vector<uint8_t> b(static_cast<size_t>(kServerDataHeadSize + n));
  EncodeServerDataHead(dataId, extByte, n, b.data());
  if (n > 0) std::memcpy(b.data() + kServerDataHeadSize, body, static_cast<size_t>(n));
  return b;
}

void EncodeServerDataHead(int32_t dataId, uint8_t extByte, int32_t bodySize,
                          uint8_t out[kServerDataHeadSize]) {
  // The head's Value carries the data id; the body length follows as an int32 at offset 6.
  EncodeCommHead({CmdPackData, dataId, extByte}, out);
  PutInt32(out + kCommHeadSize, std::max(bodySize, 0));
}

std::vector<uint8_t> EncodeCmdOptionsFrame(const TOptions& options, int32_t optionsLength) {
  const int32_t n = std::max(optionsLength, 0);
  std::vector<uint8_t> b(static_cast<size_t>(kCommHeadSize + n), 0);
  EncodeCommHead({CmdOptions, optionsLength, 0}, b.data());
  uint8_t encoded[kOptionsSize];
  EncodeOptions(options, encoded);
  std::memcpy(b.data() + kCommHeadSize, encoded, static_cast<size_t>(std::min(n, kOptionsSize)));
  return b;
}

// ---- user packages ----

std::unique_ptr<ThMemoryStream> CompressUserPackage(ThMemoryStream& pkg) {
  if (pkg.Size() < UserPackHeadSize) throw Exception("User package shorter than its header");
  // Packages already compressed, and those of at most 1097 bytes, are sent unchanged.
  if (UserPackZipSize(pkg.Memory()) != 0 || pkg.Size() <= kUserPackZipThreshold) return nullptr;
  auto zipped = NewMemoryStream();
  zipped->WriteBuffer(pkg.Memory(), UserPackHeadSize);
  // The caller's position is saved and restored around compressing, which reads pkg from offset
  // 73.
  const int32_t keep = pkg.Position();
  pkg.Seek(UserPackHeadSize, soBeginning);
  ZCompressStream(pkg, *zipped, zcDefault);
  pkg.Seek(keep, soBeginning);
  // Records the uncompressed tail length, e.g. 4927 for a 5000-byte package; the nonzero value
  // also marks the package as compressed.
  SetUserPackZipSize(zipped->Memory(), pkg.Size() - UserPackHeadSize);
  zipped->Seek(0, soBeginning);
  return zipped;
}

bool RestoreUserPackage(ThMemoryStream& pkg, int64_t maxPackageSize) {
  bool ok = true;
  if (pkg.Size() >= UserPackHeadSize && UserPackZipSize(pkg.Memory()) != 0) {
    const int32_t zipSize = UserPackZipSize(pkg.Memory());
    ThMemoryStream restored;
    restored.WriteBuffer(pkg.Memory(), UserPackHeadSize);
    pkg.Seek(UserPackHeadSize, soBeginning);
    // The tail may grow only to what fits under maxPackageSize together with the header; a limit
    // below 73 leaves no room.
    const int64_t room = std::max<int64_t>(maxPackageSize - UserPackHeadSize, 0);
    // The recorded size is passed as a hint only when it is positive and fits that room.
    const int32_t hint = zipSize > 0 && zipSize <= room ? zipSize : 0;
    try {
      ZDecompressStream(pkg, restored, hint, room);
    } catch (const Exception&) {
      ok = false;  // what was restored so far is passed on, within the largest package
      if (restored.Size() > UserPackHeadSize + room)
        restored.SetSize(static_cast<int32_t>(UserPackHeadSize + room));
    }
    // Cleared so the restored package is not taken for a compressed one again.
    SetUserPackZipSize(restored.Memory(), 0);
    pkg.CutFrom(restored);
  }
  pkg.Seek(0, soBeginning);
  return ok;
}

}  // namespace tolvex
