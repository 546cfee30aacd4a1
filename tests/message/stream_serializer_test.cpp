/*
 * Tests TROIOCPStreamSerializer, which writes and reads typed values at the current position of a
 * ThMemoryStream. It covers fixed-size numbers, counted ANSI, UTF-8 and UTF-16 texts, GUIDs,
 * decimals, XML, binaries, variants, structs and arrays. Each test writes through the fixture's
 * serializer, compares Written() with exact bytes, then sets up reading with Rewind() or Load().
 * Reads of cut-off input give zeros, empty texts or null objects. Counts larger than the bytes
 * left, unknown or unrelated class names, unsupported variant codes and deep nesting raise errors
 * instead. The last test covers ThStreamSerializer's raw pointer reads and its in-place zlib
 * helpers.
 */
#include "message/stream_serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/rpc/test_types.h"

namespace tolvex {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Array_Sample;
using testing::Struct_AllKinds;
using testing::Struct_Other;
using testing::Struct_Sample;
using testing::Struct_SampleEx;

// A serializer over a fresh memory stream; Written() is what was written, Load() starts reading.
struct SerializerTest : ::testing::Test {
  // Declared before s because s is built from its address and members are initialized in
  // declaration order.
  ThMemoryStream stream;
  TROIOCPStreamSerializer s{&stream};

  // Registration lets ReadStruct find the test classes by the class name written in the stream.
  SerializerTest() { testing::RegisterTestTypes(); }
  Bytes Written() const { return Bytes(stream.Memory(), stream.Memory() + stream.Size()); }
  // Replaces all content and rewinds, so the next read starts at byte 0 of b.
  void Load(const Bytes& b) {
    stream.Clear();
    if (!b.empty()) stream.Write(b.data(), static_cast<int32_t>(b.size()));
    stream.SetPosition(0);
  }
  void Rewind() { stream.SetPosition(0); }
  template <class Fn>
  static std::string ErrorOf(Fn fn) {
    try {
      fn();
    } catch (const Exception& e) {
      return e.Message();
    }
    return "no error";
  }
};

static Bytes LE32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}
static Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(SerializerTest, ByteLayouts) {
  s.WriteUnicodeString("", "AB");
  // The count 2 is in UTF-16 units, followed by the little-endian units.
  EXPECT_EQ(Written(), (Bytes{2, 0, 0, 0, 0x41, 0, 0x42, 0}));

  // Load({}) empties the stream between layouts so Written() shows only the next value.
  Load({});
  s.WriteBinary("", nullptr);
  // A nil binary is a single 0 presence byte.
  EXPECT_EQ(Written(), (Bytes{0}));
  Load({});
  ThMemoryStream empty;
  s.WriteBinary("", &empty);
  // An empty stream counts as present: presence 1, then a zero length.
  EXPECT_EQ(Written(), (Bytes{1, 0, 0, 0, 0}));

  Load({});
  s.WriteVariant("", true);
  // A variant writes a 4-byte type code, here 0x0B, and a boolean then takes 4 bytes.
  EXPECT_EQ(Written(), (Bytes{0x0B, 0, 0, 0, 1, 0, 0, 0}));

  Load({});
  s.WriteVariant("", Variant::ByteArray({1, 2, 3}));
  // Code 0x2011, that is the array flag 0x2000 with element code 0x11, then count 3 and the raw
  // bytes.
  EXPECT_EQ(Written(), (Bytes{0x11, 0x20, 0, 0, 3, 0, 0, 0, 1, 2, 3}));

  Load({});
  s.WriteVariant("", Variant(uint64_t{5}));
  EXPECT_EQ(Written(), (Bytes{20, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  Rewind();
  Variant back;
  s.ReadVariant("", back);
  // An unsigned 64-bit value is written with code 20 and comes back as a signed int64.
  EXPECT_EQ(back, Variant(int64_t{5}));

  Load({});
  s.WriteUTF8String("", "中");
  // UTF-8 counts are in bytes: 3 for this one character.
  EXPECT_EQ(Written(), (Bytes{3, 0, 0, 0, 0xE4, 0xB8, 0xAD}));
  Load({});
  s.WriteAnsiString("", AnsiString("\xd6\xd0"));
  EXPECT_EQ(Written(), (Bytes{2, 0, 0, 0, 0xD6, 0xD0}));

  Load({});
  s.WriteInteger("", otSByte, -1);
  s.WriteInteger("", otUWord, 0x1234);
  s.WriteInteger("", otSLong, -2);
  s.WriteInt64("", 0x0102030405060708);
  s.WriteEnumerated("", 3);
  // otSByte takes 1 byte, otUWord 2, otSLong 4, Int64 8 and an enumerated value 4, all
  // little-endian.
  EXPECT_EQ(Written(),
            (Bytes{0xFF, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 0, 0}));
}

TEST_F(SerializerTest, FixedValuesRoundTripAndReadAsZeroWhenCutOff) {
  s.WriteInteger("", otSWord, -5);
  s.WriteInteger("", otULong, 0xFFFFFFFF);
  s.WriteDouble("", ftSingle, 1.5);
  s.WriteDouble("", ftDouble, 0.1);
  s.WriteDouble("", ftExtended, -1234.5678e100);
  s.WriteDouble("", ftComp, 42);
  s.WriteDouble("", ftCurr, 12.3456);
  s.WriteDateTime("", 45000.25);
  // SWord 2, ULong 4, Single 4, Double 8, Extended 10, Comp 8, Currency 8 and DateTime 8 bytes.
  EXPECT_EQ(stream.Size(), 2 + 4 + 4 + 8 + 10 + 8 + 8 + 8);
  Rewind();
  int64_t i = 0;
  double d = 0;
  s.ReadInteger("", otSWord, i);
  EXPECT_EQ(i, -5);
  s.ReadInteger("", otULong, i);
  EXPECT_EQ(i, 0xFFFFFFFF);
  s.ReadDouble("", ftSingle, d);
  EXPECT_EQ(d, 1.5);
  s.ReadDouble("", ftDouble, d);
  EXPECT_EQ(d, 0.1);
  s.ReadDouble("", ftExtended, d);
  EXPECT_EQ(d, -1234.5678e100);
  s.ReadDouble("", ftComp, d);
  EXPECT_EQ(d, 42);
  s.ReadDouble("", ftCurr, d);
  // Currency is compared with near-equality, allowing the last bits to differ after the
  // conversion.
  EXPECT_DOUBLE_EQ(d, 12.3456);
  s.ReadDateTime("", d);
  EXPECT_EQ(d, 45000.25);

  // Extended 1.0 is the mantissa 0x8000000000000000 with exponent 16383.
  Load({});
  s.WriteDouble("", ftExtended, 1.0);
  EXPECT_EQ(Written(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}));

  // A short read yields 0 and overwrites the old value instead of throwing.
  Load({7, 0});  // only 2 bytes left
  i = 99;
  s.ReadInteger("", otSLong, i);
  EXPECT_EQ(i, 0);
  Load({1, 2, 3});
  s.ReadInt64("", i);
  EXPECT_EQ(i, 0);
  Load({});
  d = 1;
  s.ReadDouble("", ftExtended, d);
  EXPECT_EQ(d, 0);
}

TEST_F(SerializerTest, CountedTextsCheckTheirCount) {
  const Bytes five = Cat({LE32(5), {'h', 'e', 'l', 'l', 'o'}});
  std::string text;
  Load(five);
  // A fourth argument of 4 is below the stored count 5, so the read fails; -1 and 5 both accept
  // it.
  EXPECT_EQ(ErrorOf([&] { s.ReadUTF8String("", text, -1, 4); }),
            "Stream read error: Invalid string length \"5\"");
  Load(five);
  s.ReadUTF8String("", text, -1, -1);
  EXPECT_EQ(text, "hello");
  Load(five);
  s.ReadUTF8String("", text, -1, 5);
  EXPECT_EQ(text, "hello");

  // A count beyond what remains is refused before anything is read or allocated, also when
  // the whole stream would be large enough.
  struct Case {
    Bytes bytes;
    int64_t count;
  } bad[] = {
      {Cat({LE32(6), {'h', 'e', 'l', 'l', 'o'}}), 6},
      {Cat({LE32(0x7FFFFFFF)}), 0x7FFFFFFF},
      {Cat({{'x', 'x', 'x', 'x', 'x', 'x'}, LE32(3), {'a', 'b'}}), 3},
  };
  // The check uses the bytes left after the position. In the third case 12 bytes are stored, but
  // from offset 6 only 2 follow the count 3.
  for (const auto& c : bad) {
    Load(c.bytes);
    if (c.bytes[0] == 'x') stream.SetPosition(6);
    EXPECT_EQ(ErrorOf([&] { s.ReadUTF8String("", text); }),
              "Stream read error: Invalid string length \"" + std::to_string(c.count) + "\"");
  }
  // UTF-16 counts are units: 2 units need 4 bytes.
  Load(Cat({LE32(2), {0x41, 0, 0x42}}));
  // 2 units need 4 bytes and only 3 remain.
  EXPECT_EQ(ErrorOf([&] { s.ReadUnicodeString("", text); }),
            "Stream read error: Invalid string length \"2\"");
  Load(Cat({LE32(2), {0x41, 0, 0x42, 0}}));
  s.ReadWideString("", text);
  EXPECT_EQ(text, "AB");

  // Forgiving cases: -1, 0 and a missing count give empty texts.
  for (const Bytes& b : {LE32(-1), LE32(0), Bytes{}, Bytes{1, 0}}) {
    Load(b);
    AnsiString a("not empty");
    s.ReadAnsiString("", a);
    EXPECT_TRUE(a.empty());
  }
}

TEST_F(SerializerTest, UnicodeTextsRoundTrip) {
  s.WriteUnicodeString("", "中文 ok 😀");
  s.WriteWideString("", "");
  Rewind();
  std::string a, b = "x";
  s.ReadUnicodeString("", a);
  s.ReadWideString("", b);
  EXPECT_EQ(a, "中文 ok 😀");
  EXPECT_EQ(b, "");
}

TEST_F(SerializerTest, GuidDecimalXml) {
  const std::string guid = "{C69B876D-2486-408A-BB74-1A0EE5892847}";
  s.WriteGuid("", guid);
  // The first three groups are stored little-endian and the last eight bytes in text order.
  EXPECT_EQ(Written(), (Bytes{0x6D, 0x87, 0x9B, 0xC6, 0x86, 0x24, 0x8A, 0x40, 0xBB, 0x74, 0x1A,
                              0x0E, 0xE5, 0x89, 0x28, 0x47}));
  // An empty text writes the all-zero GUID.
  s.WriteGuid("", "");
  Rewind();
  std::string g;
  s.ReadGuid("", g);
  EXPECT_EQ(g, guid);
  s.ReadGuid("", g);
  EXPECT_EQ(g, "{00000000-0000-0000-0000-000000000000}");
  // A cut-off GUID reads as zeros rather than failing.
  Load({1, 2, 3});
  s.ReadGuid("", g);
  EXPECT_EQ(g, "{00000000-0000-0000-0000-000000000000}");
  EXPECT_THROW(s.WriteGuid("", "not a guid"), EConvertError);

  Load({});
  // Null writes 16 zero bytes.
  s.WriteDecimal("", Variant::Null());
  s.WriteDecimal("", "-1.5");
  Bytes raw(16);
  for (int i = 0; i < 16; ++i) raw[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  // A 16-byte array is written unchanged.
  s.WriteDecimal("", Variant::ByteArray(raw));
  const Bytes w = Written();
  ASSERT_EQ(w.size(), 48u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 16), Bytes(16, 0));
  // 15 with scale 1 and the sign bit.
  EXPECT_EQ(Bytes(w.begin() + 16, w.begin() + 32),
            (Bytes{15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x80}));
  EXPECT_EQ(Bytes(w.begin() + 32, w.end()), raw);
  // Offset 16 starts the second decimal, -1.5; it reads back as a 16-byte byte array, not as a
  // number.
  stream.SetPosition(16);
  Variant d;
  s.ReadDecimal("", d);
  EXPECT_EQ(d.VarType(), varArray | varByte);
  EXPECT_EQ(d.Bytes()[0], 15);
  Load({1, 2});
  // Fewer than 16 bytes left read as 16 zeros.
  s.ReadDecimal("", d);
  EXPECT_EQ(d, Variant::ByteArray(Bytes(16, 0)));

  Load({});
  // nullopt writes count 0, and count 0 reads back as nullopt rather than an empty string.
  s.WriteXml("", std::nullopt);
  s.WriteXml("", std::string("<a/>"));
  EXPECT_EQ(Written(), Cat({LE32(0), LE32(4), {'<', 'a', '/', '>'}}));
  Rewind();
  std::optional<std::string> x = "old";
  s.ReadXml("", x);
  EXPECT_FALSE(x.has_value());
  s.ReadXml("", x);
  EXPECT_EQ(x, "<a/>");
}

TEST_F(SerializerTest, Binary) {
  ThMemoryStream data;
  // WriteBinary takes the content from the start, not from the position.
  data.Write("abc", 3);  // position at the end: the whole content is written all the same
  s.WriteBinary("", &data);
  s.WriteBinary("", nullptr);
  EXPECT_EQ(Written(), (Bytes{1, 3, 0, 0, 0, 'a', 'b', 'c', 0}));
  Rewind();
  std::unique_ptr<TStream> back;
  // The result is a new stream positioned at 0 that holds exactly the 3 bytes.
  s.ReadBinary("", back);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetPosition(), 0);
  EXPECT_EQ(back->GetSize(), 3);
  s.ReadBinary("", back);
  EXPECT_FALSE(back);
  s.ReadBinary("", back);  // nothing left: nil
  EXPECT_FALSE(back);

  // Presence 1 and a count of 0x7FFFFFFF with only 2 bytes left.
  Load(Cat({{1}, LE32(0x7FFFFFFF), {1, 2}}));
  EXPECT_EQ(ErrorOf([&] { s.ReadBinary("", back); }),
            "Stream read error: Invalid string length \"2147483647\"");
  // Count -1 gives an empty stream, not nil.
  Load(Cat({{1}, LE32(-1)}));
  s.ReadBinary("", back);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetSize(), 0);
}

// Empty, Null, each scalar kind, OLE, ANSI and UTF-8 texts, empty arrays and a mixed nested array.
TEST_F(SerializerTest, VariantsOfEveryKindRoundTrip) {
  const Variant values[] = {
      Variant(),
      Variant::Null(),
      Variant(int16_t{-2}),
      Variant(-70000),
      Variant(1.5f),
      Variant(-0.1),
      Variant::FromCurrencyRaw(-123456789),
      Variant::FromDate(45000.5),
      Variant::FromOleStr("ole"),
      Variant(false),
      Variant(true),
      Variant(int8_t{-8}),
      Variant(uint8_t{200}),
      Variant(uint16_t{60000}),
      Variant(int64_t{-1} << 40),
      Variant(AnsiString("\xd6\xd0")),
      Variant("中文"),
      Variant::ByteArray({}),
      Variant::ArrayOf({}),
      Variant::ArrayOf({1, "two", Variant::Null(), true, 2.5, Variant::ByteArray({9}),
                        Variant::ArrayOf({Variant(), int64_t{7}}), Variant(uint8_t{1})}),
  };
  for (const Variant& v : values) s.WriteVariant("", v);
  Rewind();
  for (const Variant& v : values) {
    Variant back;
    s.ReadVariant("", back);
    EXPECT_EQ(back, v) << VarTypeName(v.VarType());
  }
  // Reading ends exactly at the end, so each read consumed just what its write produced.
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST_F(SerializerTest, VariantsThatComeBackAsAnotherKind) {
  s.WriteVariant("", Variant(0xFFFFFFFFu));
  s.WriteVariant("", Variant::FromError(5));
  Variant typed = Variant::CreateArray(3, 4, varLongWord);
  typed.PutElement(3, 0xFFFFFFFFu);
  s.WriteVariant("", typed);
  Rewind();
  Variant v;
  s.ReadVariant("", v);
  // The unsigned 0xFFFFFFFF comes back as the signed int -1.
  EXPECT_EQ(v, Variant(-1));
  s.ReadVariant("", v);
  // The error code read back is kVarErrorParamNotFound whatever code was written.
  EXPECT_EQ(v, Variant::FromError(kVarErrorParamNotFound));
  s.ReadVariant("", v);
  EXPECT_EQ(v, typed);   // an unsigned array keeps its kind
  s.ReadVariant("", v);  // nothing left: Null
  EXPECT_TRUE(v.IsNull());
}

TEST_F(SerializerTest, ArrayElementsUseTheirOwnEncoding) {
  // Bounds -1..0 give two elements; element 0 is left false.
  Variant a = Variant::CreateArray(-1, 0, varBoolean);
  a.PutElement(-1, true);
  s.WriteVariant("", a);
  // code 0x200B, bounds -1..0, then each element with its code and a 1-byte boolean
  EXPECT_EQ(Written(), Cat({LE32(0x200B), LE32(-1), LE32(0), LE32(11), {1}, LE32(11), {0}}));

  // A decimal element is read as its 16 bytes.
  Load(Cat({LE32(0x200C), LE32(0), LE32(0), LE32(14), Bytes(16, 7)}));
  Variant v;
  // Element code 14 inside an array is accepted on reading, unlike a top-level code 14 below.
  s.ReadVariant("", v);
  EXPECT_EQ(v.GetElement(0), Variant::ByteArray(Bytes(16, 7)));
}

TEST_F(SerializerTest, VariantErrors) {
  // Writing a decimal variant fails, also inside an array, and a two-dimensional array is refused.
  EXPECT_EQ(ErrorOf([&] {
              s.WriteVariant("", Variant::FromDecimal(TDecimal{1, 0, 0, 0}));
            }),
            "Unsupported variant type \"14\"");
  Variant withDecimal = Variant::ArrayOf({Variant::FromDecimal(TDecimal{})});
  EXPECT_EQ(ErrorOf([&] { s.WriteVariant("", withDecimal); }), "Unsupported variant type \"14\"");
  EXPECT_EQ(ErrorOf([&] {
              s.WriteVariant("", Variant::CreateArray({{0, 1}, {0, 1}}, varVariant));
            }),
            "Variant Array DimCount must be 1 but is 2");

  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {LE32(14), "Unsupported variant type \"14\""},
      {LE32(9), "Unsupported variant type \"9\""},
      {LE32(99), "Unsupported variant type \"99\""},
      {LE32(-1), "Unsupported variant type \"-1\""},
      {LE32(0x2000), "Unsupported variant type \"8192\""},
      {Cat({LE32(0x200C), LE32(0), LE32(0), LE32(9)}),
       "Marshaling of IDispatch (9) type variants is not supported."},
      {Cat({LE32(0x2011), LE32(4), {1, 2, 3}}), "Stream read error: Invalid string length \"4\""},
      {Cat({LE32(0x200C), LE32(0), LE32(0x7FFFFFFE)}),
       "Stream read error: Invalid string length \"2147483647\""},
      {Cat({LE32(0x200C), LE32(INT32_MIN), LE32(INT32_MAX)}),
       "Stream read error: Invalid string length \"4294967296\""},
      {Cat({LE32(258), LE32(-1)}), "no error"},
      {Cat({LE32(8), LE32(5), {'a'}}), "Stream read error: Invalid string length \"5\""},
  };
  // 0x2000 is the array flag with element code 0. Array counts are high minus low plus one:
  // 0x7FFFFFFE - 0 + 1 = 2147483647, and INT32_MIN..INT32_MAX gives 4294967296, so the count is
  // computed beyond 32 bits. Code 258 with count -1 reads without error. Code 8 with count 5 and
  // one byte left fails with the text length error.
  for (const auto& c : cases) {
    Load(c.bytes);
    Variant v;
    EXPECT_EQ(ErrorOf([&] { s.ReadVariant("", v); }), c.error);
  }
}

TEST_F(SerializerTest, StructsAreWrittenInWireOrderWithTheirClassName) {
  Struct_Sample st;
  st.DSIndex = 2;
  st.Delta = Variant::Null();
  st.KeyFieldName = "K";
  st.ExtInfo = "E";
  st.UpdateKind = -4;
  // Presence 1, the class name's count and bytes, then the members in the order Delta, DSIndex,
  // ExtInfo, KeyFieldName, Params, UpdateKind, not the order they were set. ExtInfo and
  // KeyFieldName are counted UTF-16 texts, Delta writes variant code 1 for Null and Params code 0
  // for Empty.
  s.WriteStruct("", &st, Struct_Sample::StaticClassInfo());
  const Bytes expected = Cat({{1},
                              LE32(13),
                              {'S', 't', 'r', 'u', 'c', 't', '_', 'S', 'a', 'm', 'p', 'l', 'e'},
                              LE32(1),  // Delta: Null
                              LE32(2),  // DSIndex
                              LE32(1),
                              {'E', 0},  // ExtInfo
                              LE32(1),
                              {'K', 0},    // KeyFieldName
                              LE32(0),     // Params: Empty
                              LE32(-4)});  // UpdateKind
  EXPECT_EQ(Written(), expected);
  s.WriteStruct("", nullptr, Struct_Sample::StaticClassInfo());
  // A nil struct is a single 0 presence byte.
  EXPECT_EQ(Written().back(), 0);

  Rewind();
  std::unique_ptr<TROComplexType> o;
  s.ReadStruct("", Struct_Sample::StaticClassInfo(), o);
  auto* back = dynamic_cast<Struct_Sample*>(o.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->DSIndex, 2);
  EXPECT_TRUE(back->Delta.IsNull());
  EXPECT_EQ(back->ExtInfo, "E");
  EXPECT_EQ(back->UpdateKind, -4);
  s.ReadStruct("", Struct_Sample::StaticClassInfo(), o);
  // The nil struct written second reads back as null.
  EXPECT_EQ(o, nullptr);
  s.ReadStruct("", Struct_Sample::StaticClassInfo(), o);  // nothing left: nil
  EXPECT_EQ(o, nullptr);
}

TEST_F(SerializerTest, NestedStructsAndArraysRoundTrip) {
  Struct_AllKinds a;
  a.Big = -5;
  a.Flag = true;
  a.Ratio = 0.25;
  a.Money = 1.2345;
  a.When = 45000.5;
  a.Wide = "宽";
  a.Utf8 = "u";
  a.Ansi = AnsiString("a");
  a.Id = "{C69B876D-2486-408A-BB74-1A0EE5892847}";
  a.Kind = 3;
  a.Child = std::make_unique<Struct_SampleEx>();  // a subclass where the base is declared
  static_cast<Struct_SampleEx&>(*a.Child).aNote = AnsiString("n");
  a.Items = std::make_unique<Array_Sample>();
  a.Items->Add().ExtInfo = "first";
  a.Items->Add(nullptr);
  a.Next = std::make_unique<Struct_AllKinds>();
  a.Next->Big = 9;
  s.WriteStruct("", &a, Struct_AllKinds::StaticClassInfo());
  Rewind();
  std::unique_ptr<TROComplexType> o;
  // The written class name lets reading rebuild Child as Struct_SampleEx, keep the nil item in
  // Items and rebuild Next with its own nil Next.
  s.ReadStruct("", Struct_AllKinds::StaticClassInfo(), o);
  EXPECT_EQ(stream.Position(), stream.Size());
  auto& b = dynamic_cast<Struct_AllKinds&>(*o);
  EXPECT_EQ(b.Big, -5);
  EXPECT_TRUE(b.Flag);
  EXPECT_EQ(b.Ratio, 0.25);
  EXPECT_DOUBLE_EQ(b.Money, 1.2345);
  EXPECT_EQ(b.When, 45000.5);
  EXPECT_EQ(b.Wide, "宽");
  EXPECT_EQ(b.Utf8, "u");
  EXPECT_EQ(b.Ansi, AnsiString("a"));
  EXPECT_EQ(b.Id, a.Id);
  EXPECT_EQ(b.Kind, 3);
  auto* child = dynamic_cast<Struct_SampleEx*>(b.Child.get());
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->aNote, AnsiString("n"));
  ASSERT_EQ(b.Items->Count(), 2);
  EXPECT_EQ(b.Items->Items(0)->ExtInfo, "first");
  EXPECT_EQ(b.Items->Items(1), nullptr);
  ASSERT_TRUE(b.Next);
  EXPECT_EQ(b.Next->Big, 9);
  EXPECT_FALSE(b.Next->Next);

  // An array written on its own: presence, count, items.
  Load({});
  s.WriteArray("", a.Items.get(), Array_Sample::StaticClassInfo());
  const Bytes w = Written();
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 5), Cat({{1}, LE32(2)}));
  EXPECT_EQ(w.back(), 0);  // the nil item
}

TEST_F(SerializerTest, StructErrors) {
  auto structBytes = [](std::string name) {
    return Cat(
        {{1}, LE32(static_cast<int32_t>(name.size())), Bytes(name.begin(), name.end()), LE32(0)});
  };
  std::unique_ptr<TROComplexType> o;
  // Struct_Nowhere is not a registered class.
  Load(structBytes("Struct_Nowhere"));
  EXPECT_EQ(ErrorOf([&] { s.ReadStruct("", Struct_Sample::StaticClassInfo(), o); }),
            "Unknown class \"Struct_Nowhere\" found in stream.");
  Load(structBytes("Struct_Other"));
  // Struct_Other is registered but is neither Struct_Sample nor a subclass of it.
  EXPECT_EQ(ErrorOf([&] { s.ReadStruct("", Struct_Sample::StaticClassInfo(), o); }),
            "Unexpected class found in stream; class \"Struct_Other\" does not descend from "
            "\"Struct_Sample\".");
  Load(structBytes("Struct_Sample"));
  // A base class is refused where its subclass is expected.
  EXPECT_EQ(ErrorOf([&] { s.ReadStruct("", Struct_SampleEx::StaticClassInfo(), o); }),
            "Unexpected class found in stream; class \"Struct_Sample\" does not descend from "
            "\"Struct_SampleEx\".");
  Load(structBytes(std::string(257, 'x')));
  EXPECT_EQ(ErrorOf([&] { s.ReadStruct("", Struct_Sample::StaticClassInfo(), o); }),
            "Stream read error: Invalid string length \"257\"");
  // A truncated struct reads its missing members as zero values.
  Load(Cat({{1}, LE32(12), {'S', 't', 'r', 'u', 'c', 't', '_', 'O', 't', 'h', 'e', 'r'}}));
  // Only presence and class name are present, so the members read as zero.
  s.ReadStruct("", Struct_Other::StaticClassInfo(), o);
  ASSERT_TRUE(o);
  EXPECT_EQ(dynamic_cast<Struct_Other&>(*o).X, 0);
  // Array counts are checked against what remains.
  Load(Cat({{1}, LE32(1000), {0, 0}}));
  // Count 1000 with only 2 bytes left.
  EXPECT_EQ(ErrorOf([&] { s.ReadArray("", Array_Sample::StaticClassInfo(), o); }),
            "Stream read error: Invalid string length \"1000\"");
  Load(Cat({{1}, LE32(-1)}));
  // Count -1 gives an empty array, not nil.
  s.ReadArray("", Array_Sample::StaticClassInfo(), o);
  ASSERT_TRUE(o);
  EXPECT_EQ(dynamic_cast<Array_Sample&>(*o).Count(), 0);
}

TEST_F(SerializerTest, DeepNestingIsRefused) {
  // Struct_Chain whose Link holds another one, 200 deep.
  const std::string name = "Struct_Chain";
  Bytes level =
      Cat({{1}, LE32(static_cast<int32_t>(name.size())), Bytes(name.begin(), name.end())});
  Bytes b;
  // Each level holds presence and name only, so the next level's bytes are read as its Link
  // member.
  for (int i = 0; i < 200; ++i) b.insert(b.end(), level.begin(), level.end());
  Load(b);
  std::unique_ptr<TROComplexType> o;
  // Past the depth limit, the read fails with the bare "Stream read error" message.
  EXPECT_EQ(ErrorOf([&] { s.ReadStruct("", testing::Struct_Chain::StaticClassInfo(), o); }),
            "Stream read error");
  // 60 deep is fine.
  Load(Bytes(b.begin(), b.begin() + 60 * static_cast<long>(level.size())));
  // At 60 levels the read succeeds, and the last level's members find no bytes and read as nil.
  s.ReadStruct("", testing::Struct_Chain::StaticClassInfo(), o);
  EXPECT_TRUE(o);

  Bytes nested;
  for (int i = 0; i < 200; ++i) {
    const Bytes head = Cat({LE32(0x200C), LE32(0), LE32(0)});
    nested.insert(nested.end(), head.begin(), head.end());
  }
  // Each head is an array variant with bounds 0..0 whose single element begins with the next head,
  // giving 200 levels; the 8 zero bytes end the innermost one.
  nested.resize(nested.size() + 8, 0);
  Load(nested);
  Variant v;
  // Variant nesting is limited the same way as struct nesting.
  EXPECT_EQ(ErrorOf([&] { s.ReadVariant("", v); }), "Stream read error");
}

TEST(ThStreamSerializer, PointersAndCompression) {
  ThMemoryStream m;
  ThStreamSerializer s(&m);
  const char record[6] = {'a', 'b', 'c', 0, 1, 2};
  // WritePointer copies the raw bytes with no count, so two 6-byte records take 12 bytes.
  s.WritePointer(record, 6);
  s.WritePointer(record, 6);
  EXPECT_EQ(m.Size(), 12);
  m.SetPosition(0);
  char back[6];
  s.ReadPointer(back, 6);
  EXPECT_EQ(std::memcmp(back, record, 6), 0);
  s.ReadPointer(back, 6);
  // Unlike the serializer reads above, reading past the end here throws EReadError.
  EXPECT_THROW(s.ReadPointer(back, 1), EReadError);

  // Compression replaces the content in place and rewinds; decompression restores the 12 bytes and
  // rewinds again.
  ThStreamSerializer::ZlibCompress(m);
  EXPECT_EQ(m.Position(), 0);
  EXPECT_EQ(m.Memory()[0], 0x78);  // zlib header
  ThStreamSerializer::ZlibDecompress(m);
  EXPECT_EQ(m.Position(), 0);
  ASSERT_EQ(m.Size(), 12);
  EXPECT_EQ(std::memcmp(m.Memory() + 6, record, 6), 0);
}

}  // namespace
}  // namespace tolvex
