// TWorkflowData: the data module's operations that the workflows call, as a narrow interface. In
// the programs it is TClientDBData over the data module (TClientDB); tests may give a recording
// stand-in. Each operation behaves as the data module's operation of the same name: failures it
// drops stay dropped, and a missing connection ends with the silent abort (EAbort).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/date_time.h"

namespace tolvex {

class ThDataSet;
class TClientDB;

class TWorkflowData {
 public:
  virtual ~TWorkflowData() = default;
  virtual TDateTime GetServerNow() = 0;
  virtual bool Connected() const = 0;
  virtual void OpenDataBatch(const std::vector<ThDataSet*>& DataSets, int32_t AppID) = 0;
  // False when the server refused the query (its text was shown); the dataset keeps its content.
  virtual bool OpenProtectData(ThDataSet* DS, const std::string& aQueryName,
                               const std::string& aFilter, int32_t DataInAppID) = 0;
  // RequestID: empty, or the id under which the server applies these changes at most once.
  virtual bool UpdateDataBatchTrans(const std::vector<ThDataSet*>& DataSets, int ReLoadMode,
                                    int32_t AppID, int UpdateMode,
                                    const std::string& RequestID = {}) = 0;
  // The server's text of the last update batch that returned false (empty when it gave none).
  virtual std::string LastUpdateError() const = 0;
  // The channel goes inactive (a refused or non-point-card login).
  virtual void Deactivate() = 0;
};

// The workflows' data operations over the data module.
class TClientDBData : public TWorkflowData {
 public:
  explicit TClientDBData(TClientDB& db) : fDb(db) {}
  TDateTime GetServerNow() override;
  bool Connected() const override;
  void OpenDataBatch(const std::vector<ThDataSet*>& DataSets, int32_t AppID) override;
  bool OpenProtectData(ThDataSet* DS, const std::string& aQueryName, const std::string& aFilter,
                       int32_t DataInAppID) override;
  bool UpdateDataBatchTrans(const std::vector<ThDataSet*>& DataSets, int ReLoadMode, int32_t AppID,
                            int UpdateMode, const std::string& RequestID = {}) override;
  std::string LastUpdateError() const override;
  void Deactivate() override;

 private:
  TClientDB& fDb;
};

}  // namespace tolvex
