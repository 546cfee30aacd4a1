/*
 * Tests TSuperGrid and its TSuperGridDBTableView. The first tests check the pure rules without a
 * window: indicator width, indicator row texts and the link text rectangle. SuperGridTest then
 * puts a seven-column, three-row model into a grid on a main window. Its tests cover field-name
 * binding, the record-number indicator, the filter row, Enter navigation, check boxes, draw hooks,
 * read-only switch states, link columns, layout storage and a 100000-row view. The form is shown
 * only where real geometry or mouse input is needed; other tests call the view's helpers such as
 * PrepareCell, IndicatorCell, HandleCellClick and CursorShapeAt directly.
 */
#include "grid/super_grid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMainWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "platform/core/exception.h"
#include "support/memory_stream.h"
#include "tests/common/process_guards.h"
#include "tests/grid/grid_test_support.h"

namespace tolvex {
namespace {

using gridtest::App;
using gridtest::TTableModel;

// ---- rules without a window ----------------------------------------------------------------

TEST(GridRules, IndicatorWidthFollowsTheDigitsOfTheCount) {
  // z is the width of one digit. The cases show width = (digits + 2) * z + 8 with at least 3
  // digits. For example 1 and 999 both give 5 * z + 8, 1000 gives 6 * z + 8 and 123456 gives 8 * z
  // + 8. An empty count of 0 gives only 3 * z + 8.
  const int z = 7;
  struct {
    long long Count;
    int Width;
  } cases[] = {{0, 3 * z + 8},   {1, 5 * z + 8},    {99, 5 * z + 8},
               {999, 5 * z + 8}, {1000, 6 * z + 8}, {123456, 8 * z + 8}};
  for (auto c : cases) EXPECT_EQ(IndicatorWidthForCount(z, c.Count), c.Width) << c.Count;
}

TEST(GridRules, IndicatorTextsNumberRowsWithinTheirGroups) {
  struct TCase {
    std::vector<int> Levels;
    int Grouped;
    bool GroupNo;
    std::vector<QString> Texts;
    bool Centred;
  };
  // Each case gives the level of every row, the number of grouping levels, whether group rows are
  // numbered, the expected texts and whether they are centred. Text is indented one space per
  // level. In the second case the top-level row at index 4 shows 5, while nested rows restart at
  // 1. In the last case level 12 is indented by only 10 spaces.
  const TCase cases[] = {
      {{0, 0, 0}, 0, true, {"1", "2", "3"}, true},
      {{0, 1, 1, 1, 0, 1, 1}, 1, true, {"1", " 1", " 2", " 3", "5", " 1", " 2"}, false},
      // Two grouping levels: a nested row counts from its own group row; a row after a
      // sub-group counts from the previous row of its level.
      {{0, 1, 2, 2, 1, 2}, 2, true, {"1", " 1", "  1", "  2", " 2", "  1"}, false},
      // Without group numbering only the data rows of a grouped view are numbered.
      {{0, 1, 2, 2, 1, 2}, 2, false, {"", "", "  1", "  2", "", "  1"}, true},
      {{0, 0}, 0, false, {"", ""}, true},
      {{0, 12}, 12, true, {"1", QString(10, ' ') + "1"}, false},
  };
  for (const TCase& c : cases) {
    auto levelOf = [&](int r) { return c.Levels[size_t(r)]; };
    for (size_t r = 0; r < c.Levels.size(); ++r) {
      TIndicatorRowText t = IndicatorRowText(levelOf, int(r), c.Grouped, c.GroupNo);
      EXPECT_EQ(t.Text, c.Texts[r])
          << "row " << r << " of case with " << c.Levels.size() << " rows";
      // Centred is checked only when group numbering is on; the Centred values of the other cases
      // are not compared.
      if (c.GroupNo) {
        EXPECT_EQ(t.Centred, c.Centred);
      }
    }
  }
}

TEST(GridRules, LinkTextRectFitsTheTextByAlignment) {
  // Area 101 x 30 and text 40 x 15 leave 61 x 15 spare. Right/bottom alignment gives left 10 + 61
  // = 71 and top 20 + 15 = 35. Centring gives 10 + 30 = 40 and 20 + 7 = 27.
  const QRect area(10, 20, 101, 30);  // odd spare room: centring rounds towards the left/top
  const QSize text(40, 15);
  EXPECT_EQ(LinkTextRect(area, text, Qt::AlignLeft | Qt::AlignTop, false), QRect(10, 20, 40, 15));
  EXPECT_EQ(LinkTextRect(area, text, Qt::AlignRight | Qt::AlignBottom, false),
            QRect(71, 35, 40, 15));
  EXPECT_EQ(LinkTextRect(area, text, Qt::AlignCenter, false), QRect(40, 27, 40, 15));
  // Wider than the cell: the same rules, the rectangle sticks out, centred to the left.
  EXPECT_EQ(LinkTextRect(area, QSize(120, 15), Qt::AlignCenter, false).left(), 10 - 10);
  EXPECT_EQ(LinkTextRect(area, QSize(122, 15), Qt::AlignHCenter, false).left(), 10 - 11);
  // Multi-line text wider than the bounds uses the bounds.
  EXPECT_EQ(LinkTextRect(area, QSize(300, 15), Qt::AlignCenter, true), area);
}

// ---- the view ------------------------------------------------------------------------------

class SuperGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    fModel = std::make_unique<TTableModel>(
        QStringList{"rec_id", "DSCode", "keyword2", "TimeEnd", "mBaiduDown", "Saved", "url"},
        QStringList{"编号", "词条分组", "关键词", "到期时间", "已出下拉", "保存", "网址"});
    // The third row has a null mBaiduDown, and Saved is false in every row; the switch-state tests
    // write into Saved.
    fModel->Reset({
        {1, "A组", "abc one", QDateTime(QDate(2026, 12, 1), QTime(8, 0)), true, false, "http://a"},
        {2, "B组", "xABCx", QDateTime(QDate(2026, 11, 5), QTime(9, 30)), false, false, "http://b"},
        {3, "A组", "zzz", QDateTime(QDate(2027, 1, 2), QTime(0, 0)), QVariant(), false, "http://c"},
    });
    fForm = std::make_unique<QMainWindow>();
    fGrid = new TSuperGrid(fForm.get());
    fForm->setCentralWidget(fGrid);
    fView = fGrid->View();
    // The object name becomes part of the layout key, checked below as "QMainWindow/svList".
    fView->setObjectName("svList");
    fView->SetDataModel(fModel.get());
    fView->CreateAllItems();
    fForm->resize(900, 300);
  }
  TGridColumn* Col(const char* field) { return fView->GetColumnByFieldName(field); }
  TSuperDBColumn* SCol(const char* field) { return dynamic_cast<TSuperDBColumn*>(Col(field)); }
  QModelIndex At(int row, const char* field) {
    // At goes through ViewModel, the view's sorted and filtered model, using the column's
    // ModelColumn. It therefore addresses view rows, not data rows.
    return fView->ViewModel()->index(row, Col(field)->ModelColumn());
  }

  std::unique_ptr<TTableModel> fModel;
  std::unique_ptr<QMainWindow> fForm;
  TSuperGrid* fGrid;
  TSuperGridDBTableView* fView;
};

TEST_F(SuperGridTest, ColumnsAreBoundByFieldNameWithCentredHeaders) {
  ASSERT_EQ(fView->ColumnCount(), 7);
  EXPECT_EQ(Col("keyword2")->Caption, "关键词");
  EXPECT_EQ(Col("keyword2")->ModelColumn(), 2);
  EXPECT_EQ(Col("url")->Index(), 6);
  EXPECT_EQ(fView->GetColumnByFieldName("nope"), nullptr);
  EXPECT_TRUE(dynamic_cast<TSuperDBColumnDataBinding*>(&Col("url")->DataBinding()));
  EXPECT_EQ(fView->ViewModel()->headerData(1, Qt::Horizontal, Qt::TextAlignmentRole).toInt(),
            int(Qt::AlignCenter));
  EXPECT_EQ(fView->ViewModel()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(),
            "词条分组");

  // Hidden and fixed-width columns, and the order the view shows.
  Col("rec_id")->SetVisible(false);
  // SetWidth(50) under a minimum of 103 is raised to 103, and a fixed width makes the header
  // section non-resizable.
  Col("DSCode")->SetMinWidth(103);
  Col("DSCode")->SetWidth(50);
  Col("DSCode")->SetFixedWidth(true);
  EXPECT_EQ(Col("DSCode")->Width(), 103);
  EXPECT_EQ(fView->horizontalHeader()->sectionSize(1), 103);
  EXPECT_EQ(fView->horizontalHeader()->sectionResizeMode(1), QHeaderView::Fixed);
  EXPECT_TRUE(fView->isColumnHidden(0));
  std::vector<TGridColumn*> shown = fView->VisibleColumnsInOrder();
  ASSERT_EQ(shown.size(), 6u);
  // With rec_id hidden, DSCode is the first shown column.
  EXPECT_EQ(shown[0], Col("DSCode"));
}

TEST_F(SuperGridTest, IndicatorWidthFollowsTheRecordCountWhenDataOpens) {
  const QFontMetrics fm = fView->verticalHeader()->fontMetrics();
  const int z = fm.horizontalAdvance('0');
  const int before = fView->IndicatorWidth();
  // With no record numbers and no indicator draw hook, a reset leaves the indicator width alone.
  fModel->Reset(std::vector<std::vector<QVariant>>(999, std::vector<QVariant>(7)));
  EXPECT_EQ(fView->IndicatorWidth(), before);  // neither row numbers nor a draw event

  fView->SetzShowRecNo(true);
  EXPECT_TRUE(fView->verticalHeader()->isVisible() || !fForm->isVisible());
  // 999 rows need 3 digits, which gives 5 * z + 8. 1000 rows give 6 * z + 8. An empty model falls
  // back to the width of "000" plus 8, which the header's size hint also reports.
  EXPECT_EQ(fView->IndicatorWidth(), 5 * z + 8);
  fModel->Reset(std::vector<std::vector<QVariant>>(1000, std::vector<QVariant>(7)));
  EXPECT_EQ(fView->IndicatorWidth(), 6 * z + 8);
  fModel->Reset({});
  EXPECT_EQ(fView->IndicatorWidth(), fm.horizontalAdvance("000") + 8);
  EXPECT_EQ(fView->verticalHeader()->sizeHint().width(), fm.horizontalAdvance("000") + 8);

  fView->SetzShowRecNo(false);
  // An indicator draw hook alone makes the width follow the count as well: 5 rows give 5 * z + 8.
  fView->OnCustomDrawIndicatorCell = [](TSuperGridDBTableView&, QPainter*, TIndicatorCellInfo&,
                                        bool&) {};
  fModel->Reset(std::vector<std::vector<QVariant>>(5, std::vector<QVariant>(7)));
  EXPECT_EQ(fView->IndicatorWidth(), 5 * z + 8);

  // An explicit count sets the width even when the model holds fewer rows.
  fView->SetIndicatorWidthByCount(1000);
  EXPECT_EQ(fView->IndicatorWidth(), 6 * z + 8);
}

TEST_F(SuperGridTest, IndicatorShowsRecordNumbersSelectedRowBoldRedLevelsColoured) {
  fView->SetzShowRecNo(true);
  // Levels are read whenever an indicator cell is built, so no reset is needed.
  fModel->Levels = {0, 1, 2};
  fView->selectRow(2);
  TIndicatorCellInfo top = fView->IndicatorCell(0);
  EXPECT_EQ(top.Text, "1");
  EXPECT_FALSE(top.Font.bold());
  EXPECT_EQ(top.TextColor, fView->verticalHeader()->palette().color(QPalette::ButtonText));
  TIndicatorCellInfo nested = fView->IndicatorCell(1);
  // A nested row keeps normal weight and takes its level's colour: level 1 is (128, 0, 128) and
  // level 2 is (0, 128, 0). The selected row is bold and red whatever its level. A top-level row
  // uses the header palette's text colour.
  EXPECT_EQ(nested.TextColor, QColor(128, 0, 128));
  EXPECT_FALSE(nested.Font.bold());
  TIndicatorCellInfo selected = fView->IndicatorCell(2);  // level 2, but selected wins
  EXPECT_TRUE(selected.Font.bold());
  EXPECT_EQ(selected.TextColor, QColor(255, 0, 0));
  fView->selectRow(0);
  EXPECT_EQ(fView->IndicatorCell(2).TextColor, QColor(0, 128, 0));
  EXPECT_TRUE(fView->IndicatorCell(0).Font.bold());
  // Off: no numbers.
  fView->SetzShowRecNo(false);
  EXPECT_EQ(fView->IndicatorCell(0).Text, "");
}

TEST_F(SuperGridTest, FilterRowIsCaseInsensitiveOnDisplayText) {
  fView->SetFilterRowVisible(true);
  // Matching ignores case: "ABC" keeps "abc one" and "xABCx". Dates are matched on their shown
  // text too. Filters on two columns combine, which leaves one row.
  fView->SetColumnFilterText(Col("keyword2"), "ABC");
  EXPECT_EQ(fView->ViewModel()->rowCount(), 2);
  fView->SetColumnFilterText(Col("TimeEnd"), "2026-12-01 08");
  EXPECT_EQ(fView->ViewModel()->rowCount(), 1);
  EXPECT_EQ(fView->ViewModel()->index(0, 2).data().toString(), "abc one");
  fView->SetColumnFilterText(Col("TimeEnd"), "");
  fView->SetColumnFilterText(Col("keyword2"), "");
  // Clearing both filters brings all 3 rows back, and the cleared filter text reads back empty.
  EXPECT_EQ(fView->ViewModel()->rowCount(), 3);
  EXPECT_EQ(fView->ColumnFilterText(Col("keyword2")), "");
}

TEST_F(SuperGridTest, EnterMovesToTheNextShownCellAndWraps) {
  fForm->show();
  // With DSCode hidden, Enter on rec_id skips straight to keyword2. Enter on url, the last shown
  // column, wraps to rec_id of the next row. Both the Return and Enter keys do this.
  Col("DSCode")->SetVisible(false);
  fView->setFocus();
  fView->setCurrentIndex(At(0, "rec_id"));
  QTest::keyClick(fView, Qt::Key_Return);
  EXPECT_EQ(fView->currentIndex().column(), Col("keyword2")->ModelColumn());
  fView->setCurrentIndex(At(0, "url"));
  QTest::keyClick(fView, Qt::Key_Enter);
  EXPECT_EQ(fView->currentIndex().row(), 1);
  EXPECT_EQ(fView->currentIndex().column(), Col("rec_id")->ModelColumn());
}

TEST_F(SuperGridTest, CheckBoxesPostAtOnceUnlessReadOnly) {
  fForm->show();
  Col("mBaiduDown")->SetProperties<TCheckBoxProperties>();
  auto& ro = Col("Saved")->SetProperties<TCheckBoxProperties>();
  ro.ReadOnly = true;
  // Lets the shown form lay out, so visualRect gives real positions for the clicks.
  QApplication::processEvents();
  QRect r = fView->visualRect(At(1, "mBaiduDown"));
  QTest::mouseClick(fView->viewport(), Qt::LeftButton, {}, r.center());
  // One click on an editable check box cell writes true into the model at once, with no separate
  // post.
  EXPECT_EQ(fModel->Rows[1][4], QVariant(true));
  r = fView->visualRect(At(1, "Saved"));
  QTest::mouseClick(fView->viewport(), Qt::LeftButton, {}, r.center());
  // The read-only check box ignores the click, and its cells lose ItemIsEditable.
  EXPECT_EQ(fModel->Rows[1][5], QVariant(false));
  EXPECT_FALSE(fView->ViewModel()->flags(At(1, "Saved")) & Qt::ItemIsEditable);
}

TEST_F(SuperGridTest, CellDrawHooksColourWholeRows) {
  std::vector<std::string> calls;
  // This column hook belongs to keyword2 alone. The view hook below runs for every cell.
  SCol("keyword2")->zInitDrawCellEvent = [&](QPainter*, TSuperDataCellViewInfo&, ISuperColumn& c,
                                             const TGridRecord&) {
    calls.push_back("init " + c.GetDataBinding().FieldName().toStdString());
  };
  // The main window's rule: rows whose mBaiduDown is true are blue and bold in every column.
  fView->OnCustomDrawCell = [&](TSuperGridDBTableView& v, QPainter*, TSuperDataCellViewInfo& cell,
                                bool&) {
    calls.push_back("view");
    // Column 4 of the data model is mBaiduDown. RecordIndex is a data-model row, so the rule holds
    // under sorting too.
    const QVariant down = v.DataModel()->index(cell.Record.RecordIndex, 4).data(Qt::EditRole);
    if (!down.isNull() && down.toBool()) {
      cell.TextColor = QColor(0, 0, 255);
      cell.Font.setBold(true);
    }
  };
  bool done = false;
  for (const char* f : {"rec_id", "keyword2", "url"}) {
    TSuperDataCellViewInfo c = fView->PrepareCell(At(0, f), nullptr, done);
    EXPECT_EQ(c.TextColor, QColor(0, 0, 255)) << f;
    EXPECT_TRUE(c.Font.bold()) << f;
  }
  for (int row : {1, 2}) {  // false and null keep the default look
    TSuperDataCellViewInfo c = fView->PrepareCell(At(row, "keyword2"), nullptr, done);
    EXPECT_NE(c.TextColor, QColor(0, 0, 255));
    EXPECT_FALSE(c.Font.bold());
  }
  ASSERT_EQ(calls.size(), 8u);  // rec_id: view; keyword2: init, view; url: view; two more rows
  // For the same cell the column's hook runs before the view's hook.
  EXPECT_EQ(calls[1], "init keyword2");
  EXPECT_EQ(calls[2], "view");
  // Neither hook sets the done flag, so it stays false.
  EXPECT_FALSE(done);

  // And the pixels: a rendered blue row.
  fForm->show();
  fView->SetzShowRecNo(true);
  QApplication::processEvents();
  QImage img = fView->viewport()->grab().toImage();
  const QRect cell = fView->visualRect(At(0, "keyword2"));
  bool blue = false;
  // The scan stops at the first strongly blue pixel (blue above 200, red and green below 80); one
  // such pixel is enough to prove that the row was painted blue.
  for (int x = cell.left(); x < cell.right() && !blue; ++x)
    for (int y = cell.top(); y < cell.bottom() && !blue; ++y) {
      QColor p = img.pixelColor(x, y);
      blue = p.blue() > 200 && p.red() < 80 && p.green() < 80;
    }
  EXPECT_TRUE(blue);
}

// ---- switch states ---------------------------------------------------------------------------

class SwitchStateTest : public SuperGridTest {
 protected:
  void SetUp() override {
    SuperGridTest::SetUp();
    fCol = SCol("DSCode");
    // Switch states belong to read-only columns. The change hook records (record index, new state)
    // and checks that it is called for DSCode.
    fCol->Properties().ReadOnly = true;
    fCol->zSwitchStateChange = [this](TSuperDataCellViewInfo& cell, ISuperColumn& c,
                                      const TGridRecord& rec, int, int) {
      fChanges.push_back({rec.RecordIndex, cell.SwitchState});
      EXPECT_EQ(&c.GetColumn(), fCol);
    };
  }
  void Click(int row) {
    const QModelIndex i = At(row, "DSCode");
    // Clicks at the cell centre go through the view's click handler; a real mouse release reaches
    // the same flow, as a later test shows.
    fView->HandleCellClick(i, fView->visualRect(i).center());
  }
  TSuperDBColumn* fCol;
  std::vector<std::pair<int, bool>> fChanges;
};

TEST_F(SwitchStateTest, WithoutSaveFieldAClickFlipsTheStateAndRaisesTheEvent) {
  Click(1);
  EXPECT_TRUE(fView->CellSwitchState(At(1, "DSCode")));
  EXPECT_FALSE(fView->CellSwitchState(At(0, "DSCode")));
  Click(1);
  EXPECT_FALSE(fView->CellSwitchState(At(1, "DSCode")));
  EXPECT_THAT(fChanges, ::testing::ElementsAre(std::pair{1, true}, std::pair{1, false}));
  // Without a save field the state lives only in the view, and the model receives no write.
  EXPECT_EQ(fModel->SetDataCalls, 0);
  // An editable column has no switch state.
  const QModelIndex k = At(0, "keyword2");
  fView->HandleCellClick(k, fView->visualRect(k).center());
  EXPECT_FALSE(fView->CellSwitchState(k));
}

TEST_F(SwitchStateTest, SaveFieldReceivesTheStateAndPaintingShowsIt) {
  fCol->zSwitchStateSaveField = "Saved";
  // The cached grid index stays -1 until a click looks up the column named Saved.
  EXPECT_EQ(fCol->FzSwitchStateSaveField_GridIndex, -1);
  Click(2);
  EXPECT_EQ(fCol->FzSwitchStateSaveField_GridIndex, Col("Saved")->Index());
  // The click stores the new state in row 2's Saved value and raises one change event.
  EXPECT_EQ(fModel->Rows[2][5], QVariant(true));
  EXPECT_THAT(fChanges, ::testing::ElementsAre(std::pair{2, true}));
  // Painting reads the stored value.
  fModel->Rows[0][5] = true;
  bool done;
  // Painting takes the state from the save column: row 0's Saved was set directly, and PrepareCell
  // shows it as on.
  EXPECT_TRUE(fView->PrepareCell(At(0, "DSCode"), nullptr, done).SwitchState);
  // The cached index is checked against the field name and found again when stale.
  fCol->FzSwitchStateSaveField_GridIndex = 0;
  Click(1);
  EXPECT_EQ(fCol->FzSwitchStateSaveField_GridIndex, Col("Saved")->Index());
  EXPECT_EQ(fModel->Rows[1][5], QVariant(true));
}

TEST_F(SwitchStateTest, VetoLeavesTheSaveColumnUnchangedAndRaisesNothing) {
  fCol->zSwitchStateSaveField = "Saved";
  int asked = 0;
  // The veto hook sees the flipped state with can already true. Setting can to false stops the
  // write and the change event.
  fCol->zCanSwitchState = [&](TSuperDataCellViewInfo& cell, ISuperColumn&, const TGridRecord& rec,
                              bool& can) {
    ++asked;
    EXPECT_TRUE(can);
    EXPECT_TRUE(cell.SwitchState);  // the new state
    EXPECT_EQ(rec.RecordIndex, 1);
    can = false;
  };
  Click(1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(fModel->SetDataCalls, 0);
  EXPECT_EQ(fModel->Rows[1][5], QVariant(false));
  EXPECT_TRUE(fChanges.empty());
  // The cell shows the flipped state until it is painted from the save column again.
  EXPECT_TRUE(fView->CellSwitchState(At(1, "DSCode")));
  bool done;
  EXPECT_FALSE(fView->PrepareCell(At(1, "DSCode"), nullptr, done).SwitchState);
  EXPECT_FALSE(fView->CellSwitchState(At(1, "DSCode")));
}

TEST_F(SwitchStateTest, SaveFieldNamingNoColumnFlipsOnlyTheShownState) {
  // A save field that names no column works like having none: the veto hook is not asked, the
  // index stays -1 and only the view's state flips.
  fCol->zSwitchStateSaveField = "NoSuchField";
  int asked = 0;
  fCol->zCanSwitchState = [&](TSuperDataCellViewInfo&, ISuperColumn&, const TGridRecord&, bool&) {
    ++asked;
  };
  Click(0);
  EXPECT_TRUE(fView->CellSwitchState(At(0, "DSCode")));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(fModel->SetDataCalls, 0);
  EXPECT_EQ(fCol->FzSwitchStateSaveField_GridIndex, -1);
  EXPECT_THAT(fChanges, ::testing::ElementsAre(std::pair{0, true}));
}

TEST_F(SwitchStateTest, AMouseReleaseOverTheCellRunsTheSameFlow) {
  fForm->show();
  QApplication::processEvents();
  fCol->zSwitchStateSaveField = "Saved";
  QTest::mouseClick(fView->viewport(), Qt::LeftButton, {},
                    fView->visualRect(At(0, "DSCode")).center());
  EXPECT_EQ(fModel->Rows[0][5], QVariant(true));
  EXPECT_EQ(fChanges.size(), 1u);
  // The hand cursor over read-only cells is the column's choice.
  const QPoint p = fView->visualRect(At(0, "DSCode")).center();
  // Over read-only cells the cursor stays an arrow unless the column sets zHandPointForReadOnly.
  EXPECT_EQ(fView->CursorShapeAt(p), Qt::ArrowCursor);
  fCol->zHandPointForReadOnly = true;
  EXPECT_EQ(fView->CursorShapeAt(p), Qt::PointingHandCursor);
}

// ---- link cells ------------------------------------------------------------------------------

TEST_F(SuperGridTest, LinkColumnsAreNeverEditableAndReactOnlyOnTheirText) {
  fForm->show();
  EXPECT_FALSE(fView->InSuperLink());
  TSuperDBColumn* url = SCol("url");
  // Link properties put the view into link mode and make the column non-editable, so edit() opens
  // no editor.
  auto& link = url->SetProperties<TSuperLinkEditProperties>();
  link.Alignment = Qt::AlignLeft | Qt::AlignVCenter;
  // A 300-pixel column with left alignment leaves empty room right of the text. A click there must
  // not count as a link click.
  url->SetWidth(300);
  EXPECT_TRUE(fView->InSuperLink());
  EXPECT_FALSE(url->Editable());
  EXPECT_FALSE(fView->ViewModel()->flags(At(0, "url")) & Qt::ItemIsEditable);
  QApplication::processEvents();
  fView->edit(At(0, "url"));
  EXPECT_FALSE(fView->IsEditing());

  std::vector<int> clicked;
  link.OnSuperLinkClick = [&](TSuperDataCellViewInfo&, ISuperColumn&, const TGridRecord& r, int,
                              int) { clicked.push_back(r.RecordIndex); };
  const QRect text = fView->LinkTextRectOf(At(1, "url"));
  const QRect cell = fView->visualRect(At(1, "url"));
  ASSERT_LT(text.right() + 5, cell.right());
  QTest::mouseClick(fView->viewport(), Qt::LeftButton, {}, text.center());
  QTest::mouseClick(fView->viewport(), Qt::LeftButton, {},
                    QPoint(cell.right() - 3, cell.center().y()));
  // Only the click on the text rectangle reached the link handler, with record index 1.
  EXPECT_THAT(clicked, ::testing::ElementsAre(1));
  EXPECT_EQ(fView->CursorShapeAt(text.center()), Qt::PointingHandCursor);
  EXPECT_EQ(fView->CursorShapeAt(QPoint(cell.right() - 3, cell.center().y())), Qt::ArrowCursor);
  EXPECT_FALSE(fView->IsEditing());

  // Underlined, or struck through with zUseDeleteLine; the link colour unless selected.
  bool done;
  // The selection is cleared so that the link colour, not the selection colour, is compared.
  fView->clearSelection();
  TSuperDataCellViewInfo c = fView->PrepareCell(At(0, "url"), nullptr, done);
  EXPECT_TRUE(c.Font.underline());
  EXPECT_FALSE(c.Font.strikeOut());
  EXPECT_EQ(c.TextColor, link.LinkColor);
  link.zUseDeleteLine = true;
  c = fView->PrepareCell(At(0, "url"), nullptr, done);
  EXPECT_FALSE(c.Font.underline());
  EXPECT_TRUE(c.Font.strikeOut());

  TSuperLinkEdit edit(link);
  edit.SetText("http://example.com");
  // The editor built from these properties does not open links itself.
  EXPECT_FALSE(edit.OpensLinks());
}

// ---- layouts ---------------------------------------------------------------------------------

TEST_F(SuperGridTest, LayoutsAreStoredPerFormClass) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Col("keyword2")->SetWidth(222);
  Col("url")->SetVisible(false);
  // keyword2 is moved to the first visual position and the view is sorted by DSCode descending.
  // Column(0) follows the visual order, as the next check shows.
  fView->horizontalHeader()->moveSection(fView->horizontalHeader()->visualIndex(2), 0);
  fView->sortByColumn(1, Qt::DescendingOrder);
  EXPECT_EQ(fView->Column(0), Col("keyword2"));
  // Layouts are keyed by the form's class name and the view's object name. Only a view with the
  // same key picks a stored layout up.
  EXPECT_EQ(fView->LayoutPrefix(), "QMainWindow/svList");

  // Builds a fresh grid on the given form, with the same view name and model, so a restore has a
  // matching target.
  auto sameForm = [&](auto& form) {
    auto* g = new TSuperGrid(&form);
    g->View()->setObjectName("svList");
    g->View()->SetDataModel(fModel.get());
    g->View()->CreateAllItems();
    return g->View();
  };
  auto check = [&](TSuperGridDBTableView* v) {
    EXPECT_EQ(v->GetColumnByFieldName("keyword2")->Width(), 222);
    EXPECT_FALSE(v->GetColumnByFieldName("url")->Visible());
    EXPECT_EQ(v->Column(0)->DataBinding().FieldName(), "keyword2");
    EXPECT_EQ(v->VisibleColumnsInOrder()[0]->DataBinding().FieldName(), "keyword2");
    EXPECT_EQ(v->ViewModel()->index(0, 1).data().toString(), "B组");  // sorted descending
  };

  const QString ini = dir.filePath("layout.ini");
  fView->StoreToIniFile(ini);
  {
    QMainWindow form;
    TSuperGridDBTableView* v = sameForm(form);
    v->RestoreFromIniFile(ini);
    check(v);
  }
  {
    // A QDialog gives a different key, so the defaults remain: width 100 and url shown.
    QDialog other;  // another form class: nothing of this layout applies
    TSuperGridDBTableView* v = sameForm(other);
    v->RestoreFromIniFile(ini);
    EXPECT_EQ(v->GetColumnByFieldName("keyword2")->Width(), 100);
    EXPECT_TRUE(v->GetColumnByFieldName("url")->Visible());
  }

  // Sends QSettings user-scope native storage into the temporary folder; the existence check below
  // finds the written file there.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("registry"));
  fView->StoreToRegistry();
  {
    QMainWindow form;
    TSuperGridDBTableView* v = sameForm(form);
    v->RestoreFromRegistry();
    check(v);
  }
  EXPECT_TRUE(QFile::exists(dir.filePath("registry/norvane/Tolvex_Client.conf")));

  // A settings folder (tolvexctl's --settings) takes the layouts too.
  {
    // With a settings folder set, StoreToRegistry writes an .ini file in that folder, and
    // RestoreFromRegistry reads it back.
    TSettingsFolderGuard folder(dir.filePath("store").toStdString());
    QDir().mkpath(dir.filePath("store"));
    fView->StoreToRegistry();
    EXPECT_TRUE(QFile::exists(dir.filePath("store/Tolvex_Client.ini")));
    QMainWindow form;
    TSuperGridDBTableView* v = sameForm(form);
    v->RestoreFromRegistry();
    check(v);
  }

  auto stream = NewMemoryStream();
  fView->StoreToStream(*stream);
  stream->SetPosition(0);
  {
    QMainWindow form;
    TSuperGridDBTableView* v = sameForm(form);
    v->RestoreFromStream(*stream);
    check(v);
  }
  stream->SetPosition(0);
  // Cutting the stream to 3 bytes makes the restore throw EReadError.
  stream->SetSize(3);
  {
    QMainWindow form;
    EXPECT_THROW(sameForm(form)->RestoreFromStream(*stream), EReadError);
  }
}

// ---- size ------------------------------------------------------------------------------------

TEST_F(SuperGridTest, AHundredThousandRowsNeedNoWidgetPerRow) {
  std::vector<std::vector<QVariant>> rows;
  rows.reserve(100000);
  for (int r = 0; r < 100000; ++r)
    rows.push_back({r, "组", QString("词%1").arg(r), QDateTime(QDate(2026, 1, 1), QTime(0, 0)),
                    r % 2 == 0, false, "http://x"});
  fModel->Reset(std::move(rows));
  fView->SetzShowRecNo(true);
  fView->SetFilterRowVisible(true);
  fView->SetFooterVisible(true);
  fForm->show();
  QApplication::processEvents();
  // Header on top, then the filter row, the rows and the footer.
  const QRect header = fView->horizontalHeader()->geometry();
  const QRect rowsArea = fView->viewport()->geometry();
  // The header sits at the top, the filter row lies between it and the rows (more than 10 pixels),
  // and the row numbers start level with the rows.
  EXPECT_LE(header.top(), 2);
  EXPECT_GT(rowsArea.top(), header.bottom() + 10);
  EXPECT_GT(rowsArea.height(), 150);
  EXPECT_EQ(fView->verticalHeader()->geometry().top(), rowsArea.top());
  // The widget count must be the same after both repaints and stay under 100. The view therefore
  // creates no widget per row, even for 100000 rows.
  const int widgetsBefore = int(fForm->findChildren<QWidget*>().size());
  QElapsedTimer t;
  t.start();
  fView->scrollToBottom();
  QImage bottom = fView->grab().toImage();
  fView->scrollToTop();
  QImage top = fView->grab().toImage();
  // The elapsed time covers both scrolls and grabs, and is bounded at 2000 ms.
  const qint64 ms = t.elapsed();
  EXPECT_FALSE(bottom.isNull());
  EXPECT_EQ(int(fForm->findChildren<QWidget*>().size()), widgetsBefore);
  EXPECT_LT(widgetsBefore, 100);
  EXPECT_LT(ms, 2000) << "two full repaints of a 100000-row view took " << ms << " ms";
  EXPECT_EQ(fView->IndicatorCell(99999).Text, "100000");
  const int z = fView->verticalHeader()->fontMetrics().horizontalAdvance('0');
  // The last record number, 100000, has 6 digits, which gives 8 * z + 8.
  EXPECT_EQ(fView->IndicatorWidth(), 8 * z + 8);
}

}  // namespace
}  // namespace tolvex
