// The data packet and delta format of the client datasets, and its encoder and decoder.
//
// A packet is a compact, versioned, little-endian byte string (docs/DATA-PACKET.md) carried as a
// byte-array Variant. It holds the fields (name, kind, size, attributes, optional parameters),
// packet-level optional parameters and rows; each row has an update status and one cell per
// field, which is a value, null, or (in deltas) unassigned.
//
// TPacketWriter builds a packet: optional parameters and fields first, then rows cell by cell.
// TPacketReader decodes one; it treats every byte as hostile: a malformed packet raises
// EDataPacketError with a message saying what is wrong, never reads outside the input and never
// reserves more memory than the input's size justifies. Neither needs a dataset, so the server
// can build and read packets with them directly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"
#include "platform/dataset/field_types.h"
#include "platform/rpc/variant.h"

namespace tolvex {

class EDataPacketError : public Exception {
 public:
  using Exception::Exception;
};

constexpr uint8_t kDataPacketVersion = 1;

enum class TPacketKind : uint8_t { pkData = 0, pkDelta = 1 };

// Field attributes carried in packets.
enum TPacketFieldAttr : uint8_t {
  faReadOnly = 1,
  faInternalCalc = 2,  // an internal-calculated field: stored, but not a data field
  faHidden = 4,        // not visible
};
constexpr uint8_t kPacketFieldAttrMask = 7;

// A named value at packet or field level; IncludeInDelta says whether deltas carry it.
struct TOptionalParam {
  std::string Name;
  Variant Value;
  bool IncludeInDelta = false;
};

// Optional parameters keep their order; names compare without regard to case.
class TOptionalParams {
 public:
  const TOptionalParam* Find(std::string_view name) const;
  // Replaces the value and flag of an existing name, else appends.
  void Set(std::string_view name, Variant value, bool includeInDelta);
  bool Remove(std::string_view name);
  const std::vector<TOptionalParam>& Items() const { return fItems; }
  bool Empty() const { return fItems.empty(); }
  void Clear() { fItems.clear(); }

 private:
  std::vector<TOptionalParam> fItems;
};

struct TPacketField {
  std::string Name;  // UTF-8
  TFieldType DataType = TFieldType::ftUnknown;
  int32_t Size = 0;  // bytes for 8-bit strings, characters for wide strings, else 0
  uint8_t Attributes = 0;
  TOptionalParams OptParams;
};

enum class TCellState : uint8_t { csValue = 0, csNull = 1, csUnassigned = 2 };

class TPacketWriter {
 public:
  explicit TPacketWriter(TPacketKind kind = TPacketKind::pkData);

  // Metadata; all of it before the first row.
  void AddOptionalParam(std::string_view name, const Variant& value, bool includeInDelta);
  int AddField(std::string_view name, TFieldType type, int32_t size = 0, uint8_t attributes = 0);
  void AddFieldOptionalParam(int field, std::string_view name, const Variant& value,
                             bool includeInDelta);
  int FieldCount() const { return static_cast<int>(fFields.size()); }

  // Rows: BeginRow, then exactly one Add... per field in field order. Each Add checks that the
  // value suits the field's kind and raises EDataPacketError otherwise.
  void BeginRow(TUpdateStatus status = TUpdateStatus::usUnmodified);
  void AddNull();
  void AddUnassigned();            // deltas only
  void AddInteger(int64_t value);  // integer kinds, BCD (scaled by 10000), boolean (0/1)
  void AddFloat(double value);     // float, currency, BCD, date and time kinds
  void AddBoolean(bool value);
  void AddText(std::string_view bytes);  // string, memo and blob kinds: the stored bytes
  // Any Variant, converted to the field's kind (Empty and Null give null).
  void AddValue(const Variant& value);

  uint32_t RowCount() const { return fRowCount; }
  // Bytes of the rows finished so far; the rows end the finished packet, so a reader of Finish()
  // finds row r at (packet size - final EncodedRowBytes()) + the value this had before row r.
  size_t EncodedRowBytes() const { return fRowBytes; }
  // Room for this many bytes of packet, for a writer that knows roughly what is coming.
  void Reserve(size_t bytes) { fOut.reserve(bytes); }
  // The finished packet. The writer is spent afterwards.
  std::vector<uint8_t> Finish();
  Variant FinishVariant() { return Variant::ByteArray(Finish()); }

 private:
  TFieldType NextCellType();
  void EndCell(TCellState state);
  void FinishRowIfComplete();
  void WriteHead(std::vector<uint8_t>& out) const;
  void MetadataChanged();

  TPacketKind fKind;
  TOptionalParams fParams;
  std::vector<TPacketField> fFields;
  // The packet as it grows: its head is written when the first row begins and every row goes
  // straight behind it, so that finishing the packet copies nothing.
  std::vector<uint8_t> fOut;
  size_t fHeadSize = 0;
  bool fHeadWritten = false;
  bool fHeadStale = false;  // metadata changed after the head was written
  size_t fRowBytes = 0;     // bytes of finished rows
  size_t fStatesAt = 0;     // offset in fOut of the open row's cell states
  TUpdateStatus fRowStatus = TUpdateStatus::usUnmodified;
  int fCell = -1;  // next cell of the open row, -1 when no row is open
  uint32_t fRowCount = 0;
  bool fFinished = false;
};

class TPacketReader {
 public:
  // Decodes the header and metadata at once; rows are decoded by NextRow. The bytes must outlive
  // the reader.
  TPacketReader(const uint8_t* data, size_t size);
  explicit TPacketReader(const std::vector<uint8_t>& bytes)
      : TPacketReader(bytes.data(), bytes.size()) {}
  TPacketReader(std::vector<uint8_t>&&) = delete;
  // A byte-array Variant, which must outlive the reader; anything else raises EDataPacketError
  // "Invalid data packet".
  explicit TPacketReader(const Variant& packet);
  TPacketReader(Variant&&) = delete;  // a temporary would not outlive the reader

  TPacketKind Kind() const { return fKind; }
  const std::vector<TPacketField>& Fields() const { return fFields; }
  int FieldCount() const { return static_cast<int>(fFields.size()); }
  const TOptionalParams& OptParams() const { return fParams; }
  uint32_t RowCount() const { return fRowCount; }

  // Decodes the next row; false when every row has been read (and the packet has been checked
  // to end there).
  bool NextRow();
  // Bytes not read yet: a bound on the text of the rows still to come.
  size_t BytesLeft() const { return fSize - fPos; }
  TUpdateStatus RowStatus() const { return fRowStatus; }
  TCellState CellState(int field) const { return fCells[field].State; }
  bool IsNull(int field) const { return fCells[field].State == TCellState::csNull; }
  // The value of a csValue cell: integers (and BCD scaled by 10000, booleans 0/1), floats
  // (float, currency, date and time kinds), booleans, and the bytes of text and blob kinds.
  int64_t Integer(int field) const {
    const Cell& cell = fCells[field];
    switch (fFields[field].DataType) {
      case TFieldType::ftSmallint:
        return static_cast<int16_t>(cell.Num);
      case TFieldType::ftInteger:
      case TFieldType::ftAutoInc:
        return static_cast<int32_t>(cell.Num);
      default:
        return static_cast<int64_t>(cell.Num);
    }
  }
  double Float(int field) const { return std::bit_cast<double>(fCells[field].Num); }
  bool Boolean(int field) const { return fCells[field].Num != 0; }
  std::string_view Text(int field) const {
    const Cell& cell = fCells[field];
    return {reinterpret_cast<const char*>(fData + cell.Num), cell.Len};
  }
  // The cell as a Variant: Empty for unassigned, Null for null, else the value in the kind that
  // suits the field (varString for 8-bit text, varUString for wide text, a byte array for blobs).
  Variant Value(int field) const;

 private:
  struct Cell {
    TCellState State = TCellState::csNull;
    uint8_t Fixed = 0;  // bytes of a fixed-size value of the field; 0 for counted kinds
    uint8_t Check = 0;  // what a fixed value must satisfy: kCheckBoolean or kCheckDate
    uint32_t Len = 0;
    uint64_t Num = 0;  // fixed-size payload bits, or the offset of text
  };
  void ParseMetadata();

  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
  TPacketKind fKind = TPacketKind::pkData;
  std::vector<TPacketField> fFields;
  TOptionalParams fParams;
  uint32_t fRowCount = 0;
  uint32_t fRowsRead = 0;
  TUpdateStatus fRowStatus = TUpdateStatus::usUnmodified;
  std::vector<Cell> fCells;
};

// Encodes one Variant as a typed value (optional parameters), and decodes it. Exposed for the
// packing of parameters and for tests.
void WritePacketValue(std::vector<uint8_t>& out, const Variant& value);

// The value of a cell of a field of this kind, from a Variant (Empty and Null give Null); raises
// EVariantError when the conversion cannot be made.
Variant ConvertToFieldType(const Variant& value, TFieldType type);

}  // namespace tolvex
