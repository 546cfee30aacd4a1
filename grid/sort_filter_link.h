// TSuperGridSortFilterLink: the option of a super view bound to a ThDataSet that hands the
// header's sort marker and the filter row to the dataset's features class (registered for
// ThDataSet: a paged list then sorts and filters on the server, a fully loaded one on the
// client). The view is switched to external sorting and filtering while the link lives.
//
// A sort applies at once; filter-row typing applies after a short pause (FilterDelayMs), or at
// once through ApplyFilterNow. Errors of the reopen go to the grid's error display (or to
// OnError) and the view keeps what it showed.
//
// The view and the dataset belong to the caller and must outlive the link. GUI thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "data/dataset_features.h"

namespace tolvex {

class TSuperGridDBTableView;

class TSuperGridSortFilterLink : public QObject, public ISortFilterGridEh {
 public:
  TSuperGridSortFilterLink(TSuperGridDBTableView& view, TComponent& dataSet,
                           QObject* parent = nullptr);
  ~TSuperGridSortFilterLink() override;

  // Set: the filter goes into the SQL (the template's filter line); clear: the dataset's own
  // filter expression.
  bool Local = true;
  int FilterDelayMs = 400;
  std::function<void(const std::string& text)> OnError;

  void ApplySortNow();
  void ApplyFilterNow();

  // ISortFilterGridEh
  std::vector<TSortMarkedColumn> SortMarkedColumns() const override;
  std::vector<TTitleFilterItem> TitleFilterItems() const override;
  bool TitleFilterLocal() const override { return Local; }

 private:
  void Report(const std::exception& e);

  TSuperGridDBTableView& fView;
  TComponent& fDataSet;
  std::unique_ptr<TDatasetFeaturesEh> fFeatures;
  QTimer fFilterTimer;
};

}  // namespace tolvex
