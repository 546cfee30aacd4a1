// TfmMain: the client's one window. A login panel (mlpLogin) in front of the work panel (mlp360)
// with two pages: adding keywords (tsBaiduAdd) and the keyword list (tsBaiduEffect) in the super
// grid. The window is the view of the shared workflows (TMainView): every handler runs the
// workflow of the same name, and the workflows talk to the user only through the calls below.
//
// Handlers run on the main thread and block it while their requests run; the window shows a
// busy cursor meanwhile, and pending paint events run where the workflows let messages run.
//
// The data module belongs to the caller and must outlive the window. Destroying the window runs
// BeginAppClose (running pooled work is waited for).
#pragma once

#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "workflows/main_view.h"
#include "workflows/main_workflows.h"

namespace tolvex {

class TClientDB;
class TSuperGrid;
class TSuperGridDBTableView;
class TGridColumn;
class TDataSetModel;
class TSuperGridSortFilterLink;

// A named grid style: the font (and text colour) a part of the grid is drawn with.
struct TGridStyle {
  QFont Font;
  QColor TextColor;
};

class TfmMain : public QWidget, public TMainView {
 public:
  static constexpr int kTagKeepFont = 200;

  TfmMain(TClientDB& db, std::string endpoint, QWidget* parent = nullptr);
  ~TfmMain() override;  // FormDestroy

  TMainWorkflows& Workflows() const { return *fWorkflows; }
  TDataSetModel& ListModel() const { return *fListModel; }

  // The list's header sort and filter row handed to the dataset (sorting and filtering on the
  // server for the paged list). Off by default: the grid filters what it holds.
  void SetServerSortFilter(bool on);
  TSuperGridSortFilterLink* ServerSortFilter() const { return fSortFilterLink.get(); }

  // The desktop's handler for an exported file; tests replace it so that nothing is launched.
  std::function<void(const QString& path)> OnShellOpen;
  // Opens a file with the desktop's handler; false when there is none (the default asks the
  // desktop; tests replace it). Used when OnShellOpen is not set.
  std::function<bool(const QString& path)> DesktopOpen;

  // ---- controls, by their names ----
  QWidget* mlpLogin;
  QLabel* MlSkinLabel1;
  QLabel* MlSkinLabel2;
  QLineEdit* eUser;
  QLineEdit* ePassW;
  QPushButton* btnLogin;
  QCheckBox* cbMiMa;
  QCheckBox* cbAutoLogin;
  QWidget* mlp360;
  QTabWidget* pcFootball;
  QWidget* tsBaiduAdd;
  QPlainTextEdit* mWordUrls;
  QLabel* Label2;
  QLabel* Label1;
  QLineEdit* eDSCode;
  QPushButton* btnAdd360;
  QProgressBar* pbar_Add;
  QWidget* tsBaiduEffect;
  TSuperGrid* grdBaiduXL_sh;
  TSuperGridDBTableView* svBaiduXL_sh;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QPushButton* btnPMExcel;
  QPushButton* btnDQ;
  QPushButton* btnSelectAll;
  QPushButton* btnAddMonth;
  QPushButton* btnSave;
  QWidget* pnlAmount;
  QLabel* Label3;
  QLineEdit* eAmount;
  QTimer* Timer_AutoLogin;
  QShortcut* scRefresh;  // F5
  QMap<QString, TGridStyle> cxStyles;
  TGridColumn* Column(const char* name) const;  // svBaiduXL_sh's columns by name

  // ---- TMainView ----
  void ShowInfo(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  bool AskYesNoOnTop(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  void SetClipboardText(const std::string& text) override;
  void SetProgress(int position, int max) override;
  void ProcessMessages() override;
  std::string UserText() const override;
  std::string PasswordText() const override;
  bool RememberPasswordChecked() const override;
  bool AutoLoginChecked() const override;
  void RestoreLoginControls(const std::string& user, const std::string& password,
                            bool rememberPassword, bool autoLogin) override;
  void SetLoginEnabled(bool enabled) override;
  void ShowWorkPanel() override;
  std::string GroupCodeText() const override;
  std::vector<std::string> KeywordLines() const override;
  void SetAdd360Enabled(bool enabled) override;
  std::string AmountText() const override;
  void SetAmountText(const std::string& text) override;
  std::string DQCaption() const override;
  void SetDQCaption(const std::string& caption) override;
  void SetSaveEnabled(bool enabled) override;
  void SetKeywordColumnEditable(bool editable) override;
  bool RecordShown(int recNo) const override;
  void BeginGridUpdate() override;
  void EndGridUpdate() override;
  void ExportGridToXls(const std::string& path) override;
  void ShellOpen(const std::string& path) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildLoginPanel();
  void BuildWorkPanel();
  void BuildAddPage();
  void BuildListPage();
  void BuildListColumns();
  void BuildStyles();
  void FormCreate();
  void FormShow();
  void ReplaceFonts();
  void FitDateColumns();
  void svBaiduXL_shCustomDrawCell(QPainter* canvas, struct TSuperDataCellViewInfo& cell,
                                  bool& done);
  // Runs a handler with the busy cursor; an error that escapes it is shown as the application's
  // error box.
  void RunHandler(const std::function<void()>& handler);
  void PlaceAmountPanel();

  std::unique_ptr<TMainWorkflows> fWorkflows;
  std::unique_ptr<TDataSetModel> fListModel;
  std::unique_ptr<TSuperGridSortFilterLink> fSortFilterLink;
  QMap<QString, TGridColumn*> fColumns;
  bool fShown = false;
  int fGridUpdates = 0;
};

}  // namespace tolvex
