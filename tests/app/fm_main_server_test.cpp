// The real main window against tolvex-server as a real process (demo data): the login panel,
// adding keywords, the list page, the export and sorting and filtering through SQL. Every message
// box is answered by the test.
#include <sqlite3.h>

#include <QHeaderView>
#include <QMouseEvent>

#include "grid/dataset_model.h"
#include "grid/sort_filter_link.h"
#include "grid/super_grid.h"
#include "tests/app/app_test_support.h"
#include "tests/common/server_process.h"
#include "tests/xls/xls_readback.h"

namespace tolvex::testing_app {
namespace {

using testing_support::TServerProcess;

class ServerWindow : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    fServer = std::make_unique<TServerProcess>(fDir.path().toStdString());
    ASSERT_TRUE(fServer->Start()) << fServer->Log();
  }
  void TearDown() override {
    WindowFixture::TearDown();
    // The server takes every statement the window sends as one of its catalogue's.
    EXPECT_EQ(fServer->RefusedStatements(), "");
    fServer.reset();
  }
  void OpenWindow() {
    Open(fServer->Endpoint());
    Window->show();
    WaitFor([&] { return Window->isVisible(); });
  }
  void LogIn(const char* user = "demo", const char* password = "demo123") {
    Window->eUser->setText(QString::fromUtf8(user));
    Window->ePassW->setText(QString::fromUtf8(password));
    Window->btnLogin->click();
  }
  int Rows() const { return Window->ListModel().rowCount(); }
  // The model rows' values of a field, top to bottom as the grid shows them.
  std::vector<QString> Column(const char* field) const {
    std::vector<QString> out;
    TSuperGridDBTableView* v = Window->svBaiduXL_sh;
    const int c = v->ModelColumnOfField(QString::fromLatin1(field));
    for (int r = 0; r < v->ViewModel()->rowCount(); ++r)
      out.push_back(GridDisplayText(v->ViewModel()->index(r, c).data()));
    return out;
  }
  void ShowList() { Window->pcFootball->setCurrentWidget(Window->tsBaiduEffect); }
  // Sets the demo customer's balance on the server behind the window's back.
  void SetServerBalance(int cards) {
    const std::string sql = "UPDATE Customer_Index SET YuAccount = " + std::to_string(cards) +
                            " WHERE Customer_ID = 10001";
#ifdef TOLVEX_TEST_PG
    if (const tools::TPgScratchDatabase* pg = fServer->PgDatabase()) return pg->Exec(sql);
#endif
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((fServer->DataFolder() + "/customers.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // A left click on the header section of a model column.
  void ClickHeader(int modelColumn) {
    QHeaderView* h = Window->svBaiduXL_sh->horizontalHeader();
    const QPoint at(h->sectionViewportPosition(modelColumn) + h->sectionSize(modelColumn) / 2,
                    h->height() / 2);
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(t, at, h->viewport()->mapToGlobal(at), Qt::LeftButton,
                    t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(h->viewport(), &e);
    }
  }

  std::unique_ptr<TServerProcess> fServer;
};

TEST_F(ServerWindow, LoginPanelOutcomes) {
  OpenWindow();
  TfmMain& w = *Window;
  LogIn("demo", "wrong");
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Caption, QStringLiteral("提示"));
  EXPECT_FALSE(Boxes[0].Text.isEmpty());  // the server's own refusal text
  EXPECT_TRUE(w.mlpLogin->isVisible());
  EXPECT_TRUE(w.btnLogin->isEnabled());

  LogIn("plain", "plain123");
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[1].Text, QStringLiteral("点卡版请用开通点卡的账户登陆! "));
  EXPECT_TRUE(w.mlpLogin->isVisible());

  w.cbMiMa->setChecked(true);
  LogIn(" demo ", "demo123");
  EXPECT_EQ(Boxes.size(), 2u);
  EXPECT_FALSE(w.mlpLogin->isVisible());
  EXPECT_TRUE(w.mlp360->isVisible());
  EXPECT_EQ(w.eAmount->text(), QStringLiteral("25"));
  EXPECT_TRUE(w.btnLogin->isEnabled());
  EXPECT_EQ(ReadSetting(settings_keys::kUsername), "demo");
  EXPECT_EQ(ReadSetting(settings_keys::kAutoPW), "True");
  EXPECT_EQ(ReadSetting(settings_keys::kAutoLogin), "False");
  EXPECT_EQ(Rows(), 0);  // the list waits for its page
}

TEST_F(ServerWindow, RememberedLoginLogsInByItselfAfterTheShow) {
  Remember("demo", "demo123", true, true);
  Open(fServer->Endpoint());
  TfmMain& w = *Window;
  EXPECT_EQ(w.ePassW->text(), QStringLiteral("demo123"));
  QElapsedTimer t;
  t.start();
  w.show();
  ASSERT_TRUE(WaitFor([&] { return w.mlp360->isVisible() && !w.mlpLogin->isVisible(); }, 15000));
  EXPECT_GE(t.elapsed(), 1400);
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(w.eAmount->text(), QStringLiteral("25"));
}

TEST_F(ServerWindow, AddingKeywordsFillsTheProgressBarAndLowersTheBalance) {
  OpenWindow();
  LogIn();
  TfmMain& w = *Window;
  ASSERT_TRUE(w.mlp360->isVisible());
  ShowList();
  const int before = Rows();
  w.pcFootball->setCurrentWidget(w.tsBaiduAdd);
  w.eDSCode->setText(QStringLiteral(" 鲜花速递 "));
  w.mWordUrls->setPlainText(QStringLiteral("西湖鲜花配送\n\n  同城鲜花快递  \n \n生日鲜花\n"));
  w.btnAdd360->click();
  ASSERT_EQ(Texts(), (std::vector<QString>{QStringLiteral("导入成功!")}));
  EXPECT_EQ(Boxes[0].Caption, QStringLiteral("zuvi(rud)"));
  EXPECT_EQ(w.pbar_Add->maximum(), 3);  // blank lines count for nothing
  EXPECT_EQ(w.pbar_Add->value(), 3);    // and the bar ends full
  EXPECT_EQ(w.eAmount->text(), QStringLiteral("22"));
  EXPECT_TRUE(w.btnAdd360->isEnabled());
  ShowList();
  const auto words = Column("keyword2");
  EXPECT_NE(std::find(words.begin(), words.end(), QStringLiteral("同城鲜花快递")), words.end());
  EXPECT_EQ(Rows(), before + 3);

  // More lines than point cards.
  QString many;
  for (int i = 0; i < 23; ++i) many += QStringLiteral("词%1\n").arg(i);
  w.mWordUrls->setPlainText(many);
  w.btnAdd360->click();
  EXPECT_EQ(Boxes.back().Text, QStringLiteral("剩余点卡不够，需要点卡：23！"));
}

TEST_F(ServerWindow, ListPageReloadsFiltersTicksRechargesAndSaves) {
  OpenWindow();
  LogIn();
  TfmMain& w = *Window;
  ShowList();
  const int all = Rows();
  ASSERT_GT(all, 3);
  EXPECT_EQ(w.btnDQ->text(), QStringLiteral("一周内到期"));

  w.btnDQ->click();
  EXPECT_EQ(w.btnDQ->text(), QStringLiteral("全部下拉词"));
  const int due = Rows();
  EXPECT_LT(due, all);
  EXPECT_GT(due, 0);
  // Leaving and coming back lifts the week filter.
  w.pcFootball->setCurrentWidget(w.tsBaiduAdd);
  ShowList();
  EXPECT_EQ(Rows(), all);
  EXPECT_EQ(w.btnDQ->text(), QStringLiteral("一周内到期"));
  w.btnDQ->click();
  w.btnDQ->click();
  EXPECT_EQ(Rows(), all);
  EXPECT_EQ(w.btnDQ->text(), QStringLiteral("一周内到期"));

  // Select all: every row ticked, the save button enabled.
  EXPECT_FALSE(w.btnSave->isEnabled());
  w.btnSelectAll->click();
  for (const QString& tick : Column("SelectFlag")) EXPECT_EQ(tick, QStringLiteral("True"));
  EXPECT_TRUE(w.btnSave->isEnabled());

  // Recharge: declined, then accepted (one card per keyword, of 25).
  Answers = {QMessageBox::No};
  const auto endsBefore = Column("TimeEnd");
  w.btnAddMonth->click();
  ASSERT_FALSE(Boxes.empty());
  EXPECT_EQ(Boxes.back().Text,
            QStringLiteral("将为 %1 个关键词充值一个月，需要 %1 张点卡。确定充值吗？").arg(all));
  EXPECT_EQ(Boxes.back().Default, QMessageBox::No);
  EXPECT_EQ(Column("TimeEnd"), endsBefore);
  EXPECT_EQ(w.eAmount->text(), QStringLiteral("25"));
  Answers = {QMessageBox::Yes};
  w.btnAddMonth->click();
  EXPECT_EQ(Boxes.back().Text, QStringLiteral("充值成功!"));
  EXPECT_EQ(w.eAmount->text(), QString::number(25 - all));
  EXPECT_NE(Column("TimeEnd"), endsBefore);

  // Edit a keyword in the grid and save it.
  TSuperGridDBTableView* v = w.svBaiduXL_sh;
  const int kw = v->ModelColumnOfField(QStringLiteral("keyword2"));
  QModelIndex cell = v->ViewModel()->index(1, kw);
  EXPECT_TRUE(cell.flags() & Qt::ItemIsEditable);
  ASSERT_TRUE(v->ViewModel()->setData(cell, QStringLiteral("改过的关键词")));
  EXPECT_TRUE(w.btnSave->isEnabled());
  w.btnSave->click();
  EXPECT_EQ(Boxes.back().Text, QStringLiteral("保存成功!"));
  EXPECT_FALSE(w.btnSave->isEnabled());
  w.pcFootball->setCurrentWidget(w.tsBaiduAdd);
  ShowList();
  const auto words = Column("keyword2");
  EXPECT_NE(std::find(words.begin(), words.end(), QStringLiteral("改过的关键词")), words.end());
}

TEST_F(ServerWindow, ExportWritesTheGridAndOpensIt) {
  OpenWindow();
  LogIn();
  TfmMain& w = *Window;
  ShowList();
  const int all = Rows();
  ASSERT_GT(all, 0);
  Answers = {QMessageBox::No};
  w.btnPMExcel->click();
  EXPECT_EQ(Boxes.back().Text, QStringLiteral("确定导出到 Excel 吗？"));
  EXPECT_TRUE(Boxes.back().OnTop);
  EXPECT_EQ(Boxes.back().Default, QMessageBox::Yes);
  EXPECT_TRUE(Opened.empty());
  Answers = {QMessageBox::Yes};
  w.btnPMExcel->click();
  const QString file =
      QString::fromStdString(ProgramFolder()) + QStringLiteral("OutFile/OutFile.xls");
  ASSERT_EQ(Opened, (std::vector<QString>{file}));
  // Read back by an independent reader (xlrd): the header row and one row per keyword.
  const readback::TReadBook book = readback::ReadXlsWithXlrd(file.toStdString());
  ASSERT_FALSE(book.Sheets.empty());
  EXPECT_EQ(book.Sheets[0].Rows, all + 1);
  const char* headers[] = {"选择",     "词条分组", "关键词",   "最后充值时间", "到期时间",
                           "剩余天数", "已出下拉", "下拉字数", "下拉位置"};
  for (int c = 0; c < 9; ++c) EXPECT_EQ(book.At(0, 0, c).Value, headers[c]) << c;
  const auto words = Column("keyword2");
  for (int r = 1; r <= all; ++r)
    EXPECT_EQ(book.At(0, r, 2).Value, words[size_t(r - 1)].toStdString());
  EXPECT_EQ(book.At(0, 1, 3).Type, "date");  // native types, not display text
}

TEST_F(ServerWindow, PagedListSortsAndFiltersThroughSQL) {
  OpenWindow();
  LogIn();
  TfmMain& w = *Window;
  ShowList();
  const int all = Rows();
  ASSERT_GT(all, 1);
  const auto groups = Column("DSCode");
  const long housework = std::count_if(groups.begin(), groups.end(), [](const QString& g) {
    return g.contains(QStringLiteral("家政"));
  });
  ASSERT_GT(housework, 0);
  ThDataSet& list = w.Workflows().qryBaiduXL_sh;
  ASSERT_GT(list.PacketRecords, 0);  // a paged list: the server sorts and filters
  const std::string templateOrder = list.SQL[15];
  w.SetServerSortFilter(true);
  TSuperGridDBTableView* v = w.svBaiduXL_sh;
  const int kw = v->ModelColumnOfField(QStringLiteral("keyword2"));

  v->sortByColumn(kw, Qt::DescendingOrder);  // as a header click does
  EXPECT_EQ(list.SQL[15], " Order By keyword2 DESC");
  auto words = Column("keyword2");
  for (const auto& b : Boxes)
    ADD_FAILURE() << b.Caption.toStdString() << ": " << b.Text.toStdString();
  ASSERT_EQ(words.size(), size_t(all));
  for (size_t i = 1; i < words.size(); ++i)
    EXPECT_GE(words[i - 1].toStdString(), words[i].toStdString()) << i;  // the server's order

  v->sortByColumn(kw, Qt::AscendingOrder);
  EXPECT_EQ(list.SQL[15], " Order By keyword2");
  words = Column("keyword2");
  for (size_t i = 1; i < words.size(); ++i)
    EXPECT_LE(words[i - 1].toStdString(), words[i].toStdString()) << i;

  // Clearing the marker puts the template's own order back.
  v->ViewModel()->sort(-1);
  EXPECT_EQ(list.SQL[15], templateOrder);
  EXPECT_EQ(Rows(), all);

  // The filter row: typed text becomes the filter line, as a quoted literal.
  v->SetColumnFilterText(w.Column("svBaiduXL_shDSCode"), QStringLiteral("家政"));
  w.ServerSortFilter()->ApplyFilterNow();
  EXPECT_EQ(list.SQL[12], " and [DSCode] LIKE '%家政%'");
  for (const QString& g : Column("DSCode")) EXPECT_TRUE(g.contains(QStringLiteral("家政")));
  EXPECT_EQ(Rows(), housework);
  v->SetColumnFilterText(w.Column("svBaiduXL_shDSCode"), QStringLiteral("x') or ('1'='1"));
  w.ServerSortFilter()->ApplyFilterNow();
  EXPECT_EQ(Rows(), 0);  // the quote stayed inside the literal
  v->SetColumnFilterText(w.Column("svBaiduXL_shDSCode"), QString());
  w.ServerSortFilter()->ApplyFilterNow();
  EXPECT_EQ(list.SQL[12], "");
  EXPECT_EQ(Rows(), all);
  EXPECT_TRUE(std::none_of(Boxes.begin(), Boxes.end(),
                           [](const TShownBox& b) { return b.Icon == QMessageBox::Critical; }));
}

// The window showed 25 cards; the server has 1. Its refusal is shown, the memo keeps the
// keywords, the bar is not left full and the balance shows what the server has.
TEST_F(ServerWindow, RefusedAddShowsTheServersTextAndKeepsTheMemo) {
  OpenWindow();
  LogIn();
  TfmMain& w = *Window;
  ASSERT_EQ(w.eAmount->text(), QStringLiteral("25"));
  SetServerBalance(1);
  w.eDSCode->setText(QStringLiteral("鲜花速递"));
  const QString memo = QStringLiteral("西湖鲜花配送\n同城鲜花快递\n");
  w.mWordUrls->setPlainText(memo);
  w.btnAdd360->click();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_FALSE(Boxes[0].Text.isEmpty());
  EXPECT_NE(Boxes[0].Text, QStringLiteral("导入成功!"));
  EXPECT_EQ(w.mWordUrls->toPlainText(), memo);
  EXPECT_EQ(w.pbar_Add->value(), 0);
  EXPECT_EQ(w.eAmount->text(), QStringLiteral("1"));
}

// A card bought while the program runs: the list page shows it, and so does F5 on either page.
TEST_F(ServerWindow, TheBalanceIsReadAgainByTheListPageAndF5) {
  OpenWindow();
  LogIn();
  TfmMain& w = *Window;
  SetServerBalance(30);
  ShowList();
  EXPECT_EQ(w.eAmount->text(), QStringLiteral("30"));
  SetServerBalance(31);
  emit w.scRefresh->activated();
  EXPECT_EQ(w.eAmount->text(), QStringLiteral("31"));
  w.pcFootball->setCurrentWidget(w.tsBaiduAdd);
  SetServerBalance(32);
  emit w.scRefresh->activated();
  EXPECT_EQ(w.eAmount->text(), QStringLiteral("32"));
}

// A header click sorts by the text shown, with the indicator; the header menu is attached; the
// bold date columns show their dates whole, and a cut cell offers its whole text as tooltip.
TEST_F(ServerWindow, HeaderSortsTheListAndDatesShowWhole) {
  OpenWindow();
  LogIn();
  TfmMain& w = *Window;
  ShowList();
  TSuperGridDBTableView* v = w.svBaiduXL_sh;
  EXPECT_TRUE(w.grdBaiduXL_sh->PopupMenuAttached);
  const int kw = v->ModelColumnOfField(QStringLiteral("keyword2"));
  ClickHeader(kw);
  EXPECT_TRUE(v->horizontalHeader()->isSortIndicatorShown());
  EXPECT_EQ(v->horizontalHeader()->sortIndicatorSection(), kw);
  auto words = Column("keyword2");
  auto sorted = words;
  std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
  });
  EXPECT_EQ(words, sorted);
  ClickHeader(kw);  // the other way round
  words = Column("keyword2");
  std::reverse(sorted.begin(), sorted.end());
  EXPECT_EQ(words, sorted);
  EXPECT_EQ(v->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
  // Sorting survives a reload of the list.
  w.btnDQ->click();
  w.btnDQ->click();
  EXPECT_EQ(Column("keyword2"), sorted);

  // Every date cell shows whole, the bold ones included.
  const int down = v->ModelColumnOfField(QStringLiteral("mBaiduDown"));
  bool sawBold = false;
  for (const char* field : {"TimeStart", "TimeEnd"}) {
    const int c = v->ModelColumnOfField(QString::fromLatin1(field));
    for (int r = 0; r < v->ViewModel()->rowCount(); ++r) {
      const QModelIndex cell = v->ViewModel()->index(r, c);
      sawBold |= v->ViewModel()->index(r, down).data(Qt::EditRole).toBool() &&
                 !GridDisplayText(cell.data()).isEmpty();
      EXPECT_EQ(v->CutCellText(cell), QString()) << field << " " << r;
    }
  }
  EXPECT_TRUE(sawBold);
  // A narrow column cuts its text: the tooltip has it whole.
  TGridColumn* group = w.Column("svBaiduXL_shDSCode");
  group->SetFixedWidth(false);
  group->SetMinWidth(20);
  group->SetWidth(24);
  const QModelIndex cut = v->ViewModel()->index(0, v->ModelColumnOfField(QStringLiteral("DSCode")));
  EXPECT_EQ(v->CutCellText(cut), GridDisplayText(cut.data()));
}

// With the title filter narrowing the list, "全  选" ticks the rows shown only, and the recharge
// question names what will be charged.
TEST_F(ServerWindow, SelectAllTicksTheRowsTheFilterShows) {
  OpenWindow();
  LogIn();
  TfmMain& w = *Window;
  ShowList();
  TSuperGridDBTableView* v = w.svBaiduXL_sh;
  const int all = Rows();
  v->SetColumnFilterText(w.Column("svBaiduXL_shDSCode"), QStringLiteral("家政"));
  const int shown = v->ViewModel()->rowCount();
  ASSERT_GT(shown, 0);
  ASSERT_LT(shown, all);
  w.btnSelectAll->click();
  int ticked = 0;
  ThDataSet& l = w.Workflows().qryBaiduXL_sh;
  for (l.First(); !l.Eof(); l.Next()) ticked += l.FieldByName("SelectFlag")->AsBoolean();
  EXPECT_EQ(ticked, shown);
  Answers = {QMessageBox::Yes};
  w.btnAddMonth->click();
  ASSERT_GE(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[Boxes.size() - 2].Text,
            QStringLiteral("将为 %1 个关键词充值一个月，需要 %1 张点卡。确定充值吗？").arg(shown));
  EXPECT_EQ(Boxes.back().Text, QStringLiteral("充值成功!"));
  EXPECT_EQ(w.eAmount->text(), QString::number(25 - shown));
}

// Closing a logged-in window with nothing in flight: the window, the data module (its channel)
// and the process objects go in well under 300 ms, also while the channel waits out a reconnect
// delay because the server has gone (it used to finish its second of waiting first).
TEST_F(ServerWindow, ClosingIsQuickWhenNothingIsInFlight) {
  for (bool serverGone : {false, true}) {
    SCOPED_TRACE(serverGone ? "server gone" : "server up");
    OpenWindow();
    LogIn();
    ShowList();
    ASSERT_TRUE(Window->mlp360->isVisible());
    if (serverGone) {
      fServer->Stop();
      ASSERT_TRUE(WaitFor([&] { return !Db->ROSuperTcpChannel.Connected(); }, 10000));
      WaitFor([] { return false; }, 300);  // inside the reconnect delay
    }
    Window->close();
    QElapsedTimer t;
    t.start();
    Window.reset();
    Db.reset();
    Objects.reset();
    EXPECT_LT(t.elapsed(), 300);
  }
}

}  // namespace
}  // namespace tolvex::testing_app
