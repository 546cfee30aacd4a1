// The grid over a client dataset (TDataSetModel) and the view option that hands its header sort
// and filter row to the dataset (TSuperGridSortFilterLink), with a dataset whose own hooks stand
// in for the server.
#include <gtest/gtest.h>

#include <QHeaderView>

#include "data/h_data_set.h"
#include "grid/dataset_model.h"
#include "grid/sort_filter_link.h"
#include "grid/super_grid.h"
#include "tests/grid/grid_test_support.h"

namespace tolvex {
namespace {

using gridtest::App;

// (rec_id, keyword, SelectFlag) rows in the order given.
Variant Rows(const std::vector<std::pair<int, std::string>>& rows) {
  TPacketWriter w;
  w.AddField("rec_id", TFieldType::ftInteger);
  w.AddField("keyword", TFieldType::ftString, 50);
  w.AddField("SelectFlag", TFieldType::ftBoolean);
  for (const auto& [id, kw] : rows) {
    w.BeginRow();
    w.AddInteger(id);
    w.AddText(kw);
    w.AddBoolean(false);
  }
  return w.FinishVariant();
}

const std::vector<std::pair<int, std::string>> kRows = {
    {1, "delta"}, {2, "alpha"}, {3, "echo"}, {4, "bravo"}};

// A paged dataset whose "server" sorts by the ORDER BY line and filters by the filter line.
struct ServerList : ::testing::Test {
  ThDataSet ds{nullptr, false};
  std::vector<std::string> sqlSeen;
  bool fail = false;

  void SetUp() override {
    App();
    ds.SetName("qryList");
    ds.SQL.Assign({"select * from t02", "  and (100 = 100)", "  order by rec_id"});
    ds.zFilterLine = 1;
    ds.PacketRecords = 200;
    auto serve = [this](TComponent*) {
      if (fail) throw EDatabaseError("server said no");
      sqlSeen.push_back(ds.SQL.Text());
      auto rows = kRows;
      const std::string order = ds.SQL[2];
      if (order.find("keyword DESC") != std::string::npos)
        std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second > b.second; });
      else if (order.find("keyword") != std::string::npos)
        std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second < b.second; });
      if (ds.SQL[1].find("LIKE '%l%'") != std::string::npos)
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [](auto& r) { return r.second.find('l') == std::string::npos; }),
                   rows.end());
      ds.SetData(Rows(rows));
    };
    ds.FGlobalOpenData = serve;
    ds.FGlobalOpenList = serve;
    ds.OpenList();
  }
};

std::vector<QString> Shown(TSuperGridDBTableView& v, const char* field) {
  std::vector<QString> out;
  const int c = v.ModelColumnOfField(QString::fromLatin1(field));
  for (int r = 0; r < v.ViewModel()->rowCount(); ++r)
    out.push_back(v.ViewModel()->index(r, c).data().toString());
  return out;
}

TEST_F(ServerList, ModelReadsRowsWithoutMovingTheCursorAndPostsEdits) {
  TDataSetModel model(ds);
  ASSERT_EQ(model.rowCount(), 4);
  ASSERT_EQ(model.columnCount(), 3);
  EXPECT_EQ(model.headerData(1, Qt::Horizontal, FieldNameRole).toString(), "keyword");
  ds.SetRecNo(2);
  EXPECT_EQ(model.index(3, 1).data().toString(), "bravo");
  EXPECT_EQ(model.index(0, 0).data().toInt(), 1);
  EXPECT_EQ(ds.RecNo(), 2);
  EXPECT_FALSE(model.index(0, 2).data().toBool());

  // A tick: the record is edited and posted at once, into the change log.
  ASSERT_TRUE(model.setData(model.index(3, 2), true));
  EXPECT_EQ(ds.RecNo(), 4);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ds.ChangeCount(), 1);
  EXPECT_TRUE(model.index(3, 2).data().toBool());
  // While a record is edited, its cells show the edit.
  ds.SetRecNo(1);
  ds.Edit();
  ds.FieldByName("keyword")->SetAsString("changed");
  EXPECT_EQ(model.index(0, 1).data().toString(), "changed");
  ds.Cancel();
  EXPECT_EQ(model.index(0, 1).data().toString(), "delta");
  // A read-only field's cells are not editable.
  ds.FieldByName("rec_id")->ReadOnly = true;
  EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.setData(model.index(0, 0), 9));
}

TEST_F(ServerList, HeaderSortAndFilterRowGoToTheServer) {
  TSuperGrid grid;
  TSuperGridDBTableView& v = *grid.View();
  TDataSetModel model(ds);
  v.SetDataModel(&model);
  v.CreateAllItems();
  v.SetFilterRowVisible(true);
  grid.resize(600, 300);
  grid.show();
  TSuperGridSortFilterLink link(v, ds);
  std::vector<std::string> errors;
  link.OnError = [&](const std::string& e) { errors.push_back(e); };
  const int kw = v.ModelColumnOfField("keyword");

  v.horizontalHeader()->setSortIndicator(kw, Qt::DescendingOrder);  // what a header click does
  EXPECT_EQ(ds.SQL[2], " Order By keyword DESC");
  EXPECT_EQ(Shown(v, "keyword"), (std::vector<QString>{"echo", "delta", "bravo", "alpha"}));
  v.horizontalHeader()->setSortIndicator(kw, Qt::AscendingOrder);
  EXPECT_EQ(Shown(v, "keyword"), (std::vector<QString>{"alpha", "bravo", "delta", "echo"}));

  // Typing in the filter row waits for a pause; the view itself filters nothing.
  v.SetColumnFilterText(v.GetColumnByFieldName("keyword"), "l");
  EXPECT_EQ(v.ViewModel()->rowCount(), 4);
  link.ApplyFilterNow();
  EXPECT_EQ(ds.SQL[1], " and [keyword] LIKE '%l%'");
  EXPECT_EQ(Shown(v, "keyword"), (std::vector<QString>{"alpha", "delta"}));

  // A failing reopen is reported, not thrown through the event loop.
  fail = true;
  v.horizontalHeader()->setSortIndicator(kw, Qt::DescendingOrder);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("server said no"), std::string::npos);
  fail = false;

  // Without the link the view filters and sorts what it holds again.
  const size_t opens = sqlSeen.size();
  ds.OpenList();
  { TSuperGridSortFilterLink gone(v, ds); }
  EXPECT_FALSE(v.ExternalSortFilter());
  v.SetColumnFilterText(v.GetColumnByFieldName("keyword"), "ph");  // of alpha and delta
  EXPECT_EQ(Shown(v, "keyword").size(), 1u);
  EXPECT_EQ(sqlSeen.size(), opens + 1);
}

}  // namespace
}  // namespace tolvex
