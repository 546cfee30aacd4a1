// The kinds, states and flags shared by fields, params, records, data packets and deltas.
//
// The numeric values of TFieldType, TParamType, TUpdateStatus and the provider flags travel in data
// packets and packed parameters (docs/DATA-PACKET.md): never renumber them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvex {

enum class TFieldType : uint8_t {
  ftUnknown = 0,
  ftString = 1,      // 8-bit text in the ANSI code page, Size = bytes
  ftWideString = 2,  // Unicode text (UTF-8 in memory and in packets), Size = characters
  ftSmallint = 3,
  ftInteger = 4,
  ftLargeint = 5,
  ftAutoInc = 6,  // 32-bit, assigned by the server
  ftFloat = 7,
  ftCurrency = 8,  // held as a double, like the float kind
  ftBCD = 9,       // held as a 64-bit integer scaled by 10000
  ftBoolean = 10,
  ftDate = 11,  // TDateTime
  ftTime = 12,
  ftDateTime = 13,
  ftMemo = 14,      // 8-bit text of any length
  ftWideMemo = 15,  // Unicode text of any length
  ftBlob = 16,      // bytes
};
constexpr int kFieldTypeCount = 17;

// Kinds whose value is held in the record itself (no separate storage).
constexpr bool IsFixedSizeType(TFieldType t) {
  return t != TFieldType::ftString && t != TFieldType::ftWideString && t != TFieldType::ftMemo &&
         t != TFieldType::ftWideMemo && t != TFieldType::ftBlob && t != TFieldType::ftUnknown;
}
constexpr bool IsStringType(TFieldType t) {
  return t == TFieldType::ftString || t == TFieldType::ftWideString;
}
constexpr bool IsBlobType(TFieldType t) {
  return t == TFieldType::ftMemo || t == TFieldType::ftWideMemo || t == TFieldType::ftBlob;
}
constexpr bool IsWideTextType(TFieldType t) {
  return t == TFieldType::ftWideString || t == TFieldType::ftWideMemo;
}
constexpr bool IsDateTimeType(TFieldType t) {
  return t == TFieldType::ftDate || t == TFieldType::ftTime || t == TFieldType::ftDateTime;
}
// Kinds whose values are kept as a double.
constexpr bool IsFloatSlot(TFieldType t) {
  return t == TFieldType::ftFloat || t == TFieldType::ftCurrency || IsDateTimeType(t);
}
constexpr bool IsIntegerType(TFieldType t) {
  return t == TFieldType::ftSmallint || t == TFieldType::ftInteger || t == TFieldType::ftLargeint ||
         t == TFieldType::ftAutoInc;
}
constexpr bool IsValidFieldType(uint8_t code) {
  return code > 0 && code < kFieldTypeCount;
}
std::string_view FieldTypeName(TFieldType t);

enum class TFieldKind : uint8_t { fkData = 0, fkCalculated = 1, fkInternalCalc = 2 };

// Provider flags: a bit set whose numeric value travels in "PROVFLAGS".
enum TProviderFlag : uint32_t {
  pfInUpdate = 1,
  pfInWhere = 2,
  pfInKey = 4,
  pfHidden = 8,
};
using TProviderFlags = uint32_t;
constexpr TProviderFlags kDefaultProviderFlags = pfInUpdate | pfInWhere;

enum class TUpdateStatus : uint8_t {
  usUnmodified = 0,
  usModified = 1,
  usInserted = 2,
  usDeleted = 3,
};

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey };

enum class TParamType : uint8_t {
  ptUnknown = 0,
  ptInput = 1,
  ptOutput = 2,
  ptInputOutput = 3,
  ptResult = 4,
};

enum class TUpdateMode : uint8_t { upWhereAll = 0, upWhereChanged = 1, upWhereKeyOnly = 2 };

enum class TUpdateKind : uint8_t { ukModify = 0, ukInsert = 1, ukDelete = 2 };

}  // namespace tolvex
