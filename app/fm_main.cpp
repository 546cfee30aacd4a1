/*
 * Builds the main window in code: a login panel stacked over a work panel whose tab control holds
 * the keyword entry page and the keyword list grid, plus a balance panel floated over the tab row.
 * Each button, tab change and F5 press goes through RunHandler, which shows a busy cursor, turns
 * an escaping std::exception into an error box and calls the matching method on the owned
 * TMainWorkflows. The workflows in turn read and drive the controls through the TMainView
 * overrides at the end. Construction order matters: the workflows exist before the panels, the
 * grid's model wraps the workflows' dataset, and FormCreate runs last once every control exists.
 */
#include "app/fm_main.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app_values.h"
#include "app/message_boxes.h"
#include "grid/dataset_model.h"
#include "grid/grid_header_menu.h"
#include "grid/sort_filter_link.h"
#include "grid/super_grid.h"
#include "support/thread_pool.h"

namespace tolvex {

namespace {

// Background of both panels, applied through the palette and through a style sheet in Panel.
const QColor kMoneyGreen(0xC0, 0xDC, 0xC0);
const QColor kPurple(0x80, 0x00, 0x80);
// Every control gets this face at creation; ReplaceFonts later swaps it for UIFontName except on
// controls tagged kTagKeepFont.
const QString kDesignFace = QStringLiteral("宋体");

// The page control's tabs: 200 wide and 45 high whatever the style says.
class TFixedTabBar : public QTabBar {
 public:
  using QTabBar::QTabBar;

 protected:
  QSize tabSizeHint(int) const override { return QSize(200, 45); }
  QSize minimumTabSizeHint(int) const override { return QSize(200, 45); }
};

// Installs the fixed-size tab bar in its constructor, before any tab is added.
class TPageControl : public QTabWidget {
 public:
  explicit TPageControl(QWidget* parent) : QTabWidget(parent) { setTabBar(new TFixedTabBar(this)); }
};

// Sets the object name, an optional "tag" property and the design face; tag 0 sets no property, so
// ReplaceFonts reads it as 0. The object name is also what ReplaceFonts uses to tell window
// controls from the inner parts of controls.
template <class W>
W* Named(W* w, const char* name, int tag = 0) {
  w->setObjectName(QString::fromLatin1(name));
  if (tag) w->setProperty("tag", tag);
  QFont f = w->font();
  f.setFamily(kDesignFace);  // the design face (GB2312 character set) throughout
  w->setFont(f);
  return w;
}

// The style sheet selector is scoped to the panel's own object name, so child controls do not take
// on the background rule.
QWidget* Panel(QWidget* parent, const char* name) {
  auto* p = Named(new QWidget(parent), name);
  p->setAutoFillBackground(true);
  QPalette pal = p->palette();
  pal.setColor(QPalette::Window, kMoneyGreen);
  p->setPalette(pal);
  p->setAttribute(Qt::WA_StyledBackground, true);
  p->setStyleSheet(QStringLiteral("#%1 { background-color: %2; }")
                       .arg(QString::fromLatin1(name), kMoneyGreen.name()));
  return p;
}

// Pushes the wait cursor on construction and pops it on destruction, so every exit from RunHandler
// restores the cursor, including the path through the exception handler.
class TBusyCursor {
 public:
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

TfmMain::TfmMain(TClientDB& db, std::string endpoint, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("fmMain"));
  setAttribute(Qt::WA_StyledBackground, true);
  // The workflows come first because the build steps take their dataset (BuildListColumns) and
  // connect handlers that call into them.
  fWorkflows = std::make_unique<TMainWorkflows>(db, *this, std::move(endpoint));
  BuildStyles();
  // Siblings created later stack on top, so mlpLogin lands above mlp360; FormCreate also raises it
  // and hides mlp360.
  BuildWorkPanel();
  BuildLoginPanel();
  Timer_AutoLogin = new QTimer(this);
  Timer_AutoLogin->setObjectName(QStringLiteral("Timer_AutoLogin"));
  // Started by FormShow only when cbAutoLogin is checked; 1.5 s after the first show it clicks
  // btnLogin, so auto-login takes the same handler as a manual login.
  Timer_AutoLogin->setInterval(1500);
  Timer_AutoLogin->setSingleShot(false);
  connect(Timer_AutoLogin, &QTimer::timeout, this, [this] {
    Timer_AutoLogin->stop();  // fires once
    btnLogin->click();
  });
  // Last, because it sets the title, fonts and size and restores the login fields, which needs
  // every control built.
  FormCreate();
}

TfmMain::~TfmMain() {
  // FormDestroy: running pooled work ends before what the window created goes.
  BeginAppClose();
  // Teardown order: the sort/filter link goes first because it holds the view and the dataset. The
  // view is then detached from the model before the model is destroyed, so the grid never holds a
  // pointer to a freed model.
  fSortFilterLink.reset();
  if (svBaiduXL_sh) svBaiduXL_sh->SetDataModel(nullptr);
  fListModel.reset();
}

// ---- construction ----------------------------------------------------------------------------

void TfmMain::BuildStyles() {
  // Each style stores only a font; the colour stays invalid. ReplaceFonts later changes the family
  // of every style but cxStyleBandFont.
  auto style = [this](const char* name, int size, bool bold) {
    QFont f(kDesignFace);
    f.setPointSize(size);
    f.setBold(bold);
    cxStyles.insert(QString::fromLatin1(name), TGridStyle{f, QColor()});
  };
  style("cxStyleBandFont", 9, true);
  style("cxStyle2", 9, false);
  style("cxStyle3", 9, true);
  style("cxStyle4", 9, false);
  style("cxStyleDefault_10", 10, false);
  style("cxStyleDefault_12", 12, false);
}

void TfmMain::BuildLoginPanel() {
  mlpLogin = Panel(this, "mlpLogin");
  auto* box = new QWidget(mlpLogin);
  box->setObjectName(QStringLiteral("mlpLoginBox"));
  box->setAttribute(Qt::WA_StyledBackground, true);
  box->setStyleSheet(QStringLiteral(
      "#mlpLoginBox { background-color: #4f8a5b; border: 1px solid #3f7a4a; border-radius: 10px; }"
      "QLineEdit { min-height: 24px; }"
      "QCheckBox { color: #ffffff; }"));
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(40, 32, 48, 28);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(14);
  // The labels, edits and button are tagged to keep the design face through ReplaceFonts; the two
  // check boxes are not tagged, so they switch to UIFontName.
  auto whiteLabel = [&](const char* name, const QString& text) {
    auto* l = Named(new QLabel(text, box), name, kTagKeepFont);
    l->setStyleSheet(QStringLiteral("color: #ffffff; font-size: 11pt; font-weight: bold;"));
    return l;
  };
  MlSkinLabel1 = whiteLabel("MlSkinLabel1", QStringLiteral("用 户 名"));
  MlSkinLabel2 = whiteLabel("MlSkinLabel2", QStringLiteral("密    码"));
  eUser = Named(new QLineEdit(box), "eUser", kTagKeepFont);
  ePassW = Named(new QLineEdit(box), "ePassW", kTagKeepFont);
  ePassW->setEchoMode(QLineEdit::Password);
  ePassW->setPlaceholderText(QStringLiteral("Password"));
  eUser->setFixedWidth(200);
  ePassW->setFixedWidth(200);
  btnLogin = Named(new QPushButton(QStringLiteral("登  陆"), box), "btnLogin", kTagKeepFont);
  btnLogin->setFixedWidth(120);
  cbMiMa = Named(new QCheckBox(QStringLiteral("记住密码"), box), "cbMiMa");
  cbAutoLogin = Named(new QCheckBox(QStringLiteral("自动登陆"), box), "cbAutoLogin");
  grid->addWidget(MlSkinLabel1, 0, 0, Qt::AlignRight);
  grid->addWidget(eUser, 0, 1);
  grid->addWidget(MlSkinLabel2, 1, 0, Qt::AlignRight);
  grid->addWidget(ePassW, 1, 1);
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(cbMiMa);
  boxes->addSpacing(16);
  boxes->addWidget(cbAutoLogin);
  boxes->addStretch();
  grid->addLayout(boxes, 2, 1);
  grid->addWidget(btnLogin, 3, 1, Qt::AlignLeft);
  // The box sits in the centre cell of a 3x3 grid whose outer rows and columns stretch, which
  // keeps it centred as the window resizes.
  auto* outer = new QGridLayout(mlpLogin);
  outer->addWidget(box, 1, 1);
  outer->setRowStretch(0, 1);
  outer->setRowStretch(2, 1);
  outer->setColumnStretch(0, 1);
  outer->setColumnStretch(2, 1);
  // Login goes through RunHandler like every other action, so an exception thrown by the request
  // shows an error box instead of leaving the slot.
  connect(btnLogin, &QPushButton::clicked, this,
          [this] { RunHandler([this] { fWorkflows->btnLoginClick(); }); });
  // Enter in the password field clicks the button and so reaches the same handler.
  connect(ePassW, &QLineEdit::returnPressed, btnLogin, &QPushButton::click);
}

void TfmMain::BuildWorkPanel() {
  mlp360 = Panel(this, "mlp360");
  auto* lay = new QVBoxLayout(mlp360);
  lay->setContentsMargins(0, 5, 0, 0);
  // The tab bar is fixed at 45 pixels high; PlaceAmountPanel relies on that height and on the
  // layout's top margin of 5 to centre pnlAmount on the tab row.
  pcFootball = Named(new TPageControl(mlp360), "pcFootball");
  lay->addWidget(pcFootball);
  BuildAddPage();
  BuildListPage();
  // Not added to any layout: the panel floats over the right end of the tab row and is placed by
  // PlaceAmountPanel on each resize.
  pnlAmount = Named(new QWidget(mlp360), "pnlAmount");
  auto* al = new QHBoxLayout(pnlAmount);
  al->setContentsMargins(6, 4, 6, 4);
  Label3 =
      Named(new QLabel(QStringLiteral("当前账户剩余点卡："), pnlAmount), "Label3", kTagKeepFont);
  QPalette red = Label3->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  Label3->setPalette(red);
  Label3->setStyleSheet(QStringLiteral("color: #ff0000;"));
  eAmount = Named(new QLineEdit(pnlAmount), "eAmount", kTagKeepFont);
  eAmount->setReadOnly(true);
  eAmount->setAlignment(Qt::AlignCenter);
  eAmount->setFixedWidth(100);
  al->addWidget(Label3);
  al->addWidget(eAmount);
  pnlAmount->adjustSize();
  // Tab changes go to the workflows; FormCreate blocks signals when it selects the first page, so
  // no change reaches them before login.
  connect(pcFootball, &QTabWidget::currentChanged, this, [this](int index) {
    RunHandler([this, index] { fWorkflows->pcFootballChange(index); });
  });
  // F5: the balance again, and on the list page the list too.
  scRefresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
  scRefresh->setContext(Qt::WindowShortcut);
  connect(scRefresh, &QShortcut::activated, this, [this] {
    if (!mlp360->isVisible()) return;  // not logged in yet
    RunHandler([this] { fWorkflows->Refresh(pcFootball->currentIndex()); });
  });
}

void TfmMain::BuildAddPage() {
  // Created without a parent; addTab reparents the page into pcFootball.
  tsBaiduAdd = Named(new QWidget, "tsBaiduAdd", kTagKeepFont);
  pcFootball->addTab(tsBaiduAdd, QStringLiteral("百度下拉加词"));
  auto* lay = new QGridLayout(tsBaiduAdd);
  Label2 = Named(new QLabel(QStringLiteral("词条格式：关键词（一行一个）"), tsBaiduAdd), "Label2",
                 kTagKeepFont);
  mWordUrls = Named(new QPlainTextEdit(tsBaiduAdd), "mWordUrls");
  // No wrapping, so each keyword stays on one visual line, matching how KeywordLines splits the
  // text.
  mWordUrls->setLineWrapMode(QPlainTextEdit::NoWrap);
  mWordUrls->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mWordUrls->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Label1 = Named(new QLabel(QStringLiteral("词条分组："), tsBaiduAdd), "Label1", kTagKeepFont);
  eDSCode = Named(new QLineEdit(tsBaiduAdd), "eDSCode", kTagKeepFont);
  eDSCode->setFixedWidth(180);
  btnAdd360 =
      Named(new QPushButton(QStringLiteral("加  词"), tsBaiduAdd), "btnAdd360", kTagKeepFont);
  btnAdd360->setFixedWidth(120);
  pbar_Add = Named(new QProgressBar(tsBaiduAdd), "pbar_Add");
  pbar_Add->setRange(0, 100);
  auto* side = new QVBoxLayout;
  auto* group = new QHBoxLayout;
  group->addWidget(Label1);
  group->addWidget(eDSCode);
  side->addLayout(group);
  side->addSpacing(12);
  side->addWidget(btnAdd360, 0, Qt::AlignLeft);
  side->addStretch();
  lay->addWidget(Label2, 0, 0);
  lay->addWidget(mWordUrls, 1, 0);
  lay->addLayout(side, 1, 1);
  // The progress bar spans both columns, and the stretch on column 0 gives the memo all the spare
  // width.
  lay->addWidget(pbar_Add, 2, 0, 1, 2);
  lay->setColumnStretch(0, 1);
  connect(btnAdd360, &QPushButton::clicked, this,
          [this] { RunHandler([this] { fWorkflows->btnAdd360Click(); }); });
}

void TfmMain::BuildListPage() {
  tsBaiduEffect = Named(new QWidget, "tsBaiduEffect", kTagKeepFont);
  pcFootball->addTab(tsBaiduEffect, QStringLiteral("已添加词列表"));
  auto* lay = new QVBoxLayout(tsBaiduEffect);
  auto* buttons = new QHBoxLayout;
  auto button = [&](const char* name, const QString& text) {
    auto* b = Named(new QPushButton(text, tsBaiduEffect), name, kTagKeepFont);
    buttons->addWidget(b);
    return b;
  };
  btnPMExcel = button("btnPMExcel", QStringLiteral("导出到 Excel"));
  btnDQ = button("btnDQ", QStringLiteral("一周内到期"));
  btnSelectAll = button("btnSelectAll", QStringLiteral("全  选"));
  btnAddMonth = button("btnAddMonth", QStringLiteral("充值一个月"));
  btnSave = button("btnSave", QStringLiteral("保存关键词修改"));
  // Starts disabled; the workflows enable it through SetSaveEnabled.
  btnSave->setEnabled(false);
  buttons->addStretch();
  auto helpLabel = [&](const char* name, const QString& text) {
    auto* l = Named(new QLabel(text, tsBaiduEffect), name, kTagKeepFont);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, kPurple);
    l->setPalette(pal);
    l->setStyleSheet(QStringLiteral("color: #800080;"));
    return l;
  };
  Label4 = helpLabel("Label4", QStringLiteral("1、加词当天可改"));
  Label5 = helpLabel(
      "Label5",
      QStringLiteral("2、加词从第2天开始锁定刷词期（最长7天）, 7天到了如果词还没出下拉则可以修改"));
  Label6 = helpLabel("Label6", QStringLiteral("3、出下拉后锁定10天有利于稳定效果"));
  grdBaiduXL_sh = Named(new TSuperGrid(tsBaiduEffect), "grdBaiduXL_sh");
  // The view belongs to the grid; this window only keeps a pointer to it.
  svBaiduXL_sh = grdBaiduXL_sh->View();
  svBaiduXL_sh->setObjectName(QStringLiteral("svBaiduXL_sh"));
  lay->addLayout(buttons);
  auto* help = new QHBoxLayout;
  help->addWidget(Label4);
  help->addSpacing(16);
  help->addWidget(Label5);
  help->addSpacing(16);
  help->addWidget(Label6);
  help->addStretch();
  lay->addLayout(help);
  lay->addWidget(grdBaiduXL_sh, 1);
  // Columns are created once the grid exists and before the buttons are connected.
  BuildListColumns();
  connect(btnPMExcel, &QPushButton::clicked, this,
          [this] { RunHandler([this] { fWorkflows->btnPMExcelClick(); }); });
  connect(btnDQ, &QPushButton::clicked, this,
          [this] { RunHandler([this] { fWorkflows->btnDQClick(); }); });
  connect(btnSelectAll, &QPushButton::clicked, this,
          [this] { RunHandler([this] { fWorkflows->btnSelectAllClick(); }); });
  connect(btnAddMonth, &QPushButton::clicked, this,
          [this] { RunHandler([this] { fWorkflows->btnAddMonthClick(); }); });
  connect(btnSave, &QPushButton::clicked, this,
          [this] { RunHandler([this] { fWorkflows->btnSaveClick(); }); });
}

void TfmMain::BuildListColumns() {
  TSuperGridDBTableView* v = svBaiduXL_sh;
  // The dataset belongs to the workflows and the model wraps it. fWorkflows is declared before
  // fListModel and the destructor resets the model explicitly, so the dataset outlives the model.
  ThDataSet& list = fWorkflows->qryBaiduXL_sh;
  fListModel = std::make_unique<TDataSetModel>(list);
  // A keyword typed into the grid is checked before the field takes it: the field would keep "?"
  // for what the code page cannot hold.
  fListModel->OnValidateText = [this](TField& field, const QString& text) {
    // Only edits to keyword2 are checked; returning false rejects the typed text. The workflow
    // gets both the current value and the new text.
    if (field.FieldName() != "keyword2") return true;
    return fWorkflows->AcceptKeywordEdit(field.AsString(), text.toStdString());
  };
  v->SetDataModel(fListModel.get());
  v->SetFilterRowVisible(true);
  v->SetFilterRowSeparatorColor(QColor(255, 255, 0));
  v->SetFooterVisible(true);
  v->GroupByBoxVisible = false;
  v->SetzShowRecNo(true);
  v->GoToNextCellOnEnter = true;
  // The header menu, and sorting by a header click by the text shown, with the indicator.
  grdBaiduXL_sh->PopupMenuAttached = true;
  v->SortByDisplayText = true;
  v->SetHeaderClickSorting(true);
  // Grid exports go to OutFile under the session's program folder, which FormCreate creates.
  grdBaiduXL_sh->ExportFolder =
      QString::fromStdString(SessionAppPath()) + QStringLiteral("OutFile/");
  // Grid errors and file opening use the same error box and ShellOpen as the workflows, so
  // replacing OnShellOpen also covers exports started from the grid.
  grdBaiduXL_sh->UserInterface.ShowError = [](const QString& t) { ShowErrorBox(t); };
  grdBaiduXL_sh->UserInterface.OpenFile = [this](const QString& path) {
    ShellOpen(path.toStdString());
  };

  // One row per column, in display order. Name is the key in fColumns that Column and
  // FitDateColumns look up, and Field is the dataset field the column binds to.
  enum Editor { Check, Text };
  struct ColumnSetting {
    const char* Name;
    const char* Field;
    Editor Kind;
    bool ReadOnly;
    int Width;  // 0: the default
    bool Fixed;
    bool Centred;
  };
  const ColumnSetting columns[] = {
      {"svBaiduXL_shSelectFlag", "SelectFlag", Check, false, 62, false, false},
      {"svBaiduXL_shrec_id", "rec_id", Text, true, 0, false, false},
      {"svBaiduXL_shDSCode", "DSCode", Text, true, 103, true, false},
      {"svBaiduXL_shkeyword2", "keyword2", Text, false, 310, true, false},
      {"svBaiduXL_shTimeStart", "TimeStart", Text, true, 136, true, false},
      {"svBaiduXL_shTimeEnd", "TimeEnd", Text, true, 136, true, false},
      {"svBaiduXL_shRemainDays", "RemainDays", Text, true, 77, false, false},
      {"svBaiduXL_shmBaiduDown", "mBaiduDown", Check, true, 70, true, false},
      {"svBaiduXL_shmBaiduNum1", "mBaiduNum", Text, true, 0, false, true},
      {"svBaiduXL_shmBaiduPos", "mBaiduPos", Text, true, 70, true, true},
  };
  for (const ColumnSetting& s : columns) {
    TSuperDBColumn* c = v->CreateColumn();
    c->DataBinding().SetFieldName(QString::fromLatin1(s.Field));
    // The caption comes from the field's display label when the dataset has that field; otherwise
    // it stays as CreateColumn left it.
    if (TField* f = list.FindField(s.Field)) c->Caption = QString::fromStdString(f->DisplayLabel());
    c->HeaderAlignment = Qt::AlignCenter;
    if (s.Kind == Check) {
      auto& p = c->SetProperties<TCheckBoxProperties>();
      // A toggle is written to the record at once, and a null value draws as unchecked.
      p.ImmediatePost = true;
      p.NullAsUnchecked = true;
      p.ReadOnly = s.ReadOnly;
    } else {
      auto& p = c->SetProperties<TTextEditProperties>();
      p.ReadOnly = s.ReadOnly;
      if (s.Centred) p.Alignment = Qt::AlignCenter;
    }
    // Width 0 keeps the default width; columns marked Fixed also get their width as a minimum.
    if (s.Width) {
      c->SetWidth(s.Width);
      if (s.Fixed || s.Width == 62 || s.Width == 77) {
        if (s.Fixed) c->SetMinWidth(s.Width);
      }
    }
    c->SetFixedWidth(s.Fixed);
    // rec_id stays bound to the data but is hidden and left out of the column customization list.
    if (std::string_view(s.Field) == "rec_id") {
      c->SetVisible(false);
      c->VisibleForCustomization = false;
    }
    fColumns.insert(QString::fromLatin1(s.Name), c);
  }
  v->OnCustomDrawCell = [this](TSuperGridDBTableView&, QPainter* canvas,
                               TSuperDataCellViewInfo& cell,
                               bool& done) { svBaiduXL_shCustomDrawCell(canvas, cell, done); };
}

// Returns nullptr for an unknown name, and callers check for it.
TGridColumn* TfmMain::Column(const char* name) const {
  return fColumns.value(QString::fromLatin1(name), nullptr);
}

// ---- the form's events -------------------------------------------------------------------------

void TfmMain::FormCreate() {
  const TVersionRecord version = ExecutableVersion();
  setWindowTitle(MainCaption(AppTitle, version));
  // Checked once at creation; ReplaceFonts below applies whichever face was chosen.
  if (QFontDatabase::families().contains(QStringLiteral("微软雅黑")))
    UIFontName = QStringLiteral("微软雅黑");
  // The application's title is AppTitle, but it is not given to Qt as the display name: Qt
  // would append it to every caption ("提示 — zuvi(rud)"), and the captions are exact texts.
  fWorkflows->fTaskType = 18;
  pbar_Add->setValue(0);
  mlpLogin->raise();
  // Covered is not enough: Tab would still walk into the work panel's controls.
  mlp360->hide();
  // Signals are blocked so that choosing the first page does not run pcFootballChange before
  // login.
  pcFootball->blockSignals(true);
  pcFootball->setCurrentWidget(tsBaiduAdd);
  pcFootball->blockSignals(false);
  // Runs after every control exists, so findChildren reaches each one.
  ReplaceFonts();
  // The client area, centred on the desktop.
  resize(1223, 721);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    // Puts the window's centre on the centre of the available area: with 1920x1040 available at
    // the origin, the top-left lands at (960-611, 520-360) = (349, 160).
    move(avail.center() - QPoint(1223 / 2, 721 / 2));
  }
  QPalette pal = palette();
  // The window background takes the application's button colour.
  pal.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  setPalette(pal);
  // "OutFile" beside the program; the restore of the login controls and the list's parameter.
  QDir().mkpath(QString::fromStdString(SessionAppPath()) + QStringLiteral("OutFile"));
  fWorkflows->RestoreLoginControls();
}

void TfmMain::ReplaceFonts() {
  // Controls tagged 200 keep the design face; the others, and the window itself, take UIFontName.
  QFont own = font();
  own.setFamily(UIFontName);
  setFont(own);
  for (QWidget* w : findChildren<QWidget*>()) {
    if (w->property("tag").toInt() == kTagKeepFont) continue;
    if (w->objectName().isEmpty()) continue;  // parts of controls, not controls of the window
    QFont f = w->font();
    f.setFamily(UIFontName);
    w->setFont(f);
  }
  // Every grid style but the header band font takes UIFontName. The data font then comes from
  // cxStyle2 and the header font from cxStyleBandFont, which stays in the design face, bold and 9
  // point.
  for (auto it = cxStyles.begin(); it != cxStyles.end(); ++it)
    if (it.key() != QStringLiteral("cxStyleBandFont")) it->Font.setFamily(UIFontName);
  svBaiduXL_sh->setFont(cxStyles.value(QStringLiteral("cxStyle2")).Font);
  svBaiduXL_sh->horizontalHeader()->setFont(cxStyles.value(QStringLiteral("cxStyleBandFont")).Font);
  // Column widths depend on the font just set, so this must follow the font changes.
  FitDateColumns();
}

void TfmMain::FitDateColumns() {
  // Keywords in the drop-down are drawn bold: the date columns take the bold text whole in the
  // font the grid now uses (136 pixels are too few for some faces).
  QFont bold = svBaiduXL_sh->font();
  bold.setBold(true);
  // The sample gives the width a full date-time string needs in bold. Columns already that wide
  // are left alone; for the others the minimum grows with the width, so they cannot be dragged
  // narrower than the text.
  const int need = svBaiduXL_sh->ColumnWidthForText(QStringLiteral("2026-12-14 02:14:00"), bold);
  for (const char* name : {"svBaiduXL_shTimeStart", "svBaiduXL_shTimeEnd"}) {
    TGridColumn* c = Column(name);
    if (!c || c->Width() >= need) continue;
    c->SetMinWidth(need);
    c->SetWidth(need);
  }
}

void TfmMain::FormShow() {
  // Focus goes to the first empty login field, or to the button when both fields are filled.
  if (eUser->text().isEmpty())
    eUser->setFocus();
  else if (ePassW->text().isEmpty())
    ePassW->setFocus();
  else
    btnLogin->setFocus();
  // Sets the list query's UserName parameter to 0 before any login.
  fWorkflows->qryBaiduXL_sh.Params.ParamByName("UserName").SetValue(Variant(int64_t(0)));
  // Auto-login can start only here, and FormShow runs once.
  if (cbAutoLogin->isChecked()) Timer_AutoLogin->start();
}

void TfmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // showEvent can fire again whenever the window is shown again; fShown limits FormShow to the
  // first time.
  if (!fShown) {
    fShown = true;
    FormShow();
  }
}

void TfmMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Both panels fill the whole window and overlap; which one the user sees depends on FormCreate
  // and ShowWorkPanel.
  mlpLogin->setGeometry(rect());
  mlp360->setGeometry(rect());
  PlaceAmountPanel();
}

void TfmMain::PlaceAmountPanel() {
  pnlAmount->adjustSize();
  const QSize s = pnlAmount->sizeHint();
  // Right-aligned 8 pixels from mlp360's edge and centred in the 45-pixel tab row below the
  // 5-pixel top margin: a panel 30 high lands at y = 5 + 7 = 12.
  pnlAmount->setGeometry(mlp360->width() - s.width() - 8, 5 + (45 - s.height()) / 2, s.width(),
                         s.height());
  // Raised so the panel stays above pcFootball, which shares its parent.
  pnlAmount->raise();
}

void TfmMain::svBaiduXL_shCustomDrawCell(QPainter*, TSuperDataCellViewInfo& cell, bool&) {
  // Every cell of a keyword that already shows in the drop-down: blue and bold.
  const int column = svBaiduXL_sh->ModelColumnOfField(QStringLiteral("mBaiduDown"));
  // The column lookup gives a negative index when the field is missing; such cells, and cells with
  // no record, draw unchanged.
  if (column < 0 || cell.Record.RecordIndex < 0) return;
  // Reads the record's mBaiduDown value whatever column is being drawn, so the whole row gets the
  // style.
  const QVariant v = fListModel->index(cell.Record.RecordIndex, column).data(Qt::EditRole);
  // A missing or null value counts as not shown.
  if (v.isValid() && !v.isNull() && v.toBool()) {
    cell.TextColor = QColor(0, 0, 255);
    cell.Font.setBold(true);
  }
}

void TfmMain::RunHandler(const std::function<void()>& handler) {
  TBusyCursor busy;
  // Only std::exception is caught here; anything else propagates after busy's destructor pops the
  // cursor.
  try {
    handler();
  } catch (const std::exception& e) {
    // The cursor is lifted while the error box is up and pushed again afterwards, so busy's
    // destructor pops the matching entry.
    QApplication::restoreOverrideCursor();
    ShowErrorBox(QString::fromUtf8(e.what()));
    QApplication::setOverrideCursor(Qt::WaitCursor);
  }
}

void TfmMain::SetServerSortFilter(bool on) {
  // When a link already exists, turning it on again keeps it; turning it off destroys it.
  if (on && !fSortFilterLink) {
    // A reopen by the sort or the filter runs the template itself, so the list names its
    // database (the page's own loading passes it with the named query).
    ThDataSet& list = fWorkflows->qryBaiduXL_sh;
    if (list.zFlagAppID == 0) list.zFlagAppID = TMainWorkflows::kKeywordAppID;
    fSortFilterLink =
        std::make_unique<TSuperGridSortFilterLink>(*svBaiduXL_sh, fWorkflows->qryBaiduXL_sh);
    fSortFilterLink->OnError = [](const std::string& t) {
      ShowErrorBox(QString::fromStdString(t));
    };
  } else if (!on) {
    fSortFilterLink.reset();
  }
}

// ---- TMainView ---------------------------------------------------------------------------------

namespace {
QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

void TfmMain::ShowInfo(const std::string& text) {
  ShowInfoBox(Q(text));
}
bool TfmMain::AskYesNo(const std::string& text) {
  return AskYesNoBox(Q(text));
}
bool TfmMain::AskYesNoOnTop(const std::string& text) {
  return AskYesNoOnTopBox(Q(text));
}
void TfmMain::ShowMessage(const std::string& text) {
  ShowPlainMessageBox(Q(text));
}
void TfmMain::SetClipboardText(const std::string& text) {
  QGuiApplication::clipboard()->setText(Q(text));
}

void TfmMain::SetProgress(int position, int max) {
  // The maximum is set first because QProgressBar ignores a value outside the current range.
  pbar_Add->setMaximum(max);
  pbar_Add->setValue(position);
}

void TfmMain::ProcessMessages() {
  // Runs pending events in the middle of a handler, so painting and progress appear during long
  // work; user input queued meanwhile is delivered too.
  QCoreApplication::processEvents();
}

std::string TfmMain::UserText() const {
  return eUser->text().toStdString();
}
std::string TfmMain::PasswordText() const {
  return ePassW->text().toStdString();
}
bool TfmMain::RememberPasswordChecked() const {
  return cbMiMa->isChecked();
}
bool TfmMain::AutoLoginChecked() const {
  return cbAutoLogin->isChecked();
}

void TfmMain::RestoreLoginControls(const std::string& user, const std::string& password,
                                   bool rememberPassword, bool autoLogin) {
  cbMiMa->setChecked(rememberPassword);
  cbAutoLogin->setChecked(autoLogin);
  eUser->setText(Q(user));
  ePassW->setText(Q(password));
}

void TfmMain::SetLoginEnabled(bool enabled) {
  btnLogin->setEnabled(enabled);
}

// Shows and raises the work panel, then hides the login panel so Tab no longer reaches its
// controls.
void TfmMain::ShowWorkPanel() {
  mlp360->setVisible(true);
  mlp360->raise();
  mlpLogin->hide();
}

std::string TfmMain::GroupCodeText() const {
  return eDSCode->text().toStdString();
}

std::vector<std::string> TfmMain::KeywordLines() const {
  // As a memo counts its lines: a final line break opens no further line.
  const QString text = mWordUrls->toPlainText();
  std::vector<std::string> lines;
  if (text.isEmpty()) return lines;
  QStringList parts = text.split(QLatin1Char('\n'));
  // "a\nb\n" gives ["a", "b"], "a\n\nb" gives ["a", "", "b"], a lone "\n" gives one empty line,
  // and empty text gives none. A trailing '\r' is trimmed from each line.
  if (parts.size() > 1 && parts.back().isEmpty()) parts.removeLast();
  for (QString& p : parts) {
    if (p.endsWith(QLatin1Char('\r'))) p.chop(1);
    lines.push_back(p.toStdString());
  }
  return lines;
}

void TfmMain::SetAdd360Enabled(bool enabled) {
  btnAdd360->setEnabled(enabled);
}
std::string TfmMain::AmountText() const {
  return eAmount->text().toStdString();
}
void TfmMain::SetAmountText(const std::string& text) {
  eAmount->setText(Q(text));
}
std::string TfmMain::DQCaption() const {
  return btnDQ->text().toStdString();
}
void TfmMain::SetDQCaption(const std::string& caption) {
  btnDQ->setText(Q(caption));
}
void TfmMain::SetSaveEnabled(bool enabled) {
  btnSave->setEnabled(enabled);
}

void TfmMain::SetKeywordColumnEditable(bool editable) {
  if (TGridColumn* c = Column("svBaiduXL_shkeyword2")) {
    // A missing column is ignored, and nothing is written when the column is already in the
    // requested state.
    if (c->Properties().ReadOnly == !editable) return;
    c->Properties().ReadOnly = !editable;
  }
}

void TfmMain::BeginGridUpdate() {
  // Calls nest: only the outermost Begin/End pair suspends and resumes the model and painting.
  if (fGridUpdates++ == 0) {
    fListModel->BeginUpdate();
    svBaiduXL_sh->setUpdatesEnabled(false);
  }
}

void TfmMain::EndGridUpdate() {
  // A surplus End is ignored because the count never drops below zero.
  if (fGridUpdates > 0 && --fGridUpdates == 0) {
    fListModel->EndUpdate();
    svBaiduXL_sh->setUpdatesEnabled(true);
  }
}

void TfmMain::ExportGridToXls(const std::string& path) {
  ExportViewToXls(*svBaiduXL_sh, Q(path));
}

void TfmMain::ShellOpen(const std::string& path) {
  // When set, OnShellOpen replaces the whole open, including the message shown when the file
  // cannot be opened.
  if (OnShellOpen) {
    OnShellOpen(Q(path));
    return;
  }
  // Where no program is registered for the file, the customer still learns where it went.
  const bool opened =
      DesktopOpen ? DesktopOpen(Q(path)) : QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path)));
  if (!opened) {
    // The %s in the message template becomes the path with native separators.
    const QString text = QString::fromUtf8(TMainWorkflows::kExportedNoOpener)
                             .replace(QStringLiteral("%s"), QDir::toNativeSeparators(Q(path)));
    ShowInfoBox(text);
  }
}

bool TfmMain::RecordShown(int recNo) const {
  // recNo counts from 1 and the view takes a 0-based model row, so record 1 is row 0.
  return svBaiduXL_sh->ModelRowShown(recNo - 1);
}

}  // namespace tolvex
