/*
 * Implements the parameter collection of a command text and its packing into and out of one
 * Variant. ParseParamNames finds the :Name markers, and RebuildFromText reconciles the collection
 * with them while reusing known parameters. The typed setters keep each parameter's DataType in
 * step with its value. PackParams writes a seven-element array per chosen parameter. UnpackParams
 * checks each incoming element, range-checks its numeric slots through SmallInt and merges it by
 * name into an existing collection.
 */
#include "platform/dataset/params.h"

#include <strings.h>

namespace tolvex {

namespace {

// Checks length first, then compares exactly a.size() bytes ignoring case, so "userName" equals
// "USERNAME" but "User" does not equal "UserName".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Bytes of 0x80 and above count, so a UTF-8 name after a colon is taken whole.
bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// Used only for parameters whose type is still unknown. A byte array maps to ftBlob; any other
// array or unlisted kind gives ftUnknown.
TFieldType TypeOfVariant(const Variant& v) {
  switch (v.VarType()) {
    case varSmallint:
    case varShortInt:
    case varByte:
      return TFieldType::ftSmallint;
    case varInteger:
    case varWord:
      return TFieldType::ftInteger;
    case varLongWord:
    case varInt64:
    case varUInt64:
      return TFieldType::ftLargeint;
    case varSingle:
    case varDouble:
      return TFieldType::ftFloat;
    case varCurrency:
      return TFieldType::ftCurrency;
    case varDate:
      return TFieldType::ftDateTime;
    case varBoolean:
      return TFieldType::ftBoolean;
    case varString:
      return TFieldType::ftString;
    case varOleStr:
    case varUString:
      return TFieldType::ftWideString;
    case varArray | varByte:
      return TFieldType::ftBlob;
    default:
      return TFieldType::ftUnknown;
  }
}

[[noreturn]] void BadPacked(const std::string& what) {
  throw EDatabaseError("Invalid packed parameters: " + what);
}

// Reads an optional integer slot of a packed item. Null or Empty gives 0; a value that is not
// numeric or lies outside [lo, hi] raises with the given message.
int32_t SmallInt(const Variant& v, int32_t lo, int32_t hi, const char* what) {
  if (v.IsEmpty() || v.IsNull()) return 0;
  if (!v.IsNumeric()) BadPacked(what);
  int64_t i = v.ToInt64();
  if (i < lo || i > hi) BadPacked(what);
  return static_cast<int32_t>(i);
}

}  // namespace

// An Empty value is stored as Null, so IsNull and packing see one form. The type is taken from the
// value only while DataType is ftUnknown, so a typed parameter keeps its type whatever it is
// given.
void TParam::SetValue(const Variant& v) {
  fValue = v.IsEmpty() ? Variant::Null() : v;
  if (DataType == TFieldType::ftUnknown) DataType = TypeOfVariant(fValue);
}

void TParam::SetAsInteger(int32_t v) {
  DataType = TFieldType::ftInteger;
  fValue = Variant(v);
}
void TParam::SetAsLargeInt(int64_t v) {
  DataType = TFieldType::ftLargeint;
  fValue = Variant(static_cast<long long>(v));
}
void TParam::SetAsFloat(double v) {
  DataType = TFieldType::ftFloat;
  fValue = Variant(v);
}
void TParam::SetAsBoolean(bool v) {
  DataType = TFieldType::ftBoolean;
  fValue = Variant(v);
}
void TParam::SetAsDateTime(TDateTime v) {
  DataType = TFieldType::ftDateTime;
  fValue = Variant::FromDate(v);
}
// A parameter that is already ftString or ftMemo stays 8-bit and gets the text converted to ANSI.
// Any other type, ftUnknown included, becomes ftWideString holding the UTF-8.
void TParam::SetAsString(const std::string& utf8) {
  if (DataType == TFieldType::ftString || DataType == TFieldType::ftMemo) {
    fValue = Variant(Utf8ToAnsi(utf8));
    return;
  }
  DataType = TFieldType::ftWideString;
  fValue = Variant(utf8);
}
void TParam::SetAsAnsiString(const AnsiString& ansi) {
  DataType = TFieldType::ftString;
  fValue = Variant(ansi);
}

TParams::TParams(const TParams& other) {
  *this = other;
}

// Builds the deep copies in a local vector and puts them in place only at the end, so a failure
// partway leaves this collection unchanged.
TParams& TParams::operator=(const TParams& other) {
  if (this == &other) return *this;
  std::vector<std::unique_ptr<TParam>> items;
  items.reserve(other.fItems.size());
  for (const auto& p : other.fItems) items.push_back(std::make_unique<TParam>(*p));
  fItems = std::move(items);
  return *this;
}

// Linear search that returns the first match, so with duplicate names (possible through
// CreateParam) the earlier parameter wins.
TParam* TParams::FindParam(std::string_view name) const {
  for (const auto& p : fItems)
    if (SameName(p->Name, name)) return p.get();
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) const {
  TParam* p = FindParam(name);
  if (!p) throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
  return *p;
}

// Adds without checking for an existing name. Each parameter is held by unique_ptr, so the
// returned reference stays valid while the parameter stays in the collection.
TParam& TParams::CreateParam(TFieldType dataType, const std::string& name, TParamType paramType) {
  fItems.push_back(std::make_unique<TParam>(name, dataType, paramType));
  return *fItems.back();
}

// Each old parameter whose name remains is moved out of fItems, leaving a null behind (hence the
// old check), and placed in the new order. Names that have gone are destroyed when fItems is
// replaced. Kept parameters move by pointer, so references to them stay valid.
void TParams::RebuildFromText(std::string_view text) {
  std::vector<std::unique_ptr<TParam>> items;
  for (const std::string& name : ParseParamNames(text)) {
    std::unique_ptr<TParam> p;
    for (auto& old : fItems)
      if (old && SameName(old->Name, name)) {
        p = std::move(old);
        break;
      }
    if (!p) p = std::make_unique<TParam>(name);
    items.push_back(std::move(p));
  }
  fItems = std::move(items);
}

// Example: "select ':a', :B, :b::int" gives only "B": ':a' is inside quotes, :b repeats B ignoring
// case, and :: is skipped whole.
std::vector<std::string> ParseParamNames(std::string_view text) {
  std::vector<std::string> names;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\'' || c == '"') {
      size_t end = text.find(c, i + 1);
      // An unterminated quote skips to the end of the text, so no marker after it is found.
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    if (c == ':') {
      if (i + 1 < n && text[i + 1] == ':') {
        i += 2;
        continue;
      }
      size_t j = i + 1;
      while (j < n && IsNameChar(static_cast<unsigned char>(text[j]))) ++j;
      // A colon not followed by a name character, as in "a : b", yields no name.
      if (j > i + 1) {
        std::string name(text.substr(i + 1, j - i - 1));
        bool seen = false;
        for (const auto& s : names) seen = seen || SameName(s, name);
        if (!seen) names.push_back(std::move(name));
      }
      i = j;
      continue;
    }
    ++i;
  }
  return names;
}

// Each element keeps the fixed slot order that UnpackParams reads by index. Parameters whose kind
// bit is not in types are left out.
Variant PackParams(const TParams& params, TParamTypes types) {
  std::vector<Variant> items;
  for (int i = 0; i < params.Count(); ++i) {
    const TParam& p = params[i];
    if (!(types & ParamTypeBit(p.ParamType))) continue;
    items.push_back(
        Variant::ArrayOf({Variant(p.Name), p.Value(), Variant(static_cast<int32_t>(p.DataType)),
                          Variant(static_cast<int32_t>(p.ParamType)), Variant(p.Size),
                          Variant(p.Precision), Variant(p.NumericScale)}));
  }
  // An empty selection packs as Null and not as an empty array, and UnpackParams treats Null as
  // nothing to do.
  if (items.empty()) return Variant::Null();
  return Variant::ArrayOf(std::move(items));
}

void UnpackParams(const Variant& packed, TParams& params) {
  if (packed.IsNull() || packed.IsEmpty()) return;
  if (!packed.IsArray() || packed.ArrayDimCount() != 1 ||
      (packed.VarType() & varTypeMask) != varVariant)
    BadPacked("not an array of parameters");
  const int32_t count = packed.ArrayElementCount();
  // Items are applied one by one, so an error in item i leaves the items before it already merged
  // into params.
  for (int32_t i = 0; i < count; ++i) {
    Variant item = packed.GetElementAt(i);
    if (!item.IsArray() || item.ArrayDimCount() != 1 ||
        (item.VarType() & varTypeMask) != varVariant || item.ArrayElementCount() < 2)
      BadPacked("parameter " + std::to_string(i) + " is not an array");
    // Only Name and Value are required. The later slots are read only when present, so a
    // two-element item updates just the value.
    const int32_t n = item.ArrayElementCount();
    Variant name = item.GetElementAt(0);
    if (!name.IsText() || name.TextBytes().empty()) BadPacked("parameter without a name");
    std::string nameText = name.ToString();
    TParam* p = params.FindParam(nameText);
    if (!p) p = &params.CreateParam(TFieldType::ftUnknown, nameText, TParamType::ptUnknown);
    if (n > 2) {
      int32_t t = SmallInt(item.GetElementAt(2), 0, kFieldTypeCount - 1, "bad data type");
      // A packed data type of 0 leaves the existing DataType as it is.
      if (t != 0) p->DataType = static_cast<TFieldType>(t);
    }
    if (n > 3)
      p->ParamType = static_cast<TParamType>(SmallInt(item.GetElementAt(3), 0, 4, "bad kind"));
    if (n > 4) p->Size = SmallInt(item.GetElementAt(4), 0, INT32_MAX, "bad size");
    if (n > 5) p->Precision = SmallInt(item.GetElementAt(5), 0, INT32_MAX, "bad precision");
    if (n > 6) p->NumericScale = SmallInt(item.GetElementAt(6), 0, INT32_MAX, "bad scale");
    Variant value = item.GetElementAt(1);
    // The only array value accepted is a byte array; any other array raises.
    if (value.IsArray() && (value.VarType() & varTypeMask) != varByte)
      BadPacked("array value of parameter " + nameText);
    // The value is set after the data type, so SetValue infers a type only when neither the packet
    // nor earlier state gave one.
    p->SetValue(value);
  }
}

}  // namespace tolvex
