// Sorting and filtering chosen in a grid's column titles, carried out by the dataset: the
// features class TQWDSDatasetFeaturesEh, registered for ThDataSet, and the small interface it
// reads a grid through ("a grid with sort markers and a title filter").
//
// A dataset that holds all its rows (PacketRecords <= 0) sorts on the client with an index named
// "SortIndexEh"; a paged one rewrites the ORDER BY line of its SQL template and reopens. A title
// filter goes into the template's filter line (and reopens), into the dataset's zOpenDataFilter
// handler, or into the dataset's own filter expression, as the grid's Local flag says.
//
// Values the user typed reach the SQL only as literals: text is quoted with its quotes doubled,
// numbers are written only when they are plain decimal numbers. Field names come from the
// grid's columns (our own definitions), in square brackets.
//
// Errors raised while reopening pass to the caller unchanged. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataset/component.h"

namespace tolvex {

class TClientDataSet;
class ThDataSet;

// A column title's sort marker: down is descending, up ascending.
enum class TSortMarker { smNone, smDown, smUp };

struct TSortMarkedColumn {
  std::string FieldName;
  TSortMarker Marker = TSortMarker::smNone;
};

enum class TTitleFilterOperator {
  tfoContains,
  tfoEqual,
  tfoNotEqual,
  tfoLess,
  tfoGreater,
  tfoLessOrEqual,
  tfoGreaterOrEqual
};

// One column's title filter: the field and what the user typed, split into operator and value.
struct TTitleFilterItem {
  std::string FieldName;
  TTitleFilterOperator Operator = TTitleFilterOperator::tfoContains;
  std::string Value;  // UTF-8, as typed (blanks at both ends removed)
};

// Splits a typed filter text: a leading "=", "<>", "!=", ">=", "<=", ">" or "<" is the operator;
// without one the column contains the text. Returns false for a text that is empty after trimming
// (the column is not filtered).
bool ParseTitleFilterText(std::string_view typed, TTitleFilterOperator& op, std::string& value);

// What the features class needs of a grid.
class ISortFilterGridEh {
 public:
  virtual ~ISortFilterGridEh() = default;
  // The sort-marked columns in marking order.
  virtual std::vector<TSortMarkedColumn> SortMarkedColumns() const = 0;
  // The filtered columns, left to right.
  virtual std::vector<TTitleFilterItem> TitleFilterItems() const = 0;
  // The title filter's Local flag: set, the filter goes into the SQL (or zOpenDataFilter);
  // clear, it becomes the dataset's own filter expression.
  virtual bool TitleFilterLocal() const = 0;
  // The grid as a component, handed to zOpenDataFilter as its Sender (may be null).
  virtual TComponent* GridComponent() const { return nullptr; }
};

// An SQL string literal: the text in single quotes, every quote inside doubled.
std::string QuotedSQLLiteral(std::string_view text);
// "[name]" with any "]" inside doubled.
std::string BracketedFieldName(std::string_view name);

// The title filter as one expression: a condition per item joined by " AND " (empty when there
// are none). A contains-condition is "[F] LIKE '%value%'"; others compare with the value, written
// as a number when the field is numeric (or boolean) and the value is a plain decimal number, else
// as a quoted literal. dataSet (may be null) gives the field types.
std::string TitleFilterExpression(const std::vector<TTitleFilterItem>& items,
                                  const TClientDataSet* dataSet);

// The grid library's features base: what a grid asks of the dataset it shows.
class TDatasetFeaturesEh {
 public:
  virtual ~TDatasetFeaturesEh() = default;
  virtual void ApplyFilter(ISortFilterGridEh* Sender, TComponent* DataSet, bool IsReopen) {}
  virtual void ApplySorting(ISortFilterGridEh* Sender, TComponent* DataSet, bool IsReopen) {}
};

class TQWDSDatasetFeaturesEh : public TDatasetFeaturesEh {
 public:
  void ApplyFilter(ISortFilterGridEh* Sender, TComponent* DataSet, bool IsReopen) override;
  void ApplySorting(ISortFilterGridEh* Sender, TComponent* DataSet, bool IsReopen) override;
  // The dataset behind the provider that a client dataset names in ProviderName, looked up among
  // the components of the dataset's owner; null in every other case.
  virtual TClientDataSet* GetProviderDataSet(TComponent* DataSet);

  static constexpr const char* kSortIndexName = "SortIndexEh";
};

// The registry of features classes by dataset class. A class matches a dataset when the
// dataset is of that class or derived from it; the latest registration that matches wins.
using TDatasetFeaturesFactory = std::function<std::unique_ptr<TDatasetFeaturesEh>()>;
using TDatasetClassTest = std::function<bool(const TComponent*)>;
void RegisterDatasetFeaturesEh(const std::string& className, TDatasetClassTest isOfClass,
                               TDatasetFeaturesFactory create);
void UnregisterDatasetFeaturesEh(const std::string& className);
// A new features object for the dataset, or null when no class is registered for it.
std::unique_ptr<TDatasetFeaturesEh> GetDatasetFeaturesForDataSet(const TComponent* dataSet);

}  // namespace tolvex
