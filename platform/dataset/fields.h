// Fields of the client datasets: one class per kind, with metadata, typed getters and setters and
// a change event. A field reads and writes the dataset's active record (the edit buffer while
// editing or inserting, else the current row); it belongs to its dataset, which owns it.
//
// Text: AsString and SetAsString take UTF-8 for every kind; 8-bit fields store their text in the
// ANSI code page (AsAnsiString gives the bytes as stored), wide fields store UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dataset/field_types.h"
#include "platform/rpc/variant.h"
#include "platform/text/ansi_string.h"
#include "platform/text/date_time.h"

namespace tolvex {

class TClientDataSet;

class TField {
 public:
  TField(TFieldType dataType, std::string fieldName, int32_t size = 0);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  // Metadata.
  TFieldType DataType() const { return fDataType; }
  const std::string& FieldName() const { return fFieldName; }
  // 1-based number among the stored fields (data and internal-calculated); 0 for calculated
  // fields and for fields of a closed dataset that were never bound.
  int FieldNo() const { return fFieldNo; }
  int Index() const { return fIndex; }  // position in the dataset's field list
  TClientDataSet* DataSet() const { return fDataSet; }
  std::string DisplayLabel() const { return fDisplayLabel.empty() ? fFieldName : fDisplayLabel; }
  void SetDisplayLabel(std::string label) { fDisplayLabel = std::move(label); }
  int32_t Size = 0;
  bool ReadOnly = false;
  bool Visible = true;
  TFieldKind FieldKind = TFieldKind::fkData;
  TProviderFlags ProviderFlags = kDefaultProviderFlags;
  // Fired after every write of the value.
  std::function<void(TField*)> OnChange;

  bool IsNull() const;
  Variant Value() const;  // Null when null
  // The value before the changes of the change log (the current value of an unchanged row).
  Variant OldValue() const;
  void SetValue(const Variant& value);
  void Clear();

  std::string AsString() const;  // UTF-8; "" when null
  void SetAsString(std::string_view utf8);
  AnsiString AsAnsiString() const;
  void SetAsAnsiString(const AnsiString& ansi);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t v);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t v);
  double AsFloat() const;
  void SetAsFloat(double v);
  double AsCurrency() const { return AsFloat(); }
  void SetAsCurrency(double v) { SetAsFloat(v); }
  bool AsBoolean() const;
  void SetAsBoolean(bool v);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime v);

 private:
  friend class TClientDataSet;
  const uint8_t* Record() const;
  void CheckWritable() const;
  void StoreBits(uint64_t bits);
  void StoreText(std::string_view bytes);
  void Changed();

  TFieldType fDataType;
  std::string fFieldName;
  std::string fDisplayLabel;
  TClientDataSet* fDataSet = nullptr;
  int fIndex = -1;
  int fFieldNo = 0;
  int fSlot = -1;  // slot in the record layout, -1 while not bound
  bool fPersistent = true;
};

class TStringField : public TField {
 public:
  explicit TStringField(std::string name, int32_t size = 20)
      : TField(TFieldType::ftString, std::move(name), size) {}

 protected:
  TStringField(TFieldType t, std::string name, int32_t size) : TField(t, std::move(name), size) {}
};
class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(std::string name, int32_t size = 20)
      : TStringField(TFieldType::ftWideString, std::move(name), size) {}
};
class TNumericField : public TField {
 protected:
  using TField::TField;
};
class TIntegerField : public TNumericField {
 public:
  explicit TIntegerField(std::string name)
      : TNumericField(TFieldType::ftInteger, std::move(name)) {}

 protected:
  TIntegerField(TFieldType t, std::string name) : TNumericField(t, std::move(name)) {}
};
class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(std::string name)
      : TIntegerField(TFieldType::ftSmallint, std::move(name)) {}
};
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(std::string name)
      : TIntegerField(TFieldType::ftAutoInc, std::move(name)) {}
};
class TLargeintField : public TNumericField {
 public:
  explicit TLargeintField(std::string name)
      : TNumericField(TFieldType::ftLargeint, std::move(name)) {}
};
class TFloatField : public TNumericField {
 public:
  explicit TFloatField(std::string name) : TNumericField(TFieldType::ftFloat, std::move(name)) {}

 protected:
  TFloatField(TFieldType t, std::string name) : TNumericField(t, std::move(name)) {}
};
class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(std::string name)
      : TFloatField(TFieldType::ftCurrency, std::move(name)) {}
};
class TBCDField : public TNumericField {
 public:
  explicit TBCDField(std::string name) : TNumericField(TFieldType::ftBCD, std::move(name)) {}
};
class TBooleanField : public TField {
 public:
  explicit TBooleanField(std::string name) : TField(TFieldType::ftBoolean, std::move(name)) {}
};
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(std::string name) : TField(TFieldType::ftDateTime, std::move(name)) {}

 protected:
  TDateTimeField(TFieldType t, std::string name) : TField(t, std::move(name)) {}
};
class TDateField : public TDateTimeField {
 public:
  explicit TDateField(std::string name) : TDateTimeField(TFieldType::ftDate, std::move(name)) {}
};
class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(std::string name) : TDateTimeField(TFieldType::ftTime, std::move(name)) {}
};
class TBlobField : public TField {
 public:
  explicit TBlobField(std::string name) : TField(TFieldType::ftBlob, std::move(name)) {}

 protected:
  TBlobField(TFieldType t, std::string name) : TField(t, std::move(name)) {}
};
class TMemoField : public TBlobField {
 public:
  explicit TMemoField(std::string name) : TBlobField(TFieldType::ftMemo, std::move(name)) {}

 protected:
  TMemoField(TFieldType t, std::string name) : TBlobField(t, std::move(name)) {}
};
class TWideMemoField : public TMemoField {
 public:
  explicit TWideMemoField(std::string name) : TMemoField(TFieldType::ftWideMemo, std::move(name)) {}
};

// A new field of the class that suits a kind (used for fields made from a packet).
std::unique_ptr<TField> CreateFieldOfType(TFieldType type, const std::string& name, int32_t size);

}  // namespace tolvex
