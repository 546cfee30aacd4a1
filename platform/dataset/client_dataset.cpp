/*
 * Holds a table in memory: rows loaded from data packets, browsed by a cursor, edited with a
 * change log and written back as data or delta packets. Each row is fStride bytes: a null bitmap
 * padded to 8 bytes (set bit = null), then one 8-byte slot per stored field, holding raw bits or,
 * for text and blobs, an offset and length into fArena. fInfo keeps each row's status, saved
 * original and log flag; fNatural lists live rows in load order and fView the filtered, sorted
 * ones fCur moves over. Edits go through fEditBuf until Post; sources in fSources hear of changes.
 */
#include "platform/dataset/client_dataset.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/core/huge_pages.h"

namespace tolvex {

namespace {

// Room for n elements, grown at least twofold: a dataset filled packet by packet copies its rows
// a few times in all instead of once per packet.
template <class TVector>
void ReserveFor(TVector& v, size_t n) {
  // E.g. capacity 100 with 150 needed reserves 200; with 250 needed it reserves 250.
  if (n > v.capacity()) v.reserve(std::max(n, v.capacity() * 2));
}

bool SameText(std::string_view a, std::string_view b) {
  // strncasecmp folds ASCII letters only; the length check comes first so a name never matches a
  // longer one that starts with it.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

enum class Category { Number, Boolean, Text, Blob, Date };

Category CategoryOf(TFieldType t) {
  if (t == TFieldType::ftBoolean) return Category::Boolean;
  if (IsDateTimeType(t)) return Category::Date;
  if (IsStringType(t) || t == TFieldType::ftMemo || t == TFieldType::ftWideMemo)
    return Category::Text;
  if (t == TFieldType::ftBlob) return Category::Blob;
  // Every type the tests above do not catch counts as a Number.
  return Category::Number;
}

bool Compatible(TFieldType a, TFieldType b) {
  Category ca = CategoryOf(a), cb = CategoryOf(b);
  // Only types of one category, or a boolean and a number, pass: an ftInteger column may fill an
  // ftBoolean field, an ftString column may not fill an ftInteger one.
  if (ca == cb) return true;
  // Databases without a boolean kind deliver flags as numbers.
  return (ca == Category::Boolean && cb == Category::Number) ||
         (ca == Category::Number && cb == Category::Boolean);
}

double BitsToDouble(uint64_t bits) {
  double d;
  // memcpy reinterprets the 8 bytes without breaking strict aliasing; slots keep doubles as their
  // raw bits.
  std::memcpy(&d, &bits, 8);
  return d;
}
uint64_t DoubleToBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

int CompareBytes(std::string_view a, std::string_view b, bool caseInsensitive) {
  // Only ASCII letters are folded to upper case, other bytes compare as unsigned values, and a
  // shared prefix puts the shorter text first. "a" against "B" gives 1 case-sensitively (97 > 66)
  // and -1 case-insensitively; "ab" against "abc" gives -1.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (caseInsensitive) {
      if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::vector<std::string> SplitFieldNames(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // Parts are split at ';', trimmed of spaces, and empty parts dropped: " A; B;;C " gives A, B and
  // C, and an empty list gives none.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view part = list.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// ---- TDataSource ----

TDataSource::TDataSource(TClientDataSet* dataSet) {
  SetDataSet(dataSet);
}

TDataSource::~TDataSource() {
  // Leaving the dataset's list on destruction keeps it from calling a source that no longer
  // exists.
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TClientDataSet* dataSet) {
  // Setting the same dataset again does nothing; otherwise the source leaves the old list, joins
  // the new one and records its state, which EnableControls later compares against.
  if (fDataSet == dataSet) return;
  if (fDataSet) {
    auto& v = fDataSet->fSources;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  fDataSet = dataSet;
  if (fDataSet) fDataSet->fSources.push_back(this);
  fLastState = State();
}

TDataSetState TDataSource::State() const {
  return fDataSet ? fDataSet->State() : TDataSetState::dsInactive;
}

// ---- TIndexDefs ----

void TIndexDefs::Add(const std::string& name, const std::string& fields, uint32_t options,
                     const std::string& descFields) {
  // Names compare ASCII case-insensitively, so "ByName" and "BYNAME" are duplicates.
  if (Find(name)) throw EDatabaseError("Duplicate index name '" + name + "'");
  fItems.push_back(TIndexDef{name, fields, options, descFields});
}

const TIndexDef* TIndexDefs::Find(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : &fItems[i];
}

int TIndexDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (SameText(fItems[i].Name, name)) return static_cast<int>(i);
  return -1;
}

void TIndexDefs::Delete(int index) {
  if (index < 0 || index >= Count()) throw EDatabaseError("Index out of range");
  fItems.erase(fItems.begin() + index);
}

// ---- construction, fields ----

TClientDataSet::TClientDataSet(TComponent* AOwner) : TComponent(AOwner) {}

TClientDataSet::~TClientDataSet() {
  // Sources that remain get their pointer cleared, so State reports dsInactive and SetDataSet does
  // not touch the destroyed list.
  for (TDataSource* s : fSources) s->fDataSet = nullptr;
}

void TClientDataSet::Error(const std::string& text) const {
  // Prefixes the component's name when it has one, as in "Orders: Too many records".
  throw EDatabaseError(GetName().empty() ? text : GetName() + ": " + text);
}

void TClientDataSet::AdoptField(std::unique_ptr<TField> field) {
  if (!field) return;
  if (Active()) Error("Cannot add a field to an open dataset");
  if (FindField(field->FieldName())) Error("Duplicate field name '" + field->FieldName() + "'");
  field->fDataSet = this;
  field->fIndex = FieldCount();
  field->fPersistent = true;
  // Calculated fields get no field number and no entry in fFieldParams. With Data, Calc, Data
  // present, a new data field gets number 3 and fFieldParams grows to 3, keeping the earlier
  // entries.
  if (field->FieldKind != TFieldKind::fkCalculated) {
    int n = 0;
    for (const auto& f : fFields)
      if (f->FieldKind != TFieldKind::fkCalculated) ++n;
    field->fFieldNo = n + 1;
    fFieldParams.resize(n + 1);
  }
  fFields.push_back(std::move(field));
}

TField* TClientDataSet::FindField(std::string_view name) const {
  for (const auto& f : fFields)
    if (SameText(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField* TClientDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) Error("Field '" + std::string(name) + "' not found");
  return f;
}

// ---- storage ----

void TClientDataSet::ClearStorage() {
  // Bumps fViewGeneration as RebuildView does, since every row the view points at is about to go.
  ++fViewGeneration;
  fRows.clear();
  // shrink_to_fit hands the memory back, not only the contents.
  fRows.shrink_to_fit();
  fInfo.clear();
  fInfo.shrink_to_fit();
  fArena.clear();
  fArena.shrink_to_fit();
  fNatural.clear();
  fView.clear();
  fLog.clear();
  fEditBuf.clear();
  fHasData = false;
  fCur = -1;
  fBOF = fEOF = true;
  // Fields made from a packet live only as long as its data.
  std::vector<std::unique_ptr<TField>> keep;
  // Persistent fields stay, renumbered by position and unbound (fSlot -1, so SlotValue gives Null
  // for them) until the next BindFields.
  for (auto& f : fFields)
    if (f->fPersistent) keep.push_back(std::move(f));
  fFields = std::move(keep);
  int no = 0;
  for (size_t i = 0; i < fFields.size(); ++i) {
    fFields[i]->fIndex = static_cast<int>(i);
    fFields[i]->fSlot = -1;
    if (fFields[i]->FieldKind != TFieldKind::fkCalculated) no++;
  }
  fStored.clear();
  fFieldParams.resize(no);
}

void TClientDataSet::BindFields(const TPacketReader* reader) {
  // Fields are made from the packet only when the dataset has none; a dataset with persistent
  // fields keeps exactly those, and SetData then ignores packet columns they do not name.
  if (reader && fFields.empty()) {
    for (const TPacketField& pf : reader->Fields()) {
      if (FindField(pf.Name))
        throw EDataPacketError("Invalid data packet: duplicate field " + pf.Name);
      auto f = CreateFieldOfType(pf.DataType, pf.Name, pf.Size);
      f->ReadOnly = (pf.Attributes & faReadOnly) != 0;
      f->Visible = (pf.Attributes & faHidden) == 0;
      if (pf.Attributes & faInternalCalc) f->FieldKind = TFieldKind::fkInternalCalc;
      f->fDataSet = this;
      f->fIndex = FieldCount();
      f->fPersistent = false;
      fFields.push_back(std::move(f));
    }
  }
  fStored.clear();
  int no = 0;
  for (auto& f : fFields) {
    // Every field, calculated ones included, takes the next slot in fStored; only non-calculated
    // ones get field numbers 1, 2, ... in order.
    f->fSlot = static_cast<int>(fStored.size());
    fStored.push_back(f.get());
    f->fFieldNo = f->FieldKind == TFieldKind::fkCalculated ? 0 : ++no;
  }
  fFieldParams.assign(no, TOptionalParams());
  const size_t n = fStored.size();
  // The bitmap is rounded up to whole 8-byte words, so every slot sits a multiple of 8 bytes from
  // the row's start: 3 fields need 1 bitmap byte, padded to 8, and a stride of 8 + 24 = 32; 70
  // fields need 9, padded to 16. The max with 8 keeps the stride nonzero with no fields.
  fBitmapBytes = ((n + 7) / 8 + 7) & ~size_t(7);
  fStride = std::max<size_t>(8, fBitmapBytes + 8 * n);
  fHasData = true;
}

int32_t TClientDataSet::NewRow() {
  // Row numbers are int32_t, so 0x7FFFFFFF rows is the limit. Growing fRows may move it, so row
  // pointers taken before NewRow go stale.
  if (fInfo.size() >= 0x7FFFFFFF) Error("Too many records");
  fRows.resize(fRows.size() + fStride);
  fInfo.emplace_back();
  return static_cast<int32_t>(fInfo.size() - 1);
}

void TClientDataSet::SetSlotNull(uint8_t* rec, int slot, bool isNull) {
  // Bit slot & 7 of byte slot >> 3 is the null flag: slot 10 is bit 2 of byte 1.
  uint8_t bit = static_cast<uint8_t>(1u << (slot & 7));
  if (isNull)
    rec[slot >> 3] |= bit;
  else
    rec[slot >> 3] &= static_cast<uint8_t>(~bit);
}

void TClientDataSet::PutSlotBits(uint8_t* rec, int slot, uint64_t bits) {
  std::memcpy(rec + fBitmapBytes + 8 * static_cast<size_t>(slot), &bits, 8);
  SetSlotNull(rec, slot, false);
}

void TClientDataSet::PutSlotText(uint8_t* rec, int slot, std::string_view bytes) {
  // A text cell keeps its arena offset in the high 32 bits and its length in the low 32, so both
  // must stay under 4 GiB: offset 100 and length 5 is (100 << 32) | 5.
  if (bytes.size() > 0xFFFFFFFFu || fArena.size() + bytes.size() > 0xFFFFFFFFull)
    Error("Text storage of the dataset exceeds 4 GiB");
  uint64_t off = fArena.size();
  if (!bytes.empty() && bytes.data() >= fArena.data() &&
      bytes.data() < fArena.data() + fArena.size()) {
    std::string copy(bytes);  // the arena may move while it grows
    fArena.insert(fArena.end(), copy.begin(), copy.end());
  } else {
    fArena.insert(fArena.end(), bytes.begin(), bytes.end());
  }
  PutSlotBits(rec, slot, (off << 32) | bytes.size());
}

// Null equals only null; text compares by content, since equal texts stored twice have different
// arena offsets.
bool TClientDataSet::SameSlot(const uint8_t* a, const uint8_t* b, int slot) const {
  bool na = SlotNull(a, slot), nb = SlotNull(b, slot);
  if (na || nb) return na == nb;
  if (!IsFixedSizeType(fStored[slot]->DataType())) return SlotText(a, slot) == SlotText(b, slot);
  return SlotBits(a, slot) == SlotBits(b, slot);
}

Variant TClientDataSet::SlotValue(const uint8_t* rec, const TField* f) const {
  int slot = f->fSlot;
  // A field without a slot (fSlot -1 after ClearStorage) reads as Null.
  if (slot < 0 || SlotNull(rec, slot)) return Variant::Null();
  uint64_t bits = SlotBits(rec, slot);
  switch (f->DataType()) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
      return Variant(AnsiString(SlotText(rec, slot)));
    case TFieldType::ftWideString:
    case TFieldType::ftWideMemo:
      // Wide text is kept as UTF-8 bytes and returned as std::string, while ftString and ftMemo
      // bytes are wrapped as AnsiString.
      return Variant(std::string(SlotText(rec, slot)));
    case TFieldType::ftBlob: {
      auto t = SlotText(rec, slot);
      return Variant::ByteArray(t.data(), t.size());
    }
    case TFieldType::ftSmallint:
      return Variant(static_cast<int16_t>(bits));
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      return Variant(static_cast<int32_t>(bits));
    case TFieldType::ftLargeint:
      return Variant(static_cast<long long>(bits));
    case TFieldType::ftBCD:
      return Variant::FromCurrencyRaw(static_cast<int64_t>(bits));
    case TFieldType::ftBoolean:
      return Variant(bits != 0);
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      return Variant(BitsToDouble(bits));
    default:
      // Every remaining type is read as a date from the slot's double bits.
      return Variant::FromDate(BitsToDouble(bits));
  }
}

void TClientDataSet::WriteCell(TPacketWriter& w, const uint8_t* rec, const TField* f) const {
  int slot = f->fSlot;
  // Text, memo and blob cells go out as their bytes, booleans and float slots as such, and every
  // other fixed type, BCD's raw scaled value included, as an integer.
  if (SlotNull(rec, slot)) return w.AddNull();
  TFieldType t = f->DataType();
  uint64_t bits = SlotBits(rec, slot);
  if (!IsFixedSizeType(t)) return w.AddText(SlotText(rec, slot));
  if (t == TFieldType::ftBoolean) return w.AddBoolean(bits != 0);
  if (IsFloatSlot(t)) return w.AddFloat(BitsToDouble(bits));
  w.AddInteger(static_cast<int64_t>(bits));
}

Variant TClientDataSet::RecordValue(int recNo, const TField* field) const {
  // recNo is 1-based over the current view; a foreign field or a number outside the view gives
  // Null.
  if (!field || field->fDataSet != this || recNo < 1 || recNo > RecordCount())
    return Variant::Null();
  const bool editing = fState == TDataSetState::dsEdit;  // an inserted row is not listed yet
  const uint8_t* rec = editing && recNo - 1 == fCur ? fEditBuf.data() : RowPtr(fView[recNo - 1]);
  return SlotValue(rec, field);
}

uint8_t* TClientDataSet::WritableRecord() {
  // Outside edit, insert and set-key states this raises; field writes go into fEditBuf, which only
  // Post copies into a row.
  if (fState != TDataSetState::dsEdit && fState != TDataSetState::dsInsert &&
      fState != TDataSetState::dsSetKey)
    Error("Dataset not in edit or insert mode");
  return fEditBuf.data();
}

const uint8_t* TClientDataSet::OriginalRecord() const {
  // Null while inserting or setting a key, with no current row, or for an inserted row; a modified
  // row answers with its saved original, a row without one with itself.
  if (fState == TDataSetState::dsInsert || fState == TDataSetState::dsSetKey) return nullptr;
  int32_t row = CurrentRow();
  if (row < 0) return nullptr;
  const RowInfo& info = fInfo[row];
  if (info.Status == TUpdateStatus::usInserted) return nullptr;
  return RowPtr(info.Original >= 0 ? info.Original : row);
}

void TClientDataSet::LoadRows(TPacketReader& reader, const std::vector<int>& slotOfColumn) {
  enum Op : uint8_t { Skip, Int, Bits, Text, Convert };
  const int cols = reader.FieldCount();
  std::vector<Op> ops(cols, Skip);
  // One op per packet column, chosen once: the same type family (integer into integer, float slot
  // into float slot, text of the same width and blob-ness) is copied directly, anything else goes
  // through ConvertToFieldType. E.g. ftSmallint into ftInteger is Int, ftString into ftWideString
  // is Convert.
  for (int c = 0; c < cols; ++c) {
    int slot = slotOfColumn[c];
    if (slot < 0) continue;
    TFieldType pt = reader.Fields()[c].DataType, ft = fStored[slot]->DataType();
    if (pt != ft && !(IsIntegerType(pt) && IsIntegerType(ft)) &&
        !(IsFloatSlot(pt) && IsFloatSlot(ft)) &&
        !(!IsFixedSizeType(pt) && !IsFixedSizeType(ft) &&
          IsWideTextType(pt) == IsWideTextType(ft) &&
          (pt == TFieldType::ftBlob) == (ft == TFieldType::ftBlob)))
      ops[c] = Convert;
    else if (!IsFixedSizeType(pt))
      ops[c] = Text;
    else if (IsIntegerType(pt) || pt == TFieldType::ftBCD)
      ops[c] = Int;
    else
      ops[c] = Bits;
  }
  // The rows, their infos and the natural order are sized once for the whole packet; a cell is
  // stored straight into its row (the bitmap starts all null, a value clears its bit), and text
  // is appended to the arena in place.
  const size_t rows = reader.RowCount();
  const size_t firstRow = fInfo.size();
  // The whole packet must fit under the int32_t row limit before anything grows.
  if (firstRow + rows > 0x7FFFFFFF) Error("Too many records");
  const size_t rowBytes = fRows.size();
  ReserveFor(fRows, rowBytes + rows * fStride);
  // The advice covers the whole capacity, room for later packets included.
  AdviseHugePages(fRows.data(), fRows.capacity());
  fRows.resize(rowBytes + rows * fStride);
  ReserveFor(fInfo, firstRow + rows);
  AdviseHugePages(fInfo.data(), fInfo.capacity() * sizeof(RowInfo));
  fInfo.resize(firstRow + rows);
  ReserveFor(fNatural, fNatural.size() + rows);
  // The text cannot be longer than the rest of the packet: the arena is grown by that once and
  // cut back to what the rows used at the end.
  size_t arenaUsed = fArena.size();
  // arenaUsed marks the real end of the text; the bytes past it are only room.
  fArena.resize(arenaUsed + reader.BytesLeft());
  size_t loaded = 0;
  while (reader.NextRow()) {
    const auto r = static_cast<int32_t>(firstRow + loaded++);
    uint8_t* rec = RowPtr(r);
    // All bits set means every slot starts null; cells the packet leaves null or unassigned are
    // simply not written.
    std::memset(rec, 0xFF, fBitmapBytes);
    uint8_t* payload = rec + fBitmapBytes;
    auto put = [rec, payload](int slot, uint64_t bits) {
      std::memcpy(payload + 8 * static_cast<size_t>(slot), &bits, 8);
      rec[slot >> 3] &= static_cast<uint8_t>(~(1u << (slot & 7)));
    };
    // Bytes of the packet or of a converted value, never the arena's, so the arena may grow.
    auto putText = [&](int slot, std::string_view text) {
      const uint64_t off = arenaUsed;
      if (off + text.size() > 0xFFFFFFFFull) Error("Text storage of the dataset exceeds 4 GiB");
      // A converted value can be longer than its bytes in the packet; then the arena grows again
      // with room for the rest of the packet.
      if (off + text.size() > fArena.size()) fArena.resize(off + text.size() + reader.BytesLeft());
      std::memcpy(fArena.data() + off, text.data(), text.size());
      arenaUsed += text.size();
      put(slot, (off << 32) | text.size());
    };
    for (int c = 0; c < cols; ++c) {
      if (ops[c] == Skip || reader.CellState(c) != TCellState::csValue) continue;
      int slot = slotOfColumn[c];
      switch (ops[c]) {
        case Int:
          put(slot, static_cast<uint64_t>(reader.Integer(c)));
          break;
        case Bits: {
          TFieldType pt = reader.Fields()[c].DataType;
          // Bits columns are booleans, stored as 0 or 1, or float slots, stored as the double's
          // bits.
          put(slot, pt == TFieldType::ftBoolean ? (reader.Boolean(c) ? 1 : 0)
                                                : DoubleToBits(reader.Float(c)));
          break;
        }
        case Text:
          putText(slot, reader.Text(c));
          break;
        case Convert: {
          TField* f = fStored[slot];
          // BCD keeps the Variant's raw scaled integer, float slots the raw double, and other
          // fixed types ToInt64.
          Variant v = ConvertToFieldType(reader.Value(c), f->DataType());
          TFieldType ft = f->DataType();
          if (ft == TFieldType::ftBlob)
            putText(slot, std::string_view(reinterpret_cast<const char*>(v.Bytes().data()),
                                           v.Bytes().size()));
          else if (!IsFixedSizeType(ft))
            putText(slot, v.TextBytes());
          else if (ft == TFieldType::ftBoolean)
            put(slot, v.ToBoolean() ? 1 : 0);
          else if (ft == TFieldType::ftBCD)
            put(slot, static_cast<uint64_t>(v.RawInt()));
          else if (IsFloatSlot(ft))
            put(slot, DoubleToBits(v.RawDouble()));
          else
            put(slot, static_cast<uint64_t>(v.ToInt64()));
          break;
        }
        default:
          break;
      }
    }
    fNatural.push_back(r);
  }
  // Only a reader that stops early leaves rows unfilled; it raises, and the callers roll back.
  fRows.resize(rowBytes + loaded * fStride);
  // Rows, infos and arena are cut to what was loaded; the arena's spare room from BytesLeft goes
  // here.
  fInfo.resize(firstRow + loaded);
  fArena.resize(arenaUsed);
}

// ---- packets ----

void TClientDataSet::SetData(const Variant& packet) {
  // Everything goes first, packet-made fields included, so a null or empty packet leaves a closed
  // dataset holding only its persistent fields.
  Close();
  ClearStorage();
  fPacketParams.Clear();
  if (packet.IsNull() || packet.IsEmpty()) return;
  try {
    TPacketReader reader(packet);
    if (reader.Kind() != TPacketKind::pkData)
      throw EDataPacketError("Invalid data packet: a delta cannot be loaded as data");
    BindFields(&reader);
    std::vector<int> slotOf(reader.FieldCount(), -1);
    std::vector<bool> found(fStored.size(), false);
    for (int c = 0; c < reader.FieldCount(); ++c) {
      const TPacketField& pf = reader.Fields()[c];
      TField* f = FindField(pf.Name);
      // Packet columns with no field, or whose field is calculated, keep slot -1 and LoadRows
      // skips them.
      if (!f || f->FieldKind == TFieldKind::fkCalculated) continue;
      // found catches two packet columns naming one field, which the case-insensitive FindField
      // gives for e.g. "ID" and "id".
      if (found[f->fSlot])
        throw EDataPacketError("Invalid data packet: duplicate field " + pf.Name);
      if (!Compatible(pf.DataType, f->DataType()))
        Error("Type mismatch for field '" + f->FieldName() +
              "', expecting: " + std::string(FieldTypeName(f->DataType())) +
              " actual: " + std::string(FieldTypeName(pf.DataType)));
      found[f->fSlot] = true;
      slotOf[c] = f->fSlot;
      fFieldParams[f->fFieldNo - 1] = pf.OptParams;
    }
    // Every fkData field must come from the packet; fields of other kinds may be missing and then
    // stay null.
    for (TField* f : fStored)
      if (f->FieldKind == TFieldKind::fkData && !found[f->fSlot])
        Error("Field '" + f->FieldName() + "' not found");
    fPacketParams = reader.OptParams();
    fArena.reserve(packet.Bytes().size());
    AdviseHugePages(fArena.data(), fArena.capacity());
    LoadRows(reader, slotOf);
  } catch (...) {
    ClearStorage();
    fPacketParams.Clear();
    throw;
  }
  // A packet set directly counts as the whole data: no more is fetched.
  fProviderEOF = true;
  OpenCursor();
}

void TClientDataSet::AppendData(const Variant& packet, bool hitEOF) {
  if (!Active()) {
    // An inactive dataset loads the packet as new data; hitEOF then overrides the true that
    // SetData leaves.
    SetData(packet);
    fProviderEOF = hitEOF;
    return;
  }
  if (packet.IsNull() || packet.IsEmpty()) {
    fProviderEOF = hitEOF;
    return;
  }
  // A pending insert or edit is posted first.
  CheckBrowseMode();
  TPacketReader reader(packet);
  if (reader.Kind() != TPacketKind::pkData)
    throw EDataPacketError("Invalid data packet: a delta cannot be loaded as data");
  // Columns are matched by name for each packet; a field the packet does not carry stays null in
  // the appended rows.
  std::vector<int> slotOf(reader.FieldCount(), -1);
  for (int c = 0; c < reader.FieldCount(); ++c) {
    TField* f = FindField(reader.Fields()[c].Name);
    if (!f || f->FieldKind == TFieldKind::fkCalculated) continue;
    if (!Compatible(reader.Fields()[c].DataType, f->DataType()))
      Error("Type mismatch for field '" + f->FieldName() + "'");
    slotOf[c] = f->fSlot;
  }
  int32_t keep = CurrentRow();
  // Sizes before the load, so a failed packet can be cut back to exactly this state.
  const size_t before = fNatural.size(), rowBytes = fRows.size(), infos = fInfo.size(),
               arena = fArena.size();
  try {
    LoadRows(reader, slotOf);
  } catch (...) {
    // A bad packet adds nothing.
    fNatural.resize(before);
    fRows.resize(rowBytes);
    fInfo.resize(infos);
    fArena.resize(arena);
    throw;
  }
  // Without a filter or index the new rows belong at the end of the view in load order, so they
  // are appended without a rebuild, and a cursor on an empty view moves to the first row.
  if (!fFiltered && fIndexName.empty()) {
    fView.insert(fView.end(), fNatural.begin() + static_cast<std::ptrdiff_t>(before),
                 fNatural.end());
    if (fCur < 0 && !fView.empty()) {
      fCur = 0;
      fEOF = false;
    }
  } else {
    // Otherwise the view is rebuilt, keeping the cursor on the row it was on.
    RebuildView(keep);
  }
  fProviderEOF = hitEOF;
  NotifyData(nullptr);
}

std::vector<const TField*> TClientDataSet::WriteMetadata(TPacketWriter& w, bool delta) const {
  // A delta carries only parameters marked IncludeInDelta, at packet and at field level;
  // calculated fields are never written, and the returned columns follow fStored order.
  for (const auto& p : fPacketParams.Items())
    if (!delta || p.IncludeInDelta) w.AddOptionalParam(p.Name, p.Value, p.IncludeInDelta);
  std::vector<const TField*> cols;
  for (const TField* f : fStored) {
    if (f->FieldKind == TFieldKind::fkCalculated) continue;
    uint8_t attrs = (f->ReadOnly ? faReadOnly : 0) |
                    (f->FieldKind == TFieldKind::fkInternalCalc ? faInternalCalc : 0) |
                    (f->Visible ? 0 : faHidden);
    int c = w.AddField(f->FieldName(), f->DataType(), f->Size, attrs);
    for (const auto& p : fFieldParams[f->fFieldNo - 1].Items())
      if (!delta || p.IncludeInDelta) w.AddFieldOptionalParam(c, p.Name, p.Value, p.IncludeInDelta);
    cols.push_back(f);
  }
  return cols;
}

Variant TClientDataSet::GetData() const {
  if (!fHasData) return Variant::Null();
  TPacketWriter w(TPacketKind::pkData);
  std::vector<const TField*> cols = WriteMetadata(w, false);
  for (int32_t row : fNatural) {
    // Rows go out in load order with their current values; deleted rows are left out and the
    // change log is not written.
    if (fInfo[row].Status == TUpdateStatus::usDeleted) continue;
    w.BeginRow();
    for (const TField* f : cols) WriteCell(w, RowPtr(row), f);
  }
  return w.FinishVariant();
}

Variant TClientDataSet::GetDelta() const {
  // Null when nothing changed, so an empty delta is never built.
  if (ChangeCount() == 0) return Variant::Null();
  TPacketWriter w(TPacketKind::pkDelta);
  std::vector<const TField*> cols = WriteMetadata(w, true);
  for (int32_t row : fLog) {
    const RowInfo& info = fInfo[row];
    if (info.Dead || info.Status == TUpdateStatus::usUnmodified) continue;
    const uint8_t* cur = RowPtr(row);
    switch (info.Status) {
      case TUpdateStatus::usModified: {
        const uint8_t* orig = RowPtr(info.Original);
        // A modified row is written as two rows: the original in full, then the changed row with
        // unassigned cells where nothing changed. For A=1, B=2 with B set to 5: (1, 2), then
        // (unassigned, 5).
        w.BeginRow(TUpdateStatus::usUnmodified);
        for (const TField* f : cols) WriteCell(w, orig, f);
        w.BeginRow(TUpdateStatus::usModified);
        for (const TField* f : cols) {
          if (SameSlot(orig, cur, f->fSlot))
            w.AddUnassigned();
          else
            WriteCell(w, cur, f);
        }
        break;
      }
      case TUpdateStatus::usInserted:
        w.BeginRow(TUpdateStatus::usInserted);
        for (const TField* f : cols) WriteCell(w, cur, f);
        break;
      default: {
        // A deleted row carries its original values when it was edited before deletion, otherwise
        // the row itself.
        const uint8_t* rec = info.Original >= 0 ? RowPtr(info.Original) : cur;
        w.BeginRow(TUpdateStatus::usDeleted);
        for (const TField* f : cols) WriteCell(w, rec, f);
        break;
      }
    }
  }
  return w.FinishVariant();
}

Variant TClientDataSet::GetOptionalParam(std::string_view name, int fieldNo) const {
  const TOptionalParams* params = &fPacketParams;
  // fieldNo 0 means the packet's own parameters, 1 to N a field's by field number; a missing name
  // gives a default-constructed Variant, not Null.
  if (fieldNo != 0) {
    if (fieldNo < 0 || fieldNo > static_cast<int>(fFieldParams.size()))
      Error("Field number " + std::to_string(fieldNo) + " out of range");
    params = &fFieldParams[fieldNo - 1];
  }
  const TOptionalParam* p = params->Find(name);
  return p ? p->Value : Variant();
}

void TClientDataSet::SetOptionalParam(std::string_view name, const Variant& value,
                                      bool includeInDelta, int fieldNo) {
  if (name.empty()) Error("Optional parameter name is empty");
  TOptionalParams* params = &fPacketParams;
  if (fieldNo != 0) {
    if (fieldNo < 0 || fieldNo > static_cast<int>(fFieldParams.size()))
      Error("Field number " + std::to_string(fieldNo) + " out of range");
    params = &fFieldParams[fieldNo - 1];
  }
  params->Set(name, value, includeInDelta);
}

// ---- open, close, state ----

void TClientDataSet::SetState(TDataSetState state) {
  if (fState == state) return;
  fState = state;
  NotifyState();
}

void TClientDataSet::NotifyState() {
  // While controls are disabled nothing is sent, and EnableControls catches up. The list is copied
  // so a handler may add or remove sources during the loop.
  if (fDisableCount > 0) return;
  std::vector<TDataSource*> sources = fSources;
  for (TDataSource* s : sources) {
    s->fLastState = fState;
    if (s->OnStateChange) s->OnStateChange(s);
  }
}

void TClientDataSet::NotifyData(TField* field) {
  if (fDisableCount > 0) return;
  std::vector<TDataSource*> sources = fSources;
  for (TDataSource* s : sources)
    if (s->OnDataChange) s->OnDataChange(s, field);
}

void TClientDataSet::DataChanged(TField* field) {
  NotifyData(field);
}

void TClientDataSet::EnableControls() {
  if (fDisableCount == 0) return;
  // Calls nest: only the one that brings the count back to 0 sends anything, and extra calls at 0
  // are ignored. A source hears OnStateChange only if its last seen state differs; then all get
  // one data change.
  if (--fDisableCount > 0) return;
  std::vector<TDataSource*> sources = fSources;
  for (TDataSource* s : sources) {
    if (s->fLastState != fState) {
      s->fLastState = fState;
      if (s->OnStateChange) s->OnStateChange(s);
    }
  }
  NotifyData(nullptr);
}

void TClientDataSet::CheckActive() const {
  if (!Active()) Error("Cannot perform this operation on a closed dataset");
}

void TClientDataSet::OpenCursor() {
  // State goes to browse before the view is built, and AfterOpen runs with the cursor already on
  // the first row.
  SetState(TDataSetState::dsBrowse);
  RebuildView(-1);
  fCur = fView.empty() ? -1 : 0;
  fBOF = true;
  fEOF = fView.empty();
  DoAfterOpen();
  NotifyData(nullptr);
}

void TClientDataSet::DoAfterOpen() {
  if (AfterOpen) AfterOpen(this);
}

void TClientDataSet::Open() {
  if (Active()) return;
  // Without loaded data, opening builds empty storage from the persistent fields; with no fields
  // either there is nothing to open.
  if (!fHasData) {
    if (fFields.empty()) Error("Missing data provider or data packet");
    BindFields(nullptr);
  }
  OpenCursor();
}

void TClientDataSet::CreateDataSet() {
  if (fFields.empty()) Error("Missing data provider or data packet");
  // Unlike Open, any loaded rows are discarded first.
  Close();
  ClearStorage();
  BindFields(nullptr);
  fProviderEOF = true;
  OpenCursor();
}

void TClientDataSet::Close() {
  if (!Active()) return;
  // Unposted edits are dropped, not posted, and all rows and packet-made fields go with
  // ClearStorage.
  fEditBuf.clear();
  fModified = false;
  SetState(TDataSetState::dsInactive);
  ClearStorage();
  NotifyData(nullptr);
}

// ---- view ----

int TClientDataSet::CompareRows(int32_t a, int32_t b, const std::vector<const TField*>& fields,
                                const std::vector<bool>& desc, bool caseInsensitive) const {
  const uint8_t* ra = RowPtr(a);
  const uint8_t* rb = RowPtr(b);
  for (size_t i = 0; i < fields.size(); ++i) {
    int slot = fields[i]->fSlot;
    bool na = SlotNull(ra, slot), nb = SlotNull(rb, slot);
    int c = 0;
    if (na || nb) {
      // A null sorts before any value, so nulls come first ascending and last when the field is
      // descending.
      c = na == nb ? 0 : (na ? -1 : 1);
    } else {
      TFieldType t = fields[i]->DataType();
      if (!IsFixedSizeType(t)) {
        c = CompareBytes(SlotText(ra, slot), SlotText(rb, slot), caseInsensitive);
      } else if (IsFloatSlot(t)) {
        double x = BitsToDouble(SlotBits(ra, slot)), y = BitsToDouble(SlotBits(rb, slot));
        c = x < y ? -1 : (x > y ? 1 : 0);
      } else {
        // Integer slots, booleans and BCD's raw value compare as signed 64-bit numbers.
        int64_t x = static_cast<int64_t>(SlotBits(ra, slot));
        int64_t y = static_cast<int64_t>(SlotBits(rb, slot));
        c = x < y ? -1 : (x > y ? 1 : 0);
      }
    }
    // The first field that differs decides; equal rows give 0, which stable_sort leaves in natural
    // order.
    if (c != 0) return desc[i] ? -c : c;
  }
  return 0;
}

void TClientDataSet::RebuildView(int32_t keepRow) {
  ++fViewGeneration;
  int oldCur = fCur;
  if (!fHasData) {
    fView.clear();
    fCur = -1;
    return;
  }
  // Parse before anything changes: a bad expression leaves the view as it was.
  std::unique_ptr<TFilterExpr> filter;
  if (fFiltered && !fFilterText.empty())
    filter = std::make_unique<TFilterExpr>(
        fFilterText, [this](std::string_view n) { return FindField(n); },
        (fFilterOptions & foCaseInsensitive) != 0, (fFilterOptions & foNoPartialCompare) == 0);
  fView.clear();
  fView.reserve(fNatural.size());
  for (int32_t row : fNatural) {
    // Deleted rows stay in fNatural until the log is merged, so they are skipped here.
    if (fInfo[row].Status == TUpdateStatus::usDeleted) continue;
    if (filter) {
      const uint8_t* rec = RowPtr(row);
      if (!filter->Matches([&](const TField* f) { return SlotValue(rec, f); })) continue;
    }
    fView.push_back(row);
  }
  if (!fIndexName.empty()) {
    const TIndexDef* def = IndexDefs.Find(fIndexName);
    if (!def) Error("Index '" + fIndexName + "' not found");
    std::vector<const TField*> fields;
    std::vector<bool> desc;
    auto descNames = SplitFieldNames(def->DescFields);
    for (const auto& name : SplitFieldNames(def->Fields)) {
      fields.push_back(FieldByName(name));
      // ixDescending makes every index field descending, DescFields names single ones: fields
      // "A;B" with DescFields "b" sort A up and B down.
      bool d = (def->Options & ixDescending) != 0;
      for (const auto& dn : descNames) d = d || SameText(dn, name);
      desc.push_back(d);
    }
    bool ci = (def->Options & ixCaseInsensitive) != 0;
    std::stable_sort(fView.begin(), fView.end(),
                     [&](int32_t a, int32_t b) { return CompareRows(a, b, fields, desc, ci) < 0; });
  }
  fCur = -1;
  // The cursor follows keepRow when that row is still in the view; otherwise it keeps its old
  // position clamped to the view, e.g. 7 becomes 4 when 5 rows remain.
  if (keepRow >= 0) {
    for (size_t i = 0; i < fView.size(); ++i)
      if (fView[i] == keepRow) fCur = static_cast<int>(i);
  }
  if (fCur < 0 && !fView.empty()) fCur = std::clamp(oldCur, 0, RecordCount() - 1);
  fBOF = fCur <= 0;
  fEOF = fView.empty();
}

void TClientDataSet::SetIndexName(const std::string& name) {
  // The name is checked before anything changes; an active dataset then posts pending edits and
  // may fetch its remaining rows, as the sort needs them all.
  if (!name.empty() && !IndexDefs.Find(name)) Error("Index '" + name + "' not found");
  if (Active()) CheckBrowseMode();
  std::string previous = std::move(fIndexName);
  fIndexName = name;
  if (Active()) {
    CheckProviderEOF();
    try {
      RebuildView(CurrentRow());
    } catch (...) {
      fIndexName = std::move(previous);  // e.g. a field of the index does not exist
      throw;
    }
    NotifyData(nullptr);
  }
}

void TClientDataSet::SetFilter(const std::string& text) {
  // A closed or unfiltered dataset only stores the text; it is parsed when the view is next built
  // with filtering on.
  if (!(Active() && fFiltered)) {
    fFilterText = text;
    return;
  }
  CheckBrowseMode();
  std::string previous = std::move(fFilterText);
  fFilterText = text;
  try {
    RebuildView(-1);
  } catch (...) {
    fFilterText = std::move(previous);  // keep the filter that worked
    throw;
  }
  First();
}

void TClientDataSet::SetFiltered(bool value) {
  if (fFiltered == value) return;
  fFiltered = value;
  if (Active()) {
    CheckBrowseMode();
    CheckProviderEOF();
    try {
      RebuildView(-1);
    } catch (...) {
      // A failed rebuild puts the flag back before the exception goes on.
      fFiltered = !value;
      throw;
    }
    First();
  }
}

void TClientDataSet::SetFilterOptions(uint32_t options) {
  fFilterOptions = options;
  // Reapplies only when a filter is in force, then puts the cursor on the first record.
  if (Active() && fFiltered) {
    RebuildView(-1);
    First();
  }
}

// ---- navigation ----

int TClientDataSet::RecNo() const {
  // 1-based; -1 when closed or with no current record.
  if (!Active() || fCur < 0) return -1;
  return fCur + 1;
}

void TClientDataSet::SetRecNo(int value) {
  CheckActive();
  CheckBrowseMode();
  // A number outside 1 to RecordCount is ignored, with no error and no notification.
  if (value < 1 || value > RecordCount()) return;
  fCur = value - 1;
  fBOF = fEOF = false;
  NotifyData(nullptr);
}

void TClientDataSet::First() {
  CheckActive();
  CheckBrowseMode();
  fCur = fView.empty() ? -1 : 0;
  fBOF = true;
  fEOF = fView.empty();
  NotifyData(nullptr);
}

bool TClientDataSet::GetNextRecord() {
  if (fCur + 1 < RecordCount()) {
    ++fCur;
    return true;
  }
  // At the end of the loaded rows one more packet is fetched on demand, then the step is tried
  // once more.
  if (FetchOnDemand && !fProviderEOF) {
    FetchMoreData(false);
    if (fCur + 1 < RecordCount()) {
      ++fCur;
      return true;
    }
  }
  return false;
}

void TClientDataSet::Next() {
  CheckActive();
  CheckBrowseMode();
  if (GetNextRecord()) {
    fBOF = false;
    fEOF = false;
  } else {
    // At the last record Next only sets Eof; fCur stays on the last row.
    fEOF = true;
  }
  NotifyData(nullptr);
}

void TClientDataSet::Prior() {
  CheckActive();
  CheckBrowseMode();
  if (fCur > 0) {
    --fCur;
    fEOF = false;
    fBOF = false;
  } else {
    fBOF = true;
  }
  NotifyData(nullptr);
}

void TClientDataSet::Last() {
  CheckActive();
  CheckBrowseMode();
  // Last may fetch every remaining row first so it lands on the true last record; an empty view
  // leaves fCur at -1.
  CheckProviderEOF();
  fCur = RecordCount() - 1;
  fEOF = true;
  fBOF = fView.empty();
  NotifyData(nullptr);
}

int TClientDataSet::MoveBy(int distance) {
  int moved = 0;
  // moved counts only real steps: at the first of 3 records MoveBy(5) returns 2.
  while (distance > 0 && !Eof()) {
    int before = fCur;
    Next();
    if (fCur != before) ++moved;
    --distance;
  }
  while (distance < 0 && !Bof()) {
    int before = fCur;
    Prior();
    if (fCur != before) --moved;
    ++distance;
  }
  return moved;
}

bool TClientDataSet::Locate(std::string_view keyFields, const Variant& keyValues,
                            uint32_t options) {
  CheckActive();
  CheckBrowseMode();
  CheckProviderEOF();
  std::vector<TField*> fields;
  for (const auto& n : SplitFieldNames(keyFields)) fields.push_back(FieldByName(n));
  if (fields.empty()) return false;
  std::vector<Variant> keys;
  // One field takes keyValues as the value itself unless it is a variant array; several fields
  // need an array with exactly one element per field.
  if (fields.size() == 1 &&
      !(keyValues.IsArray() && (keyValues.VarType() & varTypeMask) == varVariant)) {
    keys.push_back(keyValues);
  } else {
    if (!keyValues.IsArray() ||
        keyValues.ArrayElementCount() != static_cast<int32_t>(fields.size()))
      Error("Locate needs one value per key field");
    for (int32_t i = 0; i < keyValues.ArrayElementCount(); ++i)
      keys.push_back(keyValues.GetElementAt(i));
  }
  const bool ci = (options & loCaseInsensitive) != 0;
  const bool partial = (options & loPartialKey) != 0;
  for (size_t pos = 0; pos < fView.size(); ++pos) {
    const uint8_t* rec = RowPtr(fView[pos]);
    bool match = true;
    for (size_t i = 0; i < fields.size() && match; ++i) {
      const TField* f = fields[i];
      const Variant& key = keys[i];
      bool cellNull = SlotNull(rec, f->fSlot);
      // A null or empty key matches only a null cell, and a null cell matches no other key.
      if (key.IsNull() || key.IsEmpty()) {
        match = cellNull;
        continue;
      }
      if (cellNull) {
        match = false;
        continue;
      }
      TFieldType t = f->DataType();
      if (IsStringType(t) || t == TFieldType::ftMemo || t == TFieldType::ftWideMemo) {
        std::string have = IsWideTextType(t) ? std::string(SlotText(rec, f->fSlot))
                                             : AnsiToUtf8(SlotText(rec, f->fSlot));
        std::string want = key.ToString();
        // Text is compared as UTF-8 (ANSI fields converted first) against the key's ToString; with
        // loPartialKey the cell is cut to the key's length, so "Smithson" matches "Smith".
        if (partial && have.size() > want.size()) have.resize(want.size());
        match = CompareBytes(have, want, ci) == 0;
      } else {
        Variant want;
        try {
          want = ConvertToFieldType(key, t);
        } catch (const Exception&) {  // the key does not fit the field
          match = false;
          continue;
        }
        // Other types compare as Variants after the key is converted to the field's type; the
        // first matching row of the view wins.
        match = SlotValue(rec, f) == want;
      }
    }
    if (match) {
      fCur = static_cast<int>(pos);
      fBOF = fEOF = false;
      NotifyData(nullptr);
      return true;
    }
  }
  return false;
}

// ---- editing ----

void TClientDataSet::CheckBrowseMode() {
  // Leaves any editing state: edits and inserts are posted, which may raise, and a key buffer is
  // dropped.
  if (fState == TDataSetState::dsEdit || fState == TDataSetState::dsInsert) {
    Post();
  } else if (fState == TDataSetState::dsSetKey) {
    Cancel();
  }
}

void TClientDataSet::Edit() {
  CheckActive();
  if (fState == TDataSetState::dsEdit || fState == TDataSetState::dsInsert) return;
  if (fState == TDataSetState::dsSetKey) Cancel();
  // Editing an empty dataset starts an insert instead.
  if (fView.empty()) return Insert();
  int32_t row = CurrentRow();
  if (row < 0) {
    fCur = 0;
    row = CurrentRow();
  }
  // The edit buffer is a full copy of the row, bitmap included, so unchanged cells post back as
  // they were.
  fEditBuf.assign(RowPtr(row), RowPtr(row) + fStride);
  fModified = false;
  SetState(TDataSetState::dsEdit);
}

void TClientDataSet::Insert() {
  CheckActive();
  CheckBrowseMode();
  // The new record goes before the current one; a fresh buffer has every slot null.
  fInsertPos = fCur < 0 ? 0 : fCur;
  fEditBuf.assign(fStride, 0);
  std::memset(fEditBuf.data(), 0xFF, fBitmapBytes);
  fModified = false;
  SetState(TDataSetState::dsInsert);
  DoOnNewRecord();
  NotifyData(nullptr);
}

void TClientDataSet::Append() {
  CheckActive();
  CheckBrowseMode();
  Insert();
  // Set after Insert, so Post adds the record after the last one.
  fInsertPos = RecordCount();
}

void TClientDataSet::DoOnNewRecord() {
  if (OnNewRecord) OnNewRecord(this);
}

void TClientDataSet::AddToLog(int32_t row) {
  // A row enters the log once, however often it changes.
  if (fInfo[row].InLog) return;
  fInfo[row].InLog = true;
  fLog.push_back(row);
}

void TClientDataSet::Post() {
  if (fState == TDataSetState::dsSetKey) {
    SetState(TDataSetState::dsBrowse);
    return;
  }
  if (fState != TDataSetState::dsEdit && fState != TDataSetState::dsInsert)
    Error("Dataset not in edit or insert mode");
  if (fState == TDataSetState::dsEdit) {
    if (fModified) {
      int32_t row = CurrentRow();
      // The first change to an untouched row copies it to a new row marked Dead, which holds the
      // original for GetDelta and CancelUpdates; an inserted or already modified row keeps its
      // status and original.
      if (fInfo[row].Status == TUpdateStatus::usUnmodified && fInfo[row].Original < 0) {
        int32_t orig = NewRow();
        // NewRow may move fRows, so RowPtr is taken only after it.
        std::memcpy(RowPtr(orig), RowPtr(row), fStride);
        fInfo[orig].Dead = true;
        fInfo[row].Original = orig;
        fInfo[row].Status = TUpdateStatus::usModified;
      }
      AddToLog(row);
      std::memcpy(RowPtr(row), fEditBuf.data(), fStride);
      fModified = false;
      SetState(TDataSetState::dsBrowse);
      // Only a filter or index can move the edited row, so only then is the view rebuilt.
      if (fFiltered || !fIndexName.empty()) RebuildView(row);
    } else {
      SetState(TDataSetState::dsBrowse);
    }
  } else {
    int32_t row = NewRow();
    std::memcpy(RowPtr(row), fEditBuf.data(), fStride);
    fInfo[row].Status = TUpdateStatus::usInserted;
    AddToLog(row);
    // E.g. view rows [5, 9, 2] at position 1: the new row enters fNatural just before row 9 and,
    // with no filter or index, the view at position 1.
    int pos = std::clamp(fInsertPos, 0, RecordCount());
    if (pos >= RecordCount()) {
      fNatural.push_back(row);
    } else {
      auto at = std::find(fNatural.begin(), fNatural.end(), fView[pos]);
      fNatural.insert(at, row);
    }
    fModified = false;
    SetState(TDataSetState::dsBrowse);
    if (fFiltered || !fIndexName.empty()) {
      RebuildView(row);
    } else {
      fView.insert(fView.begin() + pos, row);
      fCur = pos;
    }
    fBOF = fEOF = false;
  }
  fEditBuf.clear();
  NotifyData(nullptr);
}

void TClientDataSet::Cancel() {
  if (fState != TDataSetState::dsEdit && fState != TDataSetState::dsInsert &&
      fState != TDataSetState::dsSetKey)
    return;
  // Rows are never touched while editing, so dropping the buffer is all the undo needed.
  fEditBuf.clear();
  fModified = false;
  SetState(TDataSetState::dsBrowse);
  NotifyData(nullptr);
}

void TClientDataSet::SetKey() {
  CheckActive();
  CheckBrowseMode();
  fEditBuf.assign(fStride, 0);
  std::memset(fEditBuf.data(), 0xFF, fBitmapBytes);
  SetState(TDataSetState::dsSetKey);
}

void TClientDataSet::Delete() {
  CheckActive();
  // Deleting while inserting or setting a key only cancels; an edit is cancelled before its row is
  // deleted.
  if (fState == TDataSetState::dsInsert || fState == TDataSetState::dsSetKey) return Cancel();
  if (fState == TDataSetState::dsEdit) Cancel();
  if (fView.empty()) Error("Cannot perform this operation on an empty dataset");
  int32_t row = CurrentRow();
  RowInfo& info = fInfo[row];
  // An inserted row simply disappears: Dead, out of fNatural and skipped in the log. Any other row
  // is marked deleted and stays until the log is merged or cancelled.
  if (info.Status == TUpdateStatus::usInserted) {
    info.Dead = true;
    fNatural.erase(std::find(fNatural.begin(), fNatural.end(), row));
  } else {
    info.Status = TUpdateStatus::usDeleted;
    AddToLog(row);
  }
  fView.erase(fView.begin() + fCur);
  // The cursor keeps its position, now on the next row, or moves back one when the last row went.
  if (fCur >= RecordCount()) fCur = RecordCount() - 1;
  fEOF = fView.empty();
  fBOF = fView.empty();
  NotifyData(nullptr);
}

TUpdateStatus TClientDataSet::UpdateStatus() const {
  if (fState == TDataSetState::dsInsert) return TUpdateStatus::usInserted;
  int32_t row = CurrentRow();
  return row < 0 ? TUpdateStatus::usUnmodified : fInfo[row].Status;
}

// ---- change log ----

int TClientDataSet::ChangeCount() const {
  int n = 0;
  // Only live rows with a change status are counted.
  for (int32_t row : fLog)
    if (!fInfo[row].Dead && fInfo[row].Status != TUpdateStatus::usUnmodified) ++n;
  return n;
}

void TClientDataSet::MergeChangeLog() {
  if (Active()) CheckBrowseMode();
  // Originals are forgotten, and deleted rows become Dead and leave fNatural; their bytes stay in
  // fRows until ClearStorage.
  for (int32_t row : fLog) {
    RowInfo& info = fInfo[row];
    info.InLog = false;
    if (info.Dead) continue;
    if (info.Status == TUpdateStatus::usDeleted) info.Dead = true;
    info.Status = TUpdateStatus::usUnmodified;
    info.Original = -1;
  }
  fLog.clear();
  fNatural.erase(
      std::remove_if(fNatural.begin(), fNatural.end(), [this](int32_t r) { return fInfo[r].Dead; }),
      fNatural.end());
}

void TClientDataSet::CancelUpdates() {
  if (!Active()) return;
  Cancel();
  int32_t keep = CurrentRow();
  for (int32_t row : fLog) {
    RowInfo& info = fInfo[row];
    info.InLog = false;
    if (info.Dead) continue;
    if (info.Status == TUpdateStatus::usInserted) {
      info.Dead = true;
      continue;
    }
    // Edited rows get their original bytes back, inserted rows become Dead, and deleted rows
    // return as unmodified and reappear when the view is rebuilt.
    if (info.Original >= 0) std::memcpy(RowPtr(row), RowPtr(info.Original), fStride);
    info.Original = -1;
    info.Status = TUpdateStatus::usUnmodified;
  }
  fLog.clear();
  fNatural.erase(
      std::remove_if(fNatural.begin(), fNatural.end(), [this](int32_t r) { return fInfo[r].Dead; }),
      fNatural.end());
  // The cursor stays on its row unless that row was inserted and is now gone.
  RebuildView(keep >= 0 && !fInfo[keep].Dead ? keep : -1);
  NotifyData(nullptr);
}

// ---- command text and fetching ----

void TClientDataSet::SetCommandText(const std::string& text) {
  if (text == fCommandText) return;
  fCommandText = text;
  // With ParamCheck, Params follow the text: cleared for empty text, rebuilt from it otherwise.
  if (ParamCheck) {
    if (text.empty())
      Params.Clear();
    else
      Params.RebuildFromText(text);
  }
}

Variant TClientDataSet::DoGetRecords(int count, int& recsOut) {
  (void)count;
  // No records come back here; asked for a nonzero count, FetchMoreData then treats the provider
  // as ended.
  recsOut = 0;
  return Variant::Null();
}

void TClientDataSet::CheckProviderEOF() {
  // Fetches everything left only with an app server, fetching on demand and a nonzero
  // PacketRecords.
  if (HasAppServer() && !fProviderEOF && FetchOnDemand && PacketRecords != 0) FetchMoreData(true);
}

int TClientDataSet::FetchMoreData(bool all) {
  int count = all ? -1 : PacketRecords;
  int recsOut = 0;
  int before = RecordCount();
  Variant data = DoGetRecords(count, recsOut);
  // The provider has ended when the count back differs from the count asked: 30 back for a
  // PacketRecords of 50 ends it, 50 does not. Only a byte-array Variant is taken as a packet.
  bool hitEOF = recsOut != count;
  if (data.VarType() == (varArray | varByte))
    AppendData(data, hitEOF);
  else
    fProviderEOF = hitEOF;
  // The result is how much RecordCount grew, which a filter can make smaller than the rows
  // fetched.
  return RecordCount() - before;
}

size_t TClientDataSet::StorageBytes() const {
  // Capacities, not sizes: the memory held, room reserved for growth included.
  return fRows.capacity() + fArena.capacity() + fInfo.capacity() * sizeof(RowInfo) +
         (fNatural.capacity() + fView.capacity() + fLog.capacity()) * sizeof(int32_t);
}

int TClientDataSet::GetNextPacket() {
  // Nothing is fetched once the provider has ended.
  if (fProviderEOF) return 0;
  return FetchMoreData(false);
}

}  // namespace tolvex
