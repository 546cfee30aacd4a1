// An in-process stand-in for the data module's operations, for the workflows' unit tests: it
// fills the window's datasets as the server's answers would and records every batch it is sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data/h_data_set.h"
#include "platform/rpc/abort.h"
#include "workflows/workflow_data.h"

namespace tolvex::testing_support {

struct TFakeKeyword {
  int32_t RecId = 0;
  std::string Group, Keyword;
  std::optional<TDateTime> End;
  bool Down = false;
};

// One row of a batch as it was sent: the record number (0 for a new row) and the values that
// matter to the tests.
struct TSentRow {
  TUpdateStatus Status;
  int32_t RecId;
  std::string Keyword;
  Variant TimeStart, TimeEnd;
  bool Selected;
};

struct TSentBatch {
  std::vector<std::string> DataSets;
  int ReLoadMode = -1;
  int32_t AppID = 0;
  int UpdateMode = -1;
  int WordCount = -1;  // qryFeeAdd's "WordCount" when it was part of the batch
  std::string RequestID;
  std::vector<TSentRow> Rows;
};

class TFakeData : public TWorkflowData {
 public:
  TDateTime ServerNow = 46369.5;  // 2026-12-13 12:00
  bool IsConnected = true;
  std::optional<int> Balance = 10;
  bool IsDK = true;
  std::vector<std::string> Groups = {"鲜花速递"};
  std::vector<TFakeKeyword> Keywords;
  bool UpdateSucceeds = true;
  std::string UpdateError;  // the server's text when UpdateSucceeds is false
  bool ProtectSucceeds = true;
  int LoseAnswers = 0;  // this many batches are recorded and then end with the silent abort

  std::vector<TSentBatch> Batches;
  std::vector<std::vector<std::string>> Opens;  // names of each OpenDataBatch
  std::vector<std::string> ProtectFilters;      // the filter of each OpenProtectData
  bool Deactivated = false;

  TDateTime GetServerNow() override {
    if (!IsConnected) throw EAbort("not connected");
    return ServerNow;
  }
  bool Connected() const override { return IsConnected; }
  void OpenDataBatch(const std::vector<ThDataSet*>& DataSets, int32_t AppID) override;
  bool OpenProtectData(ThDataSet* DS, const std::string& aQueryName, const std::string& aFilter,
                       int32_t DataInAppID) override;
  bool UpdateDataBatchTrans(const std::vector<ThDataSet*>& DataSets, int ReLoadMode, int32_t AppID,
                            int UpdateMode, const std::string& RequestID = {}) override;
  std::string LastUpdateError() const override { return UpdateSucceeds ? "" : UpdateError; }
  void Deactivate() override {
    Deactivated = true;
    IsConnected = false;
  }

 private:
  void Fill(ThDataSet& ds);
};

}  // namespace tolvex::testing_support
