#include "platform/rpc/variant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/text/text_helpers.h"

namespace tolvex {
namespace {

// These throwers carry [[noreturn]], which lets switch cases end with a call and nothing after it.
[[noreturn]] void CannotConvert(TVarType from, TVarType to) {
  throw EVariantError("Could not convert variant of type (" + VarTypeName(from) + ") into type (" +
                      VarTypeName(to) + ")");
}
[[noreturn]] void Overflow(TVarType from, TVarType to) {
  throw EVariantError("Overflow while converting variant of type (" + VarTypeName(from) +
                      ") into type (" + VarTypeName(to) + ")");
}
[[noreturn]] void BadIndex() {
  throw EVariantError("Variant or safe array index out of bounds");
}
[[noreturn]] void NotArray() {
  throw EVariantError("Variant is not an array");
}

// Lists the signed and unsigned kinds up to 64 bits. varUInt64 is left out and tested separately
// where needed.
bool IsIntegerKind(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}

bool IsTextKind(TVarType t) {
  return t == varOleStr || t == varString || t == varUString;
}

// Any bits outside the type mask, such as the array flag, disqualify a type, so arrays cannot hold
// arrays by type.
bool CanBeElement(TVarType t) {
  switch (t) {
    case varEmpty:
    case varNull:
    case varDispatch:
    case varUnknown:
      return false;
    default:
      return (t & ~varTypeMask) == 0 &&
             (IsIntegerKind(t) || IsTextKind(t) || t == varSingle || t == varDouble ||
              t == varCurrency || t == varDate || t == varError || t == varBoolean ||
              t == varVariant || t == varDecimal || t == varUInt64);
  }
}

// from_chars does not accept a leading '+', so it is removed first. The whole trimmed text must
// parse, so "12abc" fails.
bool ParseInt64(std::string_view s, int64_t& out) {
  s = TrimView(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  s = TrimView(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Out-of-range text sets an error code, and "inf" or "nan" fail the finiteness test, so the
  // callers only see finite values.
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

// The comparison is ASCII-only and case-insensitive, and strings of different lengths never match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Shortest text that reads back to the same value, with the platform's exponent form ("1E20").
std::string FloatText(double v, bool single) {
  // NaN and infinity are spelled out because their to_chars forms would not match the exponent
  // rewriting below.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                    : std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Plain forms such as "0.1" return unchanged. Only exponent forms are rewritten.
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string_view exp(s.data() + e + 1, s.size() - e - 1);
  bool negExp = false;
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    negExp = exp.front() == '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  // The exponent sign is dropped when positive and leading zeros are removed. For example, "1e+20"
  // becomes "1E20" and "1e-07" becomes "1E-7".
  return mant + "E" + (negExp ? "-" : "") + std::string(exp);
}

std::string CurrencyText(int64_t raw) {
  const bool neg = raw < 0;
  // The magnitude is negated as unsigned, so the most negative int64 does not overflow.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
  std::string s = std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    // The four fraction digits are zero-padded and then trimmed of trailing zeros. For example,
    // raw -12500 gives "1" and "2500", which becomes "-1.25".
    s += "." + f;
  }
  return neg ? "-" + s : s;
}

double DecimalToDouble(const TDecimal& d) {
  // The 96-bit mantissa is rebuilt as Hi·2^64 + Mid·2^32 + Lo in long double, then divided by ten
  // once per scale digit.
  long double m = static_cast<long double>(d.Hi) * 18446744073709551616.0L +
                  static_cast<long double>(d.Mid) * 4294967296.0L + d.Lo;
  for (int i = 0; i < d.Scale(); ++i) m /= 10;
  return static_cast<double>(d.Negative() ? -m : m);
}

// Rounds half to even and checks the range of the target kind.
int64_t RoundToInt64(double v, TVarType from, TVarType to) {
  if (!std::isfinite(v)) Overflow(from, to);
  // nearbyint rounds in the current mode, which is half-to-even by default. Only values from -2^63
  // up to but not including 2^63 fit in int64.
  const double r = std::nearbyint(v);
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) Overflow(from, to);
  return static_cast<int64_t>(r);
}

// Currency / 10000 rounded half to even.
int64_t CurrencyToInt(int64_t raw) {
  int64_t q = raw / 10000;
  int64_t r = raw % 10000;
  // The remainder takes the sign of raw, so each direction is handled separately. For example,
  // 25000 gives 2 because q is even, and -15000 gives q=-1, r=-5000, q is odd, so the result is
  // -2.
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  if (r < -5000 || (r == -5000 && (q & 1))) --q;
  return q;
}

}  // namespace

std::string VarTypeName(TVarType type) {
  // Array types read as "Array " followed by the element type's name, for example "Array Byte".
  if (type & varArray) return "Array " + VarTypeName(type & varTypeMask);
  switch (type) {
    case varEmpty:
      return "Empty";
    case varNull:
      return "Null";
    case varSmallint:
      return "Smallint";
    case varInteger:
      return "Integer";
    case varSingle:
      return "Single";
    case varDouble:
      return "Double";
    case varCurrency:
      return "Currency";
    case varDate:
      return "Date";
    case varOleStr:
      return "OleStr";
    case varDispatch:
      return "Dispatch";
    case varError:
      return "Error";
    case varBoolean:
      return "Boolean";
    case varVariant:
      return "Variant";
    case varUnknown:
      return "Unknown";
    case varDecimal:
      return "Decimal";
    case varShortInt:
      return "ShortInt";
    case varByte:
      return "Byte";
    case varWord:
      return "Word";
    case varLongWord:
      return "LongWord";
    case varInt64:
      return "Int64";
    case varUInt64:
      return "UInt64";
    case varString:
      return "String";
    case varUString:
      return "UnicodeString";
    default: {
      char buf[16];
      // Unknown codes show as '$' followed by at least four hex digits.
      std::snprintf(buf, sizeof buf, "$%.4X", static_cast<unsigned>(type));
      return buf;
    }
  }
}

// Parses an optionally signed decimal with an optional exponent into a 96-bit mantissa and a scale
// of at most 28. For example, "1.5e3" gives m=15 and scale 1, the exponent turns the scale into
// -2, and the value becomes m=1500 with scale 0.
bool TryStrToDecimal(std::string_view text, TDecimal& out) {
  std::string_view s = TrimView(text);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // kMax is the largest 96-bit mantissa, 2^96 - 1.
  constexpr unsigned __int128 kMax = (static_cast<unsigned __int128>(1) << 96) - 1;
  unsigned __int128 m = 0;
  int scale = 0;
  int digits = 0;
  bool dot = false;
  bool roundUp = false;
  bool dropping = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    if (dropping) {
      // Integer digits can never be dropped, so too large an integer part fails instead of
      // rounding.
      if (!dot) return false;  // integer part beyond 96 bits
      continue;
    }
    const unsigned __int128 next = m * 10 + static_cast<unsigned>(c - '0');
    // Fraction digits stop being kept when the mantissa would pass 96 bits or the scale reaches
    // 28.
    if (next > kMax || (dot && scale >= 28)) {
      if (!dot) return false;
      // Only the first dropped digit decides the rounding. Later digits are counted and skipped.
      roundUp = c >= '5';
      dropping = true;
      continue;
    }
    m = next;
    if (dot) ++scale;
  }
  // The text must contain at least one digit, so "", "-" and "." all fail.
  if (digits == 0) return false;
  int exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    int64_t e = 0;
    std::string_view es = s.substr(i);
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    auto [p, ec] = std::from_chars(es.data(), es.data() + es.size(), e);
    // The exponent must take up the rest of the text and lie within ±100.
    if (ec != std::errc() || p != es.data() + es.size() || e > 100 || e < -100) return false;
    exp = static_cast<int>(e);
    i = s.size();
  }
  if (i != s.size()) return false;
  // Rounding up is skipped when the mantissa is already at kMax, so the result stays within 96
  // bits.
  if (roundUp && m < kMax) ++m;
  scale -= exp;
  // A negative scale from a positive exponent is folded into the mantissa. Each factor of ten is
  // checked against 96 bits.
  while (scale < 0) {
    m *= 10;
    if (m > kMax) return false;
    ++scale;
  }
  // A scale above 28, which a negative exponent can cause, is brought down by dividing with
  // half-up rounding on each dropped digit.
  while (scale > 28) {
    const bool up = (m % 10) >= 5;
    m /= 10;
    if (up) ++m;
    --scale;
  }
  out.Lo = static_cast<uint32_t>(m);
  out.Mid = static_cast<uint32_t>(m >> 32);
  out.Hi = static_cast<uint32_t>(m >> 64);
  // The scale goes in bits 16 and up and the sign in the top bit. A zero result never carries the
  // sign.
  out.Flags = (static_cast<uint32_t>(scale) << 16) | (neg && m != 0 ? 0x80000000u : 0);
  return true;
}

// Formats the mantissa in decimal and places the point by scale, capped at 28. For example, m=5
// with scale 3 pads "5" to "0005" and gives "0.005", and m=1500 with scale 3 gives "1.500", which
// trims to "1.5".
std::string DecimalToStr(const TDecimal& d) {
  unsigned __int128 m = (static_cast<unsigned __int128>(d.Hi) << 64) |
                        (static_cast<unsigned __int128>(d.Mid) << 32) | d.Lo;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  const int scale = std::min(d.Scale(), 28);
  if (scale > 0) {
    if (static_cast<int>(digits.size()) <= scale)
      digits.insert(0, static_cast<size_t>(scale + 1 - static_cast<int>(digits.size())), '0');
    digits.insert(digits.size() - static_cast<size_t>(scale), ".");
    while (digits.back() == '0') digits.pop_back();
    // A fraction made only of zeros leaves a bare point, which is removed here.
    if (digits.back() == '.') digits.pop_back();
  }
  // A sign on a zero mantissa is not printed.
  if (d.Negative() && digits != "0") digits.insert(0, "-");
  return digits;
}

// ---- construction, copy, move -------------------------------------------------------------

Variant::Variant(const Variant& other) : fType(other.fType), fNum(other.fNum), fStr(other.fStr) {
  // The array block is owned, so a copy duplicates it instead of sharing it.
  if (other.fArray) fArray = std::make_unique<TVarArray>(*other.fArray);
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The copy is built before anything is replaced, so a throwing copy leaves this variant as it
    // was.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Variant::Clear() noexcept {
  fType = varEmpty;
  fNum.i = 0;
  fStr.clear();
  fArray.reset();
}

Variant Variant::Null() noexcept {
  Variant v;
  v.fType = varNull;
  return v;
}

Variant Variant::FromDate(TDateTime value) noexcept {
  Variant v(value);
  v.fType = varDate;
  return v;
}

Variant Variant::FromCurrency(double value) {
  // Currency is stored as value·10000 rounded. For example, 1.23456 becomes 12346.
  const double scaled = std::nearbyint(value * 10000.0);
  if (!std::isfinite(scaled) || scaled < -9223372036854775808.0 || scaled >= 9223372036854775808.0)
    Overflow(varDouble, varCurrency);
  return FromCurrencyRaw(static_cast<int64_t>(scaled));
}

Variant Variant::FromCurrencyRaw(int64_t scaled) noexcept {
  Variant v;
  v.fType = varCurrency;
  v.fNum.i = scaled;
  return v;
}

Variant Variant::FromError(int32_t code) noexcept {
  Variant v;
  v.fType = varError;
  v.fNum.i = code;
  return v;
}

Variant Variant::FromDecimal(const TDecimal& value) noexcept {
  Variant v;
  v.fType = varDecimal;
  v.fNum.w[0] = value.Lo;
  v.fNum.w[1] = value.Mid;
  v.fNum.w[2] = value.Hi;
  v.fNum.w[3] = value.Flags;
  return v;
}

Variant Variant::FromOleStr(std::string utf8) noexcept {
  Variant v(std::move(utf8));
  v.fType = varOleStr;
  return v;
}

Variant Variant::ByteArray(std::vector<uint8_t> bytes) noexcept {
  Variant v;
  // A byte array is one-dimensional from 0, and its data sits in ByteItems, not Items.
  v.fType = varArray | varByte;
  v.fArray = std::make_unique<TVarArray>();
  v.fArray->ElementType = varByte;
  v.fArray->Bounds.push_back({0, static_cast<int32_t>(bytes.size())});
  v.fArray->ByteItems = std::move(bytes);
  return v;
}

Variant Variant::ByteArray(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return ByteArray(std::vector<uint8_t>(p, p + size));
}

Variant Variant::CreateArray(std::vector<TVarArrayBound> bounds, TVarType elementType) {
  // Arrays need at least one dimension and an element type allowed by CanBeElement.
  if (!CanBeElement(elementType) || bounds.empty()) CannotConvert(elementType, varArray);
  int64_t total = 1;
  for (const auto& b : bounds) {
    if (b.ElementCount < 0) BadIndex();
    total *= b.ElementCount;
    // The running product is checked after each dimension, so bounds {0,3} and {1,4} give 12
    // elements, and a product past int32 max raises before anything is allocated.
    if (total > std::numeric_limits<int32_t>::max()) BadIndex();
  }
  Variant v;
  v.fType = varArray | elementType;
  v.fArray = std::make_unique<TVarArray>();
  v.fArray->ElementType = elementType;
  v.fArray->Bounds = std::move(bounds);
  if (elementType == varByte) {
    v.fArray->ByteItems.assign(static_cast<size_t>(total), 0);
  } else {
    Variant zero;
    // Elements start as zero of the element type. For varVariant elements, they start as Empty.
    if (elementType != varVariant) zero.fType = elementType;
    v.fArray->Items.assign(static_cast<size_t>(total), zero);
  }
  return v;
}

Variant Variant::CreateArray(int32_t low, int32_t high, TVarType elementType) {
  // A high bound one below the low bound gives an empty array. A lower high bound raises.
  const int64_t count = static_cast<int64_t>(high) - low + 1;
  if (count < 0 || count > std::numeric_limits<int32_t>::max()) BadIndex();
  return CreateArray(std::vector<TVarArrayBound>{{low, static_cast<int32_t>(count)}}, elementType);
}

Variant Variant::ArrayOf(std::vector<Variant> items) {
  Variant v;
  v.fType = varArray | varVariant;
  v.fArray = std::make_unique<TVarArray>();
  v.fArray->ElementType = varVariant;
  v.fArray->Bounds.push_back({0, static_cast<int32_t>(items.size())});
  v.fArray->Items = std::move(items);
  return v;
}

Variant Variant::ArrayFromItems(int32_t low, TVarType elementType, std::vector<Variant> items) {
  // Byte element type is refused here because these items are Variants, not bytes.
  if (!CanBeElement(elementType) || elementType == varByte) CannotConvert(elementType, varArray);
  if (items.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) BadIndex();
  // Each item is converted to the element type, so a failing conversion raises before the array
  // exists.
  if (elementType != varVariant)
    for (Variant& item : items)
      if (item.fType != elementType) item = item.AsType(elementType);
  Variant v;
  v.fType = varArray | elementType;
  v.fArray = std::make_unique<TVarArray>();
  v.fArray->ElementType = elementType;
  v.fArray->Bounds.push_back({low, static_cast<int32_t>(items.size())});
  v.fArray->Items = std::move(items);
  return v;
}

Variant Variant::ArrayOf(std::initializer_list<Variant> items) {
  return ArrayOf(std::vector<Variant>(items));
}

// ---- kinds --------------------------------------------------------------------------------

bool Variant::IsNumeric() const noexcept {
  return IsIntegerKind(fType) || fType == varUInt64 || fType == varSingle || fType == varDouble ||
         fType == varCurrency || fType == varDecimal;
}

bool Variant::IsText() const noexcept {
  return IsTextKind(fType);
}

// ---- conversions --------------------------------------------------------------------------

std::string Variant::Utf8Text() const {
  return fType == varString ? AnsiToUtf8(std::string_view(fStr)) : fStr;
}

int64_t Variant::ToInt64() const {
  switch (fType) {
    case varEmpty:
      return 0;
    case varBoolean:
      // True converts to -1, so AsType(varByte) of True overflows while AsType(varSmallint) gives
      // -1.
      return fNum.i ? -1 : 0;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return fNum.i;
    case varUInt64:
      if (fNum.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        Overflow(fType, varInt64);
      return fNum.i;
    case varSingle:
    case varDouble:
    case varDate:
      return RoundToInt64(fNum.d, fType, varInt64);
    case varCurrency:
      return CurrencyToInt(fNum.i);
    case varDecimal:
      return RoundToInt64(DecimalToDouble(DecimalValue()), fType, varInt64);
    case varOleStr:
    case varString:
    case varUString: {
      const std::string text = Utf8Text();
      int64_t i;
      // Integer text is parsed exactly first. Only otherwise is it parsed as a double and rounded,
      // so "12.5" gives 12.
      if (ParseInt64(text, i)) return i;
      double d;
      if (ParseDouble(text, d)) return RoundToInt64(d, fType, varInt64);
      CannotConvert(fType, varInt64);
    }
    default:
      CannotConvert(fType, varInt64);
  }
}

int32_t Variant::ToInteger() const {
  int64_t v;
  try {
    v = ToInt64();
  } catch (const EVariantError&) {
    // Kinds that cannot be numbers report a conversion failure. Any other failure of ToInt64 is
    // reported as an overflow into Integer.
    if (fType == varNull || IsArray() || IsText() || fType == varError)
      CannotConvert(fType, varInteger);
    Overflow(fType, varInteger);
  }
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    Overflow(fType, varInteger);
  return static_cast<int32_t>(v);
}

double Variant::ToDouble() const {
  switch (fType) {
    case varEmpty:
      return 0;
    case varBoolean:
      return fNum.i ? -1 : 0;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return static_cast<double>(fNum.i);
    case varUInt64:
      return static_cast<double>(fNum.u);
    case varSingle:
    case varDouble:
    case varDate:
      return fNum.d;
    case varCurrency:
      return static_cast<double>(fNum.i) / 10000.0;
    case varDecimal:
      return DecimalToDouble(DecimalValue());
    case varOleStr:
    case varString:
    case varUString: {
      double d;
      if (ParseDouble(Utf8Text(), d)) return d;
      CannotConvert(fType, varDouble);
    }
    default:
      CannotConvert(fType, varDouble);
  }
}

bool Variant::ToBoolean() const {
  if (IsText()) {
    const std::string text = Utf8Text();
    const std::string_view t = TrimView(text);
    // Text accepts "true" or "false" in any case and surrounding spaces, or any number, where
    // non-zero means true.
    if (EqualsIgnoreCase(t, "true")) return true;
    if (EqualsIgnoreCase(t, "false")) return false;
    double d;
    if (ParseDouble(t, d)) return d != 0;
    CannotConvert(fType, varBoolean);
  }
  switch (fType) {
    case varEmpty:
      return false;
    case varBoolean:
      return fNum.i != 0;
    case varSingle:
    case varDouble:
    case varDate:
      return fNum.d != 0;
    case varDecimal:
      return DecimalToDouble(DecimalValue()) != 0;
    default:
      if (IsIntegerKind(fType) || fType == varUInt64 || fType == varCurrency) return fNum.i != 0;
      CannotConvert(fType, varBoolean);
  }
}

TDateTime Variant::ToDateTime() const {
  if (IsText()) {
    TDateTime d;
    const std::string text = Utf8Text();
    // Date text is tried before a plain number, so "2" is read as a number only if it is not a
    // valid date.
    if (TryStrToDateTime(TrimView(text), d)) return d;
    double f;
    if (ParseDouble(text, f)) return f;
    CannotConvert(fType, varDate);
  }
  if (fType == varNull || IsArray() || fType == varError) CannotConvert(fType, varDate);
  return ToDouble();
}

int64_t Variant::ToCurrencyRaw() const {
  if (fType == varCurrency) return fNum.i;
  if (IsIntegerKind(fType) || fType == varBoolean || fType == varEmpty) {
    const int64_t v = ToInt64();
    // The bounds are checked before multiplying, so v·10000 cannot overflow.
    if (v > std::numeric_limits<int64_t>::max() / 10000 ||
        v < std::numeric_limits<int64_t>::min() / 10000)
      Overflow(fType, varCurrency);
    return v * 10000;
  }
  if (IsText()) {
    // Through the decimal form so that "0.1" is exact.
    TDecimal d;
    const std::string text = Utf8Text();
    // Text goes through the decimal path, so "0.1" becomes mantissa 1 at scale 1, which is then
    // scaled to 1000.
    if (TryStrToDecimal(text, d)) return FromDecimal(d).ToCurrencyRaw();
    CannotConvert(fType, varCurrency);
  }
  if (fType == varDecimal) {
    const TDecimal dec = DecimalValue();
    unsigned __int128 m = (static_cast<unsigned __int128>(dec.Hi) << 64) |
                          (static_cast<unsigned __int128>(dec.Mid) << 32) | dec.Lo;
    int scale = dec.Scale();
    // The mantissa is brought to scale 4, the currency scale, by multiplying or by dividing with
    // half-up rounding. For example, 1.23456 at scale 5 becomes 12346.
    for (; scale < 4; ++scale) m *= 10;
    for (; scale > 4; --scale) {
      const bool up = m % 10 >= 5;
      m /= 10;
      if (up) ++m;
    }
    // Only the magnitude is limited to int64 max before the sign is applied.
    if (m > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
      Overflow(fType, varCurrency);
    const int64_t r = static_cast<int64_t>(m);
    return dec.Negative() ? -r : r;
  }
  const double d = ToDouble();
  // Floating kinds, including dates, are scaled and rounded the same way as FromCurrency.
  const double s = std::nearbyint(d * 10000.0);
  if (!std::isfinite(s) || s < -9223372036854775808.0 || s >= 9223372036854775808.0)
    Overflow(fType, varCurrency);
  return static_cast<int64_t>(s);
}

std::string Variant::ToString() const {
  switch (fType) {
    case varEmpty:
    case varNull:
      return std::string();
    case varBoolean:
      // Error codes print as signed 32-bit numbers, and integer kinds print as their int64 value.
      return fNum.i ? "True" : "False";
    case varUInt64:
      return std::to_string(fNum.u);
    case varSingle:
      return FloatText(fNum.d, true);
    case varDouble:
      return FloatText(fNum.d, false);
    case varCurrency:
      return CurrencyText(fNum.i);
    case varDate:
      // Only dates of the years 1 .. 9999 have a text.
      if (!(fNum.d > -693594.0 && fNum.d < 2958466.0)) CannotConvert(fType, varUString);
      return DateTimeToStr(fNum.d);
    case varError:
      return std::to_string(static_cast<int32_t>(fNum.i));
    case varDecimal:
      return DecimalToStr(DecimalValue());
    case varOleStr:
    case varUString:
      return fStr;
    case varString:
      return AnsiToUtf8(std::string_view(fStr));
    default:
      if (IsIntegerKind(fType)) return std::to_string(fNum.i);
      CannotConvert(fType, varUString);
  }
}

AnsiString Variant::ToAnsiString() const {
  // An AnsiString variant returns its bytes unchanged, while other kinds go through UTF-8 text and
  // are then converted.
  if (fType == varString) return AnsiString(fStr);
  return Utf8ToAnsi(ToString());
}

Variant Variant::AsType(TVarType type) const {
  // The same non-array type returns a copy. Array variants convert only to their own exact type.
  if (type == fType && !IsArray()) return *this;
  if (IsArray() || (type & varArray)) {
    if (type == fType) return *this;
    CannotConvert(fType, type);
  }
  // Empty is reachable from any scalar. Null converts only to Null, and only Null converts to
  // Null.
  if (type == varEmpty) return Variant();
  if (fType == varNull) {
    if (type == varNull) return *this;
    CannotConvert(fType, type);
  }
  if (type == varNull) CannotConvert(fType, type);
  // Narrow integer targets go through ToInt64 and a range check. For example, 300 into varByte
  // overflows, and a double of 1e30 overflows instead of failing to convert.
  auto checkedInt = [&](int64_t lo, int64_t hi) {
    int64_t v;
    try {
      v = ToInt64();
    } catch (const EVariantError&) {
      if (IsText() || fType == varError) CannotConvert(fType, type);
      Overflow(fType, type);
    }
    if (v < lo || v > hi) Overflow(fType, type);
    Variant r;
    r.fType = type;
    r.fNum.i = v;
    return r;
  };
  switch (type) {
    case varSmallint:
      return checkedInt(INT16_MIN, INT16_MAX);
    case varInteger:
      return checkedInt(INT32_MIN, INT32_MAX);
    case varShortInt:
      return checkedInt(INT8_MIN, INT8_MAX);
    case varByte:
      return checkedInt(0, UINT8_MAX);
    case varWord:
      return checkedInt(0, UINT16_MAX);
    case varLongWord:
      return checkedInt(0, UINT32_MAX);
    case varInt64:
      return Variant(static_cast<int64_t>(ToInt64()));
    case varUInt64: {
      if (fType == varUInt64) return *this;
      const int64_t v = ToInt64();
      // Negative values, including True at -1, overflow into UInt64.
      if (v < 0) Overflow(fType, type);
      return Variant(static_cast<uint64_t>(v));
    }
    case varSingle: {
      const double d = ToDouble();
      // A finite double beyond float range overflows. NaN and infinities are passed through.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        Overflow(fType, type);
      return Variant(static_cast<float>(d));
    }
    case varDouble:
      return Variant(ToDouble());
    case varDate:
      return FromDate(ToDateTime());
    case varCurrency:
      return FromCurrencyRaw(ToCurrencyRaw());
    case varBoolean:
      return Variant(ToBoolean());
    case varOleStr:
      return FromOleStr(ToString());
    case varUString:
      return Variant(ToString());
    case varString:
      return Variant(ToAnsiString());
    case varDecimal: {
      TDecimal d;
      // Floats use their shortest text, and other kinds use ToString before parsing as a decimal.
      std::string text = fType == varDouble || fType == varSingle
                             ? FloatText(fNum.d, fType == varSingle)
                             : ToString();
      // A Boolean reads as "-1" or "0" here, matching its numeric value, not "True" or "False".
      if (fType == varBoolean) text = fNum.i ? "-1" : "0";
      if (!TryStrToDecimal(text, d)) CannotConvert(fType, type);
      return FromDecimal(d);
    }
    case varError:
      // Error codes can be made only from integer kinds and are truncated to 32 bits.
      if (IsIntegerKind(fType)) return FromError(static_cast<int32_t>(fNum.i));
      CannotConvert(fType, type);
    default:
      CannotConvert(fType, type);
  }
}

const std::string& Variant::TextBytes() const {
  if (!IsText()) CannotConvert(fType, varUString);
  return fStr;
}

TDecimal Variant::DecimalValue() const {
  if (fType != varDecimal) CannotConvert(fType, varDecimal);
  return TDecimal{fNum.w[0], fNum.w[1], fNum.w[2], fNum.w[3]};
}

int32_t Variant::ErrorCode() const {
  if (fType != varError) CannotConvert(fType, varError);
  return static_cast<int32_t>(fNum.i);
}

// ---- arrays -------------------------------------------------------------------------------

int Variant::ArrayDimCount() const {
  if (!fArray) NotArray();
  return static_cast<int>(fArray->Bounds.size());
}

int32_t Variant::ArrayLowBound(int dim) const {
  if (!fArray) NotArray();
  if (dim < 1 || dim > static_cast<int>(fArray->Bounds.size())) BadIndex();
  return fArray->Bounds[static_cast<size_t>(dim - 1)].LowBound;
}

int32_t Variant::ArrayHighBound(int dim) const {
  if (!fArray) NotArray();
  if (dim < 1 || dim > static_cast<int>(fArray->Bounds.size())) BadIndex();
  const auto& b = fArray->Bounds[static_cast<size_t>(dim - 1)];
  // The sum is done in 64 bits and then narrowed.
  return static_cast<int32_t>(static_cast<int64_t>(b.LowBound) + b.ElementCount - 1);
}

TVarType Variant::ArrayElementType() const {
  if (!fArray) NotArray();
  return fArray->ElementType;
}

int32_t Variant::ArrayElementCount() const {
  if (!fArray) NotArray();
  return static_cast<int32_t>(fArray->ElementType == varByte ? fArray->ByteItems.size()
                                                             : fArray->Items.size());
}

Variant Variant::GetElement(int32_t index) const {
  if (!fArray) NotArray();
  if (fArray->Bounds.size() != 1) BadIndex();
  // The index is relative to the low bound. For example, with low bound 1 and 3 elements, index 3
  // maps to flat position 2, and index 0 raises.
  const int64_t flat = static_cast<int64_t>(index) - fArray->Bounds[0].LowBound;
  if (flat < 0 || flat >= fArray->Bounds[0].ElementCount) BadIndex();
  return GetElementAt(static_cast<int32_t>(flat));
}

void Variant::PutElement(int32_t index, const Variant& value) {
  if (!fArray) NotArray();
  if (fArray->Bounds.size() != 1) BadIndex();
  const int64_t flat = static_cast<int64_t>(index) - fArray->Bounds[0].LowBound;
  if (flat < 0 || flat >= fArray->Bounds[0].ElementCount) BadIndex();
  PutElementAt(static_cast<int32_t>(flat), value);
}

Variant Variant::GetElementAt(int32_t flat) const {
  if (!fArray) NotArray();
  if (flat < 0 || flat >= ArrayElementCount()) BadIndex();
  // Byte elements are returned as new Byte variants built from the stored byte.
  if (fArray->ElementType == varByte) return Variant(fArray->ByteItems[static_cast<size_t>(flat)]);
  return fArray->Items[static_cast<size_t>(flat)];
}

void Variant::PutElementAt(int32_t flat, const Variant& value) {
  if (!fArray) NotArray();
  if (flat < 0 || flat >= ArrayElementCount()) BadIndex();
  const TVarType et = fArray->ElementType;
  // Stored values always match the element type. Bytes pass a range check through AsType(varByte),
  // and varVariant arrays store the value as given.
  if (et == varByte) {
    fArray->ByteItems[static_cast<size_t>(flat)] =
        static_cast<uint8_t>(value.AsType(varByte).fNum.i);
  } else if (et == varVariant) {
    fArray->Items[static_cast<size_t>(flat)] = value;
  } else {
    fArray->Items[static_cast<size_t>(flat)] = value.AsType(et);
  }
}

const std::vector<Variant>& Variant::Elements() const {
  if (!fArray) NotArray();
  // A byte array has no Variant items, so it must be read through Bytes.
  if (fArray->ElementType == varByte) CannotConvert(fType, varArray | varVariant);
  return fArray->Items;
}

const std::vector<uint8_t>& Variant::Bytes() const {
  if (fType != (varArray | varByte)) CannotConvert(fType, varArray | varByte);
  return fArray->ByteItems;
}

std::vector<uint8_t>& Variant::MutableBytes() {
  if (fType != (varArray | varByte)) CannotConvert(fType, varArray | varByte);
  return fArray->ByteItems;
}

std::vector<uint8_t> Variant::TakeBytes() {
  if (fType != (varArray | varByte)) CannotConvert(fType, varArray | varByte);
  std::vector<uint8_t> out = std::move(fArray->ByteItems);
  // After the bytes are moved out, the variant becomes Empty instead of an array with an empty
  // byte vector.
  Clear();
  return out;
}

bool operator==(const Variant& a, const Variant& b) {
  // Types must match exactly, so Integer 1 and Int64 1 are unequal.
  if (a.fType != b.fType) return false;
  if (a.IsArray()) {
    const TVarArray& x = *a.fArray;
    const TVarArray& y = *b.fArray;
    // Both storages are compared. The one a given element type does not use is empty on both
    // sides.
    return x.ElementType == y.ElementType && x.Bounds == y.Bounds && x.ByteItems == y.ByteItems &&
           x.Items == y.Items;
  }
  switch (a.fType) {
    case varEmpty:
    case varNull:
      return true;
    case varSingle:
    case varDouble:
    case varDate:
      // Floating values use ==, so a NaN never equals itself.
      return a.fNum.d == b.fNum.d;
    case varDecimal:
      return a.DecimalValue() == b.DecimalValue();
    case varOleStr:
    case varString:
    case varUString:
      return a.fStr == b.fStr;
    default:
      return a.fNum.i == b.fNum.i;
  }
}

}  // namespace tolvex
