// The data module's dataset operations: the five ThDataSet hooks, the batch and protected opens,
// statement execution and the update operations.
#include <algorithm>

#include "data/client_db.h"
#include "platform/rpc/abort.h"
#include "platform/text/text_helpers.h"
#include "services/login_record.h"

namespace tolvex {
namespace {

// The module whose operations fill the hook slots; the slots are emptied only by their owner.
TClientDB* gHookOwner = nullptr;

// The server reports a failed open with Null (an Empty answer carries no packet either).
bool NoPacket(const Variant& v) {
  return v.IsNull() || v.IsEmpty();
}

// Replaces only the first "%s". A format without one comes back unchanged, and the name goes in
// verbatim.
std::string WithName(const std::string& format, const std::string& name) {
  std::string text = format;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

// Every parameter of the dataset becomes an input parameter.
void InputsOnly(ThDataSet& ds) {
  for (int i = 0; i < ds.Params.Count(); ++i) ds.Params[i].ParamType = TParamType::ptInput;
}

// Not marked modified and no change in the change log.
bool NothingToSend(const ThDataSet& ds) {
  return !ds.Modified() && ds.ChangeCount() == 0;
}

// Unlike DataSetNeedPost, this leaves out dsSetKey, so the update paths post only edits and
// inserts.
bool InEditOrInsert(const TClientDataSet& ds) {
  return ds.State() == TDataSetState::dsEdit || ds.State() == TDataSetState::dsInsert;
}

// Loads a packet with the dataset's controls disabled.
void LoadQuietly(ThDataSet& ds, const Variant& packet) {
  // EnableControls runs on both paths, and the exception is rethrown only after the controls are
  // restored.
  ds.DisableControls();
  try {
    ds.SetData(packet);
  } catch (...) {
    ds.EnableControls();
    throw;
  }
  ds.EnableControls();
}

}  // namespace

// ---- hooks and the user interface ----

void TClientDB::InstallDataSetHooks() {
  // The owner is recorded so that an earlier module's RemoveDataSetHooks leaves alone the slots a
  // later module has filled. Each lambda captures this, which stays valid because the owner
  // empties the slots in its destructor.
  gHookOwner = this;
  ThDataSet::GlobalOpenData = [this](TComponent* s) { OpenData(s); };
  ThDataSet::GlobalOpenList = [this](TComponent* s) { OpenList(s); };
  ThDataSet::GlobalFetchData = [this](TComponent* s, Variant& d, int32_t& n) {
    GetDataList(s, d, n);
  };
  ThDataSet::GlobalDestroyCache = [this](TComponent* s) { DestroyCache(s); };
  ThDataSet::GlobalExecSP = [this](TComponent* s) { ExecStoredProc(s); };
}

void TClientDB::RemoveDataSetHooks() {
  if (gHookOwner != this) return;  // a later module has taken the slots over
  gHookOwner = nullptr;
  ThDataSet::GlobalOpenData = nullptr;
  ThDataSet::GlobalOpenList = nullptr;
  ThDataSet::GlobalFetchData = nullptr;
  ThDataSet::GlobalDestroyCache = nullptr;
  ThDataSet::GlobalExecSP = nullptr;
}

void TClientDB::SetUserInterface(IClientDBUserInterface* ui) {
  // A null argument restores the standard-error interface, so fUserInterface is never null and
  // Show and ToClipboard need no check.
  fUserInterface = ui ? ui : &StdErrUserInterface();
}

void TClientDB::Show(const std::string& text) {
  fUserInterface->ShowMessage(text);
}

void TClientDB::ToClipboard(const std::string& text) {
  fUserInterface->SetClipboardText(text);
}

// ---- opening ----

void TClientDB::OpenData(TComponent* Sender) {
  // A Sender that is not a ThDataSet is ignored.
  auto* ds = dynamic_cast<ThDataSet*>(Sender);
  if (!ds) return;
  // zFlagAppID is read before Close. Close runs outside the try, so even an empty CommandText
  // leaves the dataset closed.
  const int32_t appId = ds->zFlagAppID;
  ds->Close();
  try {
    std::string sql = ds->CommandText();
    if (sql.empty()) return;
    InputsOnly(*ds);
    RequireConnection();
    const Variant packet = Intf_QWServer->GetDataADO(sql, appId, PackParams(ds->Params));
    if (NoPacket(packet))
      ToClipboard(sql);  // the server's error text
    else
      ds->SetData(packet);
  } catch (const std::exception&) {
    // An open-all failure is not reported; the dataset stays closed.
  }
}

void TClientDB::OpenList(TComponent* Sender) {
  if (auto* ds = dynamic_cast<ThDataSet*>(Sender)) OpenListCore(*ds, false);
}

void TClientDB::OpenList2(TComponent* Sender) {
  if (auto* ds = dynamic_cast<ThDataSet*>(Sender)) OpenListCore(*ds, true);
}

void TClientDB::OpenListCore(ThDataSet& ds, bool second) {
  // For example, zFlagAppID 3 asks database 3 through OpenList and database 13 through OpenList2.
  const int32_t appId = ds.zFlagAppID + (second ? 10 : 0);
  std::string sql = ds.CommandText();
  if (sql.empty()) return;
  try {
    InputsOnly(ds);
    Variant packet;
    int32_t recOutNo = 0, totalNo = 0;
    {
      // The mutex is recursive, so the same thread may take it again. It covers only the request;
      // the dataset is loaded after it is released.
      std::lock_guard<std::recursive_mutex> lock(FLockOpenList);
      if (second) {
        // Both writes persist on the dataset. A zero zFlagDBTopCount becomes 10000, PacketRecords
        // 20000 is capped to 10000, and PacketRecords 50 stays 50.
        if (ds.zFlagDBTopCount == 0) ds.zFlagDBTopCount = 10000;
        if (ds.PacketRecords > ds.zFlagDBTopCount) ds.PacketRecords = ds.zFlagDBTopCount;
      }
      RequireConnection();
      // sql, recOutNo and totalNo are filled by the call, and -1 is passed as the starting row.
      packet = Intf_QWServer->GetDataListADO(
          sql, recOutNo, totalNo, appId, ds.GlobalID(), ds.PacketRecords, -1, PackParams(ds.Params),
          ds.SQLCount.Text(), ds.SQLTop.Text(), ds.zFlagDBTopCount);
    }
    // On failure, sql holds the server's text, which goes to the clipboard and is also shown with
    // the unchanged command text appended.
    if (NoPacket(packet)) {
      ToClipboard(sql);
      Show(sql + ": " + ds.CommandText());
      return;
    }
    // totalNo becomes the dataset's total count and recOutNo the rows delivered; AddZeroData runs
    // before the packet is loaded.
    ds.SetAllCount(totalNo);
    ds.RememberCount = recOutNo;
    ds.AddZeroData(packet);
    if (second) {
      // OpenList2 unlinks the provider before loading.
      ds.RemoteServer = nullptr;
      ds.ProviderName.clear();
    }
    LoadQuietly(ds, packet);
    ds.SetLinkRomoteObject(this);
    if (second) {
      ds.IsOpenData = false;
      // GetDataList takes RememberRecNo as the row its next page starts from, so this points it
      // past every loaded row.
      ds.RememberRecNo = ds.RecordCount();
    }
  } catch (const std::exception& e) {
    Show(e.what());
  }
}

void TClientDB::GetDataList(TComponent* Sender, Variant& RecData, int32_t& RecOutNo) {
  auto* ds = dynamic_cast<ThDataSet*>(Sender);
  if (!ds) return;
  // Raised outside any try, so it reaches the dataset's caller.
  if (ds->zFlagAppID == -1)
    throw EDatabaseError(WithName("%s 没有设置：zFlagAppID ！", ds->GetName()));
  std::string sql = ds->CommandText();
  if (sql.empty()) return;
  const int32_t appId = ds->zFlagAppID;

  // On this path an empty answer leaves RecData and RecOutNo (-2) unchanged and shows nothing,
  // while an exception shows its message.
  if (RecOutNo == -2) {  // the whole result in one request
    try {
      RequireConnection();
      Variant packet = Intf_QWServer->GetDataADO(sql, appId, PackParams(ds->Params));
      if (!NoPacket(packet)) RecData = std::move(packet);
    } catch (const std::exception& e) {
      Show(e.what());
    }
    return;
  }

  // The wanted count and starting row are taken before RecOutNo is cleared, because both are
  // reused if the page is asked for again.
  const int32_t wanted = RecOutNo;
  const int32_t nowRecNo = ds->RememberRecNo;
  // A failed fetch delivers no rows: the dataset adds RecOutNo to its row counters and loads
  // RecData as a page, so leaving the number wanted there would turn a failure into an empty page.
  RecOutNo = 0;
  try {
    Variant packet;
    int32_t delivered = wanted, totalNo = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(FLockOpenList);
      RequireConnection();
      // text and rows are in-out for each call, and totalNo is shared by every call.
      const auto ask = [&](std::string& text, int32_t& rows, int32_t packCount, int32_t from) {
        return Intf_QWServer->GetDataListADO(text, rows, totalNo, appId, ds->GlobalID(), packCount,
                                             from, PackParams(ds->Params), ds->SQLCount.Text(),
                                             ds->SQLTop.Text(), ds->zFlagDBTopCount);
      };
      packet = ask(sql, delivered, wanted, nowRecNo);
      if (NoPacket(packet) && sql == kListNotKeptText) {
        // The server this connection now reaches does not keep the list (the client failed over,
        // or the connection was made again): open it there once more under the same GlobalID and
        // ask for the page again, from the same row.
        sql = ds->CommandText();
        // The reopen asks for one row from -1. sql and delivered are reset afterwards because that
        // call overwrote them. If the reopen fails, packet keeps the first failed answer and sql
        // holds the reopen's error text, which is shown below.
        int32_t first = 1;
        if (!NoPacket(ask(sql, first, 1, -1))) {
          sql = ds->CommandText();
          delivered = wanted;
          packet = ask(sql, delivered, wanted, nowRecNo);
        }
      }
    }
    if (NoPacket(packet)) {
      Show(sql + ": " + ds->CommandText());
      return;
    }
    RecData = std::move(packet);
    // RecOutNo takes the row count reported by the server only when a packet arrived.
    RecOutNo = delivered;
  } catch (const std::exception& e) {
    Show(e.what());
  }
}

void TClientDB::DestroyCache(TComponent* Sender) {
  auto* ds = dynamic_cast<ThDataSet*>(Sender);
  if (!ds) return;
  try {
    // Sent only while connected, with 0 as the first argument.
    if (ChannelConnected()) Intf_QWServer->DestroyCacheADO(0, ds->GlobalID());
  } catch (const std::exception&) {
    // The server drops a forgotten result itself; nothing to tell anybody.
  }
}

void TClientDB::ExecStoredProc(TComponent* Sender) {
  auto* ds = dynamic_cast<ThDataSet*>(Sender);
  if (!ds) return;
  // Parameters are packed before the connection check, and nothing is caught. On a failure Params
  // keep their values, because UnpackParams is reached only after a successful call.
  Variant params = PackParams(ds->Params);
  RequireConnection();
  Intf_QWServer->ExecStoredProc(ds->GetzSPName(), ds->zFlagAppID, params);
  UnpackParams(params, ds->Params);
}

void TClientDB::OpenDataBatch(const std::vector<ThDataSet*>& DataSets, int32_t AppID) {
  // Every dataset's parameters are checked before any dataset is touched, and the message names
  // the first string parameter with size 0.
  for (ThDataSet* ds : DataSets)
    for (int i = 0; i < ds->Params.Count(); ++i) {
      const TParam& p = ds->Params[i];
      if (IsStringType(p.DataType) && p.Size == 0)
        throw EDatabaseError(WithName("参数 %s 没有指定 size", p.Name));
    }
  try {
    Array_GetData requests;
    for (ThDataSet* ds : DataSets) {
      // Each dataset's zFlagAppID is overwritten with AppID and its parameters made inputs, even
      // if the request then fails.
      ds->zFlagAppID = AppID;
      Struct_GetData& item = requests.Add();
      item.SQL = ds->CommandText();
      InputsOnly(*ds);
      item.Params = PackParams(ds->Params);
    }
    RequireConnection();
    std::unique_ptr<Array_Results> results;
    const std::string error = Intf_QWServer->GetDataADOBatch(&requests, AppID, results);
    // With an error text or no results, no dataset is loaded.
    if (!error.empty() || !results) return;
    // Three results for two datasets load two; one result for three datasets loads only the first.
    const int32_t n = std::min<int32_t>(results->Count(), static_cast<int32_t>(DataSets.size()));
    for (int32_t i = 0; i < n; ++i) {
      const Struct_Result* result = results->Items(i);
      if (!result) return;  // no packet for this dataset: it and the rest keep their content
      ThDataSet& ds = *DataSets[static_cast<size_t>(i)];
      // The old server result is released and the local page list destroyed before the new packet
      // loads.
      if (ds.NeedDestroyCache()) ds.DestroyCache();
      ds.DestroyDataList();
      ds.IsOpenData = true;
      ds.SetData(result->Data);
      ds.SetAllCount(0);
      ds.RememberRecNo = ds.RecordCount();
    }
  } catch (const std::exception&) {
    // Dropped: the callers look at the datasets' content.
  }
}

void TClientDB::OpenProtectData(ThDataSet& DS, const std::string& aQueryName,
                                const std::string& aFilter, int32_t DataInAppID) {
  std::string sError;
  // This path has no connection check and no try, so every failure other than an empty packet
  // reaches the caller.
  const Variant packet = Intf_LogicServer->Protect_OpenData(kLogicAppID, DataInAppID, aQueryName,
                                                            aFilter, PackParams(DS.Params), sError);
  if (NoPacket(packet))
    Show(sError);
  else
    DS.SetData(packet);
}

// ---- statements ----

bool TClientDB::ExecSQL(ThDataSet& DS, int32_t AppID) {
  std::string sql = DS.CommandText();
  // An empty CommandText counts as success with no request sent.
  if (sql.empty()) return true;
  InputsOnly(DS);
  RequireConnection();
  return Intf_QWServer->ExecSQL(sql, AppID, PackParams(DS.Params));
}

bool TClientDB::ExecSQL(const std::string& SQL, int32_t AppID) {
  // Trimming makes a statement of blanks alone count as empty.
  std::string sql = TrimText(SQL);
  if (sql.empty()) return true;
  RequireConnection();
  return Intf_QWServer->ExecSQL(sql, AppID, Variant::Null());
}

bool TClientDB::ExecSQLWithReturn(std::string& SQL, int32_t AppID) {
  // Not trimmed here. The copy lets the server return its error text through text, and SQL is
  // overwritten only on failure.
  if (SQL.empty()) return true;
  RequireConnection();
  std::string text = SQL;
  const bool ok = Intf_QWServer->ExecSQL(text, AppID, Variant::Null());
  if (!ok) SQL = text;
  return ok;
}

// ---- updates ----

void TClientDB::SetProviderFlags(ThDataSet& DS, const std::string& KeyFieldName) {
  for (int i = 0; i < DS.FieldCount(); ++i) {
    TField* f = DS.Field(i);
    // For key "ID", ID gains in-where and in-key. Every other field loses only in-key and keeps
    // its in-where bit, and an auto-increment field also loses in-update.
    if (f->FieldName() == KeyFieldName)
      f->ProviderFlags |= pfInWhere | pfInKey;
    else
      f->ProviderFlags &= ~static_cast<TProviderFlags>(pfInKey);
    if (f->DataType() == TFieldType::ftAutoInc)
      f->ProviderFlags &= ~static_cast<TProviderFlags>(pfInUpdate);
    // Calculated fields have no field number and never travel in a delta.
    if (f->FieldNo() > 0)
      DS.InternalSetOptionalParam("PROVFLAGS", Variant(static_cast<int32_t>(f->ProviderFlags)),
                                  true, f->FieldNo());
  }
}

void TClientDB::ApplyReLoadMode(ThDataSet& DS, int32_t ReLoadMode) {
  // rlmNone and any unlisted value leave the dataset as it is.
  if (ReLoadMode == rlmMerge) {
    if (DS.Modified() || DS.ChangeCount() > 0) DS.MergeChangeLog();
  } else if (ReLoadMode == rlmReopen) {
    DS.OpenData();
  }
}

bool TClientDB::UpdateOne(ThDataSet& DS, const std::string& KeyFieldName, int32_t ReLoadMode,
                          bool nothingToSendResult,
                          const std::function<std::string(const Variant&)>& send) {
  // A pending edit is posted first so that it lands in the change log the delta is built from.
  if (InEditOrInsert(DS)) DS.Post();
  // UpdateDataADO passes true here and both UpdateADOUseSQL forms pass false. The connection is
  // checked only once there is something to send.
  if (NothingToSend(DS)) return nothingToSendResult;
  SetProviderFlags(DS, KeyFieldName);
  RequireConnection();
  // An empty answer means success; on failure the change log stays for another attempt.
  const bool ok = send(DS.GetDelta()).empty();
  if (ok) ApplyReLoadMode(DS, ReLoadMode);
  return ok;
}

bool TClientDB::UpdateDataADO(ThDataSet& DS, const std::string& KeyFieldName, int32_t ReLoadMode,
                              int32_t AppID, int32_t UpdateMode) {
  return UpdateOne(DS, KeyFieldName, ReLoadMode, true, [&](const Variant& delta) {
    return Intf_QWServer->UpdateDataADO(delta, KeyFieldName, AppID, UpdateMode);
  });
}

bool TClientDB::UpdateADOUseSQL(const std::string& TableName, ThDataSet& DS,
                                const std::string& KeyFieldName, int32_t ReLoadMode, int32_t AppID,
                                int32_t UpdateMode) {
  return UpdateOne(DS, KeyFieldName, ReLoadMode, false, [&](const Variant& delta) {
    // For table Orders this sends "Select * From Orders" for insert and for update, and "Delete
    // From Orders".
    return Intf_QWServer->UpdateADOUseSQL("Select * From " + TableName,
                                          "Select * From " + TableName, "Delete From " + TableName,
                                          delta, KeyFieldName, AppID, UpdateMode);
  });
}

bool TClientDB::UpdateADOUseSQL(const std::string& InsertTableName,
                                const std::string& UpdateTableName,
                                const std::string& DeleteTableName, ThDataSet& DS,
                                const std::string& KeyFieldName, int32_t ReLoadMode, int32_t AppID,
                                int32_t UpdateMode) {
  auto text = [](const char* head, const std::string& table) {
    // An empty table name sends an empty text rather than a statement for that action.
    return table.empty() ? std::string() : head + table;
  };
  return UpdateOne(DS, KeyFieldName, ReLoadMode, false, [&](const Variant& delta) {
    return Intf_QWServer->UpdateADOUseSQL(
        text("Select * From ", InsertTableName), text("Select * From ", UpdateTableName),
        text("Delete From ", DeleteTableName), delta, KeyFieldName, AppID, UpdateMode);
  });
}

bool TClientDB::UpdateDataADOBatch(const std::vector<ThDataSet*>& DataSets, int32_t ReLoadMode,
                                   int32_t AppID, int32_t UpdateMode, bool IsTrans,
                                   const std::string& RequestID) {
  // Runs over the active datasets before anything is chosen to send: an empty key defaults,
  // permanently, to the first field's name, and pending edits are posted.
  for (ThDataSet* ds : DataSets) {
    if (!ds->Active()) continue;
    if (ds->zKeyFieldName.empty() && ds->FieldCount() > 0)
      ds->zKeyFieldName = ds->Field(0)->FieldName();
    if (InEditOrInsert(*ds)) ds->Post();
  }

  Array_UpData entries;
  for (size_t p = 0; p < DataSets.size(); ++p) {
    ThDataSet& ds = *DataSets[p];
    if (ds.Active()) {
      if (NothingToSend(ds)) continue;
      SetProviderFlags(ds, ds.zKeyFieldName);
      Struct_UpData& e = entries.Add();
      // DSIndex is the position in DataSets, not in entries, so skipped datasets leave gaps in the
      // indexes.
      e.DSIndex = static_cast<int32_t>(p);
      e.Delta = ds.GetDelta();
      e.KeyFieldName = ds.zKeyFieldName;
      e.UpdateKind = -4;
    } else if (ds.GetzSPName().empty()) {
      // A closed dataset with neither zSPName nor SQL text is skipped.
      if (ds.SQL.Count() == 0) continue;
      Struct_UpData& e = entries.Add();
      e.DSIndex = static_cast<int32_t>(p);
      e.Delta = Variant::Null();
      e.ExtInfo = ds.SQL.Text();
      e.Params = PackParams(ds.Params);
      e.UpdateKind = -1;
    } else {
      Struct_UpData& e = entries.Add();
      e.DSIndex = static_cast<int32_t>(p);
      e.ExtInfo = ds.GetzSPName();
      e.Params = PackParams(ds.Params);
      e.UpdateKind = -2;
    }
  }
  // Nothing to send gives true with no request, no reload and LastUpdateError untouched.
  if (entries.Count() == 0) return true;

  RequireConnection();
  int32_t errorIndex = 0;
  LastUpdateError.clear();
  std::string error;
  if (!IsTrans) {
    error = Intf_QWServer->UpdateDataADOBatch(&entries, AppID, UpdateMode, errorIndex);
  } else if (RequestID.empty() || !OffersRequestIds()) {
    error = Intf_QWServer->UpdateDataTrans(&entries, AppID, UpdateMode, errorIndex);
  } else {
    try {
      error =
          Intf_QWServer->UpdateDataTransOnce(RequestID, &entries, AppID, UpdateMode, errorIndex);
    } catch (const EServerAbort& e) {
      // A server built to the plain contract does not know the operation and answers with an
      // exception that names it; it applied nothing, so the batch goes again without the id.
      // A refusal for want of a login names the operation too; it is no sign of the contract.
      if (e.ServerText().find("UpdateDataTransOnce") == std::string::npos ||
          e.ServerText().rfind(kNotLoggedInText, 0) == 0)
        throw;
      fRequestIdsWithdrawnOn.store(ROSuperTcpChannel.Worker().fConnectionNumber.load());
      // The connection number is recorded so that OffersRequestIds is false for the rest of this
      // connection. errorIndex is reset because the refused call may have set it.
      errorIndex = 0;
      error = Intf_QWServer->UpdateDataTrans(&entries, AppID, UpdateMode, errorIndex);
    }
  }
  if (error.empty()) {
    // On success ReLoadMode goes to every active dataset, including those that sent nothing.
    for (ThDataSet* ds : DataSets)
      if (ds->Active()) ApplyReLoadMode(*ds, ReLoadMode);
    return true;
  }
  LastUpdateError = error;
  // The first errorIndex positions of the list were applied before the failure.
  if (!IsTrans && errorIndex > 0)
    for (size_t p = 0; p < DataSets.size() && errorIndex > 0; ++p, --errorIndex)
      if (DataSets[p]->Active()) ApplyReLoadMode(*DataSets[p], ReLoadMode);
  return false;
}

bool TClientDB::UpdateDataBatchTrans(const std::vector<ThDataSet*>& DataSets, int32_t ReLoadMode,
                                     int32_t AppID, int32_t UpdateMode,
                                     const std::string& RequestID) {
  return UpdateDataADOBatch(DataSets, ReLoadMode, AppID, UpdateMode, true, RequestID);
}

bool TClientDB::OffersRequestIds() {
  const uint32_t withdrawn = fRequestIdsWithdrawnOn.load();
  // Withdrawn on connection 5: false while the number is 5, and true again once the channel
  // reaches 6.
  return withdrawn == 0 || withdrawn != ROSuperTcpChannel.Worker().fConnectionNumber.load();
}

bool TClientDB::DataSetNeedPost(const TClientDataSet& aDataSet) {
  const TDataSetState s = aDataSet.State();
  return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert || s == TDataSetState::dsSetKey;
}

// Also true for a browsing dataset that still has entries in its change log.
bool TClientDB::DataSetIsEdit(const TClientDataSet& aDataSet) {
  return DataSetNeedPost(aDataSet) || aDataSet.ChangeCount() > 0;
}

}  // namespace tolvex
