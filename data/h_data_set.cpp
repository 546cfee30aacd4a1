/*
 * Implements ThDataSet, a client dataset that fetches its rows itself through hooks when it has no
 * app server. The hooks are process-wide statics or per-dataset ones chosen by PickHook. The SQL
 * template in SQL is mirrored into CommandText, and every change keeps an order-by line available.
 * OpenList, GetNextPage and GetPriorPage page through the result and cache each fetched page in
 * FDataList, keyed by its first record number. DestroyCache releases the server's cached result
 * through the linked holder. ThSQLProvider and ThSQLResolver run the delta through a resolver only
 * to collect the update statements into the dataset's fSQLObjects.
 */
#include "data/h_data_set.h"

#include <random>

#include "platform/text/text_helpers.h"
#include "support/log.h"

namespace tolvex {

// Process-wide hooks shared by every ThDataSet; each open, fetch or release goes through the hook
// PickHook or FetchHook returns.
TNotifyEvent ThDataSet::GlobalOpenData;
TNotifyEvent ThDataSet::GlobalOpenList;
TNotifyEvent ThDataSet::GlobalExecSP;
TAutoFetchData ThDataSet::GlobalFetchData;
TNotifyEvent ThDataSet::GlobalDestroyCache;

namespace {

// A fresh GUID as its 32 upper-case hexadecimal digits.
std::string NewGuidText() {
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  uint64_t hi = gen(), lo = gen();
  // The top nibble of bits 12-15 of the first half is set to 4, so the 13th character is always
  // '4'.
  hi = (hi & ~0xF000ull) | 0x4000ull;              // version 4
  // The top two bits of the second half are set to binary 10, so the 17th character is 8, 9, A or
  // B.
  lo = (lo & ~(0xC0ull << 56)) | (0x80ull << 56);  // RFC 4122 variant
  static const char kHex[] = "0123456789ABCDEF";
  std::string s(32, '0');
  // Each half is written most significant nibble first, 16 characters each, with no dashes.
  for (int i = 0; i < 16; ++i) s[i] = kHex[(hi >> (60 - 4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i) s[16 + i] = kHex[(lo >> (60 - 4 * i)) & 0xF];
  return s;
}

std::string UpperTrim(std::string_view line) {
  std::string s = TrimText(line);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

// ---- companions ----

TUpdateSQLObject::TUpdateSQLObject(const std::vector<std::string>& lines, const TParams& params,
                                   TUpdateKind kind)
    : Params(PackParams(params, kAllParamTypes)), UpdateKind(kind) {
  for (const auto& l : lines) {
    // Each line ends with CRLF, including the last one.
    SQLText += l;
    SQLText += "\r\n";
  }
}

AnsiString ThStringField::ValueTrim() const {
  return AnsiString(TrimText(AsAnsiString().bytes()));
}

void ThStringField::SetValueTrim(const AnsiString& value) {
  AnsiString trimmed(TrimText(value.bytes()));
  // Writes only when the trimmed text differs, so equal values do not change the field or fire its
  // change handling.
  if (trimmed != ValueTrim()) SetAsAnsiString(trimmed);
}

std::string ThWideStringField::ValueTrim() const {
  return TrimText(AsString());
}

void ThWideStringField::SetValueTrim(const std::string& value) {
  std::string trimmed = TrimText(value);
  // Writes only when the trimmed text differs.
  if (trimmed != ValueTrim()) SetAsString(trimmed);
}

// ---- construction ----

ThDataSet::ThDataSet(TComponent* AOwner) : TClientDataSet(AOwner) {
  FUseGlobalFuncs = true;
  fGlobalID = NewGuidText();
  zFlagAppID = 0;
  zFlagDBLimitGetAllCount = 1000;
  // -1 marks these positions as not yet known.
  zFlagFetch = zFlagDestroyCache = zFromLine = zFilterLine = zOrderByLine = -1;
  SetzSPName("");
  ParamCheck = true;
  // Each template change goes through SQLChanged, except while SQLChanged itself appends the
  // placeholder line.
  SQL.OnChange = [this] {
    if (!fSQLHandlerDetached) SQLChanged();
  };
}

ThDataSet::ThDataSet(TComponent* AOwner, bool AUseGlobalFuncs) : ThDataSet(AOwner) {
  FUseGlobalFuncs = AUseGlobalFuncs;
}

ThDataSet::~ThDataSet() {
  NotifyDestroying();
  DestroyDataList();
  if (fNeedDestroyCache) {
    try {
      // The destructor must not throw, so a failed release is logged and dropped.
      DestroyCache();
    } catch (...) {
      // the server keeps the result until it expires; nothing else to do while going away
      LogCaught("ThDataSet " + GetName() + ": releasing the server's cache");
    }
  }
  // Cleared so that no SQL change can call back into a dataset that is going away.
  SQL.OnChange = nullptr;
}

void ThDataSet::Fail(const char* format) const {
  std::string text = format;
  size_t at = text.find("%s");
  // Only the first %s is replaced, with the dataset's name. The result is thrown as
  // EDatabaseError.
  if (at != std::string::npos) text.replace(at, 2, GetName());
  throw EDatabaseError(text);
}

// ---- the template ----

void ThDataSet::SetzSPName(const std::string& name) {
  fzSPName = name;
  // A stored procedure name empties the SQL template, and an empty name drops the parameters.
  if (!name.empty())
    SQL.Clear();
  else
    Params.Clear();
}

void ThDataSet::FindOrderByLine() {
  for (int i = 0; i < SQL.Count(); ++i) {
    std::string line = UpperTrim(SQL[i]);
    size_t p = line.find("ORDER ");
    if (p == std::string::npos) continue;
    size_t q = line.find(" BY ", p);
    // A line matches when, trimmed and upper-cased, "ORDER" is followed after only spaces by " BY
    // ". "  order   by x" matches; "ORDERS BY" does not.
    if (q == std::string::npos || q <= p) continue;
    bool spaces = true;
    for (size_t k = p + 5; k < q; ++k) spaces = spaces && line[k] == ' ';
    if (!spaces) continue;
    zOrderByLine = i;
    return;
  }
}

void ThDataSet::SQLChanged() {
  FindOrderByLine();
  if (zOrderByLine == -1) {
    // The handler is detached so the Add below does not re-enter SQLChanged. It is re-attached
    // even if the Add throws.
    fSQLHandlerDetached = true;
    try {
      // A blank placeholder line becomes the order line that a sort can later overwrite.
      SQL.Add(" ");
      zOrderByLine = SQL.Count() - 1;
    } catch (...) {
      fSQLHandlerDetached = false;
      throw;
    }
    fSQLHandlerDetached = false;
  }
  SetCommandText(SQL.Text());
  // A non-empty command text means the dataset runs SQL, so the stored procedure name is dropped.
  if (!CommandText().empty()) fzSPName.clear();
}

void ThDataSet::SetCommandText(const std::string& text) {
  TParams saved;
  const bool keep = !ParamCheck;
  // With ParamCheck off, the parameters are saved around the base call and put back afterwards.
  if (keep) saved = Params;
  TClientDataSet::SetCommandText(text);
  if (keep) Params = std::move(saved);
}

void ThDataSet::Loaded() {
  // An empty template is rebuilt from a CommandText already set.
  if (SQL.Count() == 0 && !CommandText().empty()) SQL.SetText(CommandText());
}

// ---- opening ----

bool ThDataSet::IsManualFetchData() {
  // Manual means no app server and no RemoteServer. A ProviderName naming a component that is not
  // a provider for this dataset turns it off. A name that finds nothing leaves it on.
  bool manual = !HasAppServer() && RemoteServer == nullptr;
  if (manual && !ProviderName.empty() && GetOwner()) {
    if (TComponent* c = GetOwner()->FindComponent(ProviderName)) {
      auto* provider = dynamic_cast<TDataSetProvider*>(c);
      if (!provider || provider->DataSet() != this) manual = false;
    }
  }
  // A manual dataset has its ProviderName cleared as a side effect of the check.
  if (manual) ProviderName.clear();
  return manual;
}

void ThDataSet::OpenData() {
  // Cleared first so the manual check below depends only on HasAppServer.
  RemoteServer = nullptr;
  ProviderName.clear();
  if (!IsManualFetchData()) return;
  TNotifyEvent& hook = PickHook(GlobalOpenData, FGlobalOpenData);
  if (!hook || zFlagAppID == -1) Fail("%s 没有设置：GlobalOpenData 或 zFlagAppID ！");
  // Any earlier server-side result and all cached pages are dropped before the full fetch.
  if (fNeedDestroyCache) DestroyCache();
  DestroyDataList();
  IsOpenData = true;
  hook(this);
  SetAllCount(0);
  // After a full open the next-record position is the number of rows loaded.
  RememberRecNo = RecordCount();
}

void ThDataSet::OpenList() {
  RemoteServer = nullptr;
  ProviderName.clear();
  // PacketRecords of 0 becomes 500; a negative value skips the list open entirely.
  if (PacketRecords == 0) PacketRecords = 500;
  if (IsManualFetchData() && PacketRecords > 0) {
    TNotifyEvent& hook = PickHook(GlobalOpenList, FGlobalOpenList);
    if (!hook || zFlagAppID == -1) Fail("%s 没有设置：GlobalOpenList 或 zFlagAppID ！");
    IsOpenData = false;
    // Reset so GetNextPage asks the hook again for the new list.
    FIsManualEof = false;
    hook(this);
    RememberRecNo = RecordCount();
  }
}

void ThDataSet::ExecStoredProc() {
  RemoteServer = nullptr;
  ProviderName.clear();
  if (!IsManualFetchData()) return;
  TNotifyEvent& hook = PickHook(GlobalExecSP, FGlobalExecSP);
  if (!hook || zFlagAppID == -1) Fail("%s 没有设置：GlobalExecSP 或 zFlagAppID ！");
  hook(this);
}

// ---- fetching on demand ----

bool ThDataSet::ProviderEOFRule() const {
  // Fetching has ended when the total is zero or unknown, when every counted row has arrived, or
  // when the dataset was opened in full.
  return fAllCount == 0 || RememberCount == fAllCount || IsOpenData;
}

void ThDataSet::DoAfterOpen() {
  if (IsManualFetchData()) SetProviderEOF(ProviderEOFRule());
  TClientDataSet::DoAfterOpen();
}

void ThDataSet::CheckProviderEOF() {
  if (!IsManualFetchData()) return TClientDataSet::CheckProviderEOF();
  SetProviderEOF(ProviderEOFRule());
  // When rows are still due and fetching on demand is on, the next packet is fetched at once.
  if (!ProviderEOF() && FetchOnDemand && PacketRecords != 0) FetchMoreData(true);
}

Variant ThDataSet::DoGetRecords(int count, int& recsOut) {
  if (!IsManualFetchData()) return TClientDataSet::DoGetRecords(count, recsOut);
  TAutoFetchData& hook = FetchHook();
  if (!hook) Fail("%s 没有设置：GlobalFetchData ！");
  int32_t wanted;
  // -2 asks the hook for everything when there is no total or no paging. A count of -1 asks for
  // the rest: with 1200 in all and 500 fetched, 700.
  if (fAllCount <= 0 || PacketRecords <= 0)
    wanted = -2;
  else
    wanted = count == -1 ? fAllCount - RememberCount : count;
  Variant recData;
  int32_t recOutNo = wanted;
  // The hook may lower recOutNo to the number it actually delivered. Both counters advance by that
  // number.
  hook(this, recData, recOutNo);
  RememberCount += recOutNo;
  RememberRecNo += recOutNo;
  recsOut = recOutNo;
  return recData;
}

bool ThDataSet::GetNextRecord() {
  bool result = TClientDataSet::GetNextRecord();
  // When the loaded rows run out but more can be fetched on demand, there is still a next record.
  if (!result && FetchOnDemand) result = !ProviderEOF();
  return result;
}

// ---- manual pages ----

TDater* ThDataSet::FindPage(const std::string& key) const {
  // Linear search; the keys are record numbers written as text.
  for (const auto& [k, page] : FDataList)
    if (k == key) return page.get();
  return nullptr;
}

void ThDataSet::LoadPage(const Variant& packet) {
  // Controls are re-enabled even when SetData throws.
  DisableControls();
  try {
    SetData(packet);
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

bool ThDataSet::GetNextPage() {
  // Works only for manual paging with fetch-on-demand off and a known total.
  if (FetchOnDemand || !IsManualFetchData() || PacketRecords <= 0 || fAllCount <= 0) return false;
  TAutoFetchData& hook = FetchHook();
  if (!hook) Fail("%s 没有设置：GlobalFetchData ！");
  if (RememberRecNo >= fAllCount) return false;
  // The key is the first record number of the page wanted. With 500 per page, the page after the
  // first has the key "500".
  const std::string key = std::to_string(RememberRecNo);
  if (TDater* page = FindPage(key)) {
    LoadPage(page->RecData);
    RememberRecNo += RecordCount();
    return true;
  }
  if (!FIsManualEof) {
    Variant packet;
    int32_t delivered = PacketRecords;
    hook(this, packet, delivered);
    // A short page means the server has no more. For example 200 rows delivered for 500 asked sets
    // FIsManualEof, and later calls fetch nothing.
    if (delivered < PacketRecords) FIsManualEof = true;
    if (delivered > 0) {
      LoadPage(packet);
      auto page = std::make_unique<TDater>(packet);
      fNowData = page.get();
      FDataList.emplace_back(key, std::move(page));
      RememberRecNo += delivered;
      RememberCount += delivered;
      return true;
    }
  }
  return false;
}

bool ThDataSet::GetPriorPage() {
  if (FetchOnDemand || !IsManualFetchData() || PacketRecords <= 0 || fAllCount <= 0) return false;
  // Subtracting the shown page's size gives its first record number. At or below 0 the first page
  // is shown, so the position is restored and nothing loads.
  RememberRecNo -= RecordCount();
  if (RememberRecNo <= 0) {
    RememberRecNo = RecordCount();
    return false;
  }
  // From RememberRecNo 1200 with 200 rows shown, the position becomes 1000 and the page under
  // "500" is loaded. RememberRecNo then points past that page's last row.
  TDater* page = FindPage(std::to_string(RememberRecNo - PacketRecords));
  // A page missing from the cache raises the error with the dataset's name.
  if (!page) Fail("%s 获取上一页数据时出错了！");
  LoadPage(page->RecData);
  return true;
}

void ThDataSet::AddZeroData(const Variant& AData) {
  DestroyDataList();
  auto page = std::make_unique<TDater>(AData);
  fNowData = page.get();
  // The first page is stored under "0", where GetPriorPage finds it when paging back to the start.
  FDataList.emplace_back("0", std::move(page));
}

void ThDataSet::DestroyDataList() {
  FDataList.clear();
  fNowData = nullptr;
}

// ---- the server-side result ----

void ThDataSet::DestroyCache() {
  // Releases only a paged manual result still held. The flag is cleared even when no hook is set,
  // so the release is tried once.
  if (fNeedDestroyCache && IsManualFetchData() && PacketRecords > 0) {
    TNotifyEvent& hook = PickHook(GlobalDestroyCache, FGlobalDestroyCache);
    if (hook) hook(this);
    fNeedDestroyCache = false;
  }
}

void ThDataSet::SetLinkRomoteObject(TComponent* holder) {
  // A different holder replaces the old one: the result is released through the old holder first
  // and its notification dropped.
  if (fLinkRomoteObject && holder != fLinkRomoteObject) {
    DestroyCache();
    RemoveFreeNotification(fLinkRomoteObject);
  }
  // Without a holder there is nobody to release a result through.
  fNeedDestroyCache = holder != nullptr;
  fLinkRomoteObject = holder;
  // Asks to be told when the holder is destroyed, which reaches Notification.
  if (holder) FreeNotification(holder);
}

void ThDataSet::Notification(TComponent* AComponent, TOperation Operation) {
  // The holder is going away, so the result is released while the holder still exists and the
  // pointer is cleared.
  if (Operation == TOperation::opRemove && AComponent && AComponent == fLinkRomoteObject) {
    DestroyCache();
    fLinkRomoteObject = nullptr;
  }
  TClientDataSet::Notification(AComponent, Operation);
}

// ---- editing ----

bool ThDataSet::IsInEditMode() const {
  TDataSetState s = State();
  return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert || s == TDataSetState::dsSetKey;
}

void ThDataSet::Post() {
  // Outside edit, insert and set-key states there is nothing to post.
  if (!IsInEditMode()) return;
  // Set only while the base Post runs and cleared even when it throws.
  fIsInPostState = true;
  try {
    TClientDataSet::Post();
  } catch (...) {
    fIsInPostState = false;
    throw;
  }
  fIsInPostState = false;
}

void ThDataSet::DoOnNewRecord() {
  DisableControls();
  try {
    for (int i = 0; i < FieldCount(); ++i) {
      TField* f = Field(i);
      if (f->FieldKind == TFieldKind::fkCalculated) continue;
      const bool readOnly = f->ReadOnly;
      // ReadOnly and OnChange are suspended so defaults can be written to read-only fields without
      // firing change handlers. Both are restored afterwards or on error.
      auto onChange = std::move(f->OnChange);
      f->ReadOnly = false;
      f->OnChange = nullptr;
      try {
        // Text fields get "", numbers get 0 (auto-increment fields are skipped and keep their own
        // value), booleans get false, and others stay untouched.
        if (dynamic_cast<TStringField*>(f) || dynamic_cast<TMemoField*>(f))
          f->SetAsString("");
        else if ((dynamic_cast<TFloatField*>(f) || dynamic_cast<TIntegerField*>(f) ||
                  dynamic_cast<TBCDField*>(f)) &&
                 !dynamic_cast<TAutoIncField*>(f))
          f->SetAsInteger(0);
        else if (dynamic_cast<TBooleanField*>(f))
          f->SetAsBoolean(false);
      } catch (...) {
        f->ReadOnly = readOnly;
        f->OnChange = std::move(onChange);
        throw;
      }
      f->ReadOnly = readOnly;
      f->OnChange = std::move(onChange);
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
  // Runs after the defaults are written, so values set there override them.
  TClientDataSet::DoOnNewRecord();
}

void ThDataSet::RestoreRecNo() {
  // The saved record number is restored only when it lies within 1..RecordCount.
  if (FNowRecNo > 0 && FNowRecNo <= RecordCount()) SetRecNo(FNowRecNo);
}

void ThDataSet::ParamsValueClear() {
  for (int i = 0; i < Params.Count(); ++i) Params[i].Clear();
}

void ThDataSet::SetUpdateTable(const std::string& aTableName) {
  // The table name is passed to the provider as the optional parameter TABLE_NAME.
  SetOptionalParam("TABLE_NAME", Variant(aTableName), true, 0);
}

// ---- statements ----

void ThDataSet::ParseUpdateSQL(TUpdateMode AUpdateMode) {
  // The provider is created once and reused. Each call resets its update mode and clears the
  // statements collected last time.
  if (!FSQLProvider) FSQLProvider = std::make_unique<ThSQLProvider>(nullptr);
  FSQLProvider->UpdateMode = AUpdateMode;
  FSQLProvider->SetDataSet(this);
  fSQLObjects.clear();
  FSQLProvider->ParseUpdateSQL(this);
}

void ThSQLProvider::ParseUpdateSQL(ThDataSet* ds) {
  // OriginDS tells the resolver which dataset receives the collected statements.
  OriginDS = ds;
  SetDataSet(ds);
  int errorCount = 0;
  ApplyUpdates(ds->GetDelta(), -1, errorCount);  // row errors are dropped with the error packet
}

std::unique_ptr<TCustomResolver> ThSQLProvider::CreateResolver() {
  return std::make_unique<ThSQLResolver>(this);
}

Variant ThSQLProvider::InternalApplyUpdates(const Variant& delta, int maxErrors, int& errorCount) {
  // Statements are only collected, so there is no transaction to open.
  return Resolver()->ApplyUpdates(delta, maxErrors, errorCount);
}

void ThSQLResolver::DoExecSQL(const std::vector<std::string>& sql, const TParams& params,
                              TUpdateKind kind) {
  // Without a provider or an origin dataset the statement is dropped.
  auto* provider = static_cast<ThSQLProvider*>(Provider());
  if (!provider || !provider->OriginDS) return;
  // Each statement the resolver would run is stored with its packed parameters and kind, not
  // executed.
  provider->OriginDS->fSQLObjects.push_back(std::make_unique<TUpdateSQLObject>(sql, params, kind));
}

}  // namespace tolvex
