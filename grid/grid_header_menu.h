// The column-header menu of every super view: the usual header operations, then, after a
// separator, "显示字段名称" (the field behind the column) and "列表导出 Excel" (the whole list to
// an .xls file that is then opened). Shown only in grids that have a popup menu attached.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QMenu;
class QPoint;

namespace tolvex {

class TSuperGrid;
class TSuperGridDBTableView;
class TGridColumn;

// What an operation acts on: the clicked column and the view (and grid) that hold it.
struct THeaderMenuContext {
  TSuperGridDBTableView& View;
  TGridColumn& Column;
  TSuperGrid* Grid;  // may be null for a view outside a grid
};

class ThGridPopupMenuOperation {
 public:
  virtual ~ThGridPopupMenuOperation() = default;
  virtual QString Caption() const = 0;
  virtual bool BeginGroup() const { return false; }  // a separator line above
  virtual bool Visible(const THeaderMenuContext&) const { return true; }
  virtual bool Enabled(const THeaderMenuContext&) const { return true; }
  virtual void Execute(THeaderMenuContext& context) = 0;
};

// Shows "<field name> -- <column index>" for a column bound through TSuperDBColumnDataBinding;
// does nothing for other columns.
class TcxGridShowColumnFieldName : public ThGridPopupMenuOperation {
 public:
  QString Caption() const override;
  bool BeginGroup() const override { return true; }
  void Execute(THeaderMenuContext& context) override;
};

// Asks, finds a replaceable file name in the export folder, writes every row of the view with
// its native types and opens the file with the desktop's handler. Errors of the writing itself
// propagate (EXlsWriteError naming the file).
class TcxGridPrint2Excel : public ThGridPopupMenuOperation {
 public:
  QString Caption() const override;
  void Execute(THeaderMenuContext& context) override;
};

// The operations in menu order: the standard header operations, then the two above.
class ThGridPopupMenuOperations {
 public:
  ThGridPopupMenuOperations();
  const std::vector<std::unique_ptr<ThGridPopupMenuOperation>>& Items() const { return fItems; }

 private:
  std::vector<std::unique_ptr<ThGridPopupMenuOperation>> fItems;
};

class ThGridStdHeaderMenu {
 public:
  // The menu for a column (caller owns it); each action runs its operation, and an error that
  // escapes an operation goes to the grid's error display.
  static std::unique_ptr<QMenu> Build(TSuperGridDBTableView& view, TGridColumn& column);
};

// Opens the header menu for a model column of the view at a screen position.
void PopupHeaderMenu(TSuperGridDBTableView& view, int modelColumn, const QPoint& globalPos);
// Tests replace the modal menu loop (nullptr restores QMenu::exec).
void SetHeaderMenuRunnerForTesting(std::function<void(QMenu&, const QPoint&)> runner);

// The export file in folder (ending in a separator): "OutFile.xls" unless it exists and cannot
// be deleted, else the first of "OutFile1.xls" .. "OutFile20.xls" that does not exist or can be
// deleted. Returns false with path naming the last name tried when none can be replaced.
bool ChooseExportFile(const QString& folder, QString& path);

// Writes every row of the view (after its filter, in its order) and the columns it shows, in
// their order and widths, with the model's native value types. Raises EXlsWriteError.
void ExportViewToXls(TSuperGridDBTableView& view, const QString& path);

}  // namespace tolvex
