// Variant: the tagged value of the remote-call framework and of the client datasets (field values,
// packed parameters, data packets as byte arrays).
//
// A value type: copying copies the payload (arrays deeply), moving is cheap and never copies a
// byte array's bytes. Not synchronised; one thread at a time per object.
//
// Kinds and their codes are those carried on the wire by the stream serializer. Text kinds hold
// their payload as bytes: varOleStr and varUString hold UTF-8, varString holds AnsiString bytes in
// the process-wide ANSI code page.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"

namespace tolvex {

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;  // int16
constexpr TVarType varInteger = 0x0003;   // int32
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;  // int64 = value x 10000
constexpr TVarType varDate = 0x0007;      // TDateTime
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varDispatch = 0x0009;  // never held; named for the serializer's error texts
constexpr TVarType varError = 0x000A;     // an error code (SCODE)
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;   // only as the element type of an array
constexpr TVarType varUnknown = 0x000D;   // never held
constexpr TVarType varDecimal = 0x000E;   // the 16-byte decimal record
constexpr TVarType varShortInt = 0x0010;  // int8
constexpr TVarType varByte = 0x0011;      // uint8
constexpr TVarType varWord = 0x0012;      // uint16
constexpr TVarType varLongWord = 0x0013;  // uint32
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;   // AnsiString
constexpr TVarType varUString = 0x0102;  // Unicode text
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;

// The error value of an omitted parameter (DISP_E_PARAMNOTFOUND).
constexpr int32_t kVarErrorParamNotFound = static_cast<int32_t>(0x80020004u);

// The 16-byte decimal: a 96-bit magnitude, the scale (decimal places) in bits 16..23 of Flags and
// the sign in bit 31.
struct TDecimal {
  uint32_t Lo = 0, Mid = 0, Hi = 0, Flags = 0;
  int Scale() const { return static_cast<int>((Flags >> 16) & 0xFF); }
  bool Negative() const { return (Flags & 0x80000000u) != 0; }
  friend bool operator==(const TDecimal&, const TDecimal&) = default;
};

// Raised by conversions that cannot be made ("Could not convert variant of type (Null) into type
// (Integer)"), by out-of-range results ("Overflow while converting variant of type (Double) into
// type (Integer)") and by misuse of arrays ("Variant or safe array index out of bounds",
// "Variant is not an array").
class EVariantError : public Exception {
 public:
  using Exception::Exception;
};

struct TVarArrayBound {
  int32_t LowBound = 0;
  int32_t ElementCount = 0;
  friend bool operator==(const TVarArrayBound&, const TVarArrayBound&) = default;
};

class TVarArray;

class Variant {
 public:
  Variant() noexcept : fType(varEmpty) { fNum.i = 0; }
  Variant(bool v) noexcept : fType(varBoolean) { fNum.i = v ? 1 : 0; }
  Variant(int8_t v) noexcept : fType(varShortInt) { fNum.i = v; }
  Variant(uint8_t v) noexcept : fType(varByte) { fNum.i = v; }
  Variant(int16_t v) noexcept : fType(varSmallint) { fNum.i = v; }
  Variant(uint16_t v) noexcept : fType(varWord) { fNum.i = v; }
  Variant(int32_t v) noexcept : fType(varInteger) { fNum.i = v; }
  Variant(uint32_t v) noexcept : fType(varLongWord) { fNum.i = v; }
  Variant(long v) noexcept : fType(varInt64) { fNum.i = v; }
  Variant(unsigned long v) noexcept : fType(varUInt64) { fNum.u = v; }
  Variant(long long v) noexcept : fType(varInt64) { fNum.i = v; }
  Variant(unsigned long long v) noexcept : fType(varUInt64) { fNum.u = v; }
  Variant(float v) noexcept : fType(varSingle) { fNum.d = v; }
  Variant(double v) noexcept : fType(varDouble) { fNum.d = v; }
  // Unicode text (varUString), UTF-8.
  Variant(const char* utf8) : fType(varUString), fStr(utf8 ? utf8 : "") { fNum.i = 0; }
  Variant(std::string utf8) noexcept : fType(varUString), fStr(std::move(utf8)) { fNum.i = 0; }
  // 8-bit text (varString).
  Variant(AnsiString ansi) noexcept : fType(varString), fStr(std::move(ansi).bytes()) {
    fNum.i = 0;
  }

  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();  // inline below: variants are built and dropped in tight loops

  static Variant Null() noexcept;
  static Variant FromDate(TDateTime value) noexcept;
  static Variant FromCurrency(double value);                // rounded to 4 decimal places
  static Variant FromCurrencyRaw(int64_t scaled) noexcept;  // value x 10000
  static Variant FromError(int32_t code) noexcept;
  static Variant FromDecimal(const TDecimal& value) noexcept;
  static Variant FromOleStr(std::string utf8) noexcept;

  // A one-dimensional byte array with bounds 0 .. n-1; the vector is taken over, not copied.
  static Variant ByteArray(std::vector<uint8_t> bytes) noexcept;
  static Variant ByteArray(const void* data, size_t size);
  // An array whose elements all start empty (varVariant) or zero of elementType; one bound per
  // dimension. Raises EVariantError for an element type an array cannot hold or a negative count.
  static Variant CreateArray(std::vector<TVarArrayBound> bounds, TVarType elementType);
  // One dimension with bounds low .. high (high = low - 1 gives an empty array).
  static Variant CreateArray(int32_t low, int32_t high, TVarType elementType);
  // An array of varVariant with bounds 0 .. n-1.
  static Variant ArrayOf(std::vector<Variant> items);
  static Variant ArrayOf(std::initializer_list<Variant> items);
  // A one-dimensional array with bounds low .. low+n-1 taking over the items; items of another
  // kind than elementType are converted (not for varVariant). elementType must not be varByte.
  static Variant ArrayFromItems(int32_t low, TVarType elementType, std::vector<Variant> items);

  // The kind code, with varArray set for arrays (varArray | element type).
  TVarType VarType() const noexcept { return fType; }
  bool IsEmpty() const noexcept { return fType == varEmpty; }
  bool IsNull() const noexcept { return fType == varNull; }
  bool IsArray() const noexcept { return (fType & varArray) != 0; }
  bool IsNumeric() const noexcept;  // the integer kinds, floats and currency
  bool IsText() const noexcept;     // varOleStr, varString, varUString
  void Clear() noexcept;            // becomes Empty

  // Conversions, as the data layer uses them. Empty converts to 0, "", False or 0.0; Null raises
  // EVariantError except in ToString (which gives ""). Text converts by parsing ("12", " 1.5 ",
  // "True", "yyyy-mm-dd hh:nn:ss"); floats convert to integers by rounding half to even; a
  // Boolean True converts to the integer -1 (the platform's convention). Arrays raise.
  int32_t ToInteger() const;
  int64_t ToInt64() const;
  double ToDouble() const;
  bool ToBoolean() const;
  TDateTime ToDateTime() const;
  int64_t ToCurrencyRaw() const;  // value x 10000
  // UTF-8 text: numbers in the shortest round-trip form with "." ("1.5", "1E20"), dates with
  // DateTimeToStr, booleans as "True"/"False", ANSI text converted from the code page.
  std::string ToString() const;
  AnsiString ToAnsiString() const;
  // The same value as another kind (Empty and Null convert only to themselves, to text, or, for
  // Empty, to zero values). Raises EVariantError when the conversion cannot be made.
  Variant AsType(TVarType type) const;

  // Direct payload access; each requires the matching kind, else raises EVariantError.
  const std::string& TextBytes() const;  // UTF-8 for varOleStr/varUString, ANSI for varString
  TDecimal DecimalValue() const;
  int32_t ErrorCode() const;

  // Arrays. Dimensions count from 1. Raise EVariantError "Variant is not an array" for non-arrays
  // and "Variant or safe array index out of bounds" for bad indexes.
  int ArrayDimCount() const;
  int32_t ArrayLowBound(int dim = 1) const;
  int32_t ArrayHighBound(int dim = 1) const;
  TVarType ArrayElementType() const;
  int32_t ArrayElementCount() const;  // of all dimensions together
  // Element by index in the first (only) dimension, or by flat position 0 .. count-1.
  Variant GetElement(int32_t index) const;
  void PutElement(int32_t index, const Variant& value);  // converted to the element type
  Variant GetElementAt(int32_t flat) const;
  void PutElementAt(int32_t flat, const Variant& value);
  // The elements of an array other than a byte array, in flat order (no copy).
  const std::vector<Variant>& Elements() const;
  // The bytes of a byte array (varArray | varByte), in element order; raises for other kinds.
  const std::vector<uint8_t>& Bytes() const;
  std::vector<uint8_t>& MutableBytes();
  // Takes the bytes out (the variant becomes Empty).
  std::vector<uint8_t> TakeBytes();

  // Same kind and same value (arrays element by element, texts byte by byte, NaN != NaN).
  friend bool operator==(const Variant& a, const Variant& b);

  // Raw numeric payload, for serializers: integer kinds, currency (scaled), boolean (0/1), error.
  int64_t RawInt() const noexcept { return fNum.i; }
  uint64_t RawUInt() const noexcept { return fNum.u; }
  // Raw double payload of varSingle, varDouble and varDate.
  double RawDouble() const noexcept { return fNum.d; }

 private:
  TVarType fType;
  union {
    int64_t i;
    uint64_t u;
    double d;
    uint32_t w[4];  // varDecimal: Lo, Mid, Hi, Flags
  } fNum;
  std::string fStr;
  std::unique_ptr<TVarArray> fArray;

  // The text of a text kind as UTF-8.
  std::string Utf8Text() const;

  friend class TVarArray;
};

// The platform's name of a kind, as conversion errors show it: "Integer", "UnicodeString",
// "Array Byte" and so on.
std::string VarTypeName(TVarType type);

// Decimal text ("-12.345", "1E20") to the 16-byte form and back. Parsing fails (false) on bad
// text and on values beyond 96 bits; more than 28 decimal places are rounded off.
bool TryStrToDecimal(std::string_view text, TDecimal& out);
std::string DecimalToStr(const TDecimal& value);

// The storage behind array variants. Byte arrays keep raw bytes; every other element type keeps
// one Variant per element (of the element type, or any kind for varVariant).
class TVarArray {
 public:
  TVarType ElementType = varVariant;
  std::vector<TVarArrayBound> Bounds;
  std::vector<uint8_t> ByteItems;  // element type varByte
  std::vector<Variant> Items;      // every other element type
};

inline Variant::Variant(Variant&& other) noexcept
    : fType(other.fType),
      fNum(other.fNum),
      fStr(std::move(other.fStr)),
      fArray(std::move(other.fArray)) {
  other.fType = varEmpty;
  other.fNum.i = 0;
  other.fStr.clear();
}

inline Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    fType = other.fType;
    fNum = other.fNum;
    fStr = std::move(other.fStr);
    fArray = std::move(other.fArray);
    other.fType = varEmpty;
    other.fNum.i = 0;
    other.fStr.clear();
  }
  return *this;
}

inline Variant::~Variant() = default;

}  // namespace tolvex
