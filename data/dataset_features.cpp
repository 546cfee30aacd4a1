/*
 * Carries out a grid's title sorting and filtering on a client dataset and keeps a registry that
 * picks the features class for a dataset. A dataset holding all its rows is sorted by a client
 * index. A paged dataset has its SQL template's order line rewritten and is reopened. The
 * template's original line is kept in a shared map so that clearing the sort can put it back.
 * Filters become an SQL fragment, a handler call or the dataset's own filter expression. The
 * registry is a mutex-guarded list filled by a static registrar for ThDataSet.
 */
#include "platform/text/text_helpers.h"
#include "data/dataset_features.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "data/h_data_set.h"
#include "data/h_provider.h"

namespace tolvex {

namespace {

// Lower-cases byte by byte, so only single-byte letters change.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Accepts an optional sign, at least one digit and at most one dot that is not last. For example
// "-12.5" passes, while "1.", "-", "1.2.3" and "1e5" fail. The digits check comes first, so back()
// is never reached on an empty text.
bool IsPlainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0, dots = 0;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i])))
      ++digits;
    else if (s[i] == '.' && dots == 0)
      ++dots;
    else
      return false;
  }
  return digits > 0 && s.back() != '.';
}

// Booleans count as numeric, so a comparison with "1" is written unquoted.
bool IsNumericField(const TField* f) {
  switch (f->DataType()) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftAutoInc:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftBoolean:
      return true;
    default:
      return false;
  }
}

// The order line a paged dataset's template had before a sort first rewrote it, so that a sort
// with no marked column can put it back. Entries go away with their dataset.
class TTemplateOrderLines : public TComponent {
 public:
  // Line is the index the template's order line had, or the index the appended line got.
  struct TEntry {
    int Line = -1;
    std::string Text;
    bool Appended = false;  // the sort added the line; restoring removes it
  };
  TEntry* Find(const TComponent* ds) {
    auto it = fEntries.find(ds);
    return it == fEntries.end() ? nullptr : &it->second;
  }
  void Remember(TComponent* ds, TEntry entry) {
    // The free notification is requested only for a new key, so a dataset is registered once.
    if (fEntries.emplace(ds, std::move(entry)).second) FreeNotification(ds);
  }
  // The free notification is dropped only when an entry was actually removed.
  void Forget(TComponent* ds) {
    if (fEntries.erase(ds)) RemoveFreeNotification(ds);
  }

 protected:
  // The dataset is being destroyed, so its entry must not outlive it as a dangling key.
  void Notification(TComponent* AComponent, TOperation Operation) override {
    if (Operation == TOperation::opRemove) fEntries.erase(AComponent);
  }

 private:
  std::map<const TComponent*, TEntry> fEntries;
};

// One map for the process. As a component, it is told when any remembered dataset goes away.
TTemplateOrderLines& TemplateOrderLines() {
  static TTemplateOrderLines lines;
  return lines;
}

// Close, change the SQL, reopen as the dataset was opened; controls re-enabled whatever happens.
template <class Change>
void ReopenWith(ThDataSet* ds, Change change) {
  // Controls stay disabled across close, change and reopen, so the grid does not redraw an empty
  // or half-changed dataset.
  ds->DisableControls();
  try {
    ds->Close();
    change();
    // Reopens the same way it was last opened: the full result, or the paged list.
    if (ds->IsOpenData)
      ds->OpenData();
    else
      ds->OpenList();
  } catch (...) {
    ds->EnableControls();
    throw;
  }
  ds->EnableControls();
}

}  // namespace

bool ParseTitleFilterText(std::string_view typed, TTitleFilterOperator& op, std::string& value) {
  std::string text = TrimText(typed);
  // Two-character operators come before "=", ">" and "<" so that ">=5" is not read as ">" with the
  // value "=5".
  static const std::pair<const char*, TTitleFilterOperator> kOps[] = {
      {"<>", TTitleFilterOperator::tfoNotEqual},
      {"!=", TTitleFilterOperator::tfoNotEqual},
      {">=", TTitleFilterOperator::tfoGreaterOrEqual},
      {"<=", TTitleFilterOperator::tfoLessOrEqual},
      {"=", TTitleFilterOperator::tfoEqual},
      {">", TTitleFilterOperator::tfoGreater},
      {"<", TTitleFilterOperator::tfoLess}};
  // With no leading operator the whole text is a contains-search, e.g. "abc" gives contains "abc".
  op = TTitleFilterOperator::tfoContains;
  for (const auto& [sym, o] : kOps) {
    if (text.rfind(sym, 0) == 0) {
      op = o;
      // The operator and the blanks after it are removed: "  >=  10 " gives tfoGreaterOrEqual and
      // "10".
      text = TrimText(std::string_view(text).substr(std::char_traits<char>::length(sym)));
      break;
    }
  }
  value = text;
  // A bare operator such as "=" leaves an empty value, so the column is not filtered.
  return !text.empty();
}

std::string QuotedSQLLiteral(std::string_view text) {
  std::string r = "'";
  for (char c : text) {
    // Each quote is doubled: O'Brien becomes 'O''Brien'.
    if (c == '\'') r += '\'';
    r += c;
  }
  r += '\'';
  return r;
}

std::string BracketedFieldName(std::string_view name) {
  std::string r = "[";
  for (char c : name) {
    if (c == ']') r += ']';
    r += c;
  }
  r += ']';
  return r;
}

std::string TitleFilterExpression(const std::vector<TTitleFilterItem>& items,
                                  const TClientDataSet* dataSet) {
  std::string out;
  for (const auto& item : items) {
    // Without a dataset, or when the field is not found, every value is written as a quoted
    // literal.
    const TField* f = dataSet ? dataSet->FindField(item.FieldName) : nullptr;
    std::string cond = BracketedFieldName(item.FieldName);
    if (item.Operator == TTitleFilterOperator::tfoContains) {
      // The percent signs are added before quoting, so the pattern is one literal: "ab" gives
      // [Name] LIKE '%ab%'.
      cond += " LIKE " + QuotedSQLLiteral("%" + item.Value + "%");
    } else {
      switch (item.Operator) {
        case TTitleFilterOperator::tfoEqual:
          cond += " = ";
          break;
        case TTitleFilterOperator::tfoNotEqual:
          cond += " <> ";
          break;
        case TTitleFilterOperator::tfoLess:
          cond += " < ";
          break;
        case TTitleFilterOperator::tfoGreater:
          cond += " > ";
          break;
        case TTitleFilterOperator::tfoLessOrEqual:
          cond += " <= ";
          break;
        // Only tfoGreaterOrEqual can reach this, because contains is handled above.
        default:
          cond += " >= ";
          break;
      }
      // An example: on a numeric Price, ">= 10" gives [Price] >= 10. "10abc" is not plain decimal,
      // so it is quoted as '10abc'.
      const bool number = f && IsNumericField(f) && IsPlainDecimal(item.Value);
      cond += number ? item.Value : QuotedSQLLiteral(item.Value);
    }
    if (!out.empty()) out += " AND ";
    out += cond;
  }
  return out;
}

void TQWDSDatasetFeaturesEh::ApplySorting(ISortFilterGridEh* Sender, TComponent* DataSet,
                                          bool /*IsReopen*/) {
  auto* cds = dynamic_cast<TClientDataSet*>(DataSet);
  if (!Sender || !cds) return;
  const std::vector<TSortMarkedColumn> marked = Sender->SortMarkedColumns();

  // PacketRecords <= 0 means the dataset fetched everything, so a client index can order all rows.
  if (cds->PacketRecords <= 0) {
    // All rows are here: sort with a client-side index.
    std::string fields, desc;
    // Columns A (up) and B (down) give fields "A;B" and descending fields "B". The trailing
    // separators are dropped below.
    for (const auto& c : marked) {
      fields += c.FieldName + ";";
      if (c.Marker == TSortMarker::smDown) desc += c.FieldName + ";";
    }
    if (!fields.empty()) fields.pop_back();
    if (!desc.empty()) desc.pop_back();
    auto* hds = dynamic_cast<ThDataSet*>(cds);
    std::string key;
    bool haveKey = false;
    // The current row's key is read before the index changes, so the cursor can go back to the
    // same row afterwards.
    if (hds && !hds->zKeyFieldName.empty() && cds->Active() && !cds->IsEmpty()) {
      key = cds->FieldByName(hds->zKeyFieldName)->AsString();
      haveKey = true;
    }
    // The definitions are refreshed first so that IndexOf sees the sort index left by an earlier
    // sort.
    cds->IndexDefs.Update();
    if (int i = cds->IndexDefs.IndexOf(kSortIndexName); i >= 0) {
      // The active index is switched off before its definition is deleted.
      if (cds->IndexName() == kSortIndexName) cds->SetIndexName("");
      cds->IndexDefs.Delete(i);
    }
    if (!fields.empty()) {
      cds->IndexDefs.Add(kSortIndexName, fields, 0, desc);
      cds->IndexDefs.Update();
      cds->SetIndexName(kSortIndexName);
    } else {
      // With no marked column, no index is set and the rows fall back to their natural order.
      cds->SetIndexName("");
    }
    // An inactive dataset only gets its index; there is no cursor to place.
    if (!cds->Active()) return;
    if (haveKey)
      cds->Locate(hds->zKeyFieldName, Variant(key), 0);
    else
      cds->First();
    return;
  }

  // Rows come in pages: the sort goes into the SQL.
  auto* ds = dynamic_cast<ThDataSet*>(cds);
  if (!ds) return;
  std::string clause = " Order By ";
  // A up and B down give " Order By A,B DESC". pop_back removes the final comma.
  for (const auto& c : marked)
    clause += c.FieldName + (c.Marker == TSortMarker::smDown ? " DESC," : ",");
  clause.pop_back();

  ReopenWith(ds, [&] {
    int line = -1;
    for (int i = 0; i < ds->SQL.Count(); ++i) {
      const std::string l = Lower(ds->SQL[i]);
      // The first line containing both "order" and " by" in any case is taken as the order line.
      if (l.find("order") != std::string::npos && l.find(" by") != std::string::npos) {
        line = i;
        break;
      }
    }
    TTemplateOrderLines& memory = TemplateOrderLines();
    if (marked.empty()) {
      // No marked column: " Order By" alone is not SQL; the template's own line comes back.
      if (TTemplateOrderLines::TEntry* e = memory.Find(ds)) {
        if (e->Appended) {
          std::vector<std::string> lines = ds->SQL.Lines();
          if (e->Line >= 0 && e->Line < int(lines.size())) {
            lines.erase(lines.begin() + e->Line);
            ds->SQL.Assign(std::move(lines));
          }
        } else if (e->Line >= 0 && e->Line < ds->SQL.Count()) {
          ds->SQL.Set(e->Line, e->Text);
        }
        memory.Forget(ds);
      }
      return;
    }
    if (line >= 0) {
      // Only the first rewrite is remembered, so the stored text stays the template's own line
      // through later sorts.
      if (!memory.Find(ds)) memory.Remember(ds, {line, ds->SQL[line], false});
      ds->SQL.Set(line, clause);
    } else {
      // When the template has no order line, the clause is appended. Count() before the Add is the
      // index the new line gets.
      if (!memory.Find(ds)) memory.Remember(ds, {ds->SQL.Count(), std::string(), true});
      ds->SQL.Add(clause);
    }
  });
}

void TQWDSDatasetFeaturesEh::ApplyFilter(ISortFilterGridEh* Sender, TComponent* DataSet,
                                         bool /*IsReopen*/) {
  auto* ds = dynamic_cast<ThDataSet*>(DataSet);
  if (!Sender || !ds) return;
  std::string text = TitleFilterExpression(Sender->TitleFilterItems(), ds);
  if (Sender->TitleFilterLocal()) {
    // The fragment starts with " and " so it can extend the template's WHERE condition.
    if (!text.empty()) text = " and " + text;
    // A zOpenDataFilter handler, when set, receives the fragment instead of the template, and no
    // reopen happens here.
    if (ds->zOpenDataFilter) {
      ds->zOpenDataFilter(Sender->GridComponent(), ds, text);
      return;
    }
    // Only a filter line inside the template is rewritten. A zFilterLine of 0 or less, or one past
    // the end, leaves the SQL untouched.
    if (ds->zFilterLine > 0) {
      if (ds->zFilterLine >= ds->SQL.Count()) return;
      ReopenWith(ds, [&] { ds->SQL.Set(ds->zFilterLine, text); });
    }
    return;
  }
  // The filter is turned off first so a cleared title filter leaves the dataset unfiltered.
  ds->SetFiltered(false);
  if (!text.empty()) {
    ds->SetFilter(text);
    ds->SetFiltered(true);
  }
}

TClientDataSet* TQWDSDatasetFeaturesEh::GetProviderDataSet(TComponent* DataSet) {
  auto* cds = dynamic_cast<TClientDataSet*>(DataSet);
  // The provider is looked up among the owner's components, so both must belong to the same owner.
  if (!cds || cds->ProviderName.empty() || !cds->GetOwner()) return nullptr;
  auto* provider =
      dynamic_cast<TDataSetProvider*>(cds->GetOwner()->FindComponent(cds->ProviderName));
  return provider ? provider->DataSet() : nullptr;
}

// ---- registry --------------------------------------------------------------------------------

namespace {

struct TRegistration {
  std::string ClassName;
  TDatasetClassTest IsOfClass;
  TDatasetFeaturesFactory Create;
};

std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
std::vector<TRegistration>& Registry() {
  static std::vector<TRegistration> r;
  return r;
}

// Registered for ThDataSet while the program runs.
struct TRegisterForThDataSet {
  // Runs during static initialisation, so ThDataSet has its features class before main starts.
  TRegisterForThDataSet() {
    RegisterDatasetFeaturesEh(
        "ThDataSet",
        [](const TComponent* c) { return dynamic_cast<const ThDataSet*>(c) != nullptr; },
        [] { return std::make_unique<TQWDSDatasetFeaturesEh>(); });
  }
  // Removes every registration under this class name at program exit.
  ~TRegisterForThDataSet() { UnregisterDatasetFeaturesEh("ThDataSet"); }
} gRegisterForThDataSet;

}  // namespace

void RegisterDatasetFeaturesEh(const std::string& className, TDatasetClassTest isOfClass,
                               TDatasetFeaturesFactory create) {
  std::lock_guard<std::mutex> g(RegistryLock());
  // Duplicates are allowed; the newest one is found first by the reverse search.
  Registry().push_back({className, std::move(isOfClass), std::move(create)});
}

void UnregisterDatasetFeaturesEh(const std::string& className) {
  std::lock_guard<std::mutex> g(RegistryLock());
  auto& r = Registry();
  r.erase(std::remove_if(r.begin(), r.end(),
                         [&](const TRegistration& x) { return x.ClassName == className; }),
          r.end());
}

std::unique_ptr<TDatasetFeaturesEh> GetDatasetFeaturesForDataSet(const TComponent* dataSet) {
  if (!dataSet) return nullptr;
  std::lock_guard<std::mutex> g(RegistryLock());
  const auto& r = Registry();
  // Searching from the back makes the latest matching registration win. The test and the factory
  // run while the lock is held.
  for (auto it = r.rbegin(); it != r.rend(); ++it)
    if (it->IsOfClass(dataSet)) return it->Create();
  return nullptr;
}

}  // namespace tolvex
