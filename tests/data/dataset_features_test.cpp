/*
 * Exercises TQWDSDatasetFeaturesEh, which turns a grid's sort marks and title filters into changes
 * on a dataset. The dataset is a ThDataSet whose own open hooks load a fixed five-row packet and
 * log the SQL text of every open. A dataset with PacketRecords of -1 is sorted on the client
 * through a temporary index. A paged one gets its order line rewritten in the SQL and is reopened
 * through OpenList or OpenData, depending on IsOpenData. Filters go into the template's filter
 * line, to a zOpenDataFilter handler, or into the dataset's own Filter when the grid does not
 * filter locally; the remaining tests cover the features registry, the provider lookup through the
 * owner and the typed-filter parser.
 */
#include "data/dataset_features.h"

#include <gtest/gtest.h>

#include "data/h_data_set.h"
#include "data/h_provider.h"

namespace tolvex {
namespace {

// rows of (rec_id, keyword, DSCode)
Variant Rows(const std::vector<std::pair<int, std::string>>& rows) {
  TPacketWriter w;
  w.AddField("rec_id", TFieldType::ftInteger);
  w.AddField("keyword", TFieldType::ftString, 50);
  w.AddField("DSCode", TFieldType::ftString, 50);
  for (const auto& [id, kw] : rows) {
    w.BeginRow();
    w.AddInteger(id);
    w.AddText(kw);
    // DSCode follows parity: odd ids get g1 and even ids g2, so kRows splits into g1 = {1,3,5} and
    // g2 = {2,4}, which gives the two-column sort a real grouping.
    w.AddText(id % 2 ? "g1" : "g2");
  }
  return w.FinishVariant();
}

// Keywords are out of id order, so ascending keyword order is 2,4,5,1,3 and any sort visibly
// differs from the natural order 1..5.
const std::vector<std::pair<int, std::string>> kRows = {
    {1, "delta"}, {2, "alpha"}, {3, "echo"}, {4, "bravo"}, {5, "charlie"}};

// The grid side, scripted by the test.
struct FakeGrid : ISortFilterGridEh {
  // The overrides return these fields as they are, so a test changes the grid's state just by
  // assigning them before calling the features.
  std::vector<TSortMarkedColumn> Marks;
  std::vector<TTitleFilterItem> Filters;
  bool Local = true;
  std::vector<TSortMarkedColumn> SortMarkedColumns() const override { return Marks; }
  std::vector<TTitleFilterItem> TitleFilterItems() const override { return Filters; }
  bool TitleFilterLocal() const override { return Local; }
};

// A dataset whose own hooks stand in for the data module and record the SQL of each open.
struct Fixture : ::testing::Test {
  // The false second argument makes the dataset use its own FGlobalOpenData and FGlobalOpenList
  // members rather than the process-wide hooks, so no module object is needed here.
  ThDataSet ds{nullptr, false};
  FakeGrid grid;
  TQWDSDatasetFeaturesEh features;
  std::vector<std::string> opened;  // "data:" or "list:" + SQL text at the open

  void SetUp() override {
    ds.SetName("qryList");
    // Both hooks reload the same rows whatever the SQL says; the prefix records which path
    // reopened the dataset, so tests can tell OpenData from OpenList.
    ds.FGlobalOpenData = [this](TComponent*) {
      opened.push_back("data:" + ds.SQL.Text());
      ds.SetData(Rows(kRows));
    };
    ds.FGlobalOpenList = [this](TComponent*) {
      opened.push_back("list:" + ds.SQL.Text());
      ds.SetData(Rows(kRows));
    };
  }
  std::vector<int> Order() {
    std::vector<int> ids;
    // Walking the rows moves the cursor, so controls are disabled during the walk and RecNo is put
    // back, letting a later check of the current record still see the one the features left.
    ds.DisableControls();
    int keep = ds.RecNo();
    for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("rec_id")->AsInteger());
    ds.SetRecNo(keep);
    ds.EnableControls();
    return ids;
  }
  void UseTemplate(std::vector<std::string> lines) {
    ds.SQL.Assign(std::move(lines));
    // A PacketRecords of 200 makes the dataset count as paged, which sends ApplySorting down the
    // path that rewrites the SQL instead of building an index.
    ds.PacketRecords = 200;
  }
};

TEST_F(Fixture, ClientSideSortUsesAnIndexAndKeepsTheKeyRecord) {
  // -1 loads everything, so ApplySorting sorts on the client with the SortIndexEh index and leaves
  // the SQL alone.
  ds.PacketRecords = -1;
  // With a key field set, the record that is current before sorting (rec_id 3) is located again
  // after the index changes.
  ds.zKeyFieldName = "rec_id";
  ds.SQL.Assign({"select * from t02"});
  ds.OpenData();
  ASSERT_TRUE(ds.Locate("rec_id", Variant(3)));

  grid.Marks = {{"keyword", TSortMarker::smDown}};
  features.ApplySorting(&grid, &ds, false);
  EXPECT_EQ(ds.IndexName(), "SortIndexEh");
  // Keyword descending gives echo(3), delta(1), charlie(5), bravo(4), alpha(2).
  EXPECT_EQ(Order(), (std::vector<int>{3, 1, 5, 4, 2}));
  EXPECT_EQ(ds.FieldByName("rec_id")->AsInteger(), 3);

  // Two columns: group ascending, keyword descending within it; the old index is replaced.
  grid.Marks = {{"DSCode", TSortMarker::smUp}, {"keyword", TSortMarker::smDown}};
  features.ApplySorting(&grid, &ds, false);
  // g1 holds echo, delta and charlie, and g2 holds bravo and alpha, so grouping by DSCode first
  // yields the same 3,1,5,4,2.
  EXPECT_EQ(Order(), (std::vector<int>{3, 1, 5, 4, 2}));
  ASSERT_EQ(ds.IndexDefs.Count(), 1);
  // Fields lists every marked column in mark order joined by ';', while DescFields lists only
  // those marked down.
  EXPECT_EQ(ds.IndexDefs[0].Fields, "DSCode;keyword");
  EXPECT_EQ(ds.IndexDefs[0].DescFields, "keyword");

  // No mark: back to the natural order, still on the remembered record; the SQL is untouched.
  grid.Marks.clear();
  features.ApplySorting(&grid, &ds, false);
  EXPECT_EQ(ds.IndexName(), "");
  EXPECT_EQ(ds.IndexDefs.IndexOf("SortIndexEh"), -1);
  EXPECT_EQ(Order(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ds.FieldByName("rec_id")->AsInteger(), 3);
  // Only the initial OpenData opened the dataset: sorting on the client never reopens it.
  EXPECT_EQ(opened.size(), 1u);

  // Without a key field the cursor goes to the first record.
  ds.zKeyFieldName.clear();
  grid.Marks = {{"keyword", TSortMarker::smUp}};
  features.ApplySorting(&grid, &ds, false);
  // Ascending keyword puts alpha first, and with no key to locate, the cursor lands on its record,
  // id 2.
  EXPECT_EQ(ds.FieldByName("rec_id")->AsInteger(), 2);
}

TEST_F(Fixture, ServerSideSortRewritesTheOrderLineAndReopens) {
  // The order line is the fourth entry; the trailing empty line lets the test check that the line
  // count does not change.
  UseTemplate({"select *", "  from t02", "  Where (1=1)", "    order by DSCode", ""});
  grid.Marks = {{"DSCode", TSortMarker::smDown}};
  features.ApplySorting(&grid, &ds, false);
  // The rewritten line starts with one space and 'Order By', and DESC follows a column marked
  // down.
  EXPECT_EQ(ds.SQL[3], " Order By DSCode DESC");
  ASSERT_EQ(opened.size(), 1u);
  // IsOpenData picks the reopen path: false reopens through OpenList and true through OpenData.
  EXPECT_EQ(opened[0].rfind("list:", 0), 0u);  // opened with OpenList: IsOpenData was false
  EXPECT_EQ(ds.SQL.Count(), 5);

  // A second sort finds the line written by the first and replaces it.
  ds.IsOpenData = true;
  grid.Marks = {{"keyword", TSortMarker::smUp}, {"DSCode", TSortMarker::smDown}};
  features.ApplySorting(&grid, &ds, false);
  // Columns are joined by commas without spaces, each getting DESC only when marked down; the new
  // text replaces the line written by the first sort instead of adding another.
  EXPECT_EQ(ds.SQL[3], " Order By keyword,DSCode DESC");
  EXPECT_EQ(ds.SQL[0], "select *");
  EXPECT_EQ(ds.SQL[2], "  Where (1=1)");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].rfind("data:", 0), 0u);
  EXPECT_NE(opened[1].find(" Order By keyword,DSCode DESC"), std::string::npos);

  // No marked column: the template's own order line comes back (not " Order By" alone).
  grid.Marks.clear();
  features.ApplySorting(&grid, &ds, false);
  // Clearing the marks puts back the template's original order line, with its own spacing and
  // case, rather than an empty ' Order By' clause.
  EXPECT_EQ(ds.SQL[3], "    order by DSCode");
  EXPECT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2].find("Order By\r\n"), std::string::npos);
}

TEST_F(Fixture, ServerSideSortWithoutOrderLineAppendsTheClauseAndRemovesItAgain) {
  UseTemplate({"select *", "  from t02", "  Where (1=1)"});
  // before is taken after Assign, so it holds the lines the template became on assignment; the
  // sort may only add one line after them.
  const std::vector<std::string> before = ds.SQL.Lines();
  grid.Marks = {{"keyword", TSortMarker::smUp}};
  features.ApplySorting(&grid, &ds, false);
  ASSERT_EQ(ds.SQL.Count(), int(before.size()) + 1);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(ds.SQL[int(i)], before[i]);
  EXPECT_EQ(ds.SQL[ds.SQL.Count() - 1], " Order By keyword");

  grid.Marks = {{"keyword", TSortMarker::smDown}};
  features.ApplySorting(&grid, &ds, false);
  // A second sort replaces the appended line instead of appending again.
  EXPECT_EQ(ds.SQL.Count(), int(before.size()) + 1);
  EXPECT_EQ(ds.SQL[ds.SQL.Count() - 1], " Order By keyword DESC");

  grid.Marks.clear();
  features.ApplySorting(&grid, &ds, false);
  // With no marks the appended clause is removed and the lines match the assigned template
  // exactly.
  EXPECT_EQ(ds.SQL.Lines(), before);
  for (const auto& l : ds.SQL.Lines()) EXPECT_EQ(l.find("Order By"), std::string::npos);
}

TEST_F(Fixture, ServerFilterWritesTheFilterLineWithQuotedValues) {
  UseTemplate(
      {"select *", "  from t02", "  Where (1=1)", "  and (100 = 100)", "  order by rec_id"});
  // zFilterLine is a 0-based index into SQL; 3 is the '(100 = 100)' placeholder line.
  ds.zFilterLine = 3;
  // Opening first makes the field types known, which lets rec_id be written as a bare number
  // below.
  ds.OpenList();  // the grid shows it: its fields are known
  opened.clear();
  grid.Filters = {{"keyword", TTitleFilterOperator::tfoContains, "a'b"},
                  {"rec_id", TTitleFilterOperator::tfoGreater, "2"}};
  features.ApplyFilter(&grid, &ds, false);
  // Each item becomes a bracketed field name, an operator and a value, joined by ' AND ' after a
  // leading ' and '; the quote in a'b is doubled inside the LIKE pattern.
  EXPECT_EQ(ds.SQL[3], " and [keyword] LIKE '%a''b%' AND [rec_id] > 2");
  EXPECT_EQ(opened.size(), 1u);

  // A value that is not a plain number stays a literal even on a numeric field.
  grid.Filters = {{"rec_id", TTitleFilterOperator::tfoEqual, "1 or 1=1"},
                  {"keyword", TTitleFilterOperator::tfoEqual, "x') or ('1'='1"}};
  features.ApplyFilter(&grid, &ds, false);
  // '1 or 1=1' is not a plain number, so it is quoted even on the integer rec_id, and every quote
  // in the keyword value is doubled, keeping both values literals.
  EXPECT_EQ(ds.SQL[3], " and [rec_id] = '1 or 1=1' AND [keyword] = 'x'') or (''1''=''1'");

  // A cleared filter writes an empty line, which lifts it.
  grid.Filters.clear();
  features.ApplyFilter(&grid, &ds, false);
  // An empty filter line drops the condition but still reopens, making three opens in this test.
  EXPECT_EQ(ds.SQL[3], "");
  EXPECT_EQ(opened.size(), 3u);

  // Filter line 0 (or -1): nothing changes, nothing reopens.
  for (int line : {0, -1}) {
    ds.zFilterLine = line;
    grid.Filters = {{"keyword", TTitleFilterOperator::tfoContains, "x"}};
    const std::vector<std::string> before = ds.SQL.Lines();
    features.ApplyFilter(&grid, &ds, false);
    EXPECT_EQ(ds.SQL.Lines(), before);
    EXPECT_EQ(opened.size(), 3u);
  }
}

TEST_F(Fixture, OpenDataFilterHandlerTakesTheFilterInstead) {
  UseTemplate({"select *", "  and (100 = 100)", "  order by rec_id"});
  ds.zFilterLine = 1;
  std::string got;
  ThDataSet* gotDs = nullptr;
  // With zOpenDataFilter set, ApplyFilter hands it the built condition and the dataset instead of
  // editing the SQL, and does not reopen the dataset itself.
  ds.zOpenDataFilter = [&](TComponent*, ThDataSet* d, const std::string& text) {
    got = text;
    gotDs = d;
  };
  grid.Filters = {{"DSCode", TTitleFilterOperator::tfoEqual, "g1"}};
  features.ApplyFilter(&grid, &ds, false);
  EXPECT_EQ(got, " and [DSCode] = 'g1'");
  EXPECT_EQ(gotDs, &ds);
  EXPECT_EQ(ds.SQL[1], "  and (100 = 100)");
  EXPECT_TRUE(opened.empty());
}

TEST_F(Fixture, NonLocalFilterBecomesTheDatasetFilter) {
  ds.SQL.Assign({"select * from t02"});
  ds.OpenData();
  // With a non-local grid filter, the condition goes into the dataset's Filter without the leading
  // ' and ', and rows are filtered in memory without a reopen.
  grid.Local = false;
  grid.Filters = {{"keyword", TTitleFilterOperator::tfoContains, "ha"}};
  features.ApplyFilter(&grid, &ds, false);
  EXPECT_TRUE(ds.Filtered());
  EXPECT_EQ(ds.Filter(), "[keyword] LIKE '%ha%'");
  // 'ha' appears only in alpha (2) and charlie (5).
  EXPECT_EQ(Order(), (std::vector<int>{2, 5}));
  grid.Filters.clear();
  features.ApplyFilter(&grid, &ds, false);
  EXPECT_FALSE(ds.Filtered());
  EXPECT_EQ(Order().size(), 5u);
  EXPECT_EQ(opened.size(), 1u);
}

TEST(DatasetFeatures, OtherClassesAndNoGridDoNothing) {
  TClientDataSet plain;
  plain.PacketRecords = 200;
  FakeGrid grid;
  grid.Marks = {{"a", TSortMarker::smUp}};
  grid.Filters = {{"a", TTitleFilterOperator::tfoEqual, "1"}};
  TQWDSDatasetFeaturesEh features;
  // TClientDataSet is not a ThDataSet, so neither sorting nor filtering touches it even though it
  // is paged.
  EXPECT_NO_THROW(features.ApplySorting(&grid, &plain, false));  // paged but not a ThDataSet
  EXPECT_NO_THROW(features.ApplyFilter(&grid, &plain, false));
  EXPECT_FALSE(plain.Filtered());
  ThDataSet ds;
  ds.SQL.Assign({"select 1", "order by a"});
  ds.PacketRecords = 200;
  // A null grid is ignored and the order line keeps its text.
  features.ApplySorting(nullptr, &ds, false);
  EXPECT_EQ(ds.SQL[1], "order by a");
}

TEST(DatasetFeatures, RegisteredForThDataSetAndItsDescendants) {
  struct TMyDataSet : ThDataSet {};
  ThDataSet ds;
  TMyDataSet mine;
  TClientDataSet plain;
  EXPECT_NE(dynamic_cast<TQWDSDatasetFeaturesEh*>(GetDatasetFeaturesForDataSet(&ds).get()),
            nullptr);
  EXPECT_NE(GetDatasetFeaturesForDataSet(&mine), nullptr);
  EXPECT_EQ(GetDatasetFeaturesForDataSet(&plain), nullptr);
  // The registry is process-wide; removing the ThDataSet entry makes lookups fail, and the same
  // entry is registered again below so later tests still find it.
  UnregisterDatasetFeaturesEh("ThDataSet");
  EXPECT_EQ(GetDatasetFeaturesForDataSet(&ds), nullptr);
  RegisterDatasetFeaturesEh(
      "ThDataSet", [](const TComponent* c) { return dynamic_cast<const ThDataSet*>(c) != nullptr; },
      [] { return std::make_unique<TQWDSDatasetFeaturesEh>(); });
}

TEST(DatasetFeatures, ProviderDataSetIsFoundThroughTheOwner) {
  TComponent owner;
  TClientDataSet source(&owner);
  // GetProviderDataSet looks up the component named by ProviderName among the client's owner's
  // components and returns that provider's DataSet.
  TDataSetProvider provider(&owner);
  provider.SetName("prvList");
  provider.SetDataSet(&source);
  TClientDataSet notAProvider(&owner);
  notAProvider.SetName("cdsOther");
  TClientDataSet client(&owner);
  TQWDSDatasetFeaturesEh features;
  EXPECT_EQ(features.GetProviderDataSet(&client), nullptr);  // no provider name
  client.ProviderName = "prvList";
  EXPECT_EQ(features.GetProviderDataSet(&client), &source);
  client.ProviderName = "cdsOther";
  // cdsOther exists under the owner but is not a provider, so the lookup yields null.
  EXPECT_EQ(features.GetProviderDataSet(&client), nullptr);  // not a provider
  TClientDataSet orphan;
  orphan.ProviderName = "prvList";
  EXPECT_EQ(features.GetProviderDataSet(&orphan), nullptr);    // no owner
  EXPECT_EQ(features.GetProviderDataSet(&provider), nullptr);  // not a client dataset
}

TEST(DatasetFeatures, TypedFilterTextSplitsIntoOperatorAndValue) {
  struct Case {
    const char* typed;
    bool filtered;
    TTitleFilterOperator op;
    const char* value;
  } cases[] = {
      {"  abc ", true, TTitleFilterOperator::tfoContains, "abc"},
      {">= 5", true, TTitleFilterOperator::tfoGreaterOrEqual, "5"},
      {"<>x", true, TTitleFilterOperator::tfoNotEqual, "x"},
      {"=  ", false, TTitleFilterOperator::tfoEqual, ""},
      {"   ", false, TTitleFilterOperator::tfoContains, ""},
  };
  // Surrounding spaces are trimmed, a leading operator such as >=, <> or = is split off, and text
  // without one defaults to Contains; the result is false when no value remains.
  for (const auto& c : cases) {
    TTitleFilterOperator op;
    std::string value;
    EXPECT_EQ(ParseTitleFilterText(c.typed, op, value), c.filtered) << c.typed;
    EXPECT_EQ(op, c.op) << c.typed;
    EXPECT_EQ(value, c.value) << c.typed;
  }
  // The name is bracketed and any closing bracket inside it is doubled.
  EXPECT_EQ(BracketedFieldName("a]b"), "[a]]b]");
}

}  // namespace
}  // namespace tolvex
