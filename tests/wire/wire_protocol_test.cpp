/*
 * Tests the wire encoding: GUID byte order and text, the six-byte command head, the welcome pack
 * and connection answer, the fixed-offset options record, client frames cut into padded blocks
 * with their incremental parser, the server's frames, and user-package compression. Each test
 * encodes, checks bytes at fixed offsets, then decodes back, so a moved field shows as a failed
 * offset.
 */
#include "wire/wire_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/core/exception.h"
#include "support/memory_stream.h"

namespace tolvex {
namespace {

// Each byte depends on its index (i*7+1 cut to a byte), so a body copied to the wrong offset fails
// memcmp; index 73 gives 0, so the filler checks only look past the body.
std::vector<uint8_t> Pattern(int32_t n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// The first three groups are stored little-endian (bytes 78 56 34 12 read as D1 = 0x12345678), the
// last eight in order; the text is 32 hex digits, four dashes and two braces, 38 characters.
TEST(Guid, BinaryLayoutAndRegistryText) {
  const uint8_t raw[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0xCD, 0xAB,
                           0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const TGUID g = TGUID::FromBytes(raw);
  EXPECT_EQ(g.D1, 0x12345678u);
  EXPECT_EQ(g.D2, 0x1234);
  EXPECT_EQ(g.D3, 0xABCD);
  EXPECT_EQ(g.ToString(), "{12345678-1234-ABCD-0102-030405060708}");
  uint8_t back[16];
  g.ToBytes(back);
  EXPECT_EQ(std::memcmp(raw, back, 16), 0);
  const TGUID a = TGUID::New(), b = TGUID::New();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.ToString().size(), 38u);
}

TEST(CommHead, SixBytesLittleEndian) {
  // The head is the command byte, the value as a little-endian int32, then one extra byte;
  // PingReplyFor keeps value and extra byte and only swaps the command.
  const auto b = CommHeadBytes(CmdPing, kClientPingValue, kClientPingExtByte);
  // -777777 = 0xFFF421CF
  const std::array<uint8_t, 6> expected = {4, 0xCF, 0x21, 0xF4, 0xFF, 111};
  EXPECT_EQ(b, expected);
  EXPECT_EQ(DecodeCommHead(b.data()), (TCMDCommHead{CmdPing, -777777, 111}));
  EXPECT_EQ(PingReplyFor({CmdPing, 9998, 42}), (TCMDCommHead{CmdPingReply, 9998, 42}));
}

TEST(WelcomePack, LayoutOfTheConnectionRequest) {
  const TGUID id = TGUID::New();
  const TCmdOptions opts = InitialClientCmdOptions(id, true, 321);
  // Layout: six-byte tag, 16-byte client id at 6, maximum package size at 22, a command head at 26
  // whose value 183 is the options length, then the 183-byte options record at 32.
  const auto b = EncodeWelcomePack(id, 104857600, opts);
  EXPECT_EQ(std::memcmp(b.data(), "Kel~RO", 6), 0);
  EXPECT_EQ(TGUID::FromBytes(b.data() + 6), id);
  EXPECT_EQ(GetInt32(b.data() + 22), 104857600);
  EXPECT_EQ(b[26], 6);
  EXPECT_EQ(GetInt32(b.data() + 27), 183);
  EXPECT_EQ(b[31], 111);
  const uint8_t* o = b.data() + 32;
  EXPECT_EQ(o[0], 0);                 // OptionVer
  EXPECT_EQ(GetInt32(o + 53), 1);     // IsHttpProxy
  EXPECT_EQ(GetInt32(o + 129), 321);  // PcVersion
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(o + 133)), id.ToString());
  EXPECT_EQ(o[133 + 38], 0);
  // Every byte not named is zero.
  for (int i : {1, 5, 25, 27, 47, 49, 57, 107, 127}) EXPECT_EQ(o[i], 0) << i;
  for (int i = 133 + 38; i < 183; ++i) EXPECT_EQ(o[i], 0) << i;

  TWelcomePackInfo info;
  ASSERT_TRUE(ParseWelcomePack(b.data(), b.size(), info));
  EXPECT_EQ(info.ClientId, id);
  EXPECT_EQ(info.MaxPackageSize, 104857600);
  EXPECT_EQ(info.CmdOptions, opts);
  // One byte short or a changed tag makes parsing return false.
  EXPECT_FALSE(ParseWelcomePack(b.data(), b.size() - 1, info));
  auto bad = b;
  bad[0] = 'X';
  EXPECT_FALSE(ParseWelcomePack(bad.data(), bad.size(), info));
}

TEST(Options, RoundTripAndFieldWidths) {
  TOptions o;
  o.OptionVer = 2;
  o.ServerGateID = -5;
  o.ServerInsideIP = AnsiString("10.0.0.1");
  o.ServerInsidePort = 12001;
  o.ServerOutsideIP = AnsiString("0123456789012345678901234");  // cut to 20
  o.ServerOutsidePort = 65535;
  o.IfGateAppID = 77;
  o.ExeName = AnsiString("client.exe");
  o.PcOutsideIP = AnsiString("1.2.3.4");
  o.PcOutsidePort = 4567;
  o.PcVersion = 9;
  o.PcClientId = AnsiString(std::string(60, 'g'));  // cut to 49 + NUL
  uint8_t b[kOptionsSize];
  EncodeOptions(o, b);
  EXPECT_EQ(GetWord(b + 25), 12001);
  EXPECT_EQ(GetWord(b + 47), 65535);
  EXPECT_EQ(GetInt32(b + 49), 77);
  EXPECT_EQ(GetWord(b + 127), 4567);
  EXPECT_EQ(b[182], 0);
  const TOptions d = DecodeOptions(b);
  // The outside IP field holds exactly 20 characters with no terminator, while the 60-character
  // client id returns as 49 because byte 182 stays NUL.
  EXPECT_EQ(d.ServerOutsideIP.bytes(), "01234567890123456789");
  EXPECT_EQ(d.PcClientId.size(), 49u);
  EXPECT_EQ(d.ExeName.bytes(), "client.exe");
  EXPECT_EQ(d.ServerGateID, -5);
  EXPECT_EQ(d.PcOutsideIP.bytes(), "1.2.3.4");
}

TEST(ConnectionAnswer, CheckAndShortOptions) {
  const TGUID id = TGUID::New();
  TOptions o;
  o.ServerGateID = 3;
  o.IfGateAppID = 50;
  o.PcOutsideIP = AnsiString("9.9.9.9");
  // The last argument is how many options bytes follow the 26-byte opening (tag ending at byte 5,
  // then the id) and the command head that repeats that count.
  const auto answer = EncodeConnectionAnswer(id, o, 50);
  ASSERT_EQ(answer.size(), 26u + 6u + 50u);
  EXPECT_TRUE(CheckConnectionAnswer(answer.data(), id));
  EXPECT_FALSE(CheckConnectionAnswer(answer.data(), TGUID::New()));
  auto wrongMagic = answer;
  wrongMagic[5] = 'X';
  EXPECT_FALSE(CheckConnectionAnswer(wrongMagic.data(), id));
  EXPECT_EQ(DecodeCommHead(answer.data() + 26).Value, 50);
  // Only the bytes that came are read; the rest of the record is zero.
  const TOptions got = OptionsFromAnswer(answer.data() + 32, 50);
  EXPECT_EQ(got.ServerGateID, 3);
  EXPECT_EQ(got.IfGateAppID & 0xFF, 50);  // first byte of the field arrived
  EXPECT_EQ(got.PcOutsideIP.bytes(), "");
  const auto big = EncodeConnectionAnswer(id, o, 300);
  // With 300 bytes requested every field arrives, so the decoded record equals the original.
  EXPECT_EQ(OptionsFromAnswer(big.data() + 32, 300), o);
}

struct FrameCase {
  int32_t body;
  size_t wire;
};

TEST(ClientFrame, BlocksPaddedToSixBytes) {
  // Bodies go in 2048-byte blocks (the word at 14); full blocks get no filler, while a final part
  // of 1 to 6 bytes takes 6: 2050 bytes give 16 + 2048 + 6 = 2070.
  for (const FrameCase c : {FrameCase{0, 16},
                            {1, 22},
                            {3, 22},
                            {5, 22},
                            {6, 22},
                            {2048, 16 + 2048},
                            {2050, 16 + 2048 + 6},
                            {4096, 16 + 4096},
                            {4101, 16 + 4096 + 6}}) {
    const auto body = Pattern(c.body);
    const auto f = EncodeClientFrame(kMessageExtByte, 77, body.data(), c.body);
    ASSERT_EQ(f.size(), c.wire) << c.body;
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ(std::memcmp(f.data() + 1, "k~`z", 4), 0);
    EXPECT_EQ(f[5], 0);
    EXPECT_EQ(GetInt32(f.data() + 6), 77);
    EXPECT_EQ(GetInt32(f.data() + 10), c.body);
    EXPECT_EQ(GetWord(f.data() + 14), 2048);
    if (!body.empty()) {
      EXPECT_EQ(std::memcmp(f.data() + 16, body.data(), body.size()), 0);
    }
    for (size_t i = 16 + body.size(); i < f.size(); ++i) EXPECT_EQ(f[i], 0) << c.body;

    // The server-side parser needs every byte and gives the body back without filler.
    TClientFrame out;
    size_t used = 0;
    // Every shorter prefix must return NeedMore; frames over 64 bytes are sampled every 509 bytes
    // to keep the loop short.
    for (size_t cut = 0; cut < f.size(); cut += (f.size() > 64 ? 509 : 1))
      EXPECT_EQ(ParseClientFrame(f.data(), cut, kDefaultMaxPackageSize, out, used),
                TFrameParse::NeedMore)
          << c.body << " cut " << cut;
    ASSERT_EQ(ParseClientFrame(f.data(), f.size(), kDefaultMaxPackageSize, out, used),
              TFrameParse::Ok);
    // used includes the filler so the caller skips the whole frame, while Body keeps only the
    // declared length.
    EXPECT_EQ(used, f.size());
    EXPECT_EQ(out.Body, body);
    EXPECT_EQ(out.PackHead.DataID, 77);
  }
}

TEST(ClientFrame, ParserRejectsWhatNoClientSends) {
  TClientFrame out;
  size_t used = 0;
  auto f = EncodeClientFrame(kUserPackExtByte, 5, nullptr, 0);
  auto badTag = f;
  badTag[2] = 'X';
  EXPECT_EQ(ParseClientFrame(badTag.data(), badTag.size(), 100, out, used), TFrameParse::Error);
  auto negative = f;
  PutInt32(negative.data() + 10, -1);
  EXPECT_EQ(ParseClientFrame(negative.data(), negative.size(), 100, out, used), TFrameParse::Error);
  // A length of -1 or above the maximum (101 against 100) is an Error at once, not NeedMore,
  // though no body bytes follow.
  auto big = f;
  PutInt32(big.data() + 10, 101);
  EXPECT_EQ(ParseClientFrame(big.data(), big.size(), 100, out, used), TFrameParse::Error);
  const uint8_t unknown[6] = {9, 0, 0, 0, 0, 0};
  EXPECT_EQ(ParseClientFrame(unknown, 6, 100, out, used), TFrameParse::Error);
  const auto ping = CommHeadBytes(CmdPing, -777777, 111);
  // A bare command head is a complete six-byte frame and lands in Head, not in Body.
  ASSERT_EQ(ParseClientFrame(ping.data(), 6, 100, out, used), TFrameParse::Ok);
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(out.Head, (TCMDCommHead{CmdPing, -777777, 111}));
}

TEST(ServerFrames, DataFrameAndOptionsFrame) {
  const auto body = Pattern(10);
  // Command head (command 1), body length at 6, body at 10 with no padding: 6 + 4 + 10 = 20.
  const auto f = EncodeServerDataFrame(-3, 255, body.data(), 10);
  ASSERT_EQ(f.size(), 20u);
  EXPECT_EQ(DecodeCommHead(f.data()), (TCMDCommHead{1, -3, 255}));
  EXPECT_EQ(GetInt32(f.data() + 6), 10);
  EXPECT_EQ(std::memcmp(f.data() + 10, body.data(), 10), 0);
  TOptions o;
  o.ServerGateID = 12;
  // The head's value 58 counts the options bytes that follow, so 6 + 58 = 64; ServerGateID is at
  // options offset 1, frame offset 7.
  const auto of = EncodeCmdOptionsFrame(o, 58);
  ASSERT_EQ(of.size(), 64u);
  EXPECT_EQ(DecodeCommHead(of.data()), (TCMDCommHead{6, 58, 0}));
  EXPECT_EQ(GetInt32(of.data() + 7), 12);
}

// Writes a 73-byte header (200 at 0, 8 at 1, 1234 at 3, zip size at 69) into a buffer of at least
// 73 so short packages stay in bounds, but only size bytes reach the stream, which is rewound.
std::unique_ptr<ThMemoryStream> UserPackage(int32_t size, int32_t zipSize = 0) {
  auto s = NewMemoryStream();
  std::vector<uint8_t> b(static_cast<size_t>(std::max(size, 73)));
  for (int32_t i = 0; i < size; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 13);
  b[0] = 200;
  PutWord(b.data() + 1, 8);
  PutInt32(b.data() + 3, 1234);
  PutInt32(b.data() + 69, zipSize);
  s->WriteBuffer(b.data(), size);
  s->Seek(0, soBeginning);
  return s;
}

TEST(UserPackage, CompressedOnlyAboveThresholdAndRestoredExactly) {
  auto at = UserPackage(1097);
  // 1097 bytes stays uncompressed and 1098 is compressed, so the threshold lies between; a set zip
  // size also means no compression, and a package shorter than its header throws.
  EXPECT_EQ(CompressUserPackage(*at), nullptr);
  auto zippedAlready = UserPackage(5000, 4927);
  EXPECT_EQ(CompressUserPackage(*zippedAlready), nullptr);
  auto tooShort = UserPackage(72);
  EXPECT_THROW(CompressUserPackage(*tooShort), Exception);

  auto above = UserPackage(1098);
  auto z = CompressUserPackage(*above);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::memcmp(z->Memory(), above->Memory(), 69), 0);  // header up to the zip size
  // The field holds the body length before compression: 1098 - 73 = 1025.
  EXPECT_EQ(UserPackZipSize(z->Memory()), 1098 - 73);
  EXPECT_LT(z->Size(), above->Size());
  EXPECT_EQ(z->Position(), 0);

  ASSERT_TRUE(RestoreUserPackage(*z));
  ASSERT_EQ(z->Size(), 1098);
  EXPECT_EQ(UserPackZipSize(z->Memory()), 0);
  EXPECT_EQ(std::memcmp(z->Memory(), above->Memory(), 1098), 0);
}

TEST(UserPackage, RestoreIsBoundedAndKeepsPartialResults) {
  auto big = UserPackage(200000);
  auto z = CompressUserPackage(*big);
  ASSERT_NE(z, nullptr);
  // The whole package may not exceed the limit: inflating stops with what it had.
  auto bounded = NewMemoryStream();
  bounded->CopyFrom(*z, 0);
  // Over the 100000 limit restoring returns false, keeps at most one byte beyond it and still
  // clears the zip size.
  EXPECT_FALSE(RestoreUserPackage(*bounded, 100000));
  EXPECT_LE(bounded->Size(), 100000 + 1);
  EXPECT_EQ(UserPackZipSize(bounded->Memory()), 0);

  // A corrupted tail yields the header plus whatever inflated before the damage.
  auto broken = NewMemoryStream();
  broken->CopyFrom(*z, 0);
  broken->Memory()[broken->Size() - 3] ^= 0xFF;
  broken->Memory()[broken->Size() - 1] ^= 0xFF;
  // The result is not checked; the header bytes before the zip size must survive and the field
  // must be cleared.
  RestoreUserPackage(*broken);
  EXPECT_GE(broken->Size(), 73);
  EXPECT_EQ(UserPackZipSize(broken->Memory()), 0);
  EXPECT_EQ(std::memcmp(broken->Memory(), big->Memory(), 69), 0);

  auto plain = UserPackage(80);
  EXPECT_TRUE(RestoreUserPackage(*plain));
  EXPECT_EQ(plain->Size(), 80);
}

}  // namespace
}  // namespace tolvex
