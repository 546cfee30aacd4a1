// ThDataSet: the client dataset that holds every query, command and stored-procedure call of the
// client as an SQL template, and its companions (TDater, TUpdateSQLObject, ThStringField,
// ThWideStringField, ThSQLProvider, ThSQLResolver).
//
// The dataset never talks to the server. Opening, paged fetching, stored procedures and the
// release of the server-side result go through five hooks: the process-wide slots (filled once
// by the data module) or, for a dataset created with AUseGlobalFuncs false, its own fields.
//
// The template: SQL is a list of lines whose text (each line and CR LF) is always CommandText.
// zFilterLine, zOrderByLine and zFromLine are indexes of reserved lines; callers overwrite a
// reserved line and reopen. A template always gets an order-by line: when none is found, a line
// holding one space is appended.
//
// Errors are EDatabaseError with the texts the callers show. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/h_provider.h"
#include "platform/dataset/client_dataset.h"
#include "platform/dataset/string_list.h"

namespace tolvex {

class ThDataSet;
class ThSQLProvider;

// Open-all, open-list, stored procedure and cache release: Sender is the dataset.
using TNotifyEvent = std::function<void(TComponent* Sender)>;
// Fetch: on entry RecOutNo holds the rows wanted (-2 = the whole result in one request); on
// return RecData holds the packet and RecOutNo the rows delivered.
using TAutoFetchData = std::function<void(TComponent* Sender, Variant& RecData, int32_t& RecOutNo)>;
// Replaces the built-in server-side filtering of the grids.
using TzOpenDataEh =
    std::function<void(TComponent* Sender, ThDataSet* DS, const std::string& sFilterStr)>;

// One cached page.
class TDater {
 public:
  explicit TDater(Variant recData = Variant()) : RecData(std::move(recData)) {}
  Variant RecData;
};

// One generated statement.
class TUpdateSQLObject {
 public:
  TUpdateSQLObject(const std::vector<std::string>& lines, const TParams& params, TUpdateKind kind);
  std::string SQLText;  // every line followed by CR LF
  Variant Params;       // packed with every parameter kind
  TUpdateKind UpdateKind;
};

class ThStringField : public TStringField {
 public:
  explicit ThStringField(std::string name, int32_t size = 20)
      : TStringField(std::move(name), size) {}
  // The 8-bit text without blanks at either end. Writing trims and assigns only when the result
  // differs from the current trimmed text, so an unchanged value does not modify the record.
  AnsiString ValueTrim() const;
  void SetValueTrim(const AnsiString& value);
};

class ThWideStringField : public TWideStringField {
 public:
  explicit ThWideStringField(std::string name, int32_t size = 20)
      : TWideStringField(std::move(name), size) {}
  std::string ValueTrim() const;  // UTF-8
  void SetValueTrim(const std::string& value);
};

class ThDataSet : public TClientDataSet {
 public:
  explicit ThDataSet(TComponent* AOwner = nullptr);
  ThDataSet(TComponent* AOwner, bool AUseGlobalFuncs);
  ~ThDataSet() override;

  // The process-wide hook slots.
  static TNotifyEvent GlobalOpenData;
  static TNotifyEvent GlobalOpenList;
  static TNotifyEvent GlobalExecSP;
  static TAutoFetchData GlobalFetchData;
  static TNotifyEvent GlobalDestroyCache;

  // The instance's own hooks, used when the dataset was created with AUseGlobalFuncs false.
  TNotifyEvent FGlobalOpenData;
  TNotifyEvent FGlobalOpenList;
  TNotifyEvent FGlobalExecSP;
  TAutoFetchData FGlobalFetchData;
  TNotifyEvent FGlobalDestroyCache;

  // ---- stored properties ----
  TStringList SQL;
  TStringList SQLCount;
  TStringList SQLTop;
  int32_t GetAllCount() const { return fAllCount; }
  void SetAllCount(int32_t value) { fAllCount = value; }
  int32_t zFlagAppID = 0;
  int32_t zFlagDBTopCount = 0;
  int32_t zFlagDBLimitGetAllCount = 1000;
  const std::string& GetzSPName() const { return fzSPName; }
  void SetzSPName(const std::string& name);
  std::string zTagStr;
  std::string zKeyFieldName;
  int32_t zFilterLine = -1;
  int32_t zOrderByLine = -1;
  int32_t zFromLine = -1;
  TzOpenDataEh zOpenDataFilter;

  // ---- run-time properties ----
  const std::string& GlobalID() const { return fGlobalID; }
  TComponent* GetLinkRomoteObject() const { return fLinkRomoteObject; }
  void SetLinkRomoteObject(TComponent* holder);
  int32_t zMiddleCount = 0;
  int32_t zFlagFetch = -1;
  int32_t zFlagDestroyCache = -1;
  const std::vector<std::unique_ptr<TUpdateSQLObject>>& SQLObjects() const { return fSQLObjects; }
  bool NeedDestroyCache() const { return fNeedDestroyCache; }

  // Paging state, kept by the data module's hooks as well.
  int32_t RememberCount = 0;
  int32_t RememberRecNo = 0;
  bool IsOpenData = false;
  bool IsInPostState() const { return fIsInPostState; }
  bool IsManualEof() const { return FIsManualEof; }
  // The page cache: start row (decimal) to page, in the order added.
  const std::vector<std::pair<std::string, std::unique_ptr<TDater>>>& DataList() const {
    return FDataList;
  }
  TDater* NowData() const { return fNowData; }

  // ---- operations ----
  void OpenData();
  void OpenList();
  void ExecStoredProc();
  bool GetNextPage();
  bool GetPriorPage();
  void AddZeroData(const Variant& AData);
  void DestroyDataList();
  void DestroyCache();
  bool IsManualFetchData();
  bool IsInEditMode() const;
  bool IsCanUpdate() const { return IsInEditMode() || ChangeCount() > 0; }
  void Post() override;
  void ParseUpdateSQL(TUpdateMode AUpdateMode);
  void ParamsValueClear();
  void SetUpdateTable(const std::string& aTableName);
  void SaveRecNo() { FNowRecNo = RecNo(); }
  void RestoreRecNo();
  Variant InternalGetOptionalParam(const std::string& ParamName, int FieldNo = 0) const {
    return GetOptionalParam(ParamName, FieldNo);
  }
  void InternalSetOptionalParam(const std::string& ParamName, const Variant& Value,
                                bool IncludeInDelta = false, int FieldNo = 0) {
    SetOptionalParam(ParamName, Value, IncludeInDelta, FieldNo);
  }
  // After loading from a stored definition: SQL takes the lines of CommandText when empty.
  void Loaded();
  // Finds the ORDER BY line of SQL and stores its index in zOrderByLine (unchanged when none).
  void FindOrderByLine();
  void SetCommandText(const std::string& text) override;

 protected:
  void DoAfterOpen() override;
  void DoOnNewRecord() override;
  bool GetNextRecord() override;
  Variant DoGetRecords(int count, int& recsOut) override;
  void CheckProviderEOF() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class ThSQLResolver;
  void SQLChanged();
  bool ProviderEOFRule() const;
  TNotifyEvent& PickHook(TNotifyEvent& global, TNotifyEvent& own) {
    return FUseGlobalFuncs ? global : own;
  }
  TAutoFetchData& FetchHook() { return FUseGlobalFuncs ? GlobalFetchData : FGlobalFetchData; }
  [[noreturn]] void Fail(const char* format) const;
  void LoadPage(const Variant& packet);
  TDater* FindPage(const std::string& key) const;

  bool FUseGlobalFuncs = true;
  bool fSQLHandlerDetached = false;
  std::string fGlobalID;
  int32_t fAllCount = 0;
  std::string fzSPName;
  TComponent* fLinkRomoteObject = nullptr;
  bool fNeedDestroyCache = false;
  bool fIsInPostState = false;
  bool FIsManualEof = false;
  int FNowRecNo = 0;
  std::vector<std::pair<std::string, std::unique_ptr<TDater>>> FDataList;
  TDater* fNowData = nullptr;
  std::vector<std::unique_ptr<TUpdateSQLObject>> fSQLObjects;
  std::unique_ptr<ThSQLProvider> FSQLProvider;
};

// Turns a ThDataSet's pending changes into statements without running them.
class ThSQLProvider : public TDataSetProvider {
 public:
  explicit ThSQLProvider(TComponent* AOwner = nullptr) : TDataSetProvider(AOwner) {}
  ThDataSet* OriginDS = nullptr;
  // Fills ds->SQLObjects from its delta; row errors stay in the discarded error packet.
  void ParseUpdateSQL(ThDataSet* ds);

 protected:
  std::unique_ptr<TCustomResolver> CreateResolver() override;
  Variant InternalApplyUpdates(const Variant& delta, int maxErrors, int& errorCount) override;
};

class ThSQLResolver : public TSQLResolver {
 public:
  using TSQLResolver::TSQLResolver;

 protected:
  // Appends a TUpdateSQLObject to OriginDS->SQLObjects instead of running the statement.
  void DoExecSQL(const std::vector<std::string>& sql, const TParams& params,
                 TUpdateKind kind) override;
};

}  // namespace tolvex
