/*
 * Tests the grid's standard header context menu: its items in order, sorting and hiding through
 * them, showing a field name, and exporting the shown list to an .xls file. The fixture puts a
 * three-row model into a grid on a form and points ExportFolder at a temporary directory. It
 * replaces every UserInterface hook with a lambda that appends a line to fLog, so prompts,
 * messages and file openings become strings to compare. fAnswer is the reply to the yes/no
 * question. Exported files are read back with readback::ReadXlsWithXlrd and checked cell by cell.
 */
#include "grid/grid_header_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenu>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "grid/super_grid.h"
#include "platform/xls/xls_writer.h"
#include "tests/grid/grid_test_support.h"
#include "tests/xls/xls_readback.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using gridtest::App;
using gridtest::TTableModel;
using ::testing::ElementsAre;

// Holds a name so that it cannot be deleted or replaced, also for root: a non-empty directory
// in the file's place.
void Lock(const QString& path) {
  // fs::remove deletes a file or an empty directory. A directory that holds a file then sits at
  // the path, and the exporter can neither delete nor overwrite it, so it must move on to another
  // name.
  fs::remove(path.toStdString());
  fs::create_directories(path.toStdString());
  std::ofstream((path + "/held").toStdString()) << "x";
}

class HeaderMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(fDir.isValid());
    fModel = std::make_unique<TTableModel>(
        QStringList{"rec_id", "DSCode", "keyword2", "TimeEnd", "mBaiduDown", "RemainDays", "url"},
        QStringList{"编号", "词条分组", "关键词", "到期时间", "已出下拉", "剩余天数", "网址"});
    // The row with id 102 holds a null date, a null flag and a null url, so the export has empty
    // cells to write.
    fModel->Reset({
        {qlonglong(101), "A组", "中文关键词", QDateTime(QDate(2026, 12, 1), QTime(8, 0, 5)), true,
         12, "http://a"},
        {qlonglong(102), "B组", "second", QDateTime(), QVariant(), 0, QVariant()},
        {qlonglong(103), "A组", "third", QDateTime(QDate(2027, 1, 2), QTime(0, 0)), false, 40,
         "http://c"},
    });
    fGrid = new TSuperGrid(&fForm);
    fForm.setCentralWidget(fGrid);
    fView = fGrid->View();
    fView->SetDataModel(fModel.get());
    fView->CreateAllItems();
    fGrid->PopupMenuAttached = true;
    // ExportFolder ends in a slash because Out appends the file name directly.
    fGrid->ExportFolder = fDir.path() + "/OutFile/";
    QDir().mkpath(fGrid->ExportFolder);
    auto& ui = fGrid->UserInterface;
    ui.AskYesNo = [this](const QString& text, const QString& caption) {
      fLog << "ask " + text + " / " + caption;
      return fAnswer;
    };
    ui.ShowMessage = [this](const QString& text) { fLog << "message " + text; };
    ui.ShowInfo = [this](const QString& text, const QString& caption) {
      fLog << "info " + text + " / " + caption;
    };
    ui.ShowError = [this](const QString& text) { fLog << "error " + text; };
    ui.OpenFile = [this](const QString& path) { fLog << "open " + path; };
  }

  // Runs a menu item of the column's header menu by its caption.
  void Run(TGridColumn* column, const QString& caption) {
    // Build returns a menu that the caller owns, so each Run uses a fresh menu, and it is
    // destroyed on return.
    std::unique_ptr<QMenu> menu = ThGridStdHeaderMenu::Build(*fView, *column);
    for (QAction* a : menu->actions())
      if (a->text() == caption) {
        // A disabled item fails the test instead of being skipped silently.
        ASSERT_TRUE(a->isEnabled());
        a->trigger();
        return;
      }
    FAIL() << "no menu item " << caption.toStdString();
  }
  TGridColumn* Col(const char* f) { return fView->GetColumnByFieldName(f); }
  QString Out(const QString& name) { return fGrid->ExportFolder + name; }
  QStringList Files() { return QDir(fGrid->ExportFolder).entryList(QDir::Files); }

  QTemporaryDir fDir;
  std::unique_ptr<TTableModel> fModel;
  QMainWindow fForm;
  TSuperGrid* fGrid;
  TSuperGridDBTableView* fView;
  QStringList fLog;
  bool fAnswer = true;
};

TEST_F(HeaderMenuTest, MenuHoldsTheStandardOperationsThenOursAfterASeparator) {
  std::unique_ptr<QMenu> menu = ThGridStdHeaderMenu::Build(*fView, *Col("keyword2"));
  QStringList texts;
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(texts, (QStringList{"升序排序", "降序排序", "清除排序", "隐藏此列", "最佳宽度", "-",
                                "显示字段名称", "列表导出 Excel"}));

  // A descending sort on RemainDays puts 40 (id 103) in view row 0, column 5. Clearing the sort
  // restores model order, with 101 back on top.
  Run(Col("RemainDays"), "降序排序");
  EXPECT_EQ(fView->ViewModel()->index(0, 5).data().toInt(), 40);
  Run(Col("RemainDays"), "清除排序");
  EXPECT_EQ(fView->ViewModel()->index(0, 0).data().toLongLong(), 101);
  Run(Col("url"), "隐藏此列");
  EXPECT_FALSE(Col("url")->Visible());
  EXPECT_TRUE(fView->isColumnHidden(6));
}

TEST_F(HeaderMenuTest, FieldNameIsShownOnlyForSuperColumns) {
  Run(Col("DSCode"), "显示字段名称");
  // For a super column the item shows this message through ShowMessage.
  EXPECT_THAT(fLog, ElementsAre("message DSCode -- 1"));
  fLog.clear();
  // This plain column is not a super column, so the same item does nothing and fLog stays empty.
  TGridColumn* plain = fView->CreatePlainColumn();  // bound through the platform's binding class
  plain->DataBinding().SetFieldName("keyword2");
  Run(plain, "显示字段名称");
  EXPECT_TRUE(fLog.isEmpty());
}

TEST_F(HeaderMenuTest, NoWritesNothingAndOpensNothing) {
  fAnswer = false;
  Run(Col("DSCode"), "列表导出 Excel");
  // With fAnswer false only the question is logged: no file is written and nothing is opened.
  EXPECT_THAT(fLog, ElementsAre("ask 是否确定对列表进行打印操作？ / 询问"));
  EXPECT_TRUE(Files().isEmpty());
}

TEST_F(HeaderMenuTest, ExportWritesEveryRowWithNativeTypesInTheShownOrderAndOpensIt) {
  // The export follows what is shown. Hidden rec_id is dropped, so 6 of 7 columns remain, and the
  // moved keyword2 column comes first. Rows are in descending RemainDays order, 40, 12 and 0,
  // which gives third, then row 101, then second. The sheet has 4 rows: the header plus 3 data
  // rows. The visible filter row adds none.
  Col("rec_id")->SetVisible(false);
  fView->horizontalHeader()->moveSection(fView->horizontalHeader()->visualIndex(2),
                                         0);  // 关键词 first
  fView->SetFilterRowVisible(true);
  fView->sortByColumn(5, Qt::DescendingOrder);
  Run(Col("DSCode"), "列表导出 Excel");
  const QString file = Out("OutFile.xls");
  ASSERT_THAT(fLog, ElementsAre("ask 是否确定对列表进行打印操作？ / 询问", "open " + file));

  readback::TReadBook b = readback::ReadXlsWithXlrd(file.toStdString());
  ASSERT_EQ(b.Sheets.size(), 1u);
  EXPECT_EQ(b.Sheets[0].Rows, 4);
  EXPECT_EQ(b.Sheets[0].Cols, 6);
  const char* headers[] = {"关键词", "词条分组", "到期时间", "已出下拉", "剩余天数", "网址"};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(b.At(0, 0, c).Value, headers[c]);
    EXPECT_TRUE(b.At(0, 0, c).Bold);
  }
  // Rows in the view's order (by remaining days, descending), values with their own types.
  EXPECT_EQ(b.At(0, 1, 0).Value, "third");
  EXPECT_EQ(b.At(0, 2, 0).Value, "中文关键词");
  EXPECT_EQ(b.At(0, 2, 2).Type, "date");
  EXPECT_EQ(b.At(0, 2, 2).Value, "2026-12-01 08:00:05");
  EXPECT_EQ(b.At(0, 2, 3).Type, "boolean");
  EXPECT_EQ(b.At(0, 2, 3).Value, "true");
  EXPECT_EQ(b.At(0, 2, 4).Type, "number");
  EXPECT_EQ(std::stod(b.At(0, 2, 4).Value), 12);
  EXPECT_EQ(b.At(0, 3, 0).Value, "second");
  // Null values become empty cells, not text.
  EXPECT_EQ(b.At(0, 3, 2).Type, "empty");  // null date
  EXPECT_EQ(b.At(0, 3, 3).Type, "empty");
  EXPECT_EQ(b.At(0, 3, 5).Type, "empty");
  // Widths come from the grid: 关键词 is 100 pixels wide.
  EXPECT_EQ(b.Widths.at({0, 0}), int(TXlsColumn::PixelsToChars(100) * 256 + 0.5));

  // A second export replaces the file under the same name.
  fLog.clear();
  // The existing OutFile.xls can be deleted, so it is replaced and stays the only file.
  Run(Col("DSCode"), "列表导出 Excel");
  EXPECT_THAT(fLog.last(), "open " + file);
  EXPECT_EQ(Files(), QStringList{"OutFile.xls"});
}

TEST_F(HeaderMenuTest, HeldFilesFallBackToNumberedNames) {
  // Each held name sends the next export to the next number: OutFile.xls, then OutFile1.xls, then
  // OutFile2.xls.
  Lock(Out("OutFile.xls"));
  Run(Col("DSCode"), "列表导出 Excel");
  EXPECT_EQ(fLog.last(), "open " + Out("OutFile1.xls"));
  Lock(Out("OutFile1.xls"));
  Run(Col("DSCode"), "列表导出 Excel");
  EXPECT_EQ(fLog.last(), "open " + Out("OutFile2.xls"));
  // A numbered file that exists but can be deleted is taken.
  std::ofstream(Out("OutFile3.xls").toStdString()) << "old";
  Lock(Out("OutFile2.xls"));
  Run(Col("DSCode"), "列表导出 Excel");
  EXPECT_EQ(fLog.last(), "open " + Out("OutFile3.xls"));
  // Reading 4 rows back from OutFile3.xls proves that the old three-byte file was replaced.
  EXPECT_EQ(readback::ReadXlsWithXlrd(Out("OutFile3.xls").toStdString()).Sheets[0].Rows, 4);
}

TEST_F(HeaderMenuTest, AllTwentyOneNamesHeldShowsTheMessageAndWritesNothing) {
  Lock(Out("OutFile.xls"));
  // The base name plus numbers 1 to 20 make 21 held names. ChooseExportFile returns false and
  // leaves path at the last name it tried, OutFile20.xls. The menu then reports that path through
  // ShowInfo.
  for (int n = 1; n <= 20; ++n) Lock(Out(QString("OutFile%1.xls").arg(n)));
  QString path;
  EXPECT_FALSE(ChooseExportFile(fGrid->ExportFolder, path));
  EXPECT_EQ(path, Out("OutFile20.xls"));
  fLog.clear();
  Run(Col("DSCode"), "列表导出 Excel");
  EXPECT_THAT(fLog, ElementsAre("ask 是否确定对列表进行打印操作？ / 询问",
                                "info 无法覆盖目的文件：" + Out("OutFile20.xls") + " / 提示"));
  EXPECT_TRUE(Files().isEmpty());
}

TEST_F(HeaderMenuTest, AWriteErrorReachesTheErrorDisplay) {
  // The folder does not exist, so writing fails. The menu action reports the failure through
  // ShowError, after the question, with the full file path in the text.
  fGrid->ExportFolder = fDir.path() + "/gone/";
  Run(Col("DSCode"), "列表导出 Excel");
  ASSERT_EQ(fLog.size(), 2);
  EXPECT_TRUE(fLog[1].startsWith("error ")) << fLog[1].toStdString();
  EXPECT_TRUE(fLog[1].contains(fDir.path() + "/gone/OutFile.xls"));
  // The operation itself raises; the menu action catches for the error display.
  TcxGridPrint2Excel op;
  // Run directly, without the menu's catch, the export operation lets EXlsWriteError escape.
  THeaderMenuContext c{*fView, *Col("DSCode"), fGrid};
  EXPECT_THROW(op.Execute(c), EXlsWriteError);
}

TEST_F(HeaderMenuTest, TheHeaderMenuNeedsAnAttachedPopupMenu) {
  int shown = 0;
  // Replaces whatever would pop up the menu with a counter, so no modal menu blocks the test.
  SetHeaderMenuRunnerForTesting([&](QMenu& menu, const QPoint&) {
    ++shown;
    EXPECT_FALSE(menu.actions().isEmpty());
  });
  // A point inside the header's section 1, in the form that the header's context-menu signal
  // delivers.
  const QPoint p(fView->horizontalHeader()->sectionViewportPosition(1) + 5, 5);
  fGrid->PopupMenuAttached = false;
  emit fView->horizontalHeader()->customContextMenuRequested(p);
  EXPECT_EQ(shown, 0);
  fGrid->PopupMenuAttached = true;
  emit fView->horizontalHeader()->customContextMenuRequested(p);
  EXPECT_EQ(shown, 1);
  // Removes the runner, which captures the local counter by reference, before the counter goes out
  // of scope.
  SetHeaderMenuRunnerForTesting(nullptr);
}

}  // namespace
}  // namespace tolvex
