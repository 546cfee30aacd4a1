/*
 * Turns a fixed list of operations into the column-header menu and runs the chosen one against a
 * context of view, column and grid. Build asks each operation once whether it is visible and
 * enabled. Each action's handler keeps the whole operation list alive through a shared pointer and
 * rebuilds the context when triggered. Export goes through ChooseExportFile for a replaceable
 * name, then ExportViewToXls, which copies the view's visible columns and rows into a TXlsWriter.
 * PopupHeaderMenu shows the menu through QMenu::exec or through a runner set for tests.
 */
#include "grid/grid_header_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <filesystem>
#include <functional>
#include <system_error>

#include "grid/super_grid.h"
#include "platform/xls/xls_writer.h"

namespace tolvex {

namespace {

TGridUserInterface& UiOf(THeaderMenuContext& c) {
  // Views outside a grid share one interface, made by Default(nullptr) on first use.
  static TGridUserInterface fallback = TGridUserInterface::Default(nullptr);
  return c.Grid ? c.Grid->UserInterface : fallback;
}

class TStdOperation : public ThGridPopupMenuOperation {
 public:
  TStdOperation(QString caption, std::function<void(THeaderMenuContext&)> run,
                std::function<bool(const THeaderMenuContext&)> enabled = nullptr)
      : fCaption(std::move(caption)), fRun(std::move(run)), fEnabled(std::move(enabled)) {}
  QString Caption() const override { return fCaption; }
  bool Enabled(const THeaderMenuContext& c) const override { return !fEnabled || fEnabled(c); }
  void Execute(THeaderMenuContext& c) override { fRun(c); }

 private:
  QString fCaption;
  std::function<void(THeaderMenuContext&)> fRun;
  std::function<bool(const THeaderMenuContext&)> fEnabled;
};

// Deletes what it can and returns true only when something is still at the path after the attempt.
// symlink_status looks at a link itself, so a link, even a dangling one, counts as present and is
// removed, not its target. Errors go to ec, and a status that cannot be read counts as absent.
bool ExistsUndeletable(const QString& path) {
  std::error_code ec;
  const std::filesystem::path p = path.toStdString();
  if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return false;
  std::filesystem::remove(p, ec);
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

TDateTime ToDateTime(const QDateTime& dt) {
  static const QDate base(1899, 12, 30);
  const QDateTime local = dt.toLocalTime();
  // Converts to local time first, then adds the time of day to the day count: 1900-01-01 18:00
  // local gives 2 + 0.75 = 2.75.
  return double(base.daysTo(local.date())) + local.time().msecsSinceStartOfDay() / 86400000.0;
}

void AddValue(TXlsWriter& w, const QVariant& v) {
  if (!v.isValid() || v.isNull()) {
    w.AddEmpty();
    return;
  }
  // Every numeric type goes in as a double, dates and times go in as serial day values, and
  // anything else goes in as its text.
  switch (v.typeId()) {
    case QMetaType::Bool:
      w.AddBoolean(v.toBool());
      return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Double:
    case QMetaType::Float:
      w.AddNumber(v.toDouble());
      return;
    // An invalid date or time is a null value of its type.
    case QMetaType::QDateTime:
      if (!v.toDateTime().isValid()) return w.AddEmpty();
      w.AddDateTime(ToDateTime(v.toDateTime()));
      return;
    case QMetaType::QDate:
      if (!v.toDate().isValid()) return w.AddEmpty();
      w.AddDate(double(QDate(1899, 12, 30).daysTo(v.toDate())));
      return;
    case QMetaType::QTime:
      if (!v.toTime().isValid()) return w.AddEmpty();
      // A time alone is only the fraction of a day: 06:00 gives 0.25.
      w.AddDateTime(v.toTime().msecsSinceStartOfDay() / 86400000.0);
      return;
    default:
      w.AddText(v.toString().toStdString());
  }
}

}  // namespace

QString TcxGridShowColumnFieldName::Caption() const {
  return QStringLiteral("显示字段名称");
}

void TcxGridShowColumnFieldName::Execute(THeaderMenuContext& c) {
  auto* binding = dynamic_cast<TSuperDBColumnDataBinding*>(&c.Column.DataBinding());
  if (!binding) return;
  UiOf(c).ShowMessage(binding->FieldName() + QStringLiteral(" -- ") +
                      QString::number(c.Column.Index()));
}

QString TcxGridPrint2Excel::Caption() const {
  return QStringLiteral("列表导出 Excel");
}

void TcxGridPrint2Excel::Execute(THeaderMenuContext& c) {
  TGridUserInterface& ui = UiOf(c);
  if (!ui.AskYesNo(QStringLiteral("是否确定对列表进行打印操作？"), QStringLiteral("询问"))) return;
  QString folder = c.Grid ? c.Grid->ExportFolder
                          : QCoreApplication::applicationDirPath() + QStringLiteral("/OutFile/");
  QString path;
  if (!ChooseExportFile(folder, path)) {
    // path names the last file name tried.
    ui.ShowInfo(QStringLiteral("无法覆盖目的文件：") + path, QStringLiteral("提示"));
    return;
  }
  // Errors from the writing are not caught here.
  ExportViewToXls(c.View, path);
  ui.OpenFile(path);
}

bool ChooseExportFile(const QString& folder, QString& path) {
  QString dir = folder;
  if (!dir.isEmpty() && !dir.endsWith(QLatin1Char('/')) && !dir.endsWith(QLatin1Char('\\')))
    dir += QLatin1Char('/');
  path = dir + QStringLiteral("OutFile.xls");
  // Checking deletes each replaceable file it meets: with OutFile.xls undeletable and OutFile1.xls
  // a plain file, OutFile1.xls is removed and chosen.
  if (ExistsUndeletable(path)) {
    for (int n = 1; n <= 20; ++n) {
      path = dir + QStringLiteral("OutFile") + QString::number(n) + QStringLiteral(".xls");
      if (!ExistsUndeletable(path)) break;
    }
  }
  // Checks the chosen name once more; after twenty failures path stays at OutFile20.xls and this
  // returns false.
  return !ExistsUndeletable(path);
}

void ExportViewToXls(TSuperGridDBTableView& view, const QString& path) {
  // modelColumns keeps the same order as the header's columns, so each row's cells line up with
  // them.
  const std::vector<TGridColumn*> columns = view.VisibleColumnsInOrder();
  std::vector<TXlsColumn> xlsColumns;
  std::vector<int> modelColumns;
  QHeaderView* header = view.horizontalHeader();
  for (TGridColumn* c : columns) {
    const int s = c->ModelColumn();
    xlsColumns.push_back(
        {c->Caption.toStdString(), TXlsColumn::PixelsToChars(header->sectionSize(s))});
    modelColumns.push_back(s);
  }
  TXlsWriter w(std::move(xlsColumns));
  QAbstractItemModel* rows = view.ViewModel();
  const int count = rows->rowCount();
  w.ReserveRows(size_t(count));
  for (int r = 0; r < count; ++r) {
    w.BeginRow();
    // EditRole gives the model's typed value rather than the display text, so AddValue can write
    // numbers and dates as such.
    for (int s : modelColumns) AddValue(w, rows->index(r, s).data(Qt::EditRole));
  }
  w.SaveToFile(path.toStdString());
}

ThGridPopupMenuOperations::ThGridPopupMenuOperations() {
  auto sortBy = [](Qt::SortOrder order) {
    return [order](THeaderMenuContext& c) {
      // A column with no model column (a negative one) is not sorted.
      if (c.Column.ModelColumn() >= 0) c.View.sortByColumn(c.Column.ModelColumn(), order);
    };
  };
  fItems.push_back(
      std::make_unique<TStdOperation>(QStringLiteral("升序排序"), sortBy(Qt::AscendingOrder)));
  fItems.push_back(
      std::make_unique<TStdOperation>(QStringLiteral("降序排序"), sortBy(Qt::DescendingOrder)));
  fItems.push_back(std::make_unique<TStdOperation>(
      QStringLiteral("清除排序"),
      [](THeaderMenuContext& c) {
        // Column -1 returns the proxy to the source model's order; the sort indicator is hidden by
        // hand.
        c.View.ViewModel()->sort(-1);
        c.View.horizontalHeader()->setSortIndicatorShown(false);
      },
      [](const THeaderMenuContext& c) {
        // The test treats the view's model as a QSortFilterProxyModel and enables clearing only
        // while it has a sort column.
        return static_cast<QSortFilterProxyModel*>(c.View.ViewModel())->sortColumn() >= 0;
      }));
  fItems.push_back(std::make_unique<TStdOperation>(
      QStringLiteral("隐藏此列"), [](THeaderMenuContext& c) { c.Column.SetVisible(false); }));
  fItems.push_back(std::make_unique<TStdOperation>(
      QStringLiteral("最佳宽度"),
      [](THeaderMenuContext& c) {
        const int s = c.Column.ModelColumn();
        if (s < 0) return;
        c.View.resizeColumnToContents(s);  // measures the rows on screen, not all of them
        c.Column.SetWidth(c.View.horizontalHeader()->sectionSize(s));
      },
      [](const THeaderMenuContext& c) { return !c.Column.FixedWidth(); }));
  // Only the first of these two has BeginGroup, so one separator sits above the pair.
  fItems.push_back(std::make_unique<TcxGridShowColumnFieldName>());
  fItems.push_back(std::make_unique<TcxGridPrint2Excel>());
}

std::unique_ptr<QMenu> ThGridStdHeaderMenu::Build(TSuperGridDBTableView& view,
                                                  TGridColumn& column) {
  auto menu = std::make_unique<QMenu>();
  // Shared so that the actions' handlers keep the operations, and with them raw, alive after Build
  // returns.
  auto operations = std::make_shared<ThGridPopupMenuOperations>();
  TSuperGrid* grid = view.Grid();
  THeaderMenuContext probe{view, column, grid};
  for (const auto& op : operations->Items()) {
    if (!op->Visible(probe)) continue;
    if (op->BeginGroup()) menu->addSeparator();
    QAction* a = menu->addAction(op->Caption());
    a->setEnabled(op->Enabled(probe));
    ThGridPopupMenuOperation* raw = op.get();
    QPointer<TSuperGridDBTableView> v(&view);
    // The action is the connection's context, so the handler goes away with the action; v becomes
    // null once the view is destroyed.
    QObject::connect(a, &QAction::triggered, a, [operations, raw, v, &column, grid] {
      if (!v) return;
      THeaderMenuContext c{*v, column, grid};
      try {
        raw->Execute(c);
      } catch (const Exception& e) {
        UiOf(c).ShowError(QString::fromStdString(e.Message()));
      }
    });
  }
  return menu;
}

namespace {
std::function<void(QMenu&, const QPoint&)>& MenuRunner() {
  static std::function<void(QMenu&, const QPoint&)> runner;
  return runner;
}
}  // namespace

void SetHeaderMenuRunnerForTesting(std::function<void(QMenu&, const QPoint&)> runner) {
  MenuRunner() = std::move(runner);
}

void PopupHeaderMenu(TSuperGridDBTableView& view, int modelColumn, const QPoint& globalPos) {
  TGridColumn* column = view.ColumnForModelColumn(modelColumn);
  if (!column) return;
  // The menu is destroyed when this function returns, so a runner must be done with it before it
  // returns.
  std::unique_ptr<QMenu> menu = ThGridStdHeaderMenu::Build(view, *column);
  if (MenuRunner())
    MenuRunner()(*menu, globalPos);
  else
    menu->exec(globalPos);
}

}  // namespace tolvex
