/*
 * Checks Variant: the kind each constructor or factory picks, conversions to numbers, booleans,
 * dates and text with their rounding and error messages, and AsType. It also covers decimal text,
 * arrays with their bounds, and byte arrays that hand over their buffer on move. Equality requires
 * the same kind as well as the same value.
 */
#include "platform/rpc/variant.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvex {
namespace {

TEST(Variant, ConstructorsPickTheKind) {
  struct Case {
    Variant v;
    TVarType type;
  } cases[] = {
      {Variant(), varEmpty},
      {Variant::Null(), varNull},
      {Variant(true), varBoolean},
      {Variant(int8_t{-1}), varShortInt},
      {Variant(uint8_t{1}), varByte},
      {Variant(int16_t{1}), varSmallint},
      {Variant(uint16_t{1}), varWord},
      {Variant(1), varInteger},
      {Variant(1u), varLongWord},
      {Variant(int64_t{1}), varInt64},
      {Variant(uint64_t{1}), varUInt64},
      {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},
      {Variant("text"), varUString},
      {Variant(std::string("text")), varUString},
      {Variant(AnsiString("a")), varString},
      {Variant::FromOleStr("x"), varOleStr},
      {Variant::FromDate(1.0), varDate},
      {Variant::FromCurrency(1.25), varCurrency},
      {Variant::FromError(kVarErrorParamNotFound), varError},
      {Variant::FromDecimal(TDecimal{}), varDecimal},
      {Variant::ByteArray({1, 2}), varArray | varByte},
      {Variant::ArrayOf({1, "a"}), varArray | varVariant},
  };
  // VarTypeName names the expected kind in any failure message.
  for (const auto& c : cases) EXPECT_EQ(c.v.VarType(), c.type) << VarTypeName(c.type);
}

TEST(Variant, ConversionsToNumbersBooleansAndDates) {
  EXPECT_EQ(Variant(" 42 ").ToInteger(), 42);
  EXPECT_EQ(Variant("2.5").ToInteger(), 2);  // half to even
  // 2.5 gives 2 and 3.5 gives 4, so ties go to the even integer.
  EXPECT_EQ(Variant(3.5).ToInteger(), 4);
  // true converts to -1, not 1.
  EXPECT_EQ(Variant(true).ToInteger(), -1);
  EXPECT_EQ(Variant().ToInteger(), 0);
  // The raw currency value is scaled by 10000, so 25000 is 2.5 and becomes 2, while 35000 is 3.5
  // and becomes 4.
  EXPECT_EQ(Variant::FromCurrencyRaw(25000).ToInteger(), 2);
  EXPECT_EQ(Variant::FromCurrencyRaw(35000).ToInt64(), 4);
  EXPECT_EQ(Variant(uint64_t{5}).ToInt64(), 5);
  EXPECT_DOUBLE_EQ(Variant("1.25").ToDouble(), 1.25);
  EXPECT_DOUBLE_EQ(Variant::FromCurrency(12.3456).ToDouble(), 12.3456);
  EXPECT_TRUE(Variant("TRUE").ToBoolean());
  EXPECT_FALSE(Variant("false").ToBoolean());
  // Any nonzero numeric text is true, not just 1.
  EXPECT_TRUE(Variant("2").ToBoolean());
  EXPECT_FALSE(Variant(0).ToBoolean());
  // A date is a day number plus a fraction of a day, so 12:00 adds 0.5.
  EXPECT_DOUBLE_EQ(Variant("2024-02-29 12:00:00").ToDateTime(), EncodeDate(2024, 2, 29) + 0.5);
  EXPECT_DOUBLE_EQ(Variant(45000).ToDateTime(), 45000.0);
  // 0.1 times 10000 gives the raw value 1000.
  EXPECT_EQ(Variant("0.1").ToCurrencyRaw(), 1000);
}

TEST(Variant, ConversionsToText) {
  EXPECT_EQ(Variant().ToString(), "");
  EXPECT_EQ(Variant::Null().ToString(), "");
  EXPECT_EQ(Variant(true).ToString(), "True");
  EXPECT_EQ(Variant(-7).ToString(), "-7");
  EXPECT_EQ(Variant(uint64_t{18446744073709551615ull}).ToString(), "18446744073709551615");
  EXPECT_EQ(Variant(0.1).ToString(), "0.1");
  // Large and small doubles use a capital E and no plus sign, and 0.1f prints as 0.1, not as its
  // widened double digits.
  EXPECT_EQ(Variant(1e20).ToString(), "1E20");
  EXPECT_EQ(Variant(1.5e-7).ToString(), "1.5E-7");
  EXPECT_EQ(Variant(0.1f).ToString(), "0.1");
  // -12345 raw is -1.2345, and 20000 prints as 2 with no trailing zeros.
  EXPECT_EQ(Variant::FromCurrencyRaw(-12345).ToString(), "-1.2345");
  EXPECT_EQ(Variant::FromCurrencyRaw(20000).ToString(), "2");
  EXPECT_EQ(Variant::FromDate(EncodeDate(2024, 1, 2) + 0.5).ToString(), "2024-01-02 12:00:00");
  EXPECT_EQ(Variant(AnsiString("\xd6\xd0")).ToString(), "中");  // CP936
  // The conversion works in both directions, so the round trip is exact.
  EXPECT_EQ(Variant("中").ToAnsiString(), AnsiString("\xd6\xd0"));
}

TEST(Variant, FailedConversionsRaiseWithTheKindNames) {
  auto text = [](auto fn) {
    try {
      fn();
    } catch (const EVariantError& e) {
      return e.Message();
    }
    return std::string("no error");
  };
  // Messages name the source and target kinds in parentheses; Could not convert is used when the
  // value has no reading in the target, and Overflow when it does but is out of range, since 2^40
  // exceeds Integer and 300 exceeds Byte.
  EXPECT_EQ(text([] { Variant::Null().ToInteger(); }),
            "Could not convert variant of type (Null) into type (Integer)");
  EXPECT_EQ(text([] { Variant("abc").ToInteger(); }),
            "Could not convert variant of type (UnicodeString) into type (Integer)");
  EXPECT_EQ(text([] { Variant(int64_t{1} << 40).ToInteger(); }),
            "Overflow while converting variant of type (Int64) into type (Integer)");
  EXPECT_EQ(text([] { Variant(300).AsType(varByte); }),
            "Overflow while converting variant of type (Integer) into type (Byte)");
  EXPECT_EQ(text([] { Variant::ByteArray({1}).ToString(); }),
            "Could not convert variant of type (Array Byte) into type (UnicodeString)");
  // A date this large has no calendar text, so the conversion raises an error instead of printing
  // something.
  EXPECT_EQ(text([] { Variant::FromDate(1e300).ToString(); }),
            "Could not convert variant of type (Date) into type (UnicodeString)");
  EXPECT_EQ(text([] { Variant(1).GetElement(0); }), "Variant is not an array");
  // ArrayOf starts at 0, so a one-element array's only valid index is 0.
  EXPECT_EQ(text([] { Variant::ArrayOf({1}).GetElement(1); }),
            "Variant or safe array index out of bounds");
}

TEST(Variant, AsTypeConvertsBetweenKinds) {
  EXPECT_EQ(Variant("12").AsType(varSmallint), Variant(int16_t{12}));
  EXPECT_EQ(Variant(7).AsType(varUString), Variant("7"));
  // Empty becomes 0, while Null below raises an error.
  EXPECT_EQ(Variant().AsType(varInteger), Variant(0));
  // 1.5 becomes the raw currency value 15000.
  EXPECT_EQ(Variant(1.5).AsType(varCurrency), Variant::FromCurrencyRaw(15000));
  // The decimal drops the trailing zero of -1.50.
  EXPECT_EQ(Variant("-1.50").AsType(varDecimal).ToString(), "-1.5");
  EXPECT_THROW(Variant::Null().AsType(varInteger), EVariantError);
}

TEST(Variant, DecimalTextRoundTrips) {
  // Each text must survive parsing and printing unchanged, including the largest 96-bit value and
  // seven decimal places.
  for (const char* s : {"0", "1", "-12.345", "79228162514264337593543950335", "0.0000001"}) {
    TDecimal d;
    ASSERT_TRUE(TryStrToDecimal(s, d)) << s;
    EXPECT_EQ(DecimalToStr(d), s);
  }
  TDecimal d;
  EXPECT_TRUE(TryStrToDecimal("1E3", d));
  // Exponent input is accepted, and the printed form is the plain number.
  EXPECT_EQ(DecimalToStr(d), "1000");
  // One above the largest value is rejected rather than wrapped.
  EXPECT_FALSE(TryStrToDecimal("79228162514264337593543950336", d));  // 2^96
  EXPECT_FALSE(TryStrToDecimal("1x", d));
  EXPECT_FALSE(TryStrToDecimal("", d));
}

TEST(Variant, ArraysHoldTheirBoundsAndElementKind) {
  // Both bounds are inclusive, so 5 through 7 holds three elements, each starting as a zero of the
  // element kind.
  Variant a = Variant::CreateArray(5, 7, varInteger);
  EXPECT_EQ(a.ArrayDimCount(), 1);
  EXPECT_EQ(a.ArrayLowBound(), 5);
  EXPECT_EQ(a.ArrayHighBound(), 7);
  EXPECT_EQ(a.GetElement(6), Variant(0));
  a.PutElement(6, "42");  // converted to the element kind
  EXPECT_EQ(a.GetElement(6), Variant(42));
  // Index 8 is past the high bound of 7.
  EXPECT_THROW(a.PutElement(8, 1), EVariantError);

  // Each pair gives one dimension's low and high bounds: 0..2 and 1..3 give 3 times 3 = 6
  // elements, and ArrayHighBound(2) asks about the second dimension.
  Variant m = Variant::CreateArray({{0, 2}, {1, 3}}, varVariant);
  EXPECT_EQ(m.ArrayDimCount(), 2);
  EXPECT_EQ(m.ArrayElementCount(), 6);
  EXPECT_EQ(m.ArrayHighBound(2), 3);

  // A high bound one below the low bound gives zero elements while keeping -1 as the bound.
  Variant empty = Variant::CreateArray(0, -1, varVariant);
  EXPECT_EQ(empty.ArrayElementCount(), 0);
  EXPECT_EQ(empty.ArrayHighBound(), -1);

  Variant nested = Variant::ArrayOf({Variant::ArrayOf({1, 2}), Variant::Null()});
  Variant copy = nested;
  EXPECT_EQ(copy, nested);
  // This replaces the Null element in the copy only.
  copy.PutElement(1, 3);
  EXPECT_NE(copy, nested);  // a copy is deep
}

TEST(Variant, ByteArraysMoveWithoutCopying) {
  // The data pointer is recorded to show that ByteArray, the move and TakeBytes all keep the same
  // 1 MiB storage.
  std::vector<uint8_t> bytes(1 << 20, 0xAB);
  const uint8_t* data = bytes.data();
  Variant v = Variant::ByteArray(std::move(bytes));
  EXPECT_EQ(v.ArrayLowBound(), 0);
  EXPECT_EQ(v.ArrayHighBound(), (1 << 20) - 1);
  EXPECT_EQ(v.Bytes().data(), data);
  Variant moved = std::move(v);
  // A moved-from Variant becomes Empty.
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_EQ(moved.Bytes().data(), data);
  std::vector<uint8_t> back = moved.TakeBytes();
  EXPECT_EQ(back.data(), data);
  // TakeBytes also leaves its source Empty.
  EXPECT_TRUE(moved.IsEmpty());

  Variant small = Variant::ByteArray({1, 2, 3});
  EXPECT_EQ(small.GetElement(2), Variant(uint8_t{3}));
  // 255 fits in a byte, so the element is stored in the buffer that Bytes exposes.
  small.PutElement(0, 255);
  EXPECT_EQ(small.Bytes()[0], 255);
}

TEST(Variant, EqualityComparesKindAndValue) {
  EXPECT_EQ(Variant(1), Variant(1));
  // The same number held in a different kind is not equal.
  EXPECT_NE(Variant(1), Variant(int64_t{1}));
  EXPECT_NE(Variant("a"), Variant(AnsiString("a")));
  EXPECT_EQ(Variant::Null(), Variant::Null());
  // NaN is never equal to itself, as in floating-point comparison.
  EXPECT_NE(Variant(std::nan("")), Variant(std::nan("")));
}

}  // namespace
}  // namespace tolvex
