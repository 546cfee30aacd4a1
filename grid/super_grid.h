// The system's data grid on Qt Widgets: TSuperGrid holds one table view, TSuperGridDBTableView,
// whose columns (TSuperDBColumn) are bound by field name to the columns of a Qt item model.
//
// The view reads rows only through the model (model/view, no widget per row) and puts its own
// proxy between the model and the table for the filter row (case-insensitive, on display text)
// and sorting. It adds record numbers in the row indicator (zShowRecNo), an indicator whose
// width follows the record count, a cell-draw hook for forms, link cells that raise the
// system's own click event, read-only cells that toggle a per-cell switch state and may write it
// into another column, and layout storage per form class.
//
// Ownership: the grid owns its view, the view owns its columns and its proxy; the data model
// belongs to the caller and must outlive its use by the view. GUI thread only.
#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QFont>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "grid/grid_rules.h"

class QSettings;
class QPainter;
class QLabel;

namespace tolvex {

class TStream;
class TSuperGrid;
class TSuperGridDBTableView;
class TGridColumn;
class TSuperDBColumn;
class TSuperFilterProxy;
class TSuperFilterRow;
class TSuperFooter;

// Roles a data model may answer for the grid. Horizontal header data with FieldNameRole names
// the field behind a model column (the display role is used when it has none); vertical header
// data with RowLevelRole gives a row's nesting level in a grouped model (0 when absent).
enum TSuperGridRole : int {
  FieldNameRole = Qt::UserRole + 0x5347,
  RowLevelRole,
};

// ---- editors -------------------------------------------------------------------------------

class TEditProperties {
 public:
  virtual ~TEditProperties() = default;
  bool ReadOnly = false;
  Qt::Alignment Alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

class TTextEditProperties : public TEditProperties {};

class TCheckBoxProperties : public TEditProperties {
 public:
  TCheckBoxProperties() { Alignment = Qt::AlignCenter; }
  bool ImmediatePost = true;  // a click changes the record at once, not when the row is left
  bool NullAsUnchecked = true;
};

struct TGridRecord {
  int Index = -1;        // row in the view (after filtering and sorting)
  int RecordIndex = -1;  // row in the data model
};

class ISuperColumn;
struct TSuperDataCellViewInfo;

using TSuperLinkClickEvent =
    std::function<void(TSuperDataCellViewInfo& cellViewInfo, ISuperColumn& intf_SuperColumn,
                       const TGridRecord& gridRecord, int X, int Y)>;
using TInitDrawCellEvent =
    std::function<void(QPainter* aCanvas, TSuperDataCellViewInfo& cellViewInfo,
                       ISuperColumn& intf_SuperColumn, const TGridRecord& gridRecord)>;
using TCanSwitchStateEvent =
    std::function<void(TSuperDataCellViewInfo& cellViewInfo, ISuperColumn& intf_SuperColumn,
                       const TGridRecord& gridRecord, bool& bCanSwitch)>;

// A hyperlink-style cell: its text is drawn as a link and a click on the text raises
// OnSuperLinkClick. The column is never editable, and no link is ever opened by the grid.
class TSuperLinkEditProperties : public TEditProperties {
 public:
  TSuperLinkEditProperties() { Alignment = Qt::AlignCenter; }
  bool zUseDeleteLine = false;  // strike the text through instead of underlining it
  QColor LinkColor = QColor(0, 0, 255);
  TSuperLinkClickEvent OnSuperLinkClick;
  QFont LinkFont(const QFont& base, bool editing) const;
};

// The stand-alone link editor: shows the text as a link, and a single click opens nothing.
class TSuperLinkEdit : public QWidget {
 public:
  explicit TSuperLinkEdit(const TSuperLinkEditProperties& properties, QWidget* parent = nullptr);
  void SetText(const QString& text);
  QString Text() const;
  bool OpensLinks() const;

 protected:
  QLabel* fLabel;
};

// ---- columns -------------------------------------------------------------------------------

// Binds a column to a model column by field name.
class TGridItemDataBinding {
 public:
  explicit TGridItemDataBinding(TGridColumn& item) : fItem(item) {}
  virtual ~TGridItemDataBinding() = default;
  const QString& FieldName() const { return fFieldName; }
  void SetFieldName(const QString& name);
  TGridColumn& Item() const { return fItem; }

 private:
  TGridColumn& fItem;
  QString fFieldName;
};

// The binding of the system's own columns; the header menu shows field names only for these.
class TSuperDBColumnDataBinding : public TGridItemDataBinding {
 public:
  using TGridItemDataBinding::TGridItemDataBinding;
};

enum class TFooterSummary { None, Sum, Count };

// A column of a table view: which field it shows, how and with which editor.
class TGridColumn {
 public:
  explicit TGridColumn(TSuperGridDBTableView& view);
  virtual ~TGridColumn();
  TGridColumn(const TGridColumn&) = delete;
  TGridColumn& operator=(const TGridColumn&) = delete;

  TSuperGridDBTableView& View() const { return fView; }
  TGridItemDataBinding& DataBinding() const { return *fDataBinding; }
  int Index() const;        // position among the view's columns, from 0
  int ModelColumn() const;  // the bound model column, or -1

  // Editor kind and its options; the default is a text editor.
  TEditProperties& Properties() const { return *fProperties; }
  template <class T>
  T& SetProperties() {
    auto p = std::make_unique<T>();
    T& ref = *p;
    fProperties = std::move(p);
    Changed();
    return ref;
  }
  template <class T>
  T* PropertiesAs() const {
    return dynamic_cast<T*>(fProperties.get());
  }
  virtual bool Editable() const;

  QString Caption;
  Qt::Alignment HeaderAlignment = Qt::AlignCenter;
  bool Editing = true;  // the column may be edited at all (read-only editors aside)
  TFooterSummary FooterSummary = TFooterSummary::None;
  int GroupIndex = -1;  // position among grouped columns; -1 when not grouped

  int Width() const { return fWidth; }
  void SetWidth(int w);
  int MinWidth() const { return fMinWidth; }
  void SetMinWidth(int w);
  bool FixedWidth() const { return fFixed; }  // the user can neither resize nor move it
  void SetFixedWidth(bool fixed);
  bool Visible() const { return fVisible; }
  void SetVisible(bool visible);
  bool VisibleForCustomization = true;

 protected:
  void Changed();
  std::unique_ptr<TGridItemDataBinding> fDataBinding;

 private:
  friend class TSuperGridDBTableView;
  TSuperGridDBTableView& fView;
  std::unique_ptr<TEditProperties> fProperties;
  int fWidth = 100;
  int fMinWidth = 20;
  bool fFixed = false;
  bool fVisible = true;
};

// What both super column classes offer to event handlers.
class ISuperColumn {
 public:
  virtual ~ISuperColumn() = default;
  virtual TSuperDBColumnDataBinding& GetDataBinding() = 0;
  virtual TSuperDBColumn& GetColumn() = 0;
};

class TSuperDBColumn : public TGridColumn, public ISuperColumn {
 public:
  explicit TSuperDBColumn(TSuperGridDBTableView& view);

  TSuperDBColumnDataBinding& GetDataBinding() override {
    return static_cast<TSuperDBColumnDataBinding&>(*fDataBinding);
  }
  TSuperDBColumn& GetColumn() override { return *this; }
  bool Editable() const override;  // never for link cells

  bool zHandPointForReadOnly = false;
  TSuperLinkClickEvent zSwitchStateChange;
  TCanSwitchStateEvent zCanSwitchState;
  TInitDrawCellEvent zInitDrawCellEvent;
  QString zSwitchStateSaveField;
  // Kept for the form's own drawing; the grid does not paint with them.
  QColor zSwitchStateTrueBgColor = QColor(0, 128, 0);
  QColor zSwitchStateTrueFontColor = QColor(255, 255, 255);

  // Index among the view's columns of the column named by zSwitchStateSaveField: the cached one
  // while it still matches, else found again from the first column (-1 when none).
  int FindSwitchStateSaveColumn();
  int FzSwitchStateSaveField_GridIndex = -1;
};

// What drawing and click handlers get for one data cell. SwitchState lives with the view's
// cells: it is lost when the rows are rebuilt, and reloaded from the save column on painting.
struct TSuperDataCellViewInfo {
  QModelIndex Index;  // view index
  TGridRecord Record;
  TGridColumn* Column = nullptr;
  QRect Bounds;
  QRect TextAreaBounds;
  QString Text;
  bool Selected = false;
  bool Editing = false;
  bool SwitchState = false;
  bool MultiLine = false;
  QFont Font;
  QColor TextColor;
  QColor BackgroundColor;
  Qt::Alignment Alignment;
};

// What the indicator's draw event gets for one row cell.
struct TIndicatorCellInfo {
  int Row = -1;
  QRect Bounds;
  QString Text;
  QFont Font;
  QColor TextColor;
};

// ---- the table view -------------------------------------------------------------------------

class TSuperGridDBTableView : public QTableView {
 public:
  explicit TSuperGridDBTableView(QWidget* parent = nullptr);
  ~TSuperGridDBTableView() override;

  // The model whose rows the view shows (not owned). Columns are bound to it by field name.
  void SetDataModel(QAbstractItemModel* model);
  QAbstractItemModel* DataModel() const;
  QAbstractItemModel* ViewModel() const;  // the proxy the table shows

  // Columns. CreateColumn centres the header and caps a width over 300 at 200.
  TSuperDBColumn* CreateColumn();
  TGridColumn* CreatePlainColumn();  // a column with the platform's own binding class
  void CreateAllItems(bool aMissingItemsOnly = false);
  void DeleteAllColumns();
  int ColumnCount() const { return int(fColumns.size()); }
  TGridColumn* Column(int i) const { return fColumns[size_t(i)].get(); }
  TGridColumn* GetColumnByFieldName(const QString& aFieldName) const;
  TGridColumn* ColumnForModelColumn(int modelColumn) const;
  int ModelColumnOfField(const QString& fieldName) const;
  // Columns in the order the view shows them, hidden ones left out.
  std::vector<TGridColumn*> VisibleColumnsInOrder() const;
  bool InSuperLink() const;  // any column uses TSuperLinkEditProperties

  // Row numbers in the indicator; setting it also shows the indicator.
  bool zShowRecNo() const { return fShowRecNo; }
  void SetzShowRecNo(bool on);
  bool zShowGroupIndicatorNo = true;
  int GroupedColumnCount() const;
  int RowLevel(int viewRow) const;

  void SetIndicatorWidthByCount(long long iRecordCount);
  int IndicatorWidth() const;
  TIndicatorCellInfo IndicatorCell(int row) const;  // what the indicator draws for a row

  // View options.
  void SetFilterRowVisible(bool on);
  bool FilterRowVisible() const;
  void SetFilterRowSeparatorColor(const QColor& c);
  void SetColumnFilterText(TGridColumn* column, const QString& text);
  QString ColumnFilterText(TGridColumn* column) const;
  void SetFooterVisible(bool on);
  bool FooterVisible() const;
  QString FooterText(TGridColumn* column) const;
  bool GroupByBoxVisible = false;  // no grouping box: the model does any grouping

  // Sorting and filtering carried out by the data instead of the view (a dataset that sorts and
  // filters on the server): the view keeps the model's row order, shows every row, lets a
  // header click set the sort marker, and raises OnSortFilterChanged when the marker or a
  // filter-row text changes.
  void SetExternalSortFilter(bool on);
  bool ExternalSortFilter() const { return fExternalSortFilter; }
  // A header click sorts the view by that column (again: the other way round) and the header
  // shows the sort indicator. Off by default: the header menu offers sorting.
  void SetHeaderClickSorting(bool on);
  bool HeaderClickSorting() const { return fHeaderClickSorting; }
  // The view sorts by the text it shows (without regard to case), not by the values behind it.
  bool SortByDisplayText = true;
  // Whether a row of the data model is among the rows shown (the filter row hides the others).
  bool ModelRowShown(int modelRow) const;
  // The width a column needs to show text whole in font.
  int ColumnWidthForText(const QString& text, const QFont& font) const;
  // A cell's whole text, in the font it is drawn with, when its column is too narrow to show it
  // (what the cell's tooltip shows); empty when it shows whole.
  QString CutCellText(const QModelIndex& viewIndex);
  std::function<void(TSuperGridDBTableView& sender, bool sortChanged)> OnSortFilterChanged;
  int SortModelColumn() const;  // the sort-marked model column, or -1
  Qt::SortOrder SortOrder() const;
  // Internal: the proxy reports a changed sort marker or filter text.
  void SortFilterChanged(bool sortChanged);
  bool GoToNextCellOnEnter = true;
  void MoveToNextCell();

  // Events.
  std::function<void(TSuperGridDBTableView& sender, QPainter* aCanvas,
                     TSuperDataCellViewInfo& aViewInfo, bool& aDone)>
      OnCustomDrawCell;
  std::function<void(TSuperGridDBTableView& sender, QPainter* aCanvas, TIndicatorCellInfo& cell,
                     bool& aDone)>
      OnCustomDrawIndicatorCell;

  // The cell as it is about to be drawn: values, fonts and colours after the column's
  // zInitDrawCellEvent and the view's OnCustomDrawCell (done says whether a handler drew it).
  TSuperDataCellViewInfo PrepareCell(const QModelIndex& viewIndex, QPainter* canvas, bool& done);
  TSuperDataCellViewInfo CellViewInfo(const QModelIndex& viewIndex);  // before the handlers
  bool CellSwitchState(const QModelIndex& viewIndex) const;
  bool IsEditing() const { return state() == QAbstractItemView::EditingState; }

  // The click of the grid site, also run by a left-button release over a cell. pos is in
  // viewport coordinates.
  void HandleCellClick(const QModelIndex& viewIndex, const QPoint& pos);
  Qt::CursorShape CursorShapeAt(const QPoint& pos);
  QRect LinkTextRectOf(const QModelIndex& viewIndex);

  // Layouts are stored per form class: under the class name of the form that owns the view
  // (its window unless SetOwnerForm names another), then the view's object name.
  void SetOwnerForm(QWidget* form) { fOwnerForm = form; }
  QString LayoutPrefix() const;
  void StoreToStorage(QSettings& storage) const;
  void RestoreFromStorage(QSettings& storage);
  void StoreToIniFile(const QString& fileName) const;
  void RestoreFromIniFile(const QString& fileName);
  // The application's settings store (platform/settings: organisation "norvane", application
  // "Tolvex_Client", or the ini file that UseSettingsFolder / --settings names).
  void StoreToRegistry(const QString& key = QStringLiteral("GridLayouts")) const;
  void RestoreFromRegistry(const QString& key = QStringLiteral("GridLayouts"));
  void StoreToStream(TStream& stream) const;
  void RestoreFromStream(TStream& stream);

  // The grid that holds the view, if any.
  TSuperGrid* Grid() const { return fGrid; }

  // Internal: called by columns when their settings change.
  void ColumnChanged(TGridColumn* column);

 protected:
  void updateGeometries() override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  friend class TSuperGrid;
  friend class TSuperCellDelegate;
  friend class TSuperIndicator;
  TSuperDataCellViewInfo BuildCell(const QStyleOptionViewItem& option, const QModelIndex& index);
  void RunDrawHandlers(QPainter* canvas, TSuperDataCellViewInfo& cell, bool& done);
  QVariantMap LayoutToMap() const;
  void LayoutFromMap(const QVariantMap& map);
  void ApplyColumns();
  void RebuildFieldIndex();
  void DataOpened();
  void ClearSwitchStates();
  bool IsLinkCell(TGridColumn* column) const;
  QModelIndex SourceIndex(const QModelIndex& viewIndex) const;

  QPointer<QAbstractItemModel> fModel;
  TSuperFilterProxy* fProxy;
  TSuperFilterRow* fFilterRow;
  TSuperFooter* fFooter;
  std::vector<std::unique_ptr<TGridColumn>> fColumns;
  std::vector<QMetaObject::Connection> fModelConnections;
  QHash<QString, int> fFieldIndex;     // field name -> model column
  QHash<quint64, bool> fSwitchStates;  // (model row, column index) -> state
  bool fShowRecNo = false;
  bool fExternalSortFilter = false;
  bool fHeaderClickSorting = false;
  int fIndicatorWidth = 0;
  bool fApplying = false;
  bool fInGeometry = false;
  QPointer<QWidget> fOwnerForm;
  TSuperGrid* fGrid = nullptr;
};

// ---- the grid ------------------------------------------------------------------------------

// Message boxes, questions and the shell, replaceable so that tests never block or launch.
struct TGridUserInterface {
  std::function<bool(const QString& text, const QString& caption)> AskYesNo;  // on top, Yes/No
  std::function<void(const QString& text)> ShowMessage;                       // plain message
  std::function<void(const QString& text, const QString& caption)> ShowInfo;  // information icon
  std::function<void(const QString& text)> ShowError;  // the application's error display
  std::function<void(const QString& path)> OpenFile;   // the desktop's handler for the file
  static TGridUserInterface Default(QWidget* parent);
};

class TSuperGrid : public QWidget {
 public:
  explicit TSuperGrid(QWidget* parent = nullptr);
  ~TSuperGrid() override;

  TSuperGridDBTableView* View() const { return fView; }

  // The column-header menu appears only in grids that have a popup menu attached.
  bool PopupMenuAttached = false;
  TGridUserInterface UserInterface;
  // Where exports go: the program's folder followed by "OutFile/".
  QString ExportFolder;

 private:
  TSuperGridDBTableView* fView;
};

// Display text of a value as the grid shows it (dates yyyy-mm-dd hh:nn:ss).
QString GridDisplayText(const QVariant& value);

}  // namespace tolvex
