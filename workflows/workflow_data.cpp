/*
 * Implements the workflows' data interface by passing each call on to the data module held by
 * reference, except OpenProtectData. That call installs a wrapper that counts messages while
 * passing them to the previous interface. It restores the previous interface on both normal return
 * and exception, and reports success only when nothing was shown.
 */
#include "workflows/workflow_data.h"

#include "data/client_db.h"
#include "data/client_db_ui.h"

namespace tolvex {
namespace {

// Passes the data module's messages on and notes whether one was shown.
class TCountingUserInterface : public IClientDBUserInterface {
 public:
  // next may be null; messages are then only counted.
  explicit TCountingUserInterface(IClientDBUserInterface* next) : fNext(next) {}
  void ShowMessage(const std::string& text) override {
    ++Shown;
    if (fNext != nullptr) fNext->ShowMessage(text);
  }
  void SetClipboardText(const std::string& text) override {
    if (fNext != nullptr) fNext->SetClipboardText(text);
  }
  int Shown = 0;

 private:
  IClientDBUserInterface* fNext;
};

}  // namespace

TDateTime TClientDBData::GetServerNow() {
  return fDb.GetServerNow();
}

bool TClientDBData::Connected() const {
  return fDb.ROSuperTcpChannel.Connected();
}

void TClientDBData::OpenDataBatch(const std::vector<ThDataSet*>& DataSets, int32_t AppID) {
  fDb.OpenDataBatch(DataSets, AppID);
}

bool TClientDBData::OpenProtectData(ThDataSet* DS, const std::string& aQueryName,
                                    const std::string& aFilter, int32_t DataInAppID) {
  // The module shows the server's refusal itself and returns nothing; a message shown during the
  // call is that refusal.
  IClientDBUserInterface* previous = fDb.GetUserInterface();
  TCountingUserInterface counting(previous);
  fDb.SetUserInterface(&counting);
  try {
    fDb.OpenProtectData(*DS, aQueryName, aFilter, DataInAppID);
  } catch (...) {
    // Restored before rethrowing so the module does not keep a pointer to the stack-local counter
    // after it is destroyed.
    fDb.SetUserInterface(previous);
    throw;
  }
  fDb.SetUserInterface(previous);
  // Any shown message, e.g. Shown of 1, makes the result false.
  return counting.Shown == 0;
}

bool TClientDBData::UpdateDataBatchTrans(const std::vector<ThDataSet*>& DataSets, int ReLoadMode,
                                         int32_t AppID, int UpdateMode,
                                         const std::string& RequestID) {
  return fDb.UpdateDataBatchTrans(DataSets, ReLoadMode, AppID, UpdateMode, RequestID);
}

std::string TClientDBData::LastUpdateError() const {
  return fDb.LastUpdateError;
}

void TClientDBData::Deactivate() {
  fDb.ROSuperTcpChannel.SetActive(false);
}

}  // namespace tolvex
