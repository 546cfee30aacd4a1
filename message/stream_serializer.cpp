/*
 * Writes remote-call parameters as little-endian binary into a TStream and reads them back in the
 * same order. The formats are fixed-size numbers, length-prefixed byte and UTF-16 texts, GUIDs,
 * decimals, optional binary blobs, structs and arrays behind a presence byte, and variants tagged
 * with an int32 type code. When the storage is a ThMemoryStream, reads and writes go straight to
 * its buffer. Reading limits oversized input three ways: CheckCount ties each declared length to
 * the unread bytes, CountElements sums array sizes against fMaxElements, and TDepthGuard bounds
 * nesting through fDepth. Short fixed-size reads give zeros. ThStreamSerializer adds raw buffer
 * access and in-place zlib helpers.
 */
#include "message/stream_serializer.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/rpc/complex_type.h"
#include "support/zlib_stream.h"

namespace tolvex {
namespace {

// Shifts make StoreLE and LoadLE work on either byte order. kLittleEndian only chooses between
// bulk-copying UTF-16 units and converting them one by one, so mixed-endian targets are excluded.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Copies into the unsigned twin first so shifting never touches a negative value. Byte i receives
// bits 8i..8i+7, so int32 -2 becomes FE FF FF FF.
template <class T>
void StoreLE(uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  U u;
  std::memcpy(&u, &value, sizeof u);
  for (size_t i = 0; i < sizeof u; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <class T>
T LoadLE(const uint8_t* in) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // Each byte is widened to U before shifting. Without that, a uint64 byte would be promoted to
  // int and shifted by up to 56, past its width.
  for (size_t i = 0; i < sizeof u; ++i) u |= static_cast<U>(static_cast<U>(in[i]) << (8 * i));
  T value;
  std::memcpy(&value, &u, sizeof value);
  return value;
}

int64_t DoubleBits(double d) {
  return std::bit_cast<int64_t>(d);
}
double BitsDouble(int64_t i) {
  return std::bit_cast<double>(i);
}
int32_t FloatBits(float f) {
  return std::bit_cast<int32_t>(f);
}
float BitsFloat(int32_t i) {
  return std::bit_cast<float>(i);
}

// The x87 80-bit extended format: 64-bit mantissa with an explicit integer bit, 15-bit exponent
// (bias 16383) and the sign in the top bit of the last two bytes.
void EncodeExtended(double v, uint8_t out[10]) {
  uint64_t mant = 0;
  uint16_t exp = 0;
  if (std::isnan(v)) {
    exp = 0x7FFF;
    mant = 0xC000000000000000ull;
  } else if (std::isinf(v)) {
    exp = 0x7FFF;
    mant = 0x8000000000000000ull;
  } else if (v != 0) {
    int e = 0;
    const double m = std::frexp(std::fabs(v), &e);  // |v| = m * 2^e, m in [0.5, 1)
    // Example: 1.0 gives m = 0.5 and e = 1, so mant = 2^63 (only the explicit integer bit) and exp
    // = 16383. Because m < 1, the scaled value always fits in 64 bits.
    mant = static_cast<uint64_t>(std::ldexp(m, 64));
    exp = static_cast<uint16_t>(e - 1 + 16383);
  }
  // Applied after the other branches, so -0.0 and negative infinity keep their sign.
  if (std::signbit(v)) exp |= 0x8000;
  StoreLE<uint64_t>(out, mant);
  StoreLE<uint16_t>(out + 8, exp);
}

// Inverse of EncodeExtended. The 64-bit mantissa is rounded to double's 53 bits, and exponents
// beyond double's range become infinity or zero in ldexp.
double DecodeExtended(const uint8_t in[10]) {
  const uint64_t mant = LoadLE<uint64_t>(in);
  const uint16_t se = LoadLE<uint16_t>(in + 8);
  const bool neg = (se & 0x8000) != 0;
  const int exp = se & 0x7FFF;
  double v;
  if (exp == 0x7FFF) {
    // The shift drops the integer bit, so any other set mantissa bit with the top exponent means
    // NaN.
    v = (mant << 1) == 0 ? HUGE_VAL : std::nan("");
  } else {
    // Example: exponent 16383 with mant 2^63 gives 2^63 × 2^-63 = 1.0.
    v = std::ldexp(static_cast<double>(mant), exp - 16383 - 63);
  }
  return neg ? -v : v;
}

// Out-of-range values become infinities instead of an undefined conversion.
float ToSingle(double v) {
  // NaN and infinities fail isfinite and pass through the cast unchanged. Finite values beyond
  // FLT_MAX become signed infinity.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
    return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

int64_t RoundToInt64(double v) {
  // The negated comparison also catches NaN. NaN, ±2^63 and anything beyond them all become
  // INT64_MIN.
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
  // nearbyint follows the current rounding mode. Under the default mode 2.5 becomes 2 and 3.5
  // becomes 4.
  return static_cast<int64_t>(std::nearbyint(v));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional) into the binary layout:
// Data1 uint32, Data2 and Data3 uint16 (little-endian), then Data4 as 8 bytes.
bool ParseGuid(std::string_view text, uint8_t out[16]) {
  // Braces are stripped only when both are present. A lone brace leaves 37 characters and fails
  // the next check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return false;
  uint8_t raw[16];
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // i always lands on the first digit of a pair, because each group has an even number of
    // digits. text[i + 1] is therefore never a dash or past the end.
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[n++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  // Text order is big-endian for the first three groups.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Example: text 00112233-4455-6677-8899-AABBCCDDEEFF yields bytes 33 22 11 00 55 44 77 66 88 99
  // AA BB CC DD EE FF.
  for (int i = 0; i < 16; ++i) out[i] = raw[order[i]];
  return true;
}

// Always uppercase with braces: 38 characters plus the terminator fit the 40-byte buffer.
std::string FormatGuid(const uint8_t in[16]) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(LoadLE<uint32_t>(in)),
                static_cast<unsigned>(LoadLE<uint16_t>(in + 4)),
                static_cast<unsigned>(LoadLE<uint16_t>(in + 6)), in[8], in[9], in[10], in[11],
                in[12], in[13], in[14], in[15]);
  return buf;
}

// Raised by CheckCount. The message carries the declared count, such as 300 for a 300-byte name
// over the 256 limit.
[[noreturn]] void InvalidLength(int64_t count) {
  throw EReadError("Stream read error: Invalid string length \"" + std::to_string(count) + "\"");
}
[[noreturn]] void UnsupportedVariant(uint32_t code) {
  throw Exception("Unsupported variant type \"" + std::to_string(static_cast<int32_t>(code)) +
                  "\"");
}
[[noreturn]] void DispatchNotSupported(uint32_t code) {
  throw Exception("Marshaling of IDispatch (" + std::to_string(code) +
                  ") type variants is not supported.");
}

// Element types an array read from a stream may declare.
bool ReadableElementType(uint32_t t) {
  // varByte is missing because ReadVariantArray handles byte arrays before calling this. Empty,
  // null, decimal and dispatch elements are refused here.
  switch (t) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varOleStr:
    case varError:
    case varBoolean:
    case varVariant:
    case varShortInt:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varString:
    case varUString:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Each nested struct, array or variant-array read holds one guard. Exceeding kMaxNesting undoes
// the increment before throwing, and the destructor undoes it on normal exit or unwinding, so
// fDepth stays balanced.
class TROIOCPStreamSerializer::TDepthGuard {
 public:
  explicit TDepthGuard(TROIOCPStreamSerializer& s) : fS(s) {
    if (++fS.fDepth > kMaxNesting) {
      --fS.fDepth;
      throw EReadError("Stream read error");
    }
  }
  ~TDepthGuard() { --fS.fDepth; }
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

 private:
  TROIOCPStreamSerializer& fS;
};

// ---- stream access --------------------------------------------------------------------------

void TROIOCPStreamSerializer::SetStorageRef(TStream* stream) {
  fStream = stream;
  // Null for any other stream. Every fast path below tests fMemory, so non-memory streams always
  // go through the virtual TStream calls.
  fMemory = dynamic_cast<ThMemoryStream*>(stream);
}

void TROIOCPStreamSerializer::Put(const void* data, int32_t count) {
  if (fMemory != nullptr) {
    // The qualified call skips virtual dispatch. A short write is turned into EWriteError, as
    // WriteBuffer does for other streams.
    if (fMemory->ThMemoryStream::Write(data, count) != count)
      throw EWriteError("Stream write error");
  } else {
    fStream->WriteBuffer(data, count);
  }
}

// Returns the number of bytes copied, which can be fewer than count. It never throws, so callers
// that need all bytes check the result or call CheckCount first.
int32_t TROIOCPStreamSerializer::Get(void* data, int32_t count) {
  if (fMemory == nullptr) return fStream->Read(data, count);
  // Small reads dominate; copy straight from the buffer.
  const int32_t pos = fMemory->Position();
  const int32_t left = fMemory->Size() - pos;
  // A negative position, a position at or past the end, or a non-positive count reads nothing and
  // leaves the position unchanged.
  if (pos < 0 || left <= 0 || count <= 0) return 0;
  const int32_t n = count < left ? count : left;
  std::memcpy(data, fMemory->Memory() + pos, static_cast<size_t>(n));
  fMemory->ThMemoryStream::Seek(n, soCurrent);
  return n;
}

bool TROIOCPStreamSerializer::GetFixed(void* data, int32_t count) {
  if (Get(data, count) == count) return true;
  // The whole destination is zeroed, including bytes that were partly read. The stream position
  // has still advanced past them.
  std::memset(data, 0, static_cast<size_t>(count));
  return false;
}

// Returns 0 rather than a negative count when the position is at or beyond the end.
int64_t TROIOCPStreamSerializer::Remaining() const {
  const int64_t size = fMemory != nullptr ? fMemory->Size() : fStream->GetSize();
  const int64_t pos = fMemory != nullptr ? fMemory->Position() : fStream->GetPosition();
  return pos < 0 || pos >= size ? 0 : size - pos;
}

template <class T>
void TROIOCPStreamSerializer::PutLE(T value) {
  uint8_t b[sizeof(T)];
  StoreLE<T>(b, value);
  Put(b, sizeof b);
}

template <class T>
T TROIOCPStreamSerializer::GetLE() {
  // The fast path reads the value in place, advancing once and skipping the temporary buffer.
  if (fMemory != nullptr) {
    const int32_t pos = fMemory->Position();
    if (pos >= 0 && fMemory->Size() - pos >= static_cast<int32_t>(sizeof(T))) {
      fMemory->ThMemoryStream::Seek(static_cast<int32_t>(sizeof(T)), soCurrent);
      return LoadLE<T>(fMemory->Memory() + pos);
    }
  }
  uint8_t b[sizeof(T)];
  // A value cut short by the end of the stream reads as 0, and the bytes that were there are
  // consumed.
  if (!GetFixed(b, sizeof b)) return T{};
  return LoadLE<T>(b);
}

// A negative maxLength means no name-specific cap.
void TROIOCPStreamSerializer::CheckCount(int64_t count, int64_t maxLength, int64_t unitSize) const {
  if (maxLength >= 0 && count > maxLength) InvalidLength(count);
  // Dividing the remaining bytes avoids overflow in count × unitSize. With 10 bytes left and
  // 2-byte units, a count of 5 passes and 6 throws.
  if (count > Remaining() / unitSize) InvalidLength(count);
}

// The total accumulates over the arrays read through this serializer, so the cap applies to their
// sum. With a limit of 100, arrays of 60 and 50 throw on the second, reporting 110.
void TROIOCPStreamSerializer::CountElements(int64_t count) {
  fElements += count;
  if (fMaxElements >= 0 && fElements > fMaxElements)
    throw EReadError("Stream read error: " + std::to_string(fElements) +
                     " elements exceed the limit of " + std::to_string(fMaxElements));
}

std::string TROIOCPStreamSerializer::ReadCountedBytes(int64_t maxLength) {
  const int32_t count = GetLE<int32_t>();
  // A zero or negative length gives an empty string without an error, and only the four length
  // bytes are consumed.
  if (count <= 0) return std::string();
  CheckCount(count, maxLength, 1);
  std::string s(static_cast<size_t>(count), '\0');
  Get(s.data(), count);
  return s;
}

// The count is in UTF-16 units of 2 bytes each, checked against both the cap and the remaining
// bytes before allocating.
std::string TROIOCPStreamSerializer::ReadCountedUtf16(int64_t maxLength) {
  const int32_t count = GetLE<int32_t>();
  if (count <= 0) return std::string();
  CheckCount(count, maxLength, 2);
  std::u16string units(static_cast<size_t>(count), u'\0');
  if constexpr (kLittleEndian) {
    Get(units.data(), count * 2);
  } else {
    std::vector<uint8_t> raw(static_cast<size_t>(count) * 2);
    Get(raw.data(), count * 2);
    for (int32_t i = 0; i < count; ++i)
      units[i] = LoadLE<uint16_t>(&raw[static_cast<size_t>(i) * 2]);
  }
  return Utf16ToUtf8(units);
}

// Writes the unit count, not the UTF-8 length. "é" is 2 UTF-8 bytes but 1 unit, so it goes out as
// count 1 followed by 2 bytes.
void TROIOCPStreamSerializer::WriteCountedUtf16(std::string_view utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  const int32_t count = static_cast<int32_t>(units.size());
  PutLE<int32_t>(count);
  if constexpr (kLittleEndian) {
    Put(units.data(), count * 2);
  } else {
    std::vector<uint8_t> raw(units.size() * 2);
    for (size_t i = 0; i < units.size(); ++i) StoreLE<uint16_t>(&raw[i * 2], units[i]);
    Put(raw.data(), count * 2);
  }
}

// ---- fixed-size values ----------------------------------------------------------------------

void TROIOCPStreamSerializer::WriteInteger(std::string_view, TOrdType ordType, int64_t value,
                                           int32_t) {
  // Byte and word kinds take 1 and 2 bytes. Every other kind takes 4, keeping only the low 32 bits
  // of value.
  switch (ordType) {
    case otSByte:
    case otUByte:
      PutLE<uint8_t>(static_cast<uint8_t>(value));
      break;
    case otSWord:
    case otUWord:
      PutLE<uint16_t>(static_cast<uint16_t>(value));
      break;
    default:
      PutLE<uint32_t>(static_cast<uint32_t>(value));
      break;
  }
}

// Each read width matches WriteInteger's, so 1, 2 or 4 bytes are consumed per kind.
void TROIOCPStreamSerializer::ReadInteger(std::string_view, TOrdType ordType, int64_t& value,
                                          int32_t) {
  switch (ordType) {
    case otSByte:
      value = GetLE<int8_t>();
      break;
    case otUByte:
      value = GetLE<uint8_t>();
      break;
    case otSWord:
      value = GetLE<int16_t>();
      break;
    case otUWord:
      value = GetLE<uint16_t>();
      break;
    // Sign-extends: bytes FF FF FF FF read as -1 here, but as 4294967295 through the unsigned
    // default below.
    case otSLong:
      value = GetLE<int32_t>();
      break;
    default:
      value = GetLE<uint32_t>();
      break;
  }
}

void TROIOCPStreamSerializer::WriteInt64(std::string_view, int64_t value, int32_t) {
  PutLE<int64_t>(value);
}

void TROIOCPStreamSerializer::ReadInt64(std::string_view, int64_t& value, int32_t) {
  value = GetLE<int64_t>();
}

void TROIOCPStreamSerializer::WriteEnumerated(std::string_view, int32_t ordinal, int32_t) {
  PutLE<int32_t>(ordinal);
}

void TROIOCPStreamSerializer::ReadEnumerated(std::string_view, int32_t& ordinal, int32_t) {
  ordinal = GetLE<int32_t>();
}

void TROIOCPStreamSerializer::WriteDouble(std::string_view, TFloatType floatType, double value,
                                          int32_t) {
  switch (floatType) {
    case ftSingle:
      PutLE<int32_t>(FloatBits(ToSingle(value)));
      break;
    case ftExtended: {
      uint8_t b[10];
      EncodeExtended(value, b);
      Put(b, 10);
      break;
    }
    // Comp is a rounded int64, so 2.5 goes out as 2 under the default rounding mode.
    case ftComp:
      PutLE<int64_t>(RoundToInt64(value));
      break;
    // Currency is a fixed-point int64 scaled by 10000: 1.2345 goes out as 12345, and ReadDouble
    // divides it back.
    case ftCurr:
      PutLE<int64_t>(RoundToInt64(value * 10000.0));
      break;
    default:
      PutLE<int64_t>(DoubleBits(value));
      break;
  }
}

void TROIOCPStreamSerializer::ReadDouble(std::string_view, TFloatType floatType, double& value,
                                         int32_t) {
  switch (floatType) {
    case ftSingle:
      value = BitsFloat(GetLE<int32_t>());
      break;
    case ftExtended: {
      uint8_t b[10];
      // A truncated 10-byte value reads as 0.0, matching the zero result of other short reads.
      value = GetFixed(b, 10) ? DecodeExtended(b) : 0.0;
      break;
    }
    case ftComp:
      value = static_cast<double>(GetLE<int64_t>());
      break;
    case ftCurr:
      value = static_cast<double>(GetLE<int64_t>()) / 10000.0;
      break;
    default:
      value = BitsDouble(GetLE<int64_t>());
      break;
  }
}

// TDateTime goes out as its 8-byte double bit pattern, the same as ftDouble.
void TROIOCPStreamSerializer::WriteDateTime(std::string_view, TDateTime value, int32_t) {
  PutLE<int64_t>(DoubleBits(value));
}

void TROIOCPStreamSerializer::ReadDateTime(std::string_view, TDateTime& value, int32_t) {
  value = BitsDouble(GetLE<int64_t>());
}

// ---- texts ----------------------------------------------------------------------------------

void TROIOCPStreamSerializer::WriteUTF8String(std::string_view, std::string_view value, int32_t) {
  // The length is the UTF-8 byte count. The bytes are written without conversion or terminator.
  PutLE<int32_t>(static_cast<int32_t>(value.size()));
  Put(value.data(), static_cast<int32_t>(value.size()));
}

void TROIOCPStreamSerializer::ReadUTF8String(std::string_view, std::string& value, int32_t,
                                             int32_t maxLength) {
  // maxLength caps the byte count. ReadCountedBytes treats a negative cap as none.
  value = ReadCountedBytes(maxLength);
}

void TROIOCPStreamSerializer::WriteAnsiString(std::string_view, const AnsiString& value, int32_t) {
  PutLE<int32_t>(static_cast<int32_t>(value.size()));
  Put(value.data(), static_cast<int32_t>(value.size()));
}

void TROIOCPStreamSerializer::ReadAnsiString(std::string_view, AnsiString& value, int32_t,
                                             int32_t maxLength) {
  value = AnsiString(ReadCountedBytes(maxLength));
}

// Wide and Unicode strings share one format: a UTF-16 unit count followed by little-endian units.
void TROIOCPStreamSerializer::WriteWideString(std::string_view, std::string_view value, int32_t) {
  WriteCountedUtf16(value);
}

void TROIOCPStreamSerializer::ReadWideString(std::string_view, std::string& value, int32_t,
                                             int32_t maxLength) {
  value = ReadCountedUtf16(maxLength);
}

void TROIOCPStreamSerializer::WriteUnicodeString(std::string_view, std::string_view value,
                                                 int32_t) {
  WriteCountedUtf16(value);
}

void TROIOCPStreamSerializer::ReadUnicodeString(std::string_view, std::string& value, int32_t,
                                                int32_t maxLength) {
  value = ReadCountedUtf16(maxLength);
}

// ---- GUID, decimal, XML, binary -------------------------------------------------------------

void TROIOCPStreamSerializer::WriteGuid(std::string_view, std::string_view value, int32_t) {
  uint8_t b[16] = {};
  // An empty text writes 16 zero bytes. Any other text must parse or EConvertError is raised.
  if (!value.empty() && !ParseGuid(value, b))
    throw EConvertError("'" + std::string(value) + "' is not a valid GUID value");
  Put(b, 16);
}

void TROIOCPStreamSerializer::ReadGuid(std::string_view, std::string& value, int32_t) {
  uint8_t b[16];
  // A short read zero-fills the buffer, so it formats as the all-zero GUID instead of failing.
  GetFixed(b, 16);
  value = FormatGuid(b);
}

void TROIOCPStreamSerializer::WriteDecimal(std::string_view, const Variant& value, int32_t) {
  uint8_t b[16] = {};
  // A 16-element byte array, which is what ReadDecimal produces, is copied verbatim, so reading
  // and rewriting a decimal preserves it byte for byte.
  if (value.VarType() == (varArray | varByte) && value.ArrayElementCount() == 16) {
    std::memcpy(b, value.Bytes().data(), 16);
  } else if (!value.IsNull() && !value.IsEmpty()) {
    TDecimal d;
    if (value.VarType() == varDecimal) {
      d = value.DecimalValue();
    } else {
      d = value.AsType(varDecimal).DecimalValue();
    }
    StoreLE<uint32_t>(b, d.Lo);
    StoreLE<uint32_t>(b + 4, d.Mid);
    StoreLE<uint32_t>(b + 8, d.Hi);
    StoreLE<uint32_t>(b + 12, d.Flags);
  }
  Put(b, 16);
}

void TROIOCPStreamSerializer::ReadDecimal(std::string_view, Variant& value, int32_t) {
  std::vector<uint8_t> b(16);
  GetFixed(b.data(), 16);
  // The decimal comes back as its raw 16 bytes (Lo, Mid, Hi, Flags), not as a decimal variant.
  value = Variant::ByteArray(std::move(b));
}

void TROIOCPStreamSerializer::WriteXml(std::string_view name,
                                       const std::optional<std::string>& value, int32_t) {
  // An absent value is written as length 0, exactly like an empty string.
  WriteUTF8String(name, value ? std::string_view(*value) : std::string_view());
}

void TROIOCPStreamSerializer::ReadXml(std::string_view, std::optional<std::string>& value,
                                      int32_t) {
  std::string text = ReadCountedBytes(-1);
  // Because of the shared zero length, both an empty document and an absent one read back as
  // absent.
  if (text.empty())
    value.reset();
  else
    value = std::move(text);
}

// A null stream writes only the 0 presence byte. Otherwise it writes 1, an int32 length and the
// bytes.
void TROIOCPStreamSerializer::WriteBinary(std::string_view, TStream* value, int32_t) {
  if (value == nullptr) {
    PutLE<uint8_t>(0);
    return;
  }
  PutLE<uint8_t>(1);
  // A memory stream is written whole from its buffer, whatever its position.
  if (auto* mem = dynamic_cast<ThMemoryStream*>(value)) {
    PutLE<int32_t>(mem->Size());
    Put(mem->Memory(), mem->Size());
    return;
  }
  const int64_t size = value->GetSize();
  PutLE<int32_t>(static_cast<int32_t>(size));
  const int64_t keep = value->GetPosition();
  // Other streams are copied from offset 0 in 32 KiB chunks, and their position is restored
  // afterwards.
  value->SetPosition(0);
  uint8_t buf[32768];
  for (int64_t left = size; left > 0;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, sizeof buf));
    value->ReadBuffer(buf, n);
    Put(buf, n);
    left -= n;
  }
  value->SetPosition(keep);
}

// The output stays null when the presence byte is 0 or missing.
void TROIOCPStreamSerializer::ReadBinary(std::string_view, std::unique_ptr<TStream>& value,
                                         int32_t) {
  value.reset();
  uint8_t present = 0;
  if (!GetFixed(&present, 1) || present == 0) return;
  int32_t count = GetLE<int32_t>();
  // A negative length yields a present but empty stream.
  if (count < 0) count = 0;
  // The length must fit in the unread bytes, so SetSize never allocates more than the message
  // still holds.
  CheckCount(count, -1, 1);
  auto stream = std::make_unique<ThMemoryStream>();
  if (count > 0) {
    stream->SetSize(count);
    Get(stream->Memory(), count);
  }
  stream->SetPosition(0);
  value = std::move(stream);
}

// ---- complex types --------------------------------------------------------------------------

void TROIOCPStreamSerializer::WriteStruct(std::string_view, const TROComplexType* value,
                                          const TROClassInfo&, int32_t) {
  // The class name is written before the fields so the reader can create the right subclass, and
  // the object then writes its own fields.
  if (value == nullptr) {
    PutLE<uint8_t>(0);
    return;
  }
  PutLE<uint8_t>(1);
  WriteUTF8String("", value->ClassName());
  value->WriteComplex(*this);
}

void TROIOCPStreamSerializer::ReadStruct(std::string_view, const TROClassInfo& cls,
                                         std::unique_ptr<TROComplexType>& value, int32_t) {
  value.reset();
  uint8_t present = 0;
  if (!GetFixed(&present, 1) || present == 0) return;
  // The guard is taken before the name and fields are read, so structs nested inside ReadComplex
  // count toward the depth limit.
  TDepthGuard depth(*this);
  // Class names longer than 256 bytes raise EReadError before any lookup.
  const std::string name = ReadCountedBytes(256);
  const TROClassInfo* found = FindROClass(name);
  if (found == nullptr) throw Exception("Unknown class \"" + name + "\" found in stream.");
  // The class named in the stream must be cls or a descendant. Otherwise an unrelated registered
  // type could be built in its place.
  if (!found->InheritsFrom(cls))
    throw Exception("Unexpected class found in stream; class \"" + found->Name() +
                    "\" does not descend from \"" + cls.Name() + "\".");
  std::unique_ptr<TROComplexType> object = found->Create();
  object->ReadComplex(*this);
  value = std::move(object);
}

void TROIOCPStreamSerializer::WriteArray(std::string_view, const TROComplexType* value,
                                         const TROClassInfo&, int32_t) {
  // Writes the presence byte, then the item count, then the items as the array writes them.
  if (value == nullptr) {
    PutLE<uint8_t>(0);
    return;
  }
  const auto* array = dynamic_cast<const TROArray*>(value);
  if (array == nullptr) throw Exception(value->ClassName() + " is not an array");
  PutLE<uint8_t>(1);
  PutLE<int32_t>(array->Count());
  array->WriteItems(*this);
}

void TROIOCPStreamSerializer::ReadArray(std::string_view, const TROClassInfo& cls,
                                        std::unique_ptr<TROComplexType>& value, int32_t) {
  value.reset();
  uint8_t present = 0;
  if (!GetFixed(&present, 1) || present == 0) return;
  TDepthGuard depth(*this);
  int32_t count = GetLE<int32_t>();
  if (count < 0) count = 0;
  CheckCount(count, -1, 1);  // every item takes at least its presence byte
  CountElements(count);
  // Unlike ReadStruct, the class to create comes from cls, not from the stream.
  std::unique_ptr<TROComplexType> object = cls.Create();
  auto* array = dynamic_cast<TROArray*>(object.get());
  if (array == nullptr) throw Exception(cls.Name() + " is not an array");
  array->ReadItems(*this, count);
  value = std::move(object);
}

// A null exception writes nothing at all, not even a presence byte, so the reader must also pass
// null.
void TROIOCPStreamSerializer::WriteException(std::string_view, const EROException* value) {
  if (value != nullptr) value->WriteException(*this);
}

void TROIOCPStreamSerializer::ReadException(std::string_view, EROException* value) {
  if (value != nullptr) value->ReadException(*this);
}

// ---- variants -------------------------------------------------------------------------------

void TROIOCPStreamSerializer::WriteVariant(std::string_view, const Variant& value, int32_t) {
  WriteVariantValue(value, false);
}

void TROIOCPStreamSerializer::ReadVariant(std::string_view, Variant& value, int32_t) {
  value = ReadVariantValue(false);
}

// element is true only for items of a variant array, where booleans shrink to one byte. Arrays of
// any element type go to WriteVariantArray.
void TROIOCPStreamSerializer::WriteVariantValue(const Variant& v, bool element) {
  const TVarType t = v.VarType();
  if (v.IsArray()) {
    WriteVariantArray(v);
    return;
  }
  // Type code and payload go out in one write.
  uint8_t b[12];
  // The buffer holds the 4-byte type code and up to 8 payload bytes, so most values go out in one
  // Put.
  int32_t n = 4;
  StoreLE<int32_t>(b, t);
  switch (t) {
    case varEmpty:
    case varNull:
    case varError:  // the code alone; it reads back as the omitted-parameter error
      break;
    case varSmallint:
    case varWord:
      StoreLE<uint16_t>(b + 4, static_cast<uint16_t>(v.RawInt()));
      n += 2;
      break;
    case varInteger:
    case varLongWord:
      StoreLE<uint32_t>(b + 4, static_cast<uint32_t>(v.RawInt()));
      n += 4;
      break;
    case varShortInt:
    case varByte:
      b[4] = static_cast<uint8_t>(v.RawInt());
      n += 1;
      break;
    // Both kinds are written with the varInt64 code, so an unsigned value reads back as int64
    // unless ReadVariantArray restores it.
    case varInt64:
    case varUInt64:
      StoreLE<int32_t>(b, varInt64);
      StoreLE<int64_t>(b + 4, v.RawInt());
      n += 8;
      break;
    case varSingle:
      StoreLE<int32_t>(b + 4, FloatBits(static_cast<float>(v.RawDouble())));
      n += 4;
      break;
    case varDouble:
    case varDate:
      StoreLE<int64_t>(b + 4, DoubleBits(v.RawDouble()));
      n += 8;
      break;
    case varCurrency:
      StoreLE<int64_t>(b + 4, v.RawInt());
      n += 8;
      break;
    // Outside arrays a boolean takes 4 bytes, 0 or 1, and inside arrays it takes 1 byte.
    // ReadVariantValue uses the same element flag.
    case varBoolean:
      if (element) {
        b[4] = v.RawInt() ? 1 : 0;
        n += 1;
      } else {
        StoreLE<int32_t>(b + 4, v.RawInt() ? 1 : 0);
        n += 4;
      }
      break;
    // The code and byte length are sent together as 8 bytes, then the text bytes. All three text
    // kinds use this layout.
    case varOleStr:
    case varString:
    case varUString: {
      const std::string& bytes = v.TextBytes();
      StoreLE<int32_t>(b + 4, static_cast<int32_t>(bytes.size()));
      Put(b, 8);
      Put(bytes.data(), static_cast<int32_t>(bytes.size()));
      return;
    }
    // Dispatch values always throw: as array items with the IDispatch message, otherwise with the
    // general unsupported-type message.
    case varDispatch:
      if (element) DispatchNotSupported(t);
      UnsupportedVariant(t);
    default:
      UnsupportedVariant(t);
  }
  Put(b, n);
}

// Arrays must have exactly one dimension, and any other count throws.
void TROIOCPStreamSerializer::WriteVariantArray(const Variant& v) {
  if (!v.IsArray()) throw Exception("Variant must be Array, but is " + std::to_string(v.VarType()));
  if (v.ArrayDimCount() != 1)
    throw Exception("Variant Array DimCount must be 1 but is " + std::to_string(v.ArrayDimCount()));
  const TVarType elementType = v.ArrayElementType();
  // Byte arrays carry only a byte count, so their low bound is not kept, and ReadVariantArray
  // rebuilds them as plain byte arrays.
  if (elementType == varByte) {
    const std::vector<uint8_t>& bytes = v.Bytes();
    PutLE<int32_t>(varArray | varByte);
    PutLE<int32_t>(static_cast<int32_t>(bytes.size()));
    Put(bytes.data(), static_cast<int32_t>(bytes.size()));
    return;
  }
  // Other element types write their bounds, then every element with its own type code.
  PutLE<int32_t>(varArray | elementType);
  PutLE<int32_t>(v.ArrayLowBound());
  PutLE<int32_t>(v.ArrayHighBound());
  for (const Variant& item : v.Elements()) WriteVariantValue(item, true);
}

// element follows WriteVariantValue's flag so that array booleans are read as one byte.
Variant TROIOCPStreamSerializer::ReadVariantValue(bool element) {
  // The common scalar kinds straight from the buffer: one position update per value.
  if (fMemory != nullptr && fMemory->Position() >= 0 &&
      fMemory->Size() - fMemory->Position() >= 12) {
    // With at least 12 bytes left, any of the five common kinds fits, so their payload is read in
    // place. Other codes fall through to the general path with nothing consumed.
    const uint8_t* p = fMemory->Memory() + fMemory->Position();
    auto skip = [this](int32_t n) { fMemory->ThMemoryStream::Seek(n, soCurrent); };
    switch (LoadLE<uint32_t>(p)) {
      case varInteger:
        skip(8);
        return Variant(LoadLE<int32_t>(p + 4));
      case varInt64:
        skip(12);
        return Variant(LoadLE<int64_t>(p + 4));
      case varDouble:
        skip(12);
        return Variant(BitsDouble(LoadLE<int64_t>(p + 4)));
      case varSmallint:
        skip(6);
        return Variant(LoadLE<int16_t>(p + 4));
      case varEmpty:
        skip(4);
        return Variant();
      default:
        break;
    }
  }
  // Fewer than 4 bytes cannot hold a type code: whatever is left is consumed and Null is returned.
  if (Remaining() < 4) {
    uint8_t rest[4];
    Get(rest, 4);
    return Variant::Null();
  }
  const uint32_t code = GetLE<uint32_t>();
  switch (code) {
    case varEmpty:
      return Variant();
    case varNull:
      return Variant::Null();
    case varSmallint:
      return Variant(GetLE<int16_t>());
    case varInteger:
      return Variant(GetLE<int32_t>());
    case varSingle:
      return Variant(BitsFloat(GetLE<int32_t>()));
    case varDouble:
      return Variant(BitsDouble(GetLE<int64_t>()));
    case varCurrency:
      return Variant::FromCurrencyRaw(GetLE<int64_t>());
    case varDate:
      return Variant::FromDate(BitsDouble(GetLE<int64_t>()));
    case varOleStr:
      return Variant::FromOleStr(ReadCountedBytes(-1));
    // Only the code is stored, so every error variant reads back as the omitted-parameter error.
    case varError:
      return Variant::FromError(kVarErrorParamNotFound);
    case varBoolean:
      // Outside arrays only the low byte of the 4-byte value decides the result, so 0x100 reads as
      // false.
      if (element) return Variant(GetLE<uint8_t>() != 0);
      return Variant((GetLE<int32_t>() & 0xFF) != 0);
    case varShortInt:
      return Variant(GetLE<int8_t>());
    case varByte:
      return Variant(GetLE<uint8_t>());
    case varWord:
      return Variant(GetLE<uint16_t>());
    case varLongWord:
      return Variant(GetLE<int32_t>());  // comes back signed
    case varInt64:
      return Variant(GetLE<int64_t>());
    case varUInt64:
      return Variant(GetLE<uint64_t>());
    case varString:
      return Variant(AnsiString(ReadCountedBytes(-1)));
    case varUString:
      return Variant(ReadCountedBytes(-1));
    // A decimal is accepted only as an array item, coming back as its 16 raw bytes.
    case varDecimal:
      if (element) {
        std::vector<uint8_t> b(16);
        GetFixed(b.data(), 16);
        return Variant::ByteArray(std::move(b));
      }
      UnsupportedVariant(code);
    case varDispatch:
      if (element) DispatchNotSupported(code);
      UnsupportedVariant(code);
    default:
      // Any code with only the varArray flag above the type bits is an array and recurses through
      // ReadVariantArray. Any other code is refused.
      if ((code & ~static_cast<uint32_t>(varTypeMask)) == varArray) return ReadVariantArray(code);
      UnsupportedVariant(code);
  }
}

Variant TROIOCPStreamSerializer::ReadVariantArray(uint32_t code) {
  // Nested arrays recurse through ReadVariantValue, so the depth guard limits how deep they can
  // go.
  TDepthGuard depth(*this);
  const uint32_t elementType = code & varTypeMask;
  if (elementType == varByte) {
    int32_t n = GetLE<int32_t>();
    if (n < 0) n = 0;
    CheckCount(n, -1, 1);
    // After CheckCount, n is at most the unread bytes, so copying n bytes from the position stays
    // inside the buffer.
    if (fMemory != nullptr && n > 0) {
      // Straight from the buffer: one pass over the bytes instead of zero-filling them first.
      const uint8_t* p = fMemory->Memory() + fMemory->Position();
      std::vector<uint8_t> bytes(p, p + n);
      fMemory->ThMemoryStream::Seek(n, soCurrent);
      return Variant::ByteArray(std::move(bytes));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    Get(bytes.data(), n);
    return Variant::ByteArray(std::move(bytes));
  }
  // The element type is checked before the bounds are read, so an unsupported array consumes only
  // its type code.
  if (!ReadableElementType(elementType)) UnsupportedVariant(code);
  const int32_t low = GetLE<int32_t>();
  const int32_t high = GetLE<int32_t>();
  // Computed in 64 bits so extreme bounds cannot overflow. Bounds 1..3 give 3, high below low
  // gives 0, and INT32_MIN..INT32_MAX gives 2^32, which CheckCount then rejects.
  int64_t count = static_cast<int64_t>(high) - low + 1;
  if (count < 0) count = 0;
  CheckCount(count, -1, 4);  // every element starts with its int32 type code
  CountElements(count);
  std::vector<Variant> items;
  // The items grow with what is decoded, not with what the count declares.
  items.reserve(static_cast<size_t>(std::min<int64_t>(count, 4096)));
  // Every item is read as an element, so booleans take one byte and decimals are allowed.
  for (int64_t i = 0; i < count; ++i) {
    Variant item = ReadVariantValue(true);
    // Unsigned kinds come back signed; give them their array's kind again.
    if (elementType == varLongWord && item.VarType() == varInteger)
      item = Variant(static_cast<uint32_t>(item.RawInt()));
    else if (elementType == varUInt64 && item.VarType() == varInt64)
      item = Variant(static_cast<uint64_t>(item.RawInt()));
    items.push_back(std::move(item));
  }
  return Variant::ArrayFromItems(low, static_cast<TVarType>(elementType), std::move(items));
}

// ---- ThStreamSerializer ---------------------------------------------------------------------

void ThStreamSerializer::WritePointer(const void* ref, int32_t size) {
  // Raw bytes with no length or type prefix, so both sides must agree on the size.
  fDataStream->WriteBuffer(ref, size);
}

void ThStreamSerializer::ReadPointer(void* ref, int32_t size) {
  fDataStream->ReadBuffer(ref, size);
}

// The whole stream is compressed from offset 0 into a scratch stream. CutFrom then takes the
// result back into sourceStream, which is left rewound.
void ThStreamSerializer::ZlibCompress(ThMemoryStream& sourceStream) {
  ThMemoryStream out;
  sourceStream.SetPosition(0);
  ZCompressStream(sourceStream, out);
  sourceStream.CutFrom(out);
  sourceStream.SetPosition(0);
}

// The same shape as ZlibCompress: the whole content is inflated from offset 0, taken back through
// CutFrom and rewound.
void ThStreamSerializer::ZlibDecompress(ThMemoryStream& sourceStream) {
  ThMemoryStream out;
  sourceStream.SetPosition(0);
  ZDecompressStream(sourceStream, out);
  sourceStream.CutFrom(out);
  sourceStream.SetPosition(0);
}

}  // namespace tolvex
