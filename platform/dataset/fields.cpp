/*
 * Reads and writes one column of the active record of the field's dataset, always through the
 * dataset's slot accessors. Reads give null, zero or empty when the field has no record or the
 * slot is null. Writes check writability, take the dataset's writable record, store raw bits or
 * text and then call Changed. The typed getters read a slot of their own kind directly and convert
 * any other kind through its Variant. CreateFieldOfType maps each field kind to its field class.
 */
#include "platform/dataset/fields.h"

#include <bit>
#include <cstring>
#include <optional>

#include "platform/dataset/client_dataset.h"

namespace tolvex {

TField::TField(TFieldType dataType, std::string fieldName, int32_t size)
    : Size(size), fDataType(dataType), fFieldName(std::move(fieldName)) {}

// Null when the field is not bound to a dataset or has no slot; otherwise every getter reads
// whichever record the dataset currently has active.
const uint8_t* TField::Record() const {
  if (!fDataSet || fSlot < 0) return nullptr;
  return fDataSet->ActiveRecord();
}

// An unbound field, or one with no active record, also reads as null.
bool TField::IsNull() const {
  const uint8_t* rec = Record();
  return !rec || fDataSet->SlotNull(rec, fSlot);
}

Variant TField::Value() const {
  const uint8_t* rec = Record();
  return rec ? fDataSet->SlotValue(rec, this) : Variant::Null();
}

// Reads the same slot from the dataset's original record instead of the active one, so it gives
// Null when there is no original record.
Variant TField::OldValue() const {
  if (!fDataSet || fSlot < 0) return Variant::Null();
  const uint8_t* rec = fDataSet->OriginalRecord();
  return rec ? fDataSet->SlotValue(rec, this) : Variant::Null();
}

// 8-bit kinds are stored in ANSI and converted to UTF-8 here. Wide text and blob bytes are
// returned as stored. Dates and times are formatted from the raw double, and all other kinds use
// the Variant's ToString.
std::string TField::AsString() const {
  const uint8_t* rec = Record();
  if (!rec || fDataSet->SlotNull(rec, fSlot)) return {};
  switch (fDataType) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
      return AnsiToUtf8(fDataSet->SlotText(rec, fSlot));
    case TFieldType::ftWideString:
    case TFieldType::ftWideMemo:
    case TFieldType::ftBlob:
      return std::string(fDataSet->SlotText(rec, fSlot));
    case TFieldType::ftDate:
      return DateToStr(fDataSet->SlotValue(rec, this).RawDouble());
    case TFieldType::ftTime:
      return TimeToStr(fDataSet->SlotValue(rec, this).RawDouble());
    default:
      return fDataSet->SlotValue(rec, this).ToString();
  }
}

// 8-bit kinds return their stored bytes unchanged, with no round trip through UTF-8; every other
// kind is converted from AsString.
AnsiString TField::AsAnsiString() const {
  if (fDataType == TFieldType::ftString || fDataType == TFieldType::ftMemo) {
    const uint8_t* rec = Record();
    if (!rec || fDataSet->SlotNull(rec, fSlot)) return {};
    return AnsiString(fDataSet->SlotText(rec, fSlot));
  }
  return Utf8ToAnsi(AsString());
}

namespace {

// The value in an integer kind's slot, as the slot's Variant holds it; nullopt for other kinds.
std::optional<int64_t> SlotInteger(TFieldType t, uint64_t bits) {
  // Narrows the raw 64-bit slot to the width of the kind, which keeps the sign: for example, bits
  // 0xFFFF in a smallint slot give -1.
  switch (t) {
    case TFieldType::ftSmallint:
      return static_cast<int16_t>(bits);
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      return static_cast<int32_t>(bits);
    case TFieldType::ftLargeint:
      return static_cast<int64_t>(bits);
    default:
      return std::nullopt;
  }
}

}  // namespace

// The typed accessors read a slot of their own kind straight, with what the Variant's conversion
// of that kind gives; other kinds convert through the Variant.
int32_t TField::AsInteger() const {
  const uint8_t* rec = Record();
  if (!rec || fDataSet->SlotNull(rec, fSlot)) return 0;
  // A large integer is range-checked by the Variant.
  if (fDataType != TFieldType::ftLargeint)
    if (auto v = SlotInteger(fDataType, fDataSet->SlotBits(rec, fSlot)))
      return static_cast<int32_t>(*v);
  // Reached by the large integer kind and by every non-integer kind.
  return fDataSet->SlotValue(rec, this).ToInteger();
}
int64_t TField::AsLargeInt() const {
  const uint8_t* rec = Record();
  if (!rec || fDataSet->SlotNull(rec, fSlot)) return 0;
  // All four integer kinds are read straight from the slot here, the large integer kind included.
  if (auto v = SlotInteger(fDataType, fDataSet->SlotBits(rec, fSlot))) return *v;
  return fDataSet->SlotValue(rec, this).ToInt64();
}
double TField::AsFloat() const {
  const uint8_t* rec = Record();
  if (!rec || fDataSet->SlotNull(rec, fSlot)) return 0.0;
  // Float, currency, date and time slots hold a double's bits, so the bit cast recovers the value.
  // BCD and the other kinds go through the Variant.
  if (IsFloatSlot(fDataType)) return std::bit_cast<double>(fDataSet->SlotBits(rec, fSlot));
  return fDataSet->SlotValue(rec, this).ToDouble();
}
bool TField::AsBoolean() const {
  const uint8_t* rec = Record();
  if (!rec || fDataSet->SlotNull(rec, fSlot)) return false;
  // Any nonzero slot reads as true.
  if (fDataType == TFieldType::ftBoolean) return fDataSet->SlotBits(rec, fSlot) != 0;
  return fDataSet->SlotValue(rec, this).ToBoolean();
}
TDateTime TField::AsDateTime() const {
  const uint8_t* rec = Record();
  if (!rec || fDataSet->SlotNull(rec, fSlot)) return 0.0;
  // Uses the same double bits that AsFloat reads; date and time slots need no conversion.
  if (IsFloatSlot(fDataType)) return std::bit_cast<double>(fDataSet->SlotBits(rec, fSlot));
  return fDataSet->SlotValue(rec, this).ToDateTime();
}

// Called before every store and before WritableRecord is requested, so a refusal leaves the record
// untouched.
void TField::CheckWritable() const {
  if (!fDataSet) throw EDatabaseError("Field '" + fFieldName + "' has no dataset");
  if (ReadOnly) throw EDatabaseError("Field '" + fFieldName + "' cannot be modified");
}

// Relies on fDataSet being set, which CheckWritable ensures in every caller. It marks the dataset
// modified, then runs the OnChange handler, then notifies the dataset.
void TField::Changed() {
  fDataSet->fModified = true;
  if (OnChange) OnChange(this);
  fDataSet->NotifyData(this);
}

void TField::StoreBits(uint64_t bits) {
  CheckWritable();
  uint8_t* rec = fDataSet->WritableRecord();
  fDataSet->PutSlotBits(rec, fSlot, bits);
  Changed();
}

void TField::StoreText(std::string_view bytes) {
  CheckWritable();
  uint8_t* rec = fDataSet->WritableRecord();
  fDataSet->PutSlotText(rec, fSlot, bytes);
  Changed();
}

// Marks the slot null rather than storing a value.
void TField::Clear() {
  CheckWritable();
  uint8_t* rec = fDataSet->WritableRecord();
  fDataSet->SetSlotNull(rec, fSlot, true);
  Changed();
}

// Empty and Null clear the field. Any other value is first converted to the field's kind, which
// may raise, and is then stored in the form its slot keeps.
void TField::SetValue(const Variant& value) {
  if (value.IsEmpty() || value.IsNull()) return Clear();
  Variant v = ConvertToFieldType(value, fDataType);
  switch (fDataType) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
    case TFieldType::ftWideString:
    case TFieldType::ftWideMemo:
      return StoreText(v.TextBytes());
    case TFieldType::ftBlob: {
      const auto& b = v.Bytes();
      return StoreText(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
    case TFieldType::ftLargeint:
      return StoreBits(static_cast<uint64_t>(v.ToInt64()));
    case TFieldType::ftBCD:
      // Stores the converted value's raw integer, which is the scaled form this kind keeps.
      return StoreBits(static_cast<uint64_t>(v.RawInt()));
    case TFieldType::ftBoolean:
      return StoreBits(v.ToBoolean() ? 1 : 0);
    // The float, currency, date and time kinds, stored as the bits of a double.
    default: {
      double d = v.RawDouble();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return StoreBits(bits);
    }
  }
}

// An empty string stored into a text or blob kind is kept as empty text, not null. For other kinds
// an empty string clears the field, and anything else is parsed through a string Variant.
void TField::SetAsString(std::string_view utf8) {
  switch (fDataType) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
      return StoreText(Utf8ToAnsi(utf8).bytes());
    case TFieldType::ftWideString:
    case TFieldType::ftWideMemo:
    case TFieldType::ftBlob:
      return StoreText(utf8);
    default:
      if (utf8.empty()) return Clear();
      return SetValue(Variant(std::string(utf8)));
  }
}

// 8-bit kinds store the ANSI bytes directly; other kinds go through UTF-8.
void TField::SetAsAnsiString(const AnsiString& ansi) {
  if (fDataType == TFieldType::ftString || fDataType == TFieldType::ftMemo)
    return StoreText(ansi.bytes());
  SetAsString(AnsiToUtf8(ansi));
}

// Every typed setter routes through SetValue, so conversion, null handling and notification are
// shared.
void TField::SetAsInteger(int32_t v) {
  SetValue(Variant(v));
}
void TField::SetAsLargeInt(int64_t v) {
  SetValue(Variant(static_cast<long long>(v)));
}
void TField::SetAsFloat(double v) {
  SetValue(Variant(v));
}
void TField::SetAsBoolean(bool v) {
  SetValue(Variant(v));
}
void TField::SetAsDateTime(TDateTime v) {
  SetValue(Variant::FromDate(v));
}

// Only the string kinds receive the size. ftUnknown and any other kind raise EDatabaseError.
std::unique_ptr<TField> CreateFieldOfType(TFieldType type, const std::string& name, int32_t size) {
  switch (type) {
    case TFieldType::ftString:
      return std::make_unique<TStringField>(name, size);
    case TFieldType::ftWideString:
      return std::make_unique<TWideStringField>(name, size);
    case TFieldType::ftSmallint:
      return std::make_unique<TSmallintField>(name);
    case TFieldType::ftInteger:
      return std::make_unique<TIntegerField>(name);
    case TFieldType::ftLargeint:
      return std::make_unique<TLargeintField>(name);
    case TFieldType::ftAutoInc:
      return std::make_unique<TAutoIncField>(name);
    case TFieldType::ftFloat:
      return std::make_unique<TFloatField>(name);
    case TFieldType::ftCurrency:
      return std::make_unique<TCurrencyField>(name);
    case TFieldType::ftBCD:
      return std::make_unique<TBCDField>(name);
    case TFieldType::ftBoolean:
      return std::make_unique<TBooleanField>(name);
    case TFieldType::ftDate:
      return std::make_unique<TDateField>(name);
    case TFieldType::ftTime:
      return std::make_unique<TTimeField>(name);
    case TFieldType::ftDateTime:
      return std::make_unique<TDateTimeField>(name);
    case TFieldType::ftMemo:
      return std::make_unique<TMemoField>(name);
    case TFieldType::ftWideMemo:
      return std::make_unique<TWideMemoField>(name);
    case TFieldType::ftBlob:
      return std::make_unique<TBlobField>(name);
    default:
      throw EDatabaseError("Field '" + name + "' is of an unknown type");
  }
}

}  // namespace tolvex
