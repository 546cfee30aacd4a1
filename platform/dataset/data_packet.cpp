/*
 * Encodes and decodes the binary data packets and delta packets: a fixed header, optional
 * parameters, field descriptions, then rows of cells. TPacketWriter takes the fields first and
 * then the rows cell by cell. It writes the head when the first row begins and patches the row
 * count in Finish, and metadata added after that makes Finish write the head again. TPacketReader
 * validates the header and the field descriptions when it is built; NextRow then walks one row at
 * a time, checking every length against the bytes left, and Value turns a cell of the current row
 * into a Variant. Integers are little-endian throughout, and every failure throws
 * EDataPacketError.
 */
#include "platform/dataset/data_packet.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "platform/core/huge_pages.h"

namespace tolvex {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'V', 'D', 'P'};
// Magic (4), version (1), kind (1), reserved (2), field count (4) and row count (4) make 16 bytes,
// which puts the row count at offset 12, where Finish patches it.
constexpr size_t kHeaderSize = 4 + 1 + 1 + 2 + 4 + 4;
// name length (2) + type (1) + size (4) + attributes (1) + param count (4)
constexpr size_t kMinFieldSize = 12;
// name length (2) + flags (1) + value tag (1)
constexpr size_t kMinParamSize = 4;
// Room kept ahead of the packet's next row (a row that needs more grows the buffer itself).
constexpr size_t kRowSlack = 4096;

// The first byte of every encoded Variant; ReadValue and WriteValue must agree on these numbers.
enum ValueTag : uint8_t {
  vtEmpty = 0,
  vtNull = 1,
  vtBoolean = 2,
  vtInteger = 3,
  vtInt64 = 4,
  vtDouble = 5,
  vtCurrency = 6,
  vtDate = 7,
  vtUnicode = 8,
  vtAnsi = 9,
  vtBytes = 10,
  vtArray = 11,
};

// Dates outside the years 1 to 9999 (and NaN) cannot be shown or converted.
constexpr double kMinDate = -693593.0;  // 0001-01-01
constexpr double kMaxDate = 2958466.0;  // 10000-01-01
// A half-open range, so kMaxDate itself is refused; NaN fails both comparisons and is refused too.
bool ValidDate(double d) {
  return d >= kMinDate && d < kMaxDate;
}

[[noreturn]] void Fail(const std::string& what) {
  throw EDataPacketError("Invalid data packet: " + what);
}

void PutU8(std::vector<uint8_t>& out, uint8_t v) {
  out.push_back(v);
}
// The low byte goes first, the order in which LoadLE and Load16 read values back.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  out.insert(out.end(), b, b + 2);
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + 4);
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + 8);
}
void PutF64(std::vector<uint8_t>& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  PutU64(out, bits);
}
// A 32-bit length prefix followed by the bytes; a longer value throws rather than letting the
// length wrap.
void PutBytes(std::vector<uint8_t>& out, std::string_view b) {
  if (b.size() > 0xFFFFFFFFu) throw EDataPacketError("Data packet value too large");
  PutU32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
// Names carry a 16-bit length, so at most 65535 bytes.
void PutName(std::vector<uint8_t>& out, std::string_view name) {
  if (name.size() > 0xFFFF) throw EDataPacketError("Data packet name too long");
  PutU16(out, static_cast<uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

// Builds the value from the highest byte down: bytes 34 12 give 0x1234.
uint64_t LoadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// Fixed widths, written so that the compiler makes each one load.
inline uint64_t Load16(const uint8_t* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8;
}
inline uint64_t Load32(const uint8_t* p) {
  return Load16(p) | Load16(p + 2) << 16;
}
inline uint64_t Load64(const uint8_t* p) {
  return Load32(p) | Load32(p + 4) << 32;
}

// The extra check NextRow applies to a fixed cell, resolved per field in ParseMetadata.
constexpr uint8_t kCheckBoolean = 1;
constexpr uint8_t kCheckDate = 2;

// Bounds-checked cursor over hostile bytes.
class Cursor {
 public:
  // The position is held by reference, so a Cursor built over a reader's fPos leaves that position
  // advanced after the Cursor is gone.
  Cursor(const uint8_t* data, size_t size, size_t& pos) : fData(data), fSize(size), fPos(pos) {}
  size_t Left() const { return fSize - fPos; }
  // Compares n with the bytes left instead of adding it to fPos, so a huge n read from the data
  // cannot overflow the sum.
  const uint8_t* Take(size_t n, const char* what) {
    if (n > Left()) Fail(std::string("truncated ") + what);
    const uint8_t* p = fData + fPos;
    fPos += n;
    return p;
  }
  uint8_t U8(const char* what) { return *Take(1, what); }
  uint16_t U16(const char* what) { return static_cast<uint16_t>(LoadLE(Take(2, what), 2)); }
  uint32_t U32(const char* what) { return static_cast<uint32_t>(LoadLE(Take(4, what), 4)); }
  uint64_t U64(const char* what) { return LoadLE(Take(8, what), 8); }
  double F64(const char* what) {
    uint64_t bits = U64(what);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  // The view points into the packet bytes; nothing is copied.
  std::string_view Bytes(const char* what) {
    uint32_t n = U32(what);
    const uint8_t* p = Take(n, what);
    return {reinterpret_cast<const char*>(p), n};
  }
  std::string Name(const char* what) {
    uint16_t n = U16(what);
    const uint8_t* p = Take(n, what);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t& fPos;
};

// Bounds the recursion of nested arrays on both reading and writing, so a malformed packet cannot
// run the stack out.
constexpr int kMaxValueDepth = 8;

// Integers and currency are read as unsigned bits and then cast, so 0xFFFFFFFF read as an integer
// becomes -1.
Variant ReadValue(Cursor& c, int depth) {
  uint8_t tag = c.U8("value");
  switch (tag) {
    case vtEmpty:
      return Variant();
    case vtNull:
      return Variant::Null();
    case vtBoolean: {
      uint8_t b = c.U8("value");
      if (b > 1) Fail("bad boolean value");
      return Variant(b != 0);
    }
    case vtInteger:
      return Variant(static_cast<int32_t>(c.U32("value")));
    case vtInt64:
      return Variant(static_cast<long long>(c.U64("value")));
    case vtDouble:
      return Variant(c.F64("value"));
    case vtCurrency:
      return Variant::FromCurrencyRaw(static_cast<int64_t>(c.U64("value")));
    case vtDate: {
      double d = c.F64("value");
      if (!ValidDate(d)) Fail("date out of range");
      return Variant::FromDate(d);
    }
    case vtUnicode:
      return Variant(std::string(c.Bytes("value")));
    case vtAnsi:
      return Variant(AnsiString(c.Bytes("value")));
    case vtBytes: {
      std::string_view b = c.Bytes("value");
      return Variant::ByteArray(b.data(), b.size());
    }
    case vtArray: {
      if (depth >= kMaxValueDepth) Fail("values nested too deeply");
      uint32_t n = c.U32("value");
      if (n > c.Left()) Fail("bad array length");  // every element takes at least one byte
      std::vector<Variant> items;
      items.reserve(n);
      for (uint32_t i = 0; i < n; ++i) items.push_back(ReadValue(c, depth + 1));
      return Variant::ArrayOf(std::move(items));
    }
    default:
      Fail("unknown value tag " + std::to_string(tag));
  }
}

// The inverse of ReadValue: each Variant kind is mapped to one tag.
void WriteValue(std::vector<uint8_t>& out, const Variant& v, int depth) {
  TVarType t = v.VarType();
  if (v.IsArray()) {
    // A byte array goes as one counted run of bytes, not as an array of one-byte values.
    if ((t & varTypeMask) == varByte) {
      const auto& b = v.Bytes();
      PutU8(out, vtBytes);
      PutBytes(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    // Only one-dimensional arrays within the same depth limit that the reader enforces.
    if (depth >= kMaxValueDepth || v.ArrayDimCount() != 1)
      throw EDataPacketError("Data packet value not supported: " + VarTypeName(t));
    PutU8(out, vtArray);
    int32_t n = v.ArrayElementCount();
    PutU32(out, static_cast<uint32_t>(n));
    for (int32_t i = 0; i < n; ++i) WriteValue(out, v.GetElementAt(i), depth + 1);
    return;
  }
  switch (t) {
    case varEmpty:
      PutU8(out, vtEmpty);
      return;
    case varNull:
      PutU8(out, vtNull);
      return;
    case varBoolean:
      PutU8(out, vtBoolean);
      PutU8(out, v.RawInt() != 0 ? 1 : 0);
      return;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
      PutU8(out, vtInteger);
      PutU32(out, static_cast<uint32_t>(v.RawInt()));
      return;
    // varLongWord goes with the 64-bit kinds because its values above 2147483647 would not survive
    // a 32-bit signed cell.
    case varLongWord:
    case varInt64:
    case varUInt64:
      PutU8(out, vtInt64);
      PutU64(out, static_cast<uint64_t>(v.RawInt()));
      return;
    case varSingle:
    case varDouble:
      PutU8(out, vtDouble);
      PutF64(out, v.RawDouble());
      return;
    // Currency keeps its raw scaled integer rather than a double, so no precision is lost.
    case varCurrency:
      PutU8(out, vtCurrency);
      PutU64(out, static_cast<uint64_t>(v.RawInt()));
      return;
    case varDate:
      PutU8(out, vtDate);
      PutF64(out, v.RawDouble());
      return;
    case varOleStr:
    case varUString:
      PutU8(out, vtUnicode);
      PutBytes(out, v.TextBytes());
      return;
    case varString:
      PutU8(out, vtAnsi);
      PutBytes(out, v.TextBytes());
      return;
    default:
      throw EDataPacketError("Data packet value not supported: " + VarTypeName(t));
  }
}

// The count, then for each parameter its name, its include-in-delta flag as 0 or 1 and its value,
// the order ReadParams reads back.
void WriteParams(std::vector<uint8_t>& out, const TOptionalParams& params) {
  PutU32(out, static_cast<uint32_t>(params.Items().size()));
  for (const auto& p : params.Items()) {
    PutName(out, p.Name);
    PutU8(out, p.IncludeInDelta ? 1 : 0);
    WriteValue(out, p.Value, 0);
  }
}

void ReadParams(Cursor& c, TOptionalParams& params) {
  uint32_t n = c.U32("optional parameters");
  // Each parameter takes at least 4 bytes, so a count above the bytes left divided by 4 is refused
  // before the loop runs.
  if (n > c.Left() / kMinParamSize) Fail("bad optional parameter count");
  for (uint32_t i = 0; i < n; ++i) {
    std::string name = c.Name("optional parameter");
    if (name.empty()) Fail("empty optional parameter name");
    uint8_t flags = c.U8("optional parameter");
    if (flags > 1) Fail("bad optional parameter flags");
    Variant value = ReadValue(c, 0);
    // Find compares names case-insensitively, so two names that differ only in case count as
    // duplicates.
    if (params.Find(name)) Fail("duplicate optional parameter " + name);
    params.Set(name, std::move(value), flags != 0);
  }
}

// Bytes of a fixed-size cell of this kind; 0 for counted kinds.
int FixedCellSize(TFieldType t) {
  switch (t) {
    case TFieldType::ftSmallint:
      return 2;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      return 4;
    case TFieldType::ftBoolean:
      return 1;
    case TFieldType::ftLargeint:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      return 8;
    default:
      return 0;
  }
}

// The cells held as a double; BCD is not among them, as it is held as a scaled 64-bit integer.
bool IsFloatCell(TFieldType t) {
  return t == TFieldType::ftFloat || t == TFieldType::ftCurrency || IsDateTimeType(t);
}

}  // namespace

// Indexed by the enum value, so the table order must follow TFieldType; any value past the table
// gives Unknown.
std::string_view FieldTypeName(TFieldType t) {
  static constexpr std::string_view kNames[kFieldTypeCount] = {
      "Unknown", "String",   "WideString", "Smallint", "Integer", "Largeint",
      "AutoInc", "Float",    "Currency",   "BCD",      "Boolean", "Date",
      "Time",    "DateTime", "Memo",       "WideMemo", "Blob"};
  auto i = static_cast<size_t>(t);
  return i < kFieldTypeCount ? kNames[i] : "Unknown";
}

// ---- optional parameters ----

const TOptionalParam* TOptionalParams::Find(std::string_view name) const {
  // Lengths are compared first and strncasecmp runs over exactly that many bytes, so neither name
  // has to be null-terminated.
  for (const auto& p : fItems)
    if (p.Name.size() == name.size() && strncasecmp(p.Name.data(), name.data(), name.size()) == 0)
      return &p;
  return nullptr;
}

// An existing parameter gets the new value and flag in place and keeps its position; a new name is
// appended.
void TOptionalParams::Set(std::string_view name, Variant value, bool includeInDelta) {
  if (auto* p = const_cast<TOptionalParam*>(Find(name))) {
    p->Value = std::move(value);
    p->IncludeInDelta = includeInDelta;
    return;
  }
  fItems.push_back(TOptionalParam{std::string(name), std::move(value), includeInDelta});
}

bool TOptionalParams::Remove(std::string_view name) {
  const TOptionalParam* p = Find(name);
  if (!p) return false;
  // The index is recovered from the pointer's distance to the start of the vector.
  fItems.erase(fItems.begin() + (p - fItems.data()));
  return true;
}

void WritePacketValue(std::vector<uint8_t>& out, const Variant& value) {
  WriteValue(out, value, 0);
}

// Null and Empty both become Null; anything else becomes what a cell of that type holds, raising
// on out-of-range smallints and dates.
Variant ConvertToFieldType(const Variant& v, TFieldType type) {
  if (v.IsEmpty() || v.IsNull()) return Variant::Null();
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
      return Variant(v.ToAnsiString());
    case TFieldType::ftWideString:
    case TFieldType::ftWideMemo:
      return Variant(v.ToString());
    case TFieldType::ftBlob:
      if (v.IsArray() && (v.VarType() & varTypeMask) == varByte) return v;
      // Text becomes its raw bytes.
      if (v.IsText()) return Variant::ByteArray(v.TextBytes().data(), v.TextBytes().size());
      return v.AsType(varArray | varByte);
    case TFieldType::ftSmallint: {
      int32_t i = v.ToInteger();
      // The range is checked before narrowing, so 40000 raises instead of wrapping to a negative
      // number.
      if (i < -32768 || i > 32767)
        throw EVariantError("Overflow while converting variant of type (" +
                            VarTypeName(v.VarType()) + ") into type (Smallint)");
      return Variant(static_cast<int16_t>(i));
    }
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      return Variant(v.ToInteger());
    case TFieldType::ftLargeint:
      return Variant(static_cast<long long>(v.ToInt64()));
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      return Variant(v.ToDouble());
    case TFieldType::ftBCD:
      return Variant::FromCurrencyRaw(v.ToCurrencyRaw());
    case TFieldType::ftBoolean:
      return Variant(v.ToBoolean());
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: {
      double d = v.ToDateTime();
      if (!ValidDate(d)) throw EConvertError("Invalid date value");
      return Variant::FromDate(d);
    }
    default:
      throw EVariantError("Unknown field type");
  }
}

// ---- writer ----

TPacketWriter::TPacketWriter(TPacketKind kind) : fKind(kind) {}

void TPacketWriter::AddOptionalParam(std::string_view name, const Variant& value,
                                     bool includeInDelta) {
  if (name.empty()) throw EDataPacketError("Optional parameter name is empty");
  fParams.Set(name, value, includeInDelta);
  MetadataChanged();
}

int TPacketWriter::AddField(std::string_view name, TFieldType type, int32_t size,
                            uint8_t attributes) {
  // Fields are fixed once a row has begun, because each row's cell-state bytes are sized by the
  // field count.
  if (fCell >= 0 || fRowCount > 0) throw EDataPacketError("Fields must precede rows");
  if (name.empty()) throw EDataPacketError("Field name is empty");
  for (const auto& f : fFields)
    if (f.Name.size() == name.size() && strncasecmp(f.Name.data(), name.data(), name.size()) == 0)
      throw EDataPacketError("Duplicate field name " + std::string(name));
  if (!IsValidFieldType(static_cast<uint8_t>(type)))
    throw EDataPacketError("Unknown field type for field " + std::string(name));
  // The size is written as an unsigned 32-bit value, so negative sizes are refused here.
  if (size < 0) throw EDataPacketError("Negative size for field " + std::string(name));
  if (attributes & ~kPacketFieldAttrMask) throw EDataPacketError("Bad field attributes");
  TPacketField f;
  f.Name = std::string(name);
  f.DataType = type;
  f.Size = size;
  f.Attributes = attributes;
  fFields.push_back(std::move(f));
  // The index returned is the one AddFieldOptionalParam takes.
  return static_cast<int>(fFields.size()) - 1;
}

void TPacketWriter::AddFieldOptionalParam(int field, std::string_view name, const Variant& value,
                                          bool includeInDelta) {
  if (field < 0 || field >= FieldCount()) throw EDataPacketError("Field index out of range");
  if (name.empty()) throw EDataPacketError("Optional parameter name is empty");
  fFields[field].OptParams.Set(name, value, includeInDelta);
  MetadataChanged();
}

// Before the first row the head has not been written, so only changes made after it went out make
// Finish write it again.
void TPacketWriter::MetadataChanged() {
  if (fHeadWritten) fHeadStale = true;
}

void TPacketWriter::WriteHead(std::vector<uint8_t>& out) const {
  for (uint8_t b : kMagic) out.push_back(b);
  PutU8(out, kDataPacketVersion);
  PutU8(out, static_cast<uint8_t>(fKind));
  // The reserved 16 bits, which the reader requires to be zero.
  PutU16(out, 0);
  PutU32(out, static_cast<uint32_t>(fFields.size()));
  // Stays 0 until Finish writes the real count at offset 12.
  PutU32(out, 0);  // the row count, set by Finish
  WriteParams(out, fParams);
  for (const auto& f : fFields) {
    PutName(out, f.Name);
    PutU8(out, static_cast<uint8_t>(f.DataType));
    PutU32(out, static_cast<uint32_t>(f.Size));
    PutU8(out, f.Attributes);
    WriteParams(out, f.OptParams);
  }
}

// Writes the head on the first row, then the status byte and zeroed state bytes, one per four
// fields, into which EndCell ORs each cell's two bits.
void TPacketWriter::BeginRow(TUpdateStatus status) {
  if (fFinished) throw EDataPacketError("Packet already finished");
  if (fCell >= 0) throw EDataPacketError("Previous row is incomplete");
  if (static_cast<uint8_t>(status) > 3) throw EDataPacketError("Bad update status");
  if (status != TUpdateStatus::usUnmodified && fKind != TPacketKind::pkDelta)
    throw EDataPacketError("Changed rows belong to deltas only");
  if (!fHeadWritten) {
    WriteHead(fOut);
    fHeadSize = fOut.size();
    fHeadWritten = true;
  }
  // The packet grows in steps of its own size, each step advised into huge pages: a packet of
  // a large result is written once, straight into fresh memory.
  if (fOut.capacity() - fOut.size() < kRowSlack) {
    // Example: with 10000 bytes of capacity and 7000 used, less than 4096 is free, so the capacity
    // becomes max(20000, 7000 + 16384) = 23384.
    fOut.reserve(std::max(2 * fOut.capacity(), fOut.size() + 4 * kRowSlack));
    AdviseHugePages(fOut.data(), fOut.capacity());
  }
  fRowStatus = status;
  fOut.push_back(static_cast<uint8_t>(status));
  fStatesAt = fOut.size();
  // (n + 3) / 4 bytes: five fields need two, and the fifth field takes the low two bits of the
  // second byte.
  fOut.resize(fOut.size() + (fFields.size() + 3) / 4, 0);
  fCell = 0;
  // A packet with no fields completes each row at once.
  FinishRowIfComplete();
}

// Raises unless a row is open and still has a cell left; every Add method calls it before writing
// anything.
TFieldType TPacketWriter::NextCellType() {
  if (fCell < 0 || fCell >= FieldCount()) throw EDataPacketError("No open row or row is full");
  return fFields[fCell].DataType;
}

void TPacketWriter::EndCell(TCellState state) {
  // Cell i's state goes in byte i / 4 at bit 2 * (i % 4): cell 6 sets bits 4 and 5 of the second
  // state byte.
  fOut[fStatesAt + static_cast<size_t>(fCell / 4)] |=
      static_cast<uint8_t>(static_cast<uint8_t>(state) << (2 * (fCell % 4)));
  ++fCell;
  FinishRowIfComplete();
}

void TPacketWriter::FinishRowIfComplete() {
  if (fCell != FieldCount()) return;
  ++fRowCount;
  // The row bytes written so far, the head excluded.
  fRowBytes = fOut.size() - fHeadSize;
  // An fCell of -1 means no row is open.
  fCell = -1;
}

void TPacketWriter::AddNull() {
  NextCellType();
  EndCell(TCellState::csNull);
}

void TPacketWriter::AddUnassigned() {
  NextCellType();
  // Only deltas tell an unassigned cell from a null one.
  if (fKind != TPacketKind::pkDelta)
    throw EDataPacketError("Unassigned values belong to deltas only");
  EndCell(TCellState::csUnassigned);
}

// Checks the value against the cell's width; for BCD the value is taken as the raw scaled integer,
// not as whole units.
void TPacketWriter::AddInteger(int64_t v) {
  TFieldType t = NextCellType();
  switch (t) {
    case TFieldType::ftSmallint:
      if (v < -32768 || v > 32767) throw EDataPacketError("Smallint value out of range");
      PutU16(fOut, static_cast<uint16_t>(v));
      break;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      if (v < INT32_MIN || v > INT32_MAX) throw EDataPacketError("Integer value out of range");
      PutU32(fOut, static_cast<uint32_t>(v));
      break;
    case TFieldType::ftLargeint:
    case TFieldType::ftBCD:
      PutU64(fOut, static_cast<uint64_t>(v));
      break;
    case TFieldType::ftBoolean:
      PutU8(fOut, v != 0 ? 1 : 0);
      break;
    default:
      // Integers written into float and date cells are widened to double.
      if (IsFloatCell(t)) {
        PutF64(fOut, static_cast<double>(v));
        break;
      }
      throw EDataPacketError("Integer value for a " + std::string(FieldTypeName(t)) + " field");
  }
  EndCell(TCellState::csValue);
}

void TPacketWriter::AddFloat(double v) {
  TFieldType t = NextCellType();
  // Refuses the dates the reader would refuse, so the writer cannot produce a packet that fails to
  // load.
  if (IsDateTimeType(t) && !ValidDate(v)) throw EDataPacketError("Date value out of range");
  if (IsFloatCell(t)) {
    PutF64(fOut, v);
  } else if (t == TFieldType::ftBCD) {
    // BCD is stored scaled by 10000: 1.23456 becomes 12345.6, rounded to 12346.
    double scaled = std::nearbyint(v * 10000.0);
    // The negated form also refuses NaN, and the bounds keep the cast within int64.
    if (!(scaled >= -9.2e18 && scaled <= 9.2e18)) throw EDataPacketError("BCD value out of range");
    PutU64(fOut, static_cast<uint64_t>(static_cast<int64_t>(scaled)));
  } else {
    throw EDataPacketError("Float value for a " + std::string(FieldTypeName(t)) + " field");
  }
  EndCell(TCellState::csValue);
}

void TPacketWriter::AddBoolean(bool v) {
  TFieldType t = NextCellType();
  if (t != TFieldType::ftBoolean)
    throw EDataPacketError("Boolean value for a " + std::string(FieldTypeName(t)) + " field");
  PutU8(fOut, v ? 1 : 0);
  EndCell(TCellState::csValue);
}

void TPacketWriter::AddText(std::string_view bytes) {
  TFieldType t = NextCellType();
  // Every length-prefixed kind accepts text, blobs included.
  if (FixedCellSize(t) != 0)
    throw EDataPacketError("Text value for a " + std::string(FieldTypeName(t)) + " field");
  PutBytes(fOut, bytes);
  EndCell(TCellState::csValue);
}

// Converts to the cell's type, then routes through the typed Add methods so the same range checks
// apply.
void TPacketWriter::AddValue(const Variant& value) {
  TFieldType t = NextCellType();
  // NextCellType has already run, so a null added to a full row still raises.
  if (value.IsEmpty() || value.IsNull()) return AddNull();
  Variant v = ConvertToFieldType(value, t);
  switch (t) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
    case TFieldType::ftWideString:
    case TFieldType::ftWideMemo:
      return AddText(v.TextBytes());
    case TFieldType::ftBlob: {
      const auto& b = v.Bytes();
      return AddText(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case TFieldType::ftBoolean:
      return AddBoolean(v.ToBoolean());
    case TFieldType::ftBCD:
      // BCD passes its raw scaled integer, which AddInteger stores as it is.
      return AddInteger(v.RawInt());
    default:
      if (IsFloatCell(t)) return AddFloat(v.RawDouble());
      return AddInteger(v.ToInt64());
  }
}

// Refuses a second call and an open row; the buffer is moved out, so the writer is spent
// afterwards.
std::vector<uint8_t> TPacketWriter::Finish() {
  if (fFinished) throw EDataPacketError("Packet already finished");
  if (fCell >= 0) throw EDataPacketError("Last row is incomplete");
  fFinished = true;
  // With no rows the head is written now; after a metadata change the first fHeadSize bytes are
  // swapped for a fresh head, whose size may differ.
  if (!fHeadWritten || fHeadStale) {
    std::vector<uint8_t> head;
    WriteHead(head);
    fOut.erase(fOut.begin(), fOut.begin() + static_cast<std::ptrdiff_t>(fHeadSize));
    fOut.insert(fOut.begin(), head.begin(), head.end());
    fHeadSize = head.size();
  }
  // The row count goes into bytes 12 to 15 of the head, low byte first.
  for (int i = 0; i < 4; ++i) fOut[12 + i] = static_cast<uint8_t>(fRowCount >> (8 * i));
  return std::move(fOut);
}

// ---- reader ----

TPacketReader::TPacketReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {
  // A null pointer is let through only with a size of zero, which then fails the header check.
  if (!data && size) Fail("no bytes");
  ParseMetadata();
}

TPacketReader::TPacketReader(const Variant& packet) : fData(nullptr), fSize(0) {
  // Only a one-dimensional array of bytes is accepted as a packet.
  if (packet.VarType() != (varArray | varByte)) throw EDataPacketError("Invalid data packet");
  fData = packet.Bytes().data();
  fSize = packet.Bytes().size();
  ParseMetadata();
}

void TPacketReader::ParseMetadata() {
  Cursor c(fData, fSize, fPos);
  // The size is checked before memcmp, so the four magic bytes are within range.
  if (fSize < kHeaderSize || std::memcmp(fData, kMagic, 4) != 0) Fail("not a data packet");
  c.Take(4, "header");
  uint8_t version = c.U8("header");
  if (version != kDataPacketVersion) Fail("unsupported version " + std::to_string(version));
  uint8_t kind = c.U8("header");
  if (kind > 1) Fail("unknown packet kind");
  fKind = static_cast<TPacketKind>(kind);
  // The reserved bits must be zero.
  if (c.U16("header") != 0) Fail("reserved header bits set");
  uint32_t fieldCount = c.U32("header");
  fRowCount = c.U32("header");
  ReadParams(c, fParams);
  // Each field description takes at least 12 bytes, so the count is bounded by the bytes left
  // before anything is reserved.
  if (fieldCount > c.Left() / kMinFieldSize) Fail("bad field count");
  fFields.reserve(fieldCount);
  std::unordered_set<std::string> names;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    TPacketField f;
    f.Name = c.Name("field");
    if (f.Name.empty()) Fail("empty field name");
    // Duplicates are found on names folded to lower case, and only ASCII letters are folded.
    std::string folded = f.Name;
    for (char& ch : folded)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    if (!names.insert(std::move(folded)).second) Fail("duplicate field " + f.Name);
    uint8_t type = c.U8("field");
    if (!IsValidFieldType(type)) Fail("unknown type of field " + f.Name);
    f.DataType = static_cast<TFieldType>(type);
    uint32_t size = c.U32("field");
    // The size must fit in the signed 32-bit Size.
    if (size > 0x7FFFFFFF) Fail("bad size of field " + f.Name);
    f.Size = static_cast<int32_t>(size);
    f.Attributes = c.U8("field");
    if (f.Attributes & ~kPacketFieldAttrMask) Fail("bad attributes of field " + f.Name);
    ReadParams(c, f.OptParams);
    fFields.push_back(std::move(f));
  }
  // Every row takes a status byte and its cell states, so the row count is bounded by the rest.
  size_t minRow = 1 + (fieldCount + 3) / 4;
  // Example: 5 fields give rows of at least 1 + 2 = 3 bytes, so with 30 bytes left at most 10 rows
  // may be declared.
  if (fRowCount > c.Left() / minRow) Fail("bad row count");
  // Each field's width and extra check are resolved once here, so NextRow does not switch on the
  // field type for every cell.
  fCells.resize(fieldCount);
  for (size_t i = 0; i < fCells.size(); ++i) {
    const TFieldType t = fFields[i].DataType;
    fCells[i].Fixed = static_cast<uint8_t>(FixedCellSize(t));
    fCells[i].Check = t == TFieldType::ftBoolean ? kCheckBoolean
                      : IsDateTimeType(t)        ? kCheckDate
                                                 : 0;
  }
}

// The hot loop of a load: the kinds of the fields were resolved when the header was read, so a
// cell costs its state, one bounds check and one little-endian load.
bool TPacketReader::NextRow() {
  // After the declared rows the packet must end exactly; any leftover byte fails.
  if (fRowsRead == fRowCount) {
    if (fPos != fSize) Fail("trailing bytes after the last row");
    return false;
  }
  if (fPos == fSize) Fail("truncated row");
  const uint8_t status = fData[fPos];
  if (status > 3) Fail("bad row status");
  if (status != 0 && fKind != TPacketKind::pkDelta) Fail("changed row outside a delta");
  fRowStatus = static_cast<TUpdateStatus>(status);
  const size_t n = fCells.size();
  const size_t stateBytes = (n + 3) / 4;
  // fPos is below fSize at this point, so the subtraction cannot wrap.
  if (fSize - fPos - 1 < stateBytes) Fail("truncated row");
  const uint8_t* states = fData + fPos + 1;
  // Works on a local position and stores it in fPos only after the whole row has parsed, so a
  // failure leaves fPos at the start of the row.
  size_t pos = fPos + 1 + stateBytes;
  const bool delta = fKind == TPacketKind::pkDelta;
  for (size_t i = 0; i < n; ++i) {
    Cell& cell = fCells[i];
    const uint8_t st = (states[i / 4] >> (2 * (i % 4))) & 3;
    // State 3 is undefined.
    if (st == 3) Fail("bad cell state");
    cell.State = static_cast<TCellState>(st);
    // Null and unassigned cells carry no bytes.
    if (cell.State != TCellState::csValue) {
      if (cell.State == TCellState::csUnassigned && !delta)
        Fail("unassigned value outside a delta");
      continue;
    }
    const uint8_t* p = fData + pos;
    // A length-prefixed cell: Num keeps the offset of its bytes and Len their count, so the text
    // is not copied.
    if (cell.Fixed == 0) {
      // Each length test subtracts from fSize instead of adding to pos, so a large length cannot
      // overflow.
      if (fSize - pos < 4) Fail("truncated value");
      const auto len = static_cast<uint32_t>(Load32(p));
      pos += 4;
      if (len > fSize - pos) Fail("truncated value");
      cell.Len = len;
      cell.Num = pos;
      pos += len;
      continue;
    }
    if (fSize - pos < cell.Fixed) Fail("truncated value");
    pos += cell.Fixed;
    // Width 8 covers largeint, float, currency, BCD and the date kinds; only the date kinds get a
    // range check.
    switch (cell.Fixed) {
      case 1:
        cell.Num = p[0];
        if (cell.Check == kCheckBoolean && cell.Num > 1) Fail("bad boolean value");
        break;
      case 2:
        cell.Num = Load16(p);
        break;
      case 4:
        cell.Num = Load32(p);
        break;
      default:
        cell.Num = Load64(p);
        if (cell.Check == kCheckDate && !ValidDate(Float(static_cast<int>(i))))
          Fail("date out of range in field " + fFields[i].Name);
        break;
    }
  }
  fPos = pos;
  ++fRowsRead;
  return true;
}

// Converts a cell of the current row; unassigned gives Empty and null gives Null, so a delta's two
// cases stay apart.
Variant TPacketReader::Value(int field) const {
  const Cell& cell = fCells[field];
  if (cell.State == TCellState::csUnassigned) return Variant();
  if (cell.State == TCellState::csNull) return Variant::Null();
  TFieldType t = fFields[field].DataType;
  switch (t) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
      return Variant(AnsiString(Text(field)));
    case TFieldType::ftWideString:
    case TFieldType::ftWideMemo:
      return Variant(std::string(Text(field)));
    case TFieldType::ftBlob: {
      auto s = Text(field);
      return Variant::ByteArray(s.data(), s.size());
    }
    case TFieldType::ftSmallint:
      // Each integer kind is cast back to its own width.
      return Variant(static_cast<int16_t>(Integer(field)));
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      return Variant(static_cast<int32_t>(Integer(field)));
    case TFieldType::ftLargeint:
      return Variant(static_cast<long long>(Integer(field)));
    case TFieldType::ftBCD:
      // BCD is read back as its raw scaled integer.
      return Variant::FromCurrencyRaw(Integer(field));
    case TFieldType::ftBoolean:
      return Variant(cell.Num != 0);
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      return Variant(Float(field));
    default:
      // Any remaining kind is read as a date held in a double.
      return Variant::FromDate(Float(field));
  }
}

}  // namespace tolvex
