// TClientDataSet: the in-memory dataset under every query of the client.
//
// Rows live in one contiguous block, a fixed-size record per row (a null bitmap and an 8-byte slot
// per stored field); text and blob values live in one byte arena that the slots point into, so
// loading a packet allocates per packet, not per cell. The visible order (natural order, then the
// filter, then the current index) is a vector of row numbers, so navigation is O(1).
//
// The change log keeps, for every row changed since the last merge, its update status and its
// original image; GetDelta turns it into a delta packet (docs/DATA-PACKET.md).
//
// Fetching more rows: when FetchOnDemand is set and the provider has not reported its end
// (ProviderEOF), the dataset asks DoGetRecords for another packet as the cursor passes the last
// row (GetNextRecord) or when everything is needed (CheckProviderEOF). Both are virtual so that
// a subclass can serve them from elsewhere; this class itself has no application server.
//
// Not synchronised: a dataset belongs to the thread that owns the forms.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/data_packet.h"
#include "platform/dataset/fields.h"
#include "platform/dataset/filter_expr.h"
#include "platform/dataset/params.h"

namespace tolvex {

class TClientDataSet;

// The link between a dataset and the controls that show it.
class TDataSource {
 public:
  explicit TDataSource(TClientDataSet* dataSet = nullptr);
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;
  TClientDataSet* DataSet() const { return fDataSet; }
  void SetDataSet(TClientDataSet* dataSet);
  TDataSetState State() const;
  std::function<void(TDataSource*)> OnStateChange;
  // Field is the changed field, or nullptr when the record or the whole content changed.
  std::function<void(TDataSource*, TField*)> OnDataChange;

 private:
  friend class TClientDataSet;
  TClientDataSet* fDataSet = nullptr;
  TDataSetState fLastState = TDataSetState::dsInactive;  // as last told to OnStateChange
};

enum TIndexOption : uint32_t { ixDescending = 1, ixCaseInsensitive = 2 };

struct TIndexDef {
  std::string Name;
  std::string Fields;  // "a;b"
  uint32_t Options = 0;
  std::string DescFields;  // the fields of Fields sorted in descending order, "a;b"
};

class TIndexDefs {
 public:
  void Add(const std::string& name, const std::string& fields, uint32_t options,
           const std::string& descFields = "");
  const TIndexDef* Find(std::string_view name) const;  // case-insensitive
  int IndexOf(std::string_view name) const;
  void Delete(int index);
  void Clear() { fItems.clear(); }
  int Count() const { return static_cast<int>(fItems.size()); }
  const TIndexDef& operator[](int i) const { return fItems.at(i); }
  void Update() {}  // definitions are always current

 private:
  std::vector<TIndexDef> fItems;
};

// The names of a "a;b" list, blanks around each removed, empty entries dropped.
std::vector<std::string> SplitFieldNames(std::string_view list);

enum TLocateOption : uint32_t { loCaseInsensitive = 1, loPartialKey = 2 };
enum TFilterOption : uint32_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };

class TClientDataSet : public TComponent {
 public:
  explicit TClientDataSet(TComponent* AOwner = nullptr);
  ~TClientDataSet() override;

  // ---- fields ----
  // Declares a persistent field; only while the dataset is closed. The dataset owns it.
  template <class F, class... Args>
  F* AddField(Args&&... args) {
    auto f = std::make_unique<F>(std::forward<Args>(args)...);
    F* raw = f.get();
    AdoptField(std::move(f));
    return raw;
  }
  void AdoptField(std::unique_ptr<TField> field);
  int FieldCount() const { return static_cast<int>(fFields.size()); }
  TField* Field(int i) const { return fFields.at(i).get(); }
  TField* FindField(std::string_view name) const;  // case-insensitive
  // Raises EDatabaseError "<name>: Field 'X' not found".
  TField* FieldByName(std::string_view name) const;

  // ---- open, close, state ----
  void Open();  // opens the loaded data, or an empty dataset over the persistent fields
  void Close();
  bool Active() const { return fState != TDataSetState::dsInactive; }
  void SetActive(bool value) { value ? Open() : Close(); }
  TDataSetState State() const { return fState; }
  // An empty dataset with the persistent fields.
  void CreateDataSet();

  // ---- navigation ----
  void First();
  void Next();
  void Prior();
  void Last();
  int MoveBy(int distance);
  bool Eof() const { return fEOF; }
  bool Bof() const { return fBOF; }
  bool IsEmpty() const { return fView.empty(); }
  int RecordCount() const { return static_cast<int>(fView.size()); }
  int RecNo() const;  // 1-based; -1 when there is no current record
  void SetRecNo(int value);
  bool Locate(std::string_view keyFields, const Variant& keyValues, uint32_t options = 0);
  // The value of a field in the record at recNo (1-based, in the visible order) without moving
  // the cursor; the current record being edited reads its edit buffer. Null outside the range.
  Variant RecordValue(int recNo, const TField* field) const;
  // Counts the rebuilds of the visible order (loads, filters, indexes, posts that move a row):
  // a control that shows every record compares it to know that its rows may have moved.
  uint64_t ViewGeneration() const { return fViewGeneration; }

  // ---- editing ----
  void Append();
  void Insert();
  void Edit();
  virtual void Post();
  void Cancel();
  void Delete();
  void CheckBrowseMode();  // posts a pending edit
  void SetKey();           // enters the set-key state; Cancel leaves it
  bool Modified() const { return fModified; }
  TUpdateStatus UpdateStatus() const;  // of the current record

  // ---- events ----
  std::function<void(TClientDataSet*)> AfterOpen;
  std::function<void(TClientDataSet*)> OnNewRecord;
  void DisableControls() { ++fDisableCount; }
  void EnableControls();
  bool ControlsDisabled() const { return fDisableCount > 0; }

  // ---- indexes and filters ----
  TIndexDefs IndexDefs;
  const std::string& IndexName() const { return fIndexName; }
  void SetIndexName(const std::string& name);  // "" = natural order
  const std::string& Filter() const { return fFilterText; }
  void SetFilter(const std::string& text);
  bool Filtered() const { return fFiltered; }
  void SetFiltered(bool value);
  uint32_t FilterOptions() const { return fFilterOptions; }
  void SetFilterOptions(uint32_t options);

  // ---- change log, packets, deltas ----
  int ChangeCount() const;
  void MergeChangeLog();
  void CancelUpdates();
  // The pending changes as a delta packet; Null when there are none.
  Variant GetDelta() const;
  // The current rows (without change log) as a data packet; Null when the dataset holds none.
  Variant GetData() const;
  // Loads a whole packet: the dataset closes, takes the packet and opens. Null or Empty closes
  // and empties it. A malformed packet raises EDataPacketError and leaves the dataset closed.
  void SetData(const Variant& packet);
  // Adds the rows of a further packet (same fields) after the present ones.
  void AppendData(const Variant& packet, bool hitEOF);

  // ---- optional parameters (field 0 = packet level, else the field's FieldNo) ----
  Variant GetOptionalParam(std::string_view name, int fieldNo = 0) const;  // Empty when absent
  void SetOptionalParam(std::string_view name, const Variant& value, bool includeInDelta,
                        int fieldNo = 0);

  // ---- command, params, fetching ----
  TParams Params;
  const std::string& CommandText() const { return fCommandText; }
  virtual void SetCommandText(const std::string& text);
  bool ParamCheck = true;
  int32_t PacketRecords = -1;  // rows per packet; -1 = all
  bool FetchOnDemand = true;
  std::string ProviderName;
  TComponent* RemoteServer = nullptr;
  bool ProviderEOF() const { return fProviderEOF; }
  // Fetches one packet (PacketRecords rows), or all remaining rows; the number of rows added.
  int GetNextPacket();
  // Bytes held for records, text and the visible order (not counting fields and metadata).
  size_t StorageBytes() const;

 protected:
  // The fetch-more hooks. DoGetRecords asks for count rows (-1 = all remaining) and returns a
  // packet (or Null) with recsOut set to the number delivered.
  virtual Variant DoGetRecords(int count, int& recsOut);
  virtual void CheckProviderEOF();
  // Moves to the next record, fetching more when needed; false at the end.
  virtual bool GetNextRecord();
  virtual bool HasAppServer() const { return false; }
  void SetProviderEOF(bool value) { fProviderEOF = value; }
  int FetchMoreData(bool all);
  // The new-record step (fires OnNewRecord) and the after-open step (fires AfterOpen).
  virtual void DoOnNewRecord();
  virtual void DoAfterOpen();
  // Sends a data-change notification to the data sources (unless controls are disabled).
  void DataChanged(TField* field = nullptr);

 private:
  friend class TField;
  friend class TDataSource;

  struct RowInfo {
    TUpdateStatus Status = TUpdateStatus::usUnmodified;
    bool InLog = false;
    bool Dead = false;  // discarded (inserted then deleted, merged away, original images)
    int32_t Original = -1;
  };

  // storage
  void BindFields(const TPacketReader* reader);
  void ClearStorage();
  uint8_t* RowPtr(int32_t row) { return fRows.data() + static_cast<size_t>(row) * fStride; }
  const uint8_t* RowPtr(int32_t row) const {
    return fRows.data() + static_cast<size_t>(row) * fStride;
  }
  int32_t NewRow();
  void LoadRows(TPacketReader& reader, const std::vector<int>& slotOfColumn);
  // Inline: the field accessors read a slot per cell of a grid or an export.
  uint64_t SlotBits(const uint8_t* rec, int slot) const {
    uint64_t v;
    std::memcpy(&v, rec + fBitmapBytes + 8 * static_cast<size_t>(slot), 8);
    return v;
  }
  std::string_view SlotText(const uint8_t* rec, int slot) const {
    const uint64_t ref = SlotBits(rec, slot);
    return {fArena.data() + (ref >> 32), static_cast<uint32_t>(ref)};
  }
  bool SlotNull(const uint8_t* rec, int slot) const { return (rec[slot >> 3] >> (slot & 7)) & 1; }
  void SetSlotNull(uint8_t* rec, int slot, bool isNull);
  void PutSlotBits(uint8_t* rec, int slot, uint64_t bits);
  void PutSlotText(uint8_t* rec, int slot, std::string_view bytes);
  bool SameSlot(const uint8_t* a, const uint8_t* b, int slot) const;
  Variant SlotValue(const uint8_t* rec, const TField* f) const;
  void WriteCell(TPacketWriter& w, const uint8_t* rec, const TField* f) const;
  // Optional parameters and fields (all, or those a delta carries); the fields written.
  std::vector<const TField*> WriteMetadata(TPacketWriter& w, bool delta) const;
  // Inline, as the slot reads: every field accessor asks for it.
  const uint8_t* ActiveRecord() const {
    switch (fState) {
      case TDataSetState::dsEdit:
      case TDataSetState::dsInsert:
      case TDataSetState::dsSetKey:
        return fEditBuf.data();
      case TDataSetState::dsBrowse: {
        const int32_t row = CurrentRow();
        return row < 0 ? nullptr : RowPtr(row);
      }
      default:
        return nullptr;
    }
  }
  uint8_t* WritableRecord();
  const uint8_t* OriginalRecord() const;

  // view
  void RebuildView(int32_t keepRow);
  int32_t CurrentRow() const { return fCur >= 0 && fCur < RecordCount() ? fView[fCur] : -1; }
  int CompareRows(int32_t a, int32_t b, const std::vector<const TField*>& fields,
                  const std::vector<bool>& desc, bool caseInsensitive) const;

  void SetState(TDataSetState state);
  void CheckActive() const;
  void CheckStored();
  void AddToLog(int32_t row);
  void OpenCursor();
  void NotifyState();
  void NotifyData(TField* field);
  [[noreturn]] void Error(const std::string& text) const;

  std::vector<std::unique_ptr<TField>> fFields;
  std::vector<TField*> fStored;  // fields with a slot, in slot order
  std::vector<TDataSource*> fSources;
  TOptionalParams fPacketParams;
  std::vector<TOptionalParams> fFieldParams;  // by FieldNo - 1

  size_t fBitmapBytes = 0;
  size_t fStride = 0;
  std::vector<uint8_t> fRows;
  std::vector<RowInfo> fInfo;
  std::vector<char> fArena;
  std::vector<int32_t> fNatural;  // live rows in natural order (deleted ones included)
  std::vector<int32_t> fView;     // visible rows in visible order
  std::vector<int32_t> fLog;      // changed rows in order of first change
  std::vector<uint8_t> fEditBuf;
  bool fHasData = false;  // storage is bound (a packet was loaded or CreateDataSet ran)

  TDataSetState fState = TDataSetState::dsInactive;
  int fCur = -1;
  bool fBOF = true;
  bool fEOF = true;
  int fInsertPos = 0;
  bool fModified = false;
  int fDisableCount = 0;
  bool fProviderEOF = true;

  std::string fIndexName;
  std::string fFilterText;
  bool fFiltered = false;
  uint32_t fFilterOptions = 0;
  std::unique_ptr<TFilterExpr> fFilterExpr;

  std::string fCommandText;
  uint64_t fViewGeneration = 0;
};

}  // namespace tolvex
