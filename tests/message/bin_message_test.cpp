/*
 * Tests ThROBinMessage's binary wire form. Each message is a 24-byte header followed by the body.
 * The header starts with a five-byte signature, then the compression flag at byte 5 and the
 * message type at byte 6. It holds the AppID at offset 8, an acknowledgement number at 16 and the
 * uncompressed body size at 20. Requests are built with InitializeRequestMessage and Write calls,
 * turned into bytes by WriteToStream, then read back by ReadFromStream, either from a copied
 * stream or from one the reader adopts. Other cases cover compression thresholds, bounded
 * inflation, AppID carry-over, exception replies, signature checks and Assign.
 */
#include "message/bin_message.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/data_id.h"

namespace tolvex {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole stream content whatever its current position is.
Bytes Of(const ThMemoryStream& m) {
  return Bytes(m.Memory(), m.Memory() + m.Size());
}
// Reads a little-endian 32-bit value at byte offset at; the top byte goes through uint32_t so
// shifting it into bit 31 stays unsigned.
int32_t I32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                              static_cast<uint32_t>(b[at + 3]) << 24);
}
// Little-endian bytes of v, lowest first; a negative value gives its two's complement bytes, for
// example -1 gives four 0xFF.
Bytes LE32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}
// Rewinds after writing so the reader under test starts at byte 0; an empty vector yields an empty
// stream.
std::unique_ptr<ThMemoryStream> StreamOf(const Bytes& b) {
  auto m = std::make_unique<ThMemoryStream>();
  if (!b.empty()) m->Write(b.data(), static_cast<int32_t>(b.size()));
  m->SetPosition(0);
  return m;
}
// Returns the message of an Exception thrown by fn, or "no error"; other exception types propagate
// and fail the test.
template <class Fn>
std::string ErrorOf(Fn fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "no error";
}

// The bytes the message writes.
Bytes Request(ThROBinMessage& m) {
  ThMemoryStream out;
  m.WriteToStream(out);
  return Of(out);
}

// With the counter at 100, the next data ID, 101, lands at offset 16. The body is 17 bytes: 4+3
// for "Svc", 4+2 for "Op" and 4 for the AppID value. The library name "Lib" is not written, and
// the AppID appears both in the body and at header offset 8.
TEST(BinMessage, RequestLayout) {
  SetDataIDCounter(100);
  ThROBinMessage m;
  m.InitializeRequestMessage(nullptr, "Lib", "Svc", "Op");
  m.WriteInteger("AppID", 30001);
  const Bytes b = Request(m);
  // Signature, then uncompressed flag 0, request type 0 and one zero byte.
  Bytes expected = {'R', 'O', '1', '0', '0', 0, 0, 0};
  for (const Bytes& part : {LE32(30001), LE32(0), LE32(101), LE32(17), LE32(3)})
    expected.insert(expected.end(), part.begin(), part.end());
  expected.insert(expected.end(), {'S', 'v', 'c'});
  for (const Bytes& part : {LE32(2), Bytes{'O', 'p'}, LE32(30001)})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(b, expected);
  EXPECT_EQ(m.ContentType(), "application/binary");
}

TEST(BinMessage, CompressionThreshold) {
  struct Case {
    bool use;
    int32_t bodySize;
    bool compressed;
  } cases[] = {{true, 1431, false}, {true, 1432, true}, {false, 100000, false}, {true, 14, false}};
  for (const auto& c : cases) {
    ThROBinMessage m;
    m.SetUseCompression(c.use);
    m.SetMinSizeForCompression(1432);
    m.InitializeRequestMessage(nullptr, "", "I", "M");  // 10 bytes of names
    // The body holds 4+1 bytes for "I", 4+1 for "M" and a 4-byte count before the pad, so the pad
    // is bodySize minus 14.
    const std::string pad(static_cast<size_t>(c.bodySize - 14), 'p');
    m.WriteUTF8String("pad", pad);
    ASSERT_EQ(m.Body().Size(), c.bodySize);
    const Bytes b = Request(m);
    EXPECT_EQ(b[5], c.compressed ? 1 : 0) << c.bodySize;
    // Offset 20 holds the uncompressed body size whether or not the body was compressed.
    EXPECT_EQ(static_cast<uint32_t>(I32(b, 20)), static_cast<uint32_t>(c.bodySize));
    if (c.compressed) {
      // A run of one repeated byte shrinks far below the 1432-byte body.
      EXPECT_LT(b.size(), 200u);
    }

    ThROBinMessage r;
    auto in = StreamOf(b);
    // Reading inflates when byte 5 is set, so names and pad come back the same either way.
    r.ReadFromStream(*in);
    EXPECT_EQ(r.GetWasCompressed(), c.compressed);
    EXPECT_EQ(r.InterfaceName(), "I");
    EXPECT_EQ(r.MessageName(), "M");
    std::string back;
    r.ReadUTF8String("pad", back);
    EXPECT_EQ(back, pad);
  }
}

TEST(BinMessage, AppIDRule) {
  struct Case {
    const char* name;
    TOrdType type;
    int64_t value;
    int32_t header;
  } cases[] = {
      {"AppID", otSLong, 30001, 30001}, {"AppID", otSLong, 0, 1},   {"appid", otSLong, 7, 7},
      {"AppID", otSWord, 5, -1},        {"AppIDs", otSLong, 5, -1}, {"DataInAppID", otSLong, 5, -1},
  };
  // Only an integer named AppID, in any letter case and written as otSLong, sets header offset 8.
  // A value of 0 becomes 1, while a word-sized value or another name leaves the header at -1.
  for (const auto& c : cases) {
    ThROBinMessage m;
    m.InitializeRequestMessage(nullptr, "", "I", "M");
    m.WriteInteger(c.name, c.type, c.value);
    EXPECT_EQ(I32(Request(m), 8), c.header) << c.name << " " << c.value;
  }

  // The value stays with the object across calls; -1 replaces the unset 0 in the object too.
  ThROBinMessage m;
  m.InitializeRequestMessage(nullptr, "", "I", "GetNow");
  EXPECT_EQ(I32(Request(m), 8), -1);
  EXPECT_EQ(m.GetAppID(), -1);
  m.InitializeRequestMessage(nullptr, "", "I", "Open");
  m.WriteInteger("AppID", 50001);
  Request(m);
  // This request writes no AppID, yet the header still carries 50001 from the earlier Open request
  // on the same object.
  m.InitializeRequestMessage(nullptr, "", "I", "GetNow");
  EXPECT_EQ(I32(Request(m), 8), 50001);
  // A copy does not take the AppID.
  std::unique_ptr<TROMessage> copy = m.Clone();
  EXPECT_EQ(dynamic_cast<ThROBinMessage&>(*copy).GetAppID(), 0);
}

TEST(BinMessage, AckIntIncreases) {
  ThROBinMessage m;
  m.InitializeRequestMessage(nullptr, "", "I", "M");
  // Each WriteToStream takes a new data ID for offset 16, so two writes of the same message
  // differ.
  const int32_t first = I32(Request(m), 16);
  const int32_t second = I32(Request(m), 16);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);
}

TEST(BinMessage, ReadingAcceptsEitherSignatureAndChecksNothingElse) {
  ThROBinMessage m;
  m.InitializeRequestMessage(nullptr, "", "Svc", "Op");
  Bytes b = Request(m);
  // "XXXXX" is read as well as both real signatures: ReadFromStream does not check the signature.
  for (const char* sig : {"RO107", "RO100", "XXXXX"}) {
    std::memcpy(b.data(), sig, 5);
    ThROBinMessage r;
    auto in = StreamOf(b);
    r.ReadFromStream(*in);
    EXPECT_EQ(r.MessageName(), "Op") << sig;
    // The copying form keeps the whole input, positioned after the header.
    EXPECT_EQ(r.Body().Size(), static_cast<int32_t>(b.size()));
  }
  // ThBinHeader parses a header regardless of its signature and reports the signature check
  // separately.
  ThBinHeader h = ThBinHeader::CreateFromStream(*StreamOf(b));
  EXPECT_FALSE(h.GetSignatureValid());
  std::memcpy(b.data(), "RO107", 5);
  auto in = StreamOf(b);
  h = ThBinHeader::CreateFromStream(*in);
  EXPECT_TRUE(h.GetSignatureValid());
  // For the plain RO107 signature, GethSignatureValid and GetSignatureIsEncrypted both stay false.
  EXPECT_FALSE(h.GethSignatureValid());
  EXPECT_FALSE(h.GetSignatureIsEncrypted());
}

TEST(BinMessage, ReadingErrors) {
  ThROBinMessage r;
  // 23 bytes is one short of the 24-byte header.
  auto shortHeader = StreamOf(Bytes(23, 0));
  EXPECT_EQ(ErrorOf([&] { r.ReadFromStream(*shortHeader); }), "Stream read error");

  Bytes longName = {'R', 'O', '1', '0', '0', 0, 0, 0};
  longName.resize(24, 0);
  // Interface name count 257, followed by all 257 bytes, so the data is present but the count
  // itself is refused.
  const Bytes count = LE32(257);
  longName.insert(longName.end(), count.begin(), count.end());
  longName.resize(longName.size() + 257, 'n');
  auto in = StreamOf(longName);
  EXPECT_EQ(ErrorOf([&] { r.ReadFromStream(*in); }),
            "Stream read error: Invalid string length \"257\"");

  // A truncated body reads forgivingly: names and values are empty.
  auto headerOnly = StreamOf(Bytes(24, 0));
  // All-zero header: uncompressed request, with no body after it, so names read as empty instead
  // of failing.
  r.ReadFromStream(*headerOnly);
  EXPECT_EQ(r.InterfaceName(), "");
  Variant v = 1;
  r.ReadVariant("Result", v);
  EXPECT_TRUE(v.IsNull());
}

TEST(BinMessage, PollHasNoNames) {
  ThROBinMessage m;
  m.InitializeRequestMessage(nullptr, "", "I", "M", mtPoll);
  m.WriteInteger("MaxEventsPerPoll", 7);
  const Bytes b = Request(m);
  // Byte 6 is the message type, 128 for a poll.
  EXPECT_EQ(b[6], 128);
  // 24 header bytes plus the 4-byte MaxEventsPerPoll value: a poll writes no interface or message
  // names.
  EXPECT_EQ(b.size(), 28u);
  EXPECT_EQ(I32(b, 24), 7);
  ThROBinMessage r;
  auto in = StreamOf(b);
  r.ReadFromStream(*in);
  EXPECT_EQ(r.MessageType(), mtPoll);
  EXPECT_EQ(r.GetMaxEventsPerPoll(), 7);
  EXPECT_EQ(r.InterfaceName(), "");
}

TEST(BinMessage, ExceptionReply) {
  ThROBinMessage m;
  ThMemoryStream out;
  m.WriteException(out, Exception("出错了"));
  const Bytes b = Of(out);
  // Type byte 1 marks an exception reply; offset 24 holds the text's byte count and the text
  // follows.
  EXPECT_EQ(b[6], 1);
  EXPECT_EQ(I32(b, 24), 6);  // CP936: two bytes per character
  EXPECT_EQ(Bytes(b.begin() + 28, b.end()), (Bytes{0xB3, 0xF6, 0xB4, 0xED, 0xC1, 0xCB}));
  ThROBinMessage r;
  auto in = StreamOf(b);
  // MessageType reads mtException afterwards, so the type is recorded before the server exception
  // is thrown.
  EXPECT_THROW(r.ReadFromStream(*in), EROServerException);
  EXPECT_EQ(r.MessageType(), mtException);
}

TEST(BinMessage, InflatingIsBoundedWhateverUnZipSizeSays) {
  // Builds a header with the compression flag set and the given claim at offset 20, bytes 8 to 19
  // left zero, then the zlib stream from offset 24.
  auto compressedMessage = [](const Bytes& body, uint32_t unZipSize) {
    uLongf n = compressBound(body.size());
    Bytes z(n);
    compress2(z.data(), &n, body.data(), body.size(), Z_DEFAULT_COMPRESSION);
    z.resize(n);
    Bytes b = {'R', 'O', '1', '0', '0', 1, 0, 0};
    b.resize(20, 0);
    const Bytes size = LE32(static_cast<int32_t>(unZipSize));
    b.insert(b.end(), size.begin(), size.end());
    b.insert(b.end(), z.begin(), z.end());
    return b;
  };
  // A 10-byte body holding the counted names "I" and "M".
  Bytes body = {1, 0, 0, 0, 'I', 1, 0, 0, 0, 'M'};
  // The claim does not size the result: zero, too small and huge claims all inflate to the real 10
  // bytes.
  for (uint32_t claim : {0u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    ThROBinMessage r;
    auto in = StreamOf(compressedMessage(body, claim));
    r.ReadFromStream(*in);
    EXPECT_EQ(Of(r.Body()), body) << claim;
    EXPECT_EQ(r.MessageName(), "M");
  }
  // More than the accepted maximum fails, before or while inflating.
  ThROBinMessage r;
  // With a 1000-byte limit, a 5000-byte body is refused, whether the claim or the inflated output
  // trips the limit.
  r.SetMaxInflateSize(1000);
  auto bomb = StreamOf(compressedMessage(Bytes(5000, 0), 5000));
  EXPECT_THROW(r.ReadFromStream(*bomb), EZDecompressionError);
  Bytes broken = compressedMessage(body, 10);
  // Offset 26 is the first byte after the two-byte zlib header, so the deflate data is corrupted
  // and zlib reports an error.
  broken[26] ^= 0xFF;
  auto in = StreamOf(broken);
  EXPECT_THROW(r.ReadFromStream(*in), EZLibError);
}

TEST(BinMessage, AdoptingFormTakesTheStream) {
  ThROBinMessage m;
  m.InitializeRequestMessage(nullptr, "", "Svc", "Op");
  m.WriteVariant("V", 5);
  auto in = StreamOf(Request(m));
  // Kept so the test can show that the reader's body is the very stream it was given.
  ThMemoryStream* raw = in.get();
  ThROBinMessage r;
  r.ReadFromStream(std::move(in));
  EXPECT_EQ(&r.Body(), raw);
  Variant v;
  r.ReadVariant("V", v);
  EXPECT_EQ(v, Variant(5));

  // With a threshold of 1 and compression left at its default, the same message is now written
  // compressed, and the adopted stream is inflated into the body.
  m.SetMinSizeForCompression(1);
  auto packed = StreamOf(Request(m));
  r.ReadFromStream(std::move(packed));
  EXPECT_TRUE(r.GetWasCompressed());
  EXPECT_EQ(r.MessageName(), "Op");
  r.ReadVariant("V", v);
  EXPECT_EQ(v, Variant(5));
}

TEST(BinMessage, IsValidMessage) {
  // Needs at least five bytes starting with RO100 or RO107; trailing bytes are ignored, and a
  // length of 4 fails even with the right text.
  EXPECT_TRUE(ThROBinMessage::IsValidMessage("RO100", 5));
  EXPECT_TRUE(ThROBinMessage::IsValidMessage("RO107xyz", 8));
  EXPECT_FALSE(ThROBinMessage::IsValidMessage("RO100", 4));
  EXPECT_FALSE(ThROBinMessage::IsValidMessage("RO101", 5));
  EXPECT_FALSE(ThROBinMessage::IsValidMessage(nullptr, 5));
}

// A message of another class with empty stream methods, used only to give Assign a foreign type.
class TOtherMessage : public TROMessage {
 public:
  std::string ClassName() const override { return "TOtherMessage"; }
  std::unique_ptr<TROMessage> CreateInstance() const override {
    return std::make_unique<TOtherMessage>();
  }
  void WriteToStream(TStream&) override {}
  void ReadFromStream(TStream&) override {}
  void WriteException(TStream&, const std::exception&) override {}
  std::string ContentType() const override { return ""; }
  TROSerializer& Serializer() override { return fSerializer; }

 private:
  TROIOCPStreamSerializer fSerializer;
};

// Assign copies the compression settings and the OnCompress handler but leaves AppID at 0, and
// refuses any source that is not a ThROBinMessage.
TEST(BinMessage, AssignCopiesSettingsFromItsOwnClassOnly) {
  ThROBinMessage a;
  a.SetUseCompression(false);
  a.SetMinSizeForCompression(1432);
  a.SetCompressionBufferSize(1);
  a.SetAppID(30001);
  int fired = 0;
  a.OnCompress = [&](ThROBinMessage&) { ++fired; };
  ThROBinMessage b;
  b.Assign(a);
  EXPECT_FALSE(b.GetUseCompression());
  EXPECT_EQ(b.GetMinSizeForCompression(), 1432);
  EXPECT_EQ(b.GetCompressionBufferSize(), 1);
  EXPECT_EQ(b.GetAppID(), 0);
  ASSERT_TRUE(b.OnCompress);
  EXPECT_EQ(fired, 0);  // copied, never fired

  TOtherMessage other;
  EXPECT_EQ(ErrorOf([&] { b.Assign(other); }), "Cannot Assign a TOtherMessage t a ThROBinMessage");
}

}  // namespace
}  // namespace tolvex
