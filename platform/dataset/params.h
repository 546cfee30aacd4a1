// Params: the parameters of a command text, and their packing into one Variant.
//
// A command text names its parameters as a colon and a name (":UserName"); RebuildFromText makes
// the collection match a new text, keeping what it knew of names that remain. PackParams puts a
// collection into one Variant array for a request (docs/DATA-PACKET.md, "Packed parameters");
// UnpackParams reads such an array back, treating it as outside input.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"
#include "platform/dataset/field_types.h"
#include "platform/rpc/variant.h"

namespace tolvex {

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

class TParam {
 public:
  TParam() = default;
  TParam(std::string name, TFieldType dataType = TFieldType::ftUnknown,
         TParamType paramType = TParamType::ptUnknown)
      : Name(std::move(name)), DataType(dataType), ParamType(paramType) {}

  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  TParamType ParamType = TParamType::ptUnknown;
  int32_t Size = 0;
  int32_t Precision = 0;
  int32_t NumericScale = 0;

  const Variant& Value() const { return fValue; }
  // Sets the value; a parameter of unknown data type takes one from the value's kind.
  void SetValue(const Variant& v);
  bool IsNull() const { return fValue.IsNull() || fValue.IsEmpty(); }
  void Clear() { fValue = Variant::Null(); }

  // Typed setters also set the data type, as the forms expect ("UserName" as 64-bit integer).
  void SetAsInteger(int32_t v);
  void SetAsLargeInt(int64_t v);
  void SetAsFloat(double v);
  void SetAsBoolean(bool v);
  void SetAsDateTime(TDateTime v);
  void SetAsString(const std::string& utf8);     // wide string unless already an 8-bit kind
  void SetAsAnsiString(const AnsiString& ansi);  // 8-bit string
  int32_t AsInteger() const { return IsNull() ? 0 : fValue.ToInteger(); }
  int64_t AsLargeInt() const { return IsNull() ? 0 : fValue.ToInt64(); }
  double AsFloat() const { return IsNull() ? 0 : fValue.ToDouble(); }
  bool AsBoolean() const { return IsNull() ? false : fValue.ToBoolean(); }
  std::string AsString() const { return fValue.ToString(); }

 private:
  Variant fValue = Variant::Null();
};

class TParams {
 public:
  TParams() = default;
  TParams(const TParams& other);
  TParams& operator=(const TParams& other);
  TParams(TParams&&) noexcept = default;
  TParams& operator=(TParams&&) noexcept = default;

  int Count() const { return static_cast<int>(fItems.size()); }
  TParam& operator[](int i) { return *fItems.at(i); }
  const TParam& operator[](int i) const { return *fItems.at(i); }
  TParam* FindParam(std::string_view name) const;  // case-insensitive
  // Raises EDatabaseError "Parameter 'X' not found".
  TParam& ParamByName(std::string_view name) const;
  TParam& CreateParam(TFieldType dataType, const std::string& name, TParamType paramType);
  void Clear() { fItems.clear(); }

  // Makes the collection hold the parameters named in text, in order of first appearance; a
  // name that was there before keeps its data type, kind, size and value.
  void RebuildFromText(std::string_view text);

 private:
  std::vector<std::unique_ptr<TParam>> fItems;
};

// The names of the ":Name" markers of a command text, in order, each once (case-insensitive).
// Quoted texts ('...', "...") are skipped and "::" stands for a colon.
std::vector<std::string> ParseParamNames(std::string_view text);

// Which parameter kinds PackParams takes: a bit per TParamType value.
using TParamTypes = uint32_t;
constexpr TParamTypes ParamTypeBit(TParamType t) {
  return 1u << static_cast<unsigned>(t);
}
constexpr TParamTypes kAllParamTypes = 0x1F;

// One Variant array with an element per selected parameter; each element is an array
// [Name, Value, DataType, ParamType, Size, Precision, NumericScale]. Null when none is selected.
Variant PackParams(const TParams& params, TParamTypes types = kAllParamTypes);
// Reads a packed array: a parameter found by name takes the value (and kind and type when given);
// one not found is added. Null or Empty changes nothing. A malformed array raises EDatabaseError.
void UnpackParams(const Variant& packed, TParams& params);

}  // namespace tolvex
