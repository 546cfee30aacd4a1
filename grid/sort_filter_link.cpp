/*
 * Passes the view's header sort marker and filter-row texts to a dataset features object obtained
 * for the dataset. The constructor switches the view to external sorting and filtering, so the
 * proxy keeps the model's rows and order, and installs the view's change callback: a sort change
 * applies at once, while a filter change restarts a single-shot timer that ends in ApplyFilterNow.
 * The features object is handed this link as its ISortFilterGridEh and reads SortMarkedColumns and
 * TitleFilterItems back from it. The destructor removes the callback and returns the view to its
 * own sorting.
 */
#include "grid/sort_filter_link.h"

#include "grid/super_grid.h"

namespace tolvex {

TSuperGridSortFilterLink::TSuperGridSortFilterLink(TSuperGridDBTableView& view, TComponent& dataSet,
                                                   QObject* parent)
    : QObject(parent),
      fView(view),
      fDataSet(dataSet),
      fFeatures(GetDatasetFeaturesForDataSet(&dataSet)) {
  fFilterTimer.setSingleShot(true);
  connect(&fFilterTimer, &QTimer::timeout, this, [this] { ApplyFilterNow(); });
  fView.SetExternalSortFilter(true);
  fView.OnSortFilterChanged = [this](TSuperGridDBTableView&, bool sortChanged) {
    if (sortChanged) {
      ApplySortNow();
    } else {
      // Each keystroke restarts the timer, so only the text present after a pause of FilterDelayMs
      // is applied.
      fFilterTimer.start(FilterDelayMs);
    }
  };
}

TSuperGridSortFilterLink::~TSuperGridSortFilterLink() {
  fView.OnSortFilterChanged = nullptr;
  fView.SetExternalSortFilter(false);
}

void TSuperGridSortFilterLink::Report(const std::exception& e) {
  if (OnError) {
    OnError(e.what());
  } else if (TSuperGrid* g = fView.Grid(); g && g->UserInterface.ShowError) {
    g->UserInterface.ShowError(QString::fromUtf8(e.what()));
  }
}

void TSuperGridSortFilterLink::ApplySortNow() {
  if (!fFeatures) return;
  try {
    fFeatures->ApplySorting(this, &fDataSet, false);
  } catch (const std::exception& e) {
    Report(e);
  }
}

void TSuperGridSortFilterLink::ApplyFilterNow() {
  // Stopping a pending timer keeps a direct call from being followed by a second, identical apply.
  fFilterTimer.stop();
  // Without a features object for the dataset, sorting and filtering do nothing.
  if (!fFeatures) return;
  try {
    fFeatures->ApplyFilter(this, &fDataSet, false);
  } catch (const std::exception& e) {
    Report(e);
  }
}

std::vector<TSortMarkedColumn> TSuperGridSortFilterLink::SortMarkedColumns() const {
  std::vector<TSortMarkedColumn> marks;
  const int section = fView.SortModelColumn();
  // Only the proxy's one sort column can be marked, so the list holds at most one entry.
  if (TGridColumn* c = section >= 0 ? fView.ColumnForModelColumn(section) : nullptr) {
    marks.push_back(
        {c->DataBinding().FieldName().toStdString(),
         fView.SortOrder() == Qt::AscendingOrder ? TSortMarker::smUp : TSortMarker::smDown});
  }
  return marks;
}

std::vector<TTitleFilterItem> TSuperGridSortFilterLink::TitleFilterItems() const {
  std::vector<TTitleFilterItem> items;
  for (TGridColumn* c : fView.VisibleColumnsInOrder()) {
    TTitleFilterItem item;
    item.FieldName = c->DataBinding().FieldName().toStdString();
    // Columns without a field name are skipped, and filter texts that ParseTitleFilterText rejects
    // are left out of the list.
    if (item.FieldName.empty()) continue;
    if (ParseTitleFilterText(fView.ColumnFilterText(c).toStdString(), item.Operator, item.Value))
      items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tolvex
