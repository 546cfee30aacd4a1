// The main window without a server: its controls as designed, the start-up restore, the
// message boxes, the automatic login and the font rule.
#include <QFontDatabase>
#include <QStandardPaths>
#include <QTabBar>

#include "app/visual_style.h"
#include "grid/super_grid.h"
#include "tests/app/app_test_support.h"

namespace tolvex::testing_app {
namespace {

using F = WindowFixture;

// Nothing listens on port 1, so these tests never reach a server.
TEST_F(F, ControlsCarryTheirTextsTagsAndSettings) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  EXPECT_EQ(w.windowTitle(), QStringLiteral("zuvi(rud) (v1.25)"));
  EXPECT_EQ(w.size(), QSize(1223, 721));
  struct Text {
    QWidget* Control;
    QString Expected;
    bool Tagged;
  } texts[] = {
      {w.MlSkinLabel1, "用 户 名", true},   {w.MlSkinLabel2, "密    码", true},
      {w.btnLogin, "登  陆", true},         {w.cbMiMa, "记住密码", false},
      {w.cbAutoLogin, "自动登陆", false},   {w.Label2, "词条格式：关键词（一行一个）", true},
      {w.Label1, "词条分组：", true},       {w.btnAdd360, "加  词", true},
      {w.Label4, "1、加词当天可改", true},  {w.Label6, "3、出下拉后锁定10天有利于稳定效果", true},
      {w.btnPMExcel, "导出到 Excel", true}, {w.btnDQ, "一周内到期", true},
      {w.btnSelectAll, "全  选", true},     {w.btnAddMonth, "充值一个月", true},
      {w.btnSave, "保存关键词修改", true},  {w.Label3, "当前账户剩余点卡：", true},
  };
  // Labels, buttons and check boxes are all read through the "text" property. A control counts as
  // tagged only when its "tag" property is 200; a control without that property reads as 0.
  for (const auto& t : texts) {
    QString actual = t.Control->property("text").toString();
    EXPECT_EQ(actual, t.Expected) << t.Control->objectName().toStdString();
    EXPECT_EQ(t.Control->property("tag").toInt() == 200, t.Tagged)
        << t.Control->objectName().toStdString();
  }
  EXPECT_EQ(
      w.Label5->text(),
      QStringLiteral("2、加词从第2天开始锁定刷词期（最长7天）, 7天到了如果词还没出下拉则可以修改"));
  EXPECT_EQ(w.pcFootball->tabText(0), QStringLiteral("百度下拉加词"));
  EXPECT_EQ(w.pcFootball->tabText(1), QStringLiteral("已添加词列表"));
  EXPECT_EQ(w.pcFootball->tabBar()->tabRect(0).size(), QSize(200, 45));
  EXPECT_EQ(w.pcFootball->currentWidget(), w.tsBaiduAdd);
  EXPECT_EQ(w.ePassW->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.ePassW->placeholderText(), QStringLiteral("Password"));
  EXPECT_TRUE(w.eAmount->isReadOnly());
  EXPECT_EQ(w.eAmount->alignment(), Qt::AlignCenter);
  EXPECT_EQ(w.Label3->palette().color(QPalette::WindowText), QColor(Qt::red));
  for (QLabel* l : {w.Label4, w.Label5, w.Label6}) {
    EXPECT_TRUE(l->font().bold());
    EXPECT_EQ(l->palette().color(QPalette::WindowText), QColor(0x80, 0, 0x80));
  }
  EXPECT_FALSE(w.Timer_AutoLogin->isActive());
  EXPECT_EQ(w.Timer_AutoLogin->interval(), 1500);
  EXPECT_EQ(w.pbar_Add->value(), 0);
  EXPECT_EQ(w.mWordUrls->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(w.mWordUrls->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // The login panel is in front of the work panel.
  w.show();
  ASSERT_TRUE(WaitFor([&] { return w.isVisible(); }));
  EXPECT_TRUE(w.mlpLogin->isVisible());
  // The hit test at the centre must land on a widget of this window. The widget under eUser's
  // corner must be eUser itself, so the login panel is not covered.
  EXPECT_EQ(w.childAt(w.rect().center())->window(), &w);
  QWidget* top = w.childAt(w.eUser->mapTo(&w, QPoint(2, 2)));
  EXPECT_EQ(top, w.eUser);
  EXPECT_EQ(w.focusWidget(), w.eUser);
}

// Fixed columns must also have MinWidth equal to Width. The table also gives the binding, caption,
// read-only flag and check-box editor of each column.
TEST_F(F, GridColumnsFollowTheList) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  struct Col {
    const char* Name;
    const char* Field;
    const char* Caption;
    int Width;
    bool Fixed;
    bool ReadOnly;
    bool Check;
  } cols[] = {
      {"svBaiduXL_shSelectFlag", "SelectFlag", "选择", 62, false, false, true},
      {"svBaiduXL_shDSCode", "DSCode", "词条分组", 103, true, true, false},
      {"svBaiduXL_shkeyword2", "keyword2", "关键词", 310, true, false, false},
      {"svBaiduXL_shTimeStart", "TimeStart", "最后充值时间", 136, true, true, false},
      {"svBaiduXL_shTimeEnd", "TimeEnd", "到期时间", 136, true, true, false},
      {"svBaiduXL_shRemainDays", "RemainDays", "剩余天数", 77, false, true, false},
      {"svBaiduXL_shmBaiduDown", "mBaiduDown", "已出下拉", 70, true, true, true},
      {"svBaiduXL_shmBaiduNum1", "mBaiduNum", "下拉字数", 100, false, true, false},
      {"svBaiduXL_shmBaiduPos", "mBaiduPos", "下拉位置", 70, true, true, false},
  };
  for (const auto& c : cols) {
    TGridColumn* col = w.Column(c.Name);
    ASSERT_NE(col, nullptr) << c.Name;
    EXPECT_EQ(col->DataBinding().FieldName(), QString::fromLatin1(c.Field));
    EXPECT_EQ(col->Caption, QString::fromUtf8(c.Caption)) << c.Name;
    EXPECT_EQ(col->FixedWidth(), c.Fixed) << c.Name;
    // A date column's width is the larger of 136 and what a bold sample date needs in the grid's
    // font. If the font needed 150, both Width and MinWidth would be 150. The continue skips the
    // checks below for these two columns.
    if (c.Field == std::string("TimeStart") || c.Field == std::string("TimeEnd")) {
      // 136 at least, and as wide as a bold date needs in the grid's font.
      QFont bold = w.svBaiduXL_sh->font();
      bold.setBold(true);
      const int need = std::max(
          c.Width, w.svBaiduXL_sh->ColumnWidthForText(QStringLiteral("2026-12-14 02:14:00"), bold));
      EXPECT_EQ(col->Width(), need) << c.Name;
      EXPECT_EQ(col->MinWidth(), need) << c.Name;
      continue;
    }
    EXPECT_EQ(col->Width(), c.Width) << c.Name;
    if (c.Fixed) {
      EXPECT_EQ(col->MinWidth(), c.Width) << c.Name;
    }
    EXPECT_EQ(col->Properties().ReadOnly, c.ReadOnly) << c.Name;
    // A column is a check column exactly when its properties cast to TCheckBoxProperties.
    EXPECT_EQ(col->PropertiesAs<TCheckBoxProperties>() != nullptr, c.Check) << c.Name;
    EXPECT_TRUE(col->Visible());
  }
  // rec_id is hidden and kept out of customization, so it does not appear in
  // VisibleColumnsInOrder.
  TGridColumn* rec = w.Column("svBaiduXL_shrec_id");
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->Visible());
  EXPECT_FALSE(rec->VisibleForCustomization);
  // Only the horizontal bit is compared, since the alignment may carry a vertical flag too.
  EXPECT_EQ(w.Column("svBaiduXL_shmBaiduPos")->Properties().Alignment & Qt::AlignHCenter,
            Qt::AlignHCenter);
  EXPECT_TRUE(w.svBaiduXL_sh->FilterRowVisible());
  EXPECT_TRUE(w.svBaiduXL_sh->FooterVisible());
  EXPECT_TRUE(w.svBaiduXL_sh->zShowRecNo());
  // Left to right in this order, rec_id hidden.
  std::vector<QString> order;
  // Field names are compared, not column names: svBaiduXL_shmBaiduNum1 binds mBaiduNum.
  for (TGridColumn* c : w.svBaiduXL_sh->VisibleColumnsInOrder())
    order.push_back(c->DataBinding().FieldName());
  EXPECT_EQ(order, (std::vector<QString>{"SelectFlag", "DSCode", "keyword2", "TimeStart", "TimeEnd",
                                         "RemainDays", "mBaiduDown", "mBaiduNum", "mBaiduPos"}));
}

TEST_F(F, FontRuleKeepsTheDesignFaceOnTaggedControls) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  // The UI face is the preferred family when the font database has it, otherwise 宋体, so the test
  // holds on machines with or without that family.
  const QString ui = UIFontName;
  EXPECT_EQ(ui, QFontDatabase::families().contains(QStringLiteral("微软雅黑"))
                    ? QStringLiteral("微软雅黑")
                    : QStringLiteral("宋体"));
  // These controls keep 宋体 whatever UIFontName is; the ones in the next loop take the UI face.
  for (QWidget* c : {(QWidget*)w.eUser, (QWidget*)w.btnLogin, (QWidget*)w.Label4,
                     (QWidget*)w.tsBaiduAdd, (QWidget*)w.tsBaiduEffect, (QWidget*)w.eAmount})
    EXPECT_EQ(c->font().family(), QStringLiteral("宋体")) << c->objectName().toStdString();
  for (QWidget* c : {(QWidget*)w.mlpLogin, (QWidget*)w.cbMiMa, (QWidget*)w.mWordUrls,
                     (QWidget*)w.pcFootball, (QWidget*)w.grdBaiduXL_sh})
    EXPECT_EQ(c->font().family(), ui) << c->objectName().toStdString();
  // Every style's font follows the UI face except cxStyleBandFont, which keeps 宋体.
  for (auto it = w.cxStyles.cbegin(); it != w.cxStyles.cend(); ++it)
    EXPECT_EQ(it->Font.family(), it.key() == "cxStyleBandFont" ? QStringLiteral("宋体") : ui)
        << it.key().toStdString();
}

// A user name of spaces counts as empty. The box is informational with only Ok, and the login
// button stays enabled for another try.
TEST_F(F, EmptyFieldsAreRefusedWithTheInfoBox) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  w.eUser->setText(QStringLiteral("   "));
  w.btnLogin->click();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, QStringLiteral("用户名不能为空!"));
  EXPECT_EQ(Boxes[0].Caption, QStringLiteral("提示"));
  EXPECT_EQ(Boxes[0].Icon, QMessageBox::Information);
  EXPECT_EQ(Boxes[0].Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  w.eUser->setText(QStringLiteral("demo"));
  w.ePassW->setText(QStringLiteral(" "));
  w.btnLogin->click();
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[1].Text, QStringLiteral("密码不能为空!"));
  EXPECT_TRUE(w.btnLogin->isEnabled());
}

// Answers are taken in order: the first question gets Yes and returns true, the second gets No and
// returns false. ShowMessage offers no Yes and takes none. The plain question preselects No; the
// on-top one preselects Yes.
TEST_F(F, MessageBoxesHaveTheirCaptionsIconsAndDefaults) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  Answers = {QMessageBox::Yes, QMessageBox::No};
  EXPECT_TRUE(w.AskYesNo("确定充值吗？"));
  EXPECT_FALSE(w.AskYesNoOnTop("确定导出到 Excel 吗？"));
  w.ShowMessage("保存成功!");
  ASSERT_EQ(Boxes.size(), 3u);
  EXPECT_EQ(Boxes[0].Caption, QStringLiteral("询问"));
  EXPECT_EQ(Boxes[0].Icon, QMessageBox::Question);
  EXPECT_EQ(Boxes[0].Default, QMessageBox::No);
  EXPECT_FALSE(Boxes[0].OnTop);
  EXPECT_EQ(Boxes[1].Default, QMessageBox::Yes);
  EXPECT_TRUE(Boxes[1].OnTop);
  EXPECT_EQ(Boxes[2].Caption, QStringLiteral("zuvi(rud)"));
  EXPECT_EQ(Boxes[2].Icon, QMessageBox::NoIcon);
  EXPECT_EQ(Boxes[2].Text, QStringLiteral("保存成功!"));
}

TEST_F(F, RememberedLoginIsRestoredAndTheAutomaticLoginFiresOnceAfterTheShow) {
  // "AutoLogin" without "AutoPW": the password box is still filled.
  Remember("demo", "demo123", false, true);
  Open("127.0.0.1:1");  // nothing listens there
  TfmMain& w = *Window;
  EXPECT_EQ(w.eUser->text(), QStringLiteral("demo"));
  EXPECT_EQ(w.ePassW->text(), QStringLiteral("demo123"));
  EXPECT_FALSE(w.cbMiMa->isChecked());
  EXPECT_TRUE(w.cbAutoLogin->isChecked());
  EXPECT_FALSE(w.Timer_AutoLogin->isActive());
  // The timer is started by show, not by Open, and is already running right after show returns.
  QElapsedTimer t;
  w.show();
  t.start();
  EXPECT_TRUE(w.Timer_AutoLogin->isActive());
  ASSERT_TRUE(WaitFor([&] { return !Boxes.empty(); }, 15000));
  // 1400 rather than 1500 leaves room for timer slack.
  EXPECT_GE(t.elapsed(), 1400);
  EXPECT_EQ(Boxes[0].Text, QStringLiteral("服务器没有响应连接, 请稍候再试! "));
  EXPECT_FALSE(w.Timer_AutoLogin->isActive());
  EXPECT_TRUE(w.mlpLogin->isVisible());
  EXPECT_TRUE(w.btnLogin->isEnabled());
  // No retry follows.
  WaitFor([] { return false; }, 1700);
  EXPECT_EQ(Boxes.size(), 1u);
}

TEST_F(F, WithoutARememberedLoginTheBoxesAreClearAndTheUserBoxHasTheFocus) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  EXPECT_TRUE(w.eUser->text().isEmpty());
  EXPECT_FALSE(w.cbMiMa->isChecked());
  EXPECT_FALSE(w.cbAutoLogin->isChecked());
  w.show();
  WaitFor([&] { return w.isVisible(); });
  EXPECT_EQ(w.focusWidget(), w.eUser);
  EXPECT_FALSE(w.Timer_AutoLogin->isActive());
}

// The captions are the exact texts: Qt appends an application display name to every caption
// ("提示 — zuvi(rud)"), so none is set; the buttons read as the customer's own language.
TEST_F(F, CaptionsAreExactAndButtonsAreChinese) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  EXPECT_EQ(w.windowTitle(), QStringLiteral("zuvi(rud) (v1.25)"));
  // When no display name is set, Qt reports the application name, so equality shows none was set.
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
  Answers = {QMessageBox::Yes};
  w.AskYesNo("确定充值吗？");
  w.ShowInfo("x");
  w.ShowMessage("y");
  ASSERT_EQ(Boxes.size(), 3u);
  EXPECT_EQ(Boxes[0].ButtonTexts, (QStringList{QStringLiteral("是"), QStringLiteral("否")}));
  EXPECT_EQ(Boxes[1].ButtonTexts, QStringList{QStringLiteral("确定")});
  EXPECT_EQ(Boxes[1].Caption, QStringLiteral("提示"));
  EXPECT_EQ(Boxes[2].ButtonTexts, QStringList{QStringLiteral("确定")});
}

// Before the login, Tab walks the login controls only: the work panel is not reachable.
TEST_F(F, BeforeTheLoginOnlyTheLoginControlsTakeTheFocus) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  w.show();
  WaitFor([&] { return w.isVisible(); });
  EXPECT_FALSE(w.mlp360->isVisible());
  int reachable = 0;
  QWidget* next = w.ePassW;
  // The focus chain is walked from the password box until it comes back round. The 200-step cap
  // stops the loop if the chain never returns.
  for (int i = 0; i < 200; ++i) {
    next = next->nextInFocusChain();
    if (next == w.ePassW) break;
    // What Tab may land on: shown, enabled and taking focus by Tab.
    if (!next->isVisibleTo(&w) || !next->isEnabled() || !(next->focusPolicy() & Qt::TabFocus))
      continue;
    ++reachable;
    EXPECT_TRUE(w.mlpLogin->isAncestorOf(next)) << next->objectName().toStdString();
  }
  // At least four reachable widgets are expected, all inside the login panel.
  EXPECT_GE(reachable, 4);  // user, login button and the two boxes
}

// A name the login record cannot hold is refused with a clear text before anything is sent.
TEST_F(F, TooLongUserNameIsRefusedBeforeSending) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  // 105 single-byte characters: one byte over the 104-byte limit. The inactive channel afterwards
  // shows nothing was sent.
  w.eUser->setText(QString(105, QLatin1Char('u')));
  w.ePassW->setText(QStringLiteral("x"));
  w.btnLogin->click();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, QStringLiteral("用户名太长：最多 104 个字节（一个汉字占 2 个字节）！"));
  EXPECT_FALSE(Db->ROSuperTcpChannel.Active());
}

// Where no program opens .xls files, the customer learns where the file was written.
TEST_F(F, AnExportNobodyOpensSaysWhereItWent) {
  Open("127.0.0.1:1");
  TfmMain& w = *Window;
  // With OnShellOpen cleared, ShellOpen goes to DesktopOpen. A false return produces a box naming
  // the path; a true return produces no box.
  w.OnShellOpen = nullptr;
  QStringList asked;
  w.DesktopOpen = [&](const QString& p) {
    asked << p;
    return false;
  };
  w.ShellOpen("/tmp/out/OutFile.xls");
  EXPECT_EQ(asked, QStringList{QStringLiteral("/tmp/out/OutFile.xls")});
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, QStringLiteral("已导出到文件：/tmp/out/OutFile.xls"));
  w.DesktopOpen = [](const QString&) { return true; };
  w.ShellOpen("/tmp/out/OutFile.xls");
  EXPECT_EQ(Boxes.size(), 1u);
}

TEST(VisualStyle, SapphireKamriIsOursAndAnUnknownStyleLeavesTheLook) {
  App();
  // The named style has a non-empty sheet. An unknown name returns false and leaves the
  // application's sheet as it was.
  EXPECT_FALSE(VisualStyleSheet(kSapphireKamri).isEmpty());
  const QString before = App().styleSheet();
  EXPECT_FALSE(SetVisualStyle(App(), QStringLiteral("No Such Style")));
  EXPECT_EQ(App().styleSheet(), before);
}

TEST(AppFolder, AnUnwritableProgramFolderFallsBackToTheUsersDataFolder) {
  App();
  QTemporaryDir dir;
  // A writable folder is chosen as given, with a trailing slash added.
  EXPECT_EQ(ChooseAppFolder(dir.path()), (dir.path() + "/").toStdString());
  // A folder nobody can write to, not even root: its parent is a plain file.
  QFile file(dir.filePath(QStringLiteral("plain")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // No one can create a folder beneath a plain file, so the choice must fall back into
  // AppLocalDataLocation. The rfind(..., 0) == 0 check is a prefix test.
  const QString locked = dir.filePath(QStringLiteral("plain/bin"));
  ASSERT_FALSE(FolderIsWritable(locked));
  const std::string chosen = ChooseAppFolder(locked);
  EXPECT_EQ(
      chosen.rfind(
          QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString(), 0),
      0u);
  EXPECT_EQ(chosen.back(), '/');
  EXPECT_TRUE(FolderIsWritable(QString::fromStdString(chosen)));
}

}  // namespace
}  // namespace tolvex::testing_app
