/*
 * Fakes the data module in memory: each open or update records its arguments in the public
 * vectors, then fills datasets by name or reports success, failure or a lost answer as the public
 * switches say. Fill loads canned rows through Load, so datasets start with an empty change log,
 * and UpdateDataBatchTrans later sends only rows changed since.
 */
#include "tests/workflows/fake_data.h"

#include <functional>

namespace tolvex::testing_support {
namespace {

// Loads rows into ds as a packet would: built in place, taken as a packet, loaded again (so the
// after-open handler sees the rows and the change log is empty).
void Load(ThDataSet& ds, const std::function<void()>& rows) {
  // Read-only fields are opened for writing and AfterOpen is parked so it does not fire on the
  // empty set CreateDataSet makes; both return before SetData.
  std::vector<std::pair<TField*, bool>> readOnly;
  for (int i = 0; i < ds.FieldCount(); ++i) {
    readOnly.emplace_back(ds.Field(i), ds.Field(i)->ReadOnly);
    ds.Field(i)->ReadOnly = false;
  }
  auto afterOpen = std::move(ds.AfterOpen);
  ds.AfterOpen = nullptr;
  ds.CreateDataSet();
  rows();
  // Merging turns the appended rows into unmodified data, so the packet reloads with nothing
  // pending.
  ds.MergeChangeLog();
  const Variant packet = ds.GetData();
  for (auto& [f, ro] : readOnly) f->ReadOnly = ro;
  ds.AfterOpen = std::move(afterOpen);
  ds.SetData(packet);
}

}  // namespace

void TFakeData::Fill(ThDataSet& ds) {
  const std::string name = ds.GetName();
  // Other names are left as they are; an empty Balance leaves YuAccount unset, and a keyword
  // without End gets no TimeEnd.
  if (name == "qryCustMain") {
    Load(ds, [&] {
      ds.Append();
      ds.FieldByName("Customer_ID")->SetAsLargeInt(10001);
      ds.FieldByName("Agent_Code")->SetAsString("A001");
      if (Balance) ds.FieldByName("YuAccount")->SetAsInteger(*Balance);
      ds.FieldByName("IsDK")->SetAsBoolean(IsDK);
      ds.Post();
    });
  } else if (name == "qryDSCode") {
    Load(ds, [&] {
      for (const auto& g : Groups) {
        ds.Append();
        ds.FieldByName("DSCode")->SetAsString(g);
        ds.Post();
      }
    });
  } else if (name == "qryWords_Add") {
    Load(ds, [] {});
  } else if (name == "qryBaiduXL_sh") {
    Load(ds, [&] {
      for (const auto& k : Keywords) {
        ds.Append();
        ds.FieldByName("rec_id")->SetAsInteger(k.RecId);
        ds.FieldByName("keyword2")->SetAsString(k.Keyword);
        ds.FieldByName("DSCode")->SetAsString(k.Group);
        if (k.End) ds.FieldByName("TimeEnd")->SetAsDateTime(*k.End);
        ds.FieldByName("SelectFlag")->SetAsBoolean(false);
        ds.FieldByName("mBaiduDown")->SetAsBoolean(k.Down);
        ds.Post();
      }
    });
  }
}

void TFakeData::OpenDataBatch(const std::vector<ThDataSet*>& DataSets, int32_t AppID) {
  std::vector<std::string> names;
  for (ThDataSet* ds : DataSets) names.push_back(ds->GetName());
  Opens.push_back(names);
  if (!IsConnected) return;  // dropped, as the module drops it
  for (ThDataSet* ds : DataSets) {
    ds->zFlagAppID = AppID;
    Fill(*ds);
  }
}

bool TFakeData::OpenProtectData(ThDataSet* DS, const std::string&, const std::string& aFilter,
                                int32_t) {
  // Throws before recording, so ProtectFilters lists only calls made while connected; a refused
  // open leaves DS unfilled.
  if (!IsConnected) throw EAbort("not connected");
  ProtectFilters.push_back(aFilter);
  if (!ProtectSucceeds) return false;
  Fill(*DS);
  return true;
}

bool TFakeData::UpdateDataBatchTrans(const std::vector<ThDataSet*>& DataSets, int ReLoadMode,
                                     int32_t AppID, int UpdateMode, const std::string& RequestID) {
  if (!IsConnected) throw EAbort("not connected");
  TSentBatch b;
  b.RequestID = RequestID;
  b.ReLoadMode = ReLoadMode;
  b.AppID = AppID;
  b.UpdateMode = UpdateMode;
  for (ThDataSet* ds : DataSets) {
    b.DataSets.push_back(ds->GetName());
    // An inactive dataset adds no rows, only its WordCount parameter; active ones need rec_id,
    // keyword2, TimeStart, TimeEnd and SelectFlag.
    if (!ds->Active()) {
      if (TParam* p = ds->Params.FindParam("WordCount")) b.WordCount = p->AsInteger();
      continue;
    }
    // Any pending edit is posted first so it counts as changed; the cursor is put back afterwards.
    ds->CheckBrowseMode();
    const int keep = ds->RecNo();
    for (ds->First(); !ds->Eof(); ds->Next()) {
      if (ds->UpdateStatus() == TUpdateStatus::usUnmodified) continue;
      b.Rows.push_back({ds->UpdateStatus(), ds->FieldByName("rec_id")->AsInteger(),
                        ds->FieldByName("keyword2")->AsString(),
                        ds->FieldByName("TimeStart")->Value(), ds->FieldByName("TimeEnd")->Value(),
                        ds->FieldByName("SelectFlag")->AsBoolean()});
    }
    if (keep > 0) ds->SetRecNo(keep);
  }
  Batches.push_back(b);
  // A lost answer is recorded but neither merged nor charged.
  if (LoseAnswers > 0) {
    --LoseAnswers;
    throw EAbort("the answer was lost");
  }
  if (!UpdateSucceeds) return false;
  for (ThDataSet* ds : DataSets)
    if (ds->Active() && ReLoadMode == 1) ds->MergeChangeLog();
  // Only a positive WordCount charges; the default -1 marks a batch without the fee dataset.
  if (Balance && b.WordCount > 0) *Balance -= b.WordCount;
  return true;
}

}  // namespace tolvex::testing_support
