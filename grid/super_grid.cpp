/*
 * Shows a source model in a table view through a sorting and filtering proxy, with a list of
 * columns bound to model columns by field name, a filter row under the header, a summary footer
 * and a row indicator that can number records. ApplyColumns pushes the column list's order, widths
 * and visibility into the horizontal header, guarded by fApplying so that header signals and
 * column setters do not feed back into it. Painting goes through a delegate that builds a cell
 * description, lets draw handlers change or replace it, and then draws; the same description
 * drives tooltips, link hit areas and read-only switch cells, whose states live in a map keyed by
 * source row and column. Layouts are stored and restored as a map through settings groups, ini
 * files or a length-prefixed stream, and TSuperGrid hosts the view with a default set of message
 * boxes.
 */
#include "grid/super_grid.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDesktopServices>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include "grid/grid_header_menu.h"
#include "platform/core/exception.h"
#include "platform/core/stream.h"
#include "platform/settings/settings.h"

namespace tolvex {

// Display text shared by painting, the filter row, sorting by text and the footer path: invalid
// and null values give an empty string.
QString GridDisplayText(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QString();
  switch (value.typeId()) {
    case QMetaType::QDateTime: {
      QDateTime dt = value.toDateTime();
      // Midnight shows as the date alone, as the system's date-time texts do.
      return dt.time() == QTime(0, 0) ? dt.toString(QStringLiteral("yyyy-MM-dd"))
                                      : dt.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    }
    case QMetaType::QDate:
      return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    case QMetaType::QTime:
      return value.toTime().toString(QStringLiteral("hh:mm:ss"));
    case QMetaType::Double:
    case QMetaType::Float:
      // 'g' with 15 significant digits drops trailing zeros, so 2.5 shows as "2.5" and 1.0/3 as
      // "0.333333333333333".
      return QString::number(value.toDouble(), 'g', 15);
    case QMetaType::Bool:
      // Fixed English words, not locale texts; filter-row matching and text sorting compare
      // against these.
      return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    default:
      return value.toString();
  }
}

// ---- proxy: filter row and sorting ---------------------------------------------------------

class TSuperFilterProxy : public QSortFilterProxyModel {
 public:
  // The view owns the proxy; case-insensitive sorting applies to the base comparison of string
  // values.
  explicit TSuperFilterProxy(TSuperGridDBTableView* view)
      : QSortFilterProxyModel(view), fView(view) {
    setSortCaseSensitivity(Qt::CaseInsensitive);
    setDynamicSortFilter(false);  // a row that changes stays where it is until sorted again
  }

  // An unchanged text returns early, so neither the filter is re-run nor an external change
  // reported; an empty text removes the column's entry so filterAcceptsRow stops checking it.
  void SetFilter(int column, const QString& text) {
    if (fFilters.value(column) == text) return;
    if (text.isEmpty())
      fFilters.remove(column);
    else
      fFilters.insert(column, text);
    invalidateFilter();
    // Reported as a filter change (false), which a sort-filter link answers by restarting its
    // filter timer.
    if (External) fView->SortFilterChanged(false);
  }
  void sort(int column, Qt::SortOrder order) override {
    // The base sort runs first, so the sort column and order read by a listener are already the
    // new ones.
    QSortFilterProxyModel::sort(column, order);
    if (External) fView->SortFilterChanged(true);
  }
  bool External = false;  // the data sorts and filters; the proxy keeps the model's order
  // A column without a filter gives an empty string.
  QString Filter(int column) const { return fFilters.value(column); }
  // Unlike SetFilter, this does not report a change to the view.
  void ClearFilters() {
    fFilters.clear();
    invalidateFilter();
  }

  // Horizontal captions and alignments come from the column bound to the section; sections without
  // a column fall back to the source model's header.
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (o == Qt::Horizontal) {
      if (TGridColumn* c = fView->ColumnForModelColumn(section)) {
        if (role == Qt::DisplayRole) return c->Caption;
        if (role == Qt::TextAlignmentRole) return int(c->HeaderAlignment);
      }
    }
    // The vertical header gets no text from the model, so the indicator draws only what
    // IndicatorCell supplies.
    if (o == Qt::Vertical && role == Qt::DisplayRole) return QVariant();
    return QSortFilterProxyModel::headerData(section, o, role);
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = QSortFilterProxyModel::flags(index);
    TGridColumn* c = fView->ColumnForModelColumn(index.column());
    // A section without a bound column, a column not flagged for editing or a read-only one loses
    // the editable flag.
    if (!c || !c->Editable() || c->Properties().ReadOnly) f &= ~Qt::ItemIsEditable;
    return f;
  }

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
    // The model's own order in both directions (a descending sort compares swapped).
    if (External)
      return sortOrder() == Qt::AscendingOrder ? left.row() < right.row()
                                               : left.row() > right.row();
    // As the customer reads the column: the text shown, without regard to case.
    if (fView->SortByDisplayText)
      return QString::compare(GridDisplayText(left.data(Qt::DisplayRole)),
                              GridDisplayText(right.data(Qt::DisplayRole)),
                              Qt::CaseInsensitive) < 0;
    // Falls back to comparing the sort role's values; strings compare without regard to case as
    // set in the constructor.
    return QSortFilterProxyModel::lessThan(left, right);
  }
  // In external mode every row passes, since the data filters itself.
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    if (External) return true;
    // Every filter must match (logical AND): the cell's display text must contain the filter text,
    // ignoring case; with filter "ab", "xABy" passes and an empty cell fails.
    for (auto it = fFilters.cbegin(); it != fFilters.cend(); ++it) {
      // Filter keys are source column numbers; the proxy filters rows only, so view and source
      // columns coincide.
      QModelIndex i = sourceModel()->index(row, it.key(), parent);
      if (!GridDisplayText(i.data(Qt::DisplayRole)).contains(it.value(), Qt::CaseInsensitive))
        return false;
    }
    return true;
  }

 private:
  TSuperGridDBTableView* fView;
  QHash<int, QString> fFilters;  // model column -> text
};

// ---- the filter row: one line edit per column, under the header ----------------------------

class TSuperFilterRow : public QWidget {
 public:
  TSuperFilterRow(TSuperGridDBTableView* view, TSuperFilterProxy* proxy)
      : QWidget(view), fView(view), fProxy(proxy) {
    // The filled background shows in the gaps between the line edits.
    setAutoFillBackground(true);
  }
  // Colour of the two-pixel line paintEvent draws along the bottom.
  QColor SeparatorColor = QColor(255, 255, 0);

  // A temporary line edit's size hint gives the edit height; the extra 2 pixels hold the separator
  // line.
  int RowHeight() const { return QLineEdit().sizeHint().height() + 2; }

  // Edits are created on demand, one per header section (logical index, that is model column), and
  // are never deleted; each edit's text goes straight to the proxy filter for its column.
  void Relayout() {
    QHeaderView* h = fView->horizontalHeader();
    const int count = h->count();
    while (int(fEdits.size()) < count) {
      // Captured by value so each edit keeps its own column after the vector grows.
      const int column = int(fEdits.size());
      auto* e = new QLineEdit(this);
      e->setFrame(false);
      e->setPlaceholderText(QString());
      QObject::connect(e, &QLineEdit::textChanged, this,
                       [this, column](const QString& t) { fProxy->SetFilter(column, t); });
      fEdits.push_back(e);
    }
    // The filter row starts at the indicator's left edge (see updateGeometries), so edit positions
    // are shifted by the indicator width.
    const int offset = fView->verticalHeader()->isVisible() ? fView->verticalHeader()->width() : 0;
    for (int i = 0; i < int(fEdits.size()); ++i) {
      QLineEdit* e = fEdits[size_t(i)];
      // Edits for sections past the current count or for hidden sections are hidden but keep their
      // text and filter.
      if (i >= count || h->isSectionHidden(i)) {
        e->hide();
        continue;
      }
      // Section position in viewport coordinates follows horizontal scrolling; width minus 1
      // leaves a gap between edits and height minus 2 leaves the separator free.
      e->setGeometry(offset + h->sectionViewportPosition(i), 0, h->sectionSize(i) - 1,
                     height() - 2);
      e->show();
    }
  }
  QLineEdit* EditFor(int modelColumn) {
    // Relayout first so that an edit exists for every current section.
    Relayout();
    return modelColumn >= 0 && modelColumn < int(fEdits.size()) ? fEdits[size_t(modelColumn)]
                                                                : nullptr;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Only the separator is painted; the rest of the background comes from auto-fill.
    p.fillRect(0, height() - 2, width(), 2, SeparatorColor);
  }

 private:
  TSuperGridDBTableView* fView;
  TSuperFilterProxy* fProxy;
  std::vector<QLineEdit*> fEdits;
};

// ---- the footer: one summary cell per column -----------------------------------------------

class TSuperFooter : public QWidget {
 public:
  explicit TSuperFooter(TSuperGridDBTableView* view) : QWidget(view), fView(view) {}
  // Text height plus 6 pixels of padding.
  int RowHeight() const { return fontMetrics().height() + 6; }

 protected:
  // Draws a top line in the Mid colour, then each visible bound column's FooterText right-aligned
  // under its section; empty texts draw nothing.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    QHeaderView* h = fView->horizontalHeader();
    const int offset = fView->verticalHeader()->isVisible() ? fView->verticalHeader()->width() : 0;
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(0, 0, width(), 0);
    for (int i = 0; i < h->count(); ++i) {
      if (h->isSectionHidden(i)) continue;
      TGridColumn* c = fView->ColumnForModelColumn(i);
      if (!c) continue;
      QString text = fView->FooterText(c);
      if (text.isEmpty()) continue;
      // Inset 3 pixels on each side and 1 pixel from the top line, following the section's
      // scrolled position plus the indicator offset.
      QRect r(offset + h->sectionViewportPosition(i) + 3, 1, h->sectionSize(i) - 6, height() - 2);
      p.setPen(palette().color(QPalette::WindowText));
      p.drawText(r, Qt::AlignRight | Qt::AlignVCenter, text);
    }
  }

 private:
  TSuperGridDBTableView* fView;
};

// ---- the row indicator ---------------------------------------------------------------------

class TSuperIndicator : public QHeaderView {
 public:
  explicit TSuperIndicator(TSuperGridDBTableView* view)
      : QHeaderView(Qt::Vertical, view), fView(view) {
    // Rows keep the default height set by the view; clicks on the indicator select rows.
    setSectionResizeMode(QHeaderView::Fixed);
    setSectionsClickable(true);
    setHighlightSections(false);
  }

  // The table sizes the indicator from this hint, so the width computed from the record count
  // takes effect after updateGeometries.
  QSize sizeHint() const override {
    QSize s = QHeaderView::sizeHint();
    if (fView->fIndicatorWidth > 0) s.setWidth(fView->fIndicatorWidth);
    return s;
  }

 protected:
  // Two paths: without record numbers the handler may replace the platform cell (done = true skips
  // it); with them the section background and number are drawn first and the handler is called
  // afterwards with done already true, so it can only draw over them.
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
    if (!rect.isValid()) return;
    QStyleOptionHeader opt;
    initStyleOption(&opt);
    opt.rect = rect;
    opt.section = logicalIndex;
    opt.position = QStyleOptionHeader::Middle;
    // The style draws no header text; the record number is drawn separately below.
    opt.text.clear();

    TIndicatorCellInfo cell = fView->IndicatorCell(logicalIndex);
    if (!fView->fShowRecNo) {
      // The platform's own indicator cell; the form may draw over it.
      bool done = false;
      if (fView->OnCustomDrawIndicatorCell) {
        // The handler gets no number text when record numbers are off.
        cell.Text.clear();
        fView->OnCustomDrawIndicatorCell(*fView, painter, cell, done);
      }
      if (!done) style()->drawControl(QStyle::CE_HeaderSection, &opt, painter, this);
      return;
    }
    style()->drawControl(QStyle::CE_HeaderSection, &opt, painter, this);
    const bool grouped = fView->GroupedColumnCount() > 0;
    QRect textRect = rect.adjusted(2, 1, -2, -1);
    Qt::Alignment align = Qt::AlignHCenter;
    // Group numbering with grouped columns gives left-aligned text with 6 more pixels of margin,
    // the same case in which IndicatorRowText reports Centred as false.
    if (fView->zShowGroupIndicatorNo && grouped) {
      textRect.adjust(6, 0, -6, 0);
      align = Qt::AlignLeft;
    }
    painter->save();
    // Font and colour come from IndicatorCell: bold for selected rows, a colour by nesting level
    // otherwise.
    painter->setFont(cell.Font);
    painter->setPen(cell.TextColor);
    painter->drawText(textRect, int(align | Qt::AlignVCenter), cell.Text);
    painter->restore();
    if (fView->OnCustomDrawIndicatorCell) {
      bool done = true;
      fView->OnCustomDrawIndicatorCell(*fView, painter, cell, done);
    }
  }

 private:
  TSuperGridDBTableView* fView;
};

// ---- cell painting and editors -------------------------------------------------------------

class TSuperCellDelegate : public QStyledItemDelegate {
 public:
  explicit TSuperCellDelegate(TSuperGridDBTableView* view)
      : QStyledItemDelegate(view), fView(view) {}

  QString displayText(const QVariant& value, const QLocale&) const override {
    // Editors and the style's default text use the same formatting as painting.
    return GridDisplayText(value);
  }

  // The cell description from BuildCell goes through the draw handlers first; if one sets done,
  // nothing more is drawn.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    bool done = false;
    TSuperDataCellViewInfo cell = fView->BuildCell(opt, index);
    fView->RunDrawHandlers(painter, cell, done);
    if (done) return;

    TGridColumn* column = cell.Column;
    opt.font = cell.Font;
    opt.displayAlignment = cell.Alignment;
    opt.palette.setColor(QPalette::Text, cell.TextColor);
    // Both roles get the cell's colour, so selected cells keep the colour BuildCell chose
    // (highlighted text, or the link colour when unselected).
    opt.palette.setColor(QPalette::HighlightedText, cell.TextColor);
    // An invalid colour leaves the style's default background.
    if (cell.BackgroundColor.isValid()) opt.backgroundBrush = cell.BackgroundColor;
    // Checkbox columns draw the item background without text or the built-in check, then a check
    // of their own centred in the cell, on or off from the EditRole value.
    if (column && column->PropertiesAs<TCheckBoxProperties>()) {
      opt.text.clear();
      opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
      const QWidget* w = opt.widget;
      QStyle* style = w ? w->style() : QApplication::style();
      style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, w);
      QStyleOptionViewItem check = opt;
      const QVariant v = index.data(Qt::EditRole);
      check.state &= ~(QStyle::State_On | QStyle::State_Off | QStyle::State_NoChange);
      check.state |= v.toBool() ? QStyle::State_On : QStyle::State_Off;
      const int size = style->pixelMetric(QStyle::PM_IndicatorWidth, &opt, w);
      // A square of the style's indicator size around the centre; with centre x 50 and size 13 the
      // check starts at x 44.
      check.rect =
          QRect(opt.rect.center().x() - size / 2, opt.rect.center().y() - size / 2, size, size);
      style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &check, painter, w);
      return;
    }
    opt.text = cell.Text;
    const QWidget* w = opt.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, w);
  }

  // A cell too narrow for its text shows the whole text as its tooltip.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    // Only tooltip events are handled here; other help events go to the base class.
    if (event == nullptr || event->type() != QEvent::ToolTip)
      return QStyledItemDelegate::helpEvent(event, view, option, index);
    // Empty unless the text does not fit its cell.
    const QString text = fView->CutCellText(index);
    if (text.isEmpty()) {
      QToolTip::hideText();
      // Hiding and ignoring removes a tooltip left from a previous cell; true still marks the
      // event as handled.
      event->ignore();
    } else {
      QToolTip::showText(event->globalPos(), text, view, option.rect);
    }
    return true;
  }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override {
    TGridColumn* c = fView->ColumnForModelColumn(index.column());
    // No editor without a bound column, for columns not editable or read-only, or for checkbox
    // columns, which toggle through editorEvent instead.
    if (!c || !c->Editable() || c->Properties().ReadOnly || c->PropertiesAs<TCheckBoxProperties>())
      return nullptr;
    return QStyledItemDelegate::createEditor(parent, option, index);
  }

  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    TGridColumn* c = fView->ColumnForModelColumn(index.column());
    auto* check = c ? c->PropertiesAs<TCheckBoxProperties>() : nullptr;
    // Only editable, writable checkbox columns are handled here.
    if (!check || !c->Editable() || check->ReadOnly)
      return QStyledItemDelegate::editorEvent(event, model, option, index);
    bool toggle = false;
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      // A left-button release inside the cell, or Space, toggles; other events return false and go
      // on to the view.
      toggle = me->button() == Qt::LeftButton && option.rect.contains(me->position().toPoint());
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      return true;  // a double click is two toggles, not an editor
    } else if (event->type() == QEvent::KeyPress) {
      toggle = static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space;
    }
    // Events that do not toggle are left to the view.
    if (!toggle) return false;
    // Posted at once: the model gets the new value now, not when the row is left.
    return model->setData(index, !index.data(Qt::EditRole).toBool(), Qt::EditRole);
  }

 private:
  TSuperGridDBTableView* fView;
};

// ---- editors -------------------------------------------------------------------------------

QFont TSuperLinkEditProperties::LinkFont(const QFont& base, bool editing) const {
  // When not editing, a link shows either underlined or struck through, by zUseDeleteLine; while
  // editing the base font is returned unchanged.
  QFont f = base;
  if (!editing) {
    f.setUnderline(!zUseDeleteLine);
    f.setStrikeOut(zUseDeleteLine);
  }
  return f;
}

TSuperLinkEdit::TSuperLinkEdit(const TSuperLinkEditProperties& properties, QWidget* parent)
    : QWidget(parent), fLabel(new QLabel(this)) {
  // The label fills the widget without margins and takes the link's alignment, font and colour.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(fLabel);
  fLabel->setAlignment(properties.Alignment);
  fLabel->setFont(properties.LinkFont(font(), false));
  QPalette pal = fLabel->palette();
  pal.setColor(QPalette::WindowText, properties.LinkColor);
  fLabel->setPalette(pal);
  fLabel->setTextFormat(Qt::PlainText);  // never a clickable anchor
  fLabel->setOpenExternalLinks(false);
  fLabel->setTextInteractionFlags(Qt::NoTextInteraction);
}
void TSuperLinkEdit::SetText(const QString& text) {
  fLabel->setText(text);
}
QString TSuperLinkEdit::Text() const {
  return fLabel->text();
}
bool TSuperLinkEdit::OpensLinks() const {
  // True if the label opens external links or lets the mouse reach links; the constructor turns
  // both off.
  return fLabel->openExternalLinks() ||
         (fLabel->textInteractionFlags() & Qt::LinksAccessibleByMouse) != 0;
}

// ---- columns -------------------------------------------------------------------------------

void TGridItemDataBinding::SetFieldName(const QString& name) {
  fFieldName = name;
  // Notifies the view, whose ColumnChanged re-applies every column and so rebuilds the field
  // index.
  fItem.View().ColumnChanged(&fItem);
}

// A new column starts with plain text-edit properties; its data binding refers back to this
// column.
TGridColumn::TGridColumn(TSuperGridDBTableView& view)
    : fDataBinding(std::make_unique<TGridItemDataBinding>(*this)),
      fView(view),
      fProperties(std::make_unique<TTextEditProperties>()) {}

TGridColumn::~TGridColumn() = default;

int TGridColumn::Index() const {
  // Linear search of the view's column list; -1 for a column that is not in it.
  for (int i = 0; i < fView.ColumnCount(); ++i)
    if (fView.Column(i) == this) return i;
  return -1;
}

int TGridColumn::ModelColumn() const {
  // -1 when the field name is unknown to the view's field index.
  return fView.ModelColumnOfField(fDataBinding->FieldName());
}

bool TGridColumn::Editable() const {
  // Only the Editing flag; callers check the properties' ReadOnly separately.
  return Editing;
}

void TGridColumn::SetWidth(int w) {
  // Clamped to the minimum width; every setter here calls Changed, which re-applies all columns,
  // so a run of setters applies the header once per call.
  fWidth = std::max(w, fMinWidth);
  Changed();
}
void TGridColumn::SetMinWidth(int w) {
  fMinWidth = w;
  // A width below the new minimum grows to it: minimum 50 with width 30 gives 50.
  if (fWidth < w) fWidth = w;
  Changed();
}
void TGridColumn::SetFixedWidth(bool fixed) {
  fFixed = fixed;
  Changed();
}
void TGridColumn::SetVisible(bool visible) {
  fVisible = visible;
  Changed();
}
void TGridColumn::Changed() {
  fView.ColumnChanged(this);
}

TSuperDBColumn::TSuperDBColumn(TSuperGridDBTableView& view) : TGridColumn(view) {
  // Replaces the binding the base constructor created with this column type's own binding.
  fDataBinding = std::make_unique<TSuperDBColumnDataBinding>(*this);
}

bool TSuperDBColumn::Editable() const {
  // Link columns are never editable, whatever their Editing flag says.
  return !PropertiesAs<TSuperLinkEditProperties>() && TGridColumn::Editable();
}

int TSuperDBColumn::FindSwitchStateSaveColumn() {
  TSuperGridDBTableView& v = View();
  // The cached index is used only while it still names a column bound to the save field; otherwise
  // the columns are searched again.
  const int cached = FzSwitchStateSaveField_GridIndex;
  if (cached >= 0 && cached < v.ColumnCount() &&
      v.Column(cached)->DataBinding().FieldName() == zSwitchStateSaveField)
    return cached;
  // Cleared first, so the result stays -1 when no column has the save field.
  FzSwitchStateSaveField_GridIndex = -1;
  for (int i = 0; i < v.ColumnCount(); ++i) {
    if (v.Column(i)->DataBinding().FieldName() == zSwitchStateSaveField) {
      FzSwitchStateSaveField_GridIndex = i;
      break;
    }
  }
  return FzSwitchStateSaveField_GridIndex;
}

// ---- the view ------------------------------------------------------------------------------

TSuperGridDBTableView::TSuperGridDBTableView(QWidget* parent)
    : QTableView(parent), fProxy(new TSuperFilterProxy(this)) {
  // The indicator replaces the default vertical header before the model is set.
  setVerticalHeader(new TSuperIndicator(this));
  // Row height is the font height plus 8 pixels.
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
  // Filter row and footer are children of the view, hidden at first; updateGeometries places them
  // once shown.
  fFilterRow = new TSuperFilterRow(this, fProxy);
  fFilterRow->hide();
  fFooter = new TSuperFooter(this);
  fFooter->hide();
  setItemDelegate(new TSuperCellDelegate(this));
  // The view always shows the proxy; the source model is set through SetDataModel.
  setModel(fProxy);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  setMouseTracking(true);
  setSortingEnabled(false);  // sorting is offered by the header menu
  setWordWrap(false);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsMovable(true);
  horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
  // The header menu opens only when the view sits in a grid with PopupMenuAttached, and only over
  // a section.
  connect(horizontalHeader(), &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    if (!fGrid || !fGrid->PopupMenuAttached) return;
    const int section = horizontalHeader()->logicalIndexAt(p);
    if (section >= 0) PopupHeaderMenu(*this, section, horizontalHeader()->mapToGlobal(p));
  });
  connect(horizontalHeader(), &QHeaderView::sectionResized, this,
          [this](int section, int, int size) {
            // A user resize writes the width straight into the column, bypassing SetWidth so no
            // ApplyColumns follows; while ApplyColumns runs, fApplying keeps the resize it makes
            // from being written back.
            if (!fApplying)
              if (TGridColumn* c = ColumnForModelColumn(section)) c->fWidth = size;
            fFilterRow->Relayout();
            fFooter->update();
          });
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, [this](int, int, int) {
    if (fApplying) return;
    // The user moved a column: the column list follows the order on screen.
    std::stable_sort(fColumns.begin(), fColumns.end(), [this](const auto& a, const auto& b) {
      // Columns without a model column sort last, and the stable sort keeps their relative order.
      const int sa = a->ModelColumn(), sb = b->ModelColumn();
      const int va = sa < 0 ? INT_MAX : horizontalHeader()->visualIndex(sa);
      const int vb = sb < 0 ? INT_MAX : horizontalHeader()->visualIndex(sb);
      return va < vb;
    });
    fFilterRow->Relayout();
    fFooter->update();
  });
  // Footer summaries are computed when painted, so every change of rows or data repaints the
  // footer.
  connect(fProxy, &QAbstractItemModel::layoutChanged, this, [this] { fFooter->update(); });
  connect(fProxy, &QAbstractItemModel::rowsInserted, this, [this] { fFooter->update(); });
  connect(fProxy, &QAbstractItemModel::rowsRemoved, this, [this] { fFooter->update(); });
  connect(fProxy, &QAbstractItemModel::modelReset, this, [this] {
    // Rows loaded anew keep the order the header shows.
    if (!fExternalSortFilter && isSortingEnabled() && fProxy->sortColumn() >= 0)
      fProxy->sort(fProxy->sortColumn(), fProxy->sortOrder());
    fFooter->update();
  });
  connect(fProxy, &QAbstractItemModel::dataChanged, this, [this] { fFooter->update(); });
  // Start width for an empty dataset: the width of "0" times 3, plus 8.
  fIndicatorWidth =
      IndicatorWidthForCount(verticalHeader()->fontMetrics().horizontalAdvance('0'), 0);
}

TSuperGridDBTableView::~TSuperGridDBTableView() {
  // Model connections are cut before the columns are destroyed, so no model signal reaches the
  // view during teardown.
  for (auto& c : fModelConnections) disconnect(c);
  fColumns.clear();
}

// Drops the old model's connections and filters (their keys are column numbers of that model),
// sets the proxy's source and clears switch states; a null model leaves no sections and no
// connections.
void TSuperGridDBTableView::SetDataModel(QAbstractItemModel* model) {
  for (auto& c : fModelConnections) disconnect(c);
  fModelConnections.clear();
  fModel = model;
  fProxy->ClearFilters();
  fProxy->setSourceModel(model);
  ClearSwitchStates();
  if (model) {
    // Row resets, insertions and removals reopen the data; header and column changes re-apply the
    // columns.
    fModelConnections.push_back(
        connect(model, &QAbstractItemModel::modelReset, this, [this] { DataOpened(); }));
    fModelConnections.push_back(
        connect(model, &QAbstractItemModel::rowsInserted, this, [this] { DataOpened(); }));
    fModelConnections.push_back(
        connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { DataOpened(); }));
    fModelConnections.push_back(
        connect(model, &QAbstractItemModel::headerDataChanged, this, [this] { ApplyColumns(); }));
    fModelConnections.push_back(
        connect(model, &QAbstractItemModel::columnsInserted, this, [this] { ApplyColumns(); }));
    fModelConnections.push_back(
        connect(model, &QAbstractItemModel::columnsRemoved, this, [this] { ApplyColumns(); }));
  }
  // Columns first, so the field index matches the new model before rows are counted.
  ApplyColumns();
  DataOpened();
}

QAbstractItemModel* TSuperGridDBTableView::DataModel() const {
  return fModel;
}
QAbstractItemModel* TSuperGridDBTableView::ViewModel() const {
  return fProxy;
}

void TSuperGridDBTableView::DataOpened() {
  // A model reset rebuilds every row: their switch states go with them.
  ClearSwitchStates();
  // The indicator width is only recomputed when record numbers or a custom indicator draw are in
  // use.
  if (fShowRecNo || OnCustomDrawIndicatorCell) {
    const int count = fModel ? fModel->rowCount() : 0;
    if (count == 0)
      fIndicatorWidth =
          verticalHeader()->fontMetrics().horizontalAdvance(QStringLiteral("000")) + 8;
    else
      SetIndicatorWidthByCount(count);
    updateGeometries();
  }
  fFooter->update();
}

void TSuperGridDBTableView::ClearSwitchStates() {
  fSwitchStates.clear();
}

void TSuperGridDBTableView::RebuildFieldIndex() {
  fFieldIndex.clear();
  if (!fModel) return;
  // The field name comes from FieldNameRole, or the caption when the model gives none; empty names
  // are skipped and for a duplicate name the first section wins.
  for (int s = 0; s < fModel->columnCount(); ++s) {
    QVariant name = fModel->headerData(s, Qt::Horizontal, FieldNameRole);
    if (!name.isValid()) name = fModel->headerData(s, Qt::Horizontal, Qt::DisplayRole);
    const QString n = name.toString();
    if (!n.isEmpty() && !fFieldIndex.contains(n)) fFieldIndex.insert(n, s);
  }
}

int TSuperGridDBTableView::ModelColumnOfField(const QString& fieldName) const {
  // -1 for an unknown field.
  return fFieldIndex.value(fieldName, -1);
}

TGridColumn* TSuperGridDBTableView::ColumnForModelColumn(int modelColumn) const {
  // Negative sections never have a column; otherwise the first column in list order bound to the
  // section is returned, by linear search.
  if (modelColumn < 0) return nullptr;
  for (const auto& c : fColumns)
    if (c->ModelColumn() == modelColumn) return c.get();
  return nullptr;
}

TGridColumn* TSuperGridDBTableView::GetColumnByFieldName(const QString& aFieldName) const {
  // First column in list order with this field name.
  for (const auto& c : fColumns)
    if (c->DataBinding().FieldName() == aFieldName) return c.get();
  return nullptr;
}

TSuperDBColumn* TSuperGridDBTableView::CreateColumn() {
  auto c = std::make_unique<TSuperDBColumn>(*this);
  // New columns get centred headers; a default width over 300 is cut to 200.
  c->HeaderAlignment = Qt::AlignCenter;
  if (c->Width() > 300) c->SetWidth(200);
  TSuperDBColumn* raw = c.get();
  fColumns.push_back(std::move(c));
  // The header is re-applied at once, so the column appears before the caller binds it.
  ApplyColumns();
  return raw;
}

TGridColumn* TSuperGridDBTableView::CreatePlainColumn() {
  fColumns.push_back(std::make_unique<TGridColumn>(*this));
  ApplyColumns();
  return fColumns.back().get();
}

// Adds one column per model section, named by FieldNameRole or caption; with aMissingItemsOnly,
// fields that already have a column are skipped, so calling it twice adds nothing the second time.
void TSuperGridDBTableView::CreateAllItems(bool aMissingItemsOnly) {
  if (!fModel) return;
  // CreateColumn and SetFieldName each re-apply the header; updates stay off until all columns
  // exist.
  setUpdatesEnabled(false);
  RebuildFieldIndex();
  for (int s = 0; s < fModel->columnCount(); ++s) {
    QVariant name = fModel->headerData(s, Qt::Horizontal, FieldNameRole);
    if (!name.isValid()) name = fModel->headerData(s, Qt::Horizontal, Qt::DisplayRole);
    const QString field = name.toString();
    if (aMissingItemsOnly && GetColumnByFieldName(field)) continue;
    TSuperDBColumn* c = CreateColumn();
    c->DataBinding().SetFieldName(field);
    c->Caption = fModel->headerData(s, Qt::Horizontal, Qt::DisplayRole).toString();
    c->HeaderAlignment = Qt::AlignCenter;
    // Wider than 200 is cut to 200.
    if (c->Width() > 200) c->SetWidth(200);
  }
  setUpdatesEnabled(true);
  ApplyColumns();
}

void TSuperGridDBTableView::DeleteAllColumns() {
  fColumns.clear();
  ApplyColumns();
}

void TSuperGridDBTableView::ColumnChanged(TGridColumn*) {
  ApplyColumns();
}

// Shows the model columns that have a column, in the columns' order, with their widths.
void TSuperGridDBTableView::ApplyColumns() {
  // moveSection, resizeSection and the setters below emit signals and calls that would re-enter
  // here; the guard turns them into no-ops.
  if (fApplying) return;
  fApplying = true;
  RebuildFieldIndex();
  QHeaderView* h = horizontalHeader();
  const int sections = fModel ? fModel->columnCount() : 0;
  // A section bound by more than one column is placed only for the first; later columns on it are
  // skipped.
  std::vector<bool> used(size_t(sections), false);
  int visual = 0;
  for (const auto& c : fColumns) {
    const int s = c->ModelColumn();
    if (s < 0 || s >= sections || used[size_t(s)]) continue;
    used[size_t(s)] = true;
    // Columns bound to sections 2 and 0, in that order, move section 2 to visual position 0 and
    // section 0 to 1; unbound sections end up after them.
    if (h->visualIndex(s) != visual) h->moveSection(h->visualIndex(s), visual);
    ++visual;
    h->setSectionHidden(s, !c->Visible());
    h->setSectionResizeMode(s, c->FixedWidth() ? QHeaderView::Fixed : QHeaderView::Interactive);
    h->resizeSection(s, c->Width());
  }
  for (int s = 0; s < sections; ++s)
    if (!used[size_t(s)]) h->setSectionHidden(s, true);
  fApplying = false;
  // Header texts follow the columns (editability is asked for cell by cell).
  if (fProxy->columnCount() > 0)
    emit fProxy->headerDataChanged(Qt::Horizontal, 0, fProxy->columnCount() - 1);
  // Filter edits, footer and cells follow the new section layout.
  fFilterRow->Relayout();
  fFooter->update();
  viewport()->update();
}

std::vector<TGridColumn*> TSuperGridDBTableView::VisibleColumnsInOrder() const {
  // Walks visual positions, skipping hidden sections and sections without a column.
  std::vector<TGridColumn*> out;
  QHeaderView* h = horizontalHeader();
  for (int v = 0; v < h->count(); ++v) {
    const int s = h->logicalIndex(v);
    if (h->isSectionHidden(s)) continue;
    if (TGridColumn* c = ColumnForModelColumn(s)) out.push_back(c);
  }
  return out;
}

bool TSuperGridDBTableView::InSuperLink() const {
  // True if any column shows links.
  for (const auto& c : fColumns)
    if (c->PropertiesAs<TSuperLinkEditProperties>()) return true;
  return false;
}

bool TSuperGridDBTableView::IsLinkCell(TGridColumn* column) const {
  return column && column->PropertiesAs<TSuperLinkEditProperties>();
}

void TSuperGridDBTableView::SetzShowRecNo(bool on) {
  fShowRecNo = on;
  // Turning record numbers on shows the indicator; turning them off leaves its visibility as it
  // is.
  if (on) verticalHeader()->show();
  // Recomputes the indicator width for the current record count.
  DataOpened();
  verticalHeader()->viewport()->update();
}

int TSuperGridDBTableView::GroupedColumnCount() const {
  // Columns with a GroupIndex of 0 or more count as grouped.
  int n = 0;
  for (const auto& c : fColumns)
    if (c->GroupIndex >= 0) ++n;
  return n;
}

int TSuperGridDBTableView::RowLevel(int viewRow) const {
  // The nesting level comes from the source model's vertical header under RowLevelRole; rows out
  // of range, no model or no value give 0.
  if (!fModel || viewRow < 0 || viewRow >= fProxy->rowCount()) return 0;
  const int source = fProxy->mapToSource(fProxy->index(viewRow, 0)).row();
  return fModel->headerData(source, Qt::Vertical, RowLevelRole).toInt();
}

void TSuperGridDBTableView::SetIndicatorWidthByCount(long long iRecordCount) {
  fIndicatorWidth =
      IndicatorWidthForCount(verticalHeader()->fontMetrics().horizontalAdvance('0'), iRecordCount);
  updateGeometries();
}

int TSuperGridDBTableView::IndicatorWidth() const {
  return fIndicatorWidth;
}

TIndicatorCellInfo TSuperGridDBTableView::IndicatorCell(int row) const {
  TIndicatorCellInfo cell;
  cell.Row = row;
  const QHeaderView* h = verticalHeader();
  // Bounds span the indicator's width at the row's scrolled position.
  cell.Bounds = QRect(0, h->sectionViewportPosition(row), h->width(), h->sectionSize(row));
  cell.Font = h->font();
  const bool selected = selectionModel() && selectionModel()->isRowSelected(row, QModelIndex());
  const int level = RowLevel(row);
  // Selected rows are bold in a fixed colour; other rows cycle colours by level: 1, 4, 7 share
  // one, 2, 5, 8 another, and levels divisible by 3 use the palette's button text.
  if (selected) {
    cell.Font.setBold(true);
    cell.TextColor = QColor(255, 0, 0);
  } else {
    cell.Font.setBold(false);
    cell.TextColor = level % 3 == 1   ? QColor(128, 0, 128)
                     : level % 3 == 2 ? QColor(0, 128, 0)
                                      : h->palette().color(QPalette::ButtonText);
  }
  if (fShowRecNo) {
    // IndicatorRowText walks back through earlier rows to find the group row, so each painted cell
    // reads the level of every row back to it.
    auto levelOf = [this](int r) { return RowLevel(r); };
    cell.Text = IndicatorRowText(levelOf, row, GroupedColumnCount(), zShowGroupIndicatorNo).Text;
  }
  return cell;
}

// ---- filter row and footer -----------------------------------------------------------------

void TSuperGridDBTableView::SetFilterRowVisible(bool on) {
  // updateGeometries recomputes the viewport margins for the row.
  fFilterRow->setVisible(on);
  updateGeometries();
}
bool TSuperGridDBTableView::FilterRowVisible() const {
  // isHidden reports the setting even while the view itself is not shown.
  return !fFilterRow->isHidden();
}
void TSuperGridDBTableView::SetFilterRowSeparatorColor(const QColor& c) {
  fFilterRow->SeparatorColor = c;
  fFilterRow->update();
}

void TSuperGridDBTableView::SetExternalSortFilter(bool on) {
  if (fExternalSortFilter == on) return;
  fExternalSortFilter = on;
  fProxy->External = false;  // switching is no change of marker
  // Clears the marker, so enabling sorting below sorts by no column and restores the model's order
  // without reporting a change.
  horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  // A header click sets the marker; the data does the sorting (or the view, when it sorts by
  // header clicks itself).
  setSortingEnabled(on || fHeaderClickSorting);
  // Set after the switch; invalidate then re-runs sort and filter so the new mode takes effect on
  // the rows shown.
  fProxy->External = on;
  fProxy->invalidate();
}

void TSuperGridDBTableView::SetHeaderClickSorting(bool on) {
  if (fHeaderClickSorting == on) return;
  fHeaderClickSorting = on;
  // While sorting is external, only the flag is kept; SetExternalSortFilter(false) uses it when
  // switching back.
  if (fExternalSortFilter) return;
  horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);  // no column sorted yet
  setSortingEnabled(on);
  horizontalHeader()->setSortIndicatorShown(on);
}

bool TSuperGridDBTableView::ModelRowShown(int modelRow) const {
  if (!fModel || modelRow < 0 || modelRow >= fModel->rowCount()) return false;
  // False for rows the filter row hides, or out of range.
  return fProxy->mapFromSource(fModel->index(modelRow, 0)).isValid();
}

int TSuperGridDBTableView::ColumnWidthForText(const QString& text, const QFont& font) const {
  // The item's text margin on either side, the grid line, and a pixel of air.
  const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
  // Text advance 40 with a focus-frame margin metric of 2 gives 40 + 2 * 3 + 2 = 48 pixels.
  return QFontMetrics(font).horizontalAdvance(text) + 2 * margin + 2;
}

QString TSuperGridDBTableView::CutCellText(const QModelIndex& viewIndex) {
  if (!viewIndex.isValid()) return {};
  TGridColumn* c = ColumnForModelColumn(viewIndex.column());
  // Checkbox cells show no text, so they never get a tooltip.
  if (c && c->PropertiesAs<TCheckBoxProperties>()) return {};
  bool done = false;
  // The draw handlers run with a null canvas, so text or font changes they make count here.
  const TSuperDataCellViewInfo cell = PrepareCell(viewIndex, nullptr, done);
  if (cell.Text.isEmpty()) return {};
  const int available = visualRect(viewIndex).width();
  // Needed width 48 in a cell 47 wide: 47 > 47 is false, no tooltip; in a cell 46 wide the whole
  // text is returned.
  return ColumnWidthForText(cell.Text, cell.Font) - 1 > available ? cell.Text : QString();
}

int TSuperGridDBTableView::SortModelColumn() const {
  // -1 while no column is sorted.
  return fProxy->sortColumn();
}
Qt::SortOrder TSuperGridDBTableView::SortOrder() const {
  return fProxy->sortOrder();
}

void TSuperGridDBTableView::SortFilterChanged(bool sortChanged) {
  // Called by the proxy only in external mode; true for a sort, false for a filter.
  if (OnSortFilterChanged) OnSortFilterChanged(*this, sortChanged);
}

void TSuperGridDBTableView::SetColumnFilterText(TGridColumn* column, const QString& text) {
  const int s = column ? column->ModelColumn() : -1;
  if (s < 0) return;
  // Going through the edit keeps its text in step; the edit's textChanged updates the proxy. The
  // proxy is set directly only when no edit exists for the section.
  if (QLineEdit* e = fFilterRow->EditFor(s))
    e->setText(text);  // the edit passes it on to the proxy
  else
    fProxy->SetFilter(s, text);
}

QString TSuperGridDBTableView::ColumnFilterText(TGridColumn* column) const {
  const int s = column ? column->ModelColumn() : -1;
  // Empty for a column without a model column or without a filter.
  return s < 0 ? QString() : fProxy->Filter(s);
}

void TSuperGridDBTableView::SetFooterVisible(bool on) {
  fFooter->setVisible(on);
  updateGeometries();
}
bool TSuperGridDBTableView::FooterVisible() const {
  return !fFooter->isHidden();
}

// Summaries cover the rows the proxy shows, so rows hidden by the filter row are left out.
QString TSuperGridDBTableView::FooterText(TGridColumn* column) const {
  const int s = column ? column->ModelColumn() : -1;
  if (s < 0) return QString();
  switch (column->FooterSummary) {
    case TFooterSummary::None:
      return QString();
    case TFooterSummary::Count:
      // The count of rows the proxy shows.
      return QString::number(fProxy->rowCount());
    case TFooterSummary::Sum: {
      double sum = 0;
      for (int r = 0; r < fProxy->rowCount(); ++r)
        sum += fProxy->index(r, s).data(Qt::EditRole).toDouble();
      // English grouping and two decimals: a sum of 1234.5 gives "1,234.50".
      return QLocale(QLocale::English).toString(sum, 'f', 2);  // #,##0.00
    }
  }
  // Any other summary value gives no text.
  return QString();
}

// The table lays out its header and indicator around the viewport; the filter row goes between
// the header and the rows, the footer under the rows, so the viewport's margins grow by them.
void TSuperGridDBTableView::updateGeometries() {
  if (fInGeometry) return;  // setViewportMargins below comes back here
  fInGeometry = true;
  QTableView::updateGeometries();
  // Extra space above the rows for the filter row and below them for the footer; zero when hidden.
  const int top = FilterRowVisible() ? fFilterRow->RowHeight() : 0;
  const int bottom = FooterVisible() ? fFooter->RowHeight() : 0;
  if (top || bottom) {
    QHeaderView* h = horizontalHeader();
    QHeaderView* ind = verticalHeader();
    const int headerHeight = h->isHidden() ? 0 : h->height();
    const int indicator = ind->isHidden() ? 0 : ind->width();
    // Left margin for the indicator, top for header plus filter row, bottom for the footer; this
    // call re-enters updateGeometries, which the guard stops.
    setViewportMargins(indicator, headerHeight + top, 0, bottom);
    const QRect vg = viewport()->geometry();
    if (!h->isHidden())
      h->setGeometry(vg.left(), vg.top() - top - headerHeight, vg.width(), headerHeight);
    if (!ind->isHidden()) ind->setGeometry(vg.left() - indicator, vg.top(), indicator, vg.height());
    if (top) {
      // The filter row spans indicator and viewport, which is why Relayout shifts its edits by the
      // indicator width.
      fFilterRow->setGeometry(vg.left() - indicator, vg.top() - top, vg.width() + indicator, top);
      fFilterRow->Relayout();
      // Raised over the viewport so rows do not paint on top of it.
      fFilterRow->raise();
    }
    if (bottom) {
      // Starts just below the viewport's last pixel row.
      fFooter->setGeometry(vg.left() - indicator, vg.bottom() + 1, vg.width() + indicator, bottom);
      fFooter->raise();
    }
  }
  fInGeometry = false;
}

void TSuperGridDBTableView::scrollContentsBy(int dx, int dy) {
  QTableView::scrollContentsBy(dx, dy);
  // Horizontal scrolling moves the sections, so filter edits and footer texts follow; vertical
  // scrolling does not affect them.
  if (dx) {
    fFilterRow->Relayout();
    fFooter->update();
  }
}

// ---- cells ---------------------------------------------------------------------------------

QModelIndex TSuperGridDBTableView::SourceIndex(const QModelIndex& viewIndex) const {
  return fProxy->mapToSource(viewIndex);
}

// Source row in the high 32 bits, column index in the low: row 3, column 2 gives (3 << 32) | 2.
static quint64 SwitchKey(int modelRow, int columnIndex) {
  return (quint64(quint32(modelRow)) << 32) | quint32(columnIndex);
}

TSuperDataCellViewInfo TSuperGridDBTableView::BuildCell(const QStyleOptionViewItem& opt,
                                                        const QModelIndex& index) {
  TSuperDataCellViewInfo cell;
  cell.Index = index;
  // The record holds the view row and the source row; RecordIndex is the source row, which switch
  // keys and model access use.
  cell.Record = {index.row(), SourceIndex(index).row()};
  cell.Column = ColumnForModelColumn(index.column());
  cell.Bounds = opt.rect;
  // Text area inset 2 pixels left and right and 1 top and bottom.
  cell.TextAreaBounds = opt.rect.adjusted(2, 1, -2, -1);
  cell.Text = GridDisplayText(index.data(Qt::DisplayRole));
  cell.Selected = opt.state & QStyle::State_Selected;
  // Only the current cell counts as editing, and only while an editor is open.
  cell.Editing = state() == QAbstractItemView::EditingState && currentIndex() == index;
  cell.MultiLine = wordWrap();
  cell.Font = opt.font;
  cell.TextColor = opt.palette.color(cell.Selected ? QPalette::HighlightedText : QPalette::Text);
  cell.Alignment = cell.Column ? cell.Column->Properties().Alignment : opt.displayAlignment;
  if (auto* link = cell.Column ? cell.Column->PropertiesAs<TSuperLinkEditProperties>() : nullptr) {
    cell.Font = link->LinkFont(opt.font, cell.Editing);
    // Links keep the selection's text colour when selected and take the link colour otherwise.
    if (!cell.Selected) cell.TextColor = link->LinkColor;
  }
  if (cell.Column) {
    const int ci = cell.Column->Index();
    // Cells without a stored state show false.
    cell.SwitchState = fSwitchStates.value(SwitchKey(cell.Record.RecordIndex, ci), false);
  }
  return cell;
}

// Runs the column's own handler, then the view's; only a handler can set done.
void TSuperGridDBTableView::RunDrawHandlers(QPainter* canvas, TSuperDataCellViewInfo& cell,
                                            bool& done) {
  if (auto* sc = dynamic_cast<TSuperDBColumn*>(cell.Column)) {
    // Once a click has found the save column, the state shown is the one stored there.
    const int target = sc->FzSwitchStateSaveField_GridIndex;
    // Cached save-column index from FindSwitchStateSaveColumn; while it is -1 the map's state
    // stands.
    if (target >= 0 && target < ColumnCount() && fModel) {
      const int mc = Column(target)->ModelColumn();
      if (mc >= 0) {
        // The model value in the save column of the same source row wins and is stored back into
        // the map, so clicks and CellSwitchState see it.
        cell.SwitchState = fModel->index(cell.Record.RecordIndex, mc).data(Qt::EditRole).toBool();
        fSwitchStates.insert(SwitchKey(cell.Record.RecordIndex, sc->Index()), cell.SwitchState);
      }
    }
    // The column's handler runs before the view's, so OnCustomDrawCell sees its changes.
    if (sc->zInitDrawCellEvent) sc->zInitDrawCellEvent(canvas, cell, *sc, cell.Record);
  }
  if (OnCustomDrawCell) OnCustomDrawCell(*this, canvas, cell, done);
}

TSuperDataCellViewInfo TSuperGridDBTableView::CellViewInfo(const QModelIndex& viewIndex) {
  // Builds the option outside painting: the view's item option, the cell's visual rectangle and
  // its selection; hover and focus states are not set.
  QStyleOptionViewItem opt;
  initViewItemOption(&opt);
  opt.rect = visualRect(viewIndex);
  if (selectionModel() && selectionModel()->isSelected(viewIndex))
    opt.state |= QStyle::State_Selected;
  return BuildCell(opt, viewIndex);
}

TSuperDataCellViewInfo TSuperGridDBTableView::PrepareCell(const QModelIndex& viewIndex,
                                                          QPainter* canvas, bool& done) {
  TSuperDataCellViewInfo cell = CellViewInfo(viewIndex);
  // Reset before the handlers, so a handler sees false unless an earlier one in this call set it.
  done = false;
  RunDrawHandlers(canvas, cell, done);
  return cell;
}

bool TSuperGridDBTableView::CellSwitchState(const QModelIndex& viewIndex) const {
  TGridColumn* c = ColumnForModelColumn(viewIndex.column());
  if (!c) return false;
  // Read from the map only, by source row and column index; nothing stored gives false.
  return fSwitchStates.value(SwitchKey(SourceIndex(viewIndex).row(), c->Index()), false);
}

QRect TSuperGridDBTableView::LinkTextRectOf(const QModelIndex& viewIndex) {
  // No draw handlers run here, so the hit area follows the cell's own font and text.
  TSuperDataCellViewInfo cell = CellViewInfo(viewIndex);
  const QFontMetrics fm(cell.Font);
  // Single-line advance of the whole text; multi-line text wider than the area uses the area as it
  // is.
  const QSize size(fm.horizontalAdvance(cell.Text), fm.height());
  return LinkTextRect(cell.TextAreaBounds, size, cell.Alignment, cell.MultiLine);
}

Qt::CursorShape TSuperGridDBTableView::CursorShapeAt(const QPoint& pos) {
  const QModelIndex index = indexAt(pos);
  // Outside any cell, and over cells with no text, the arrow stays.
  if (!index.isValid()) return Qt::ArrowCursor;
  TGridColumn* c = ColumnForModelColumn(index.column());
  if (!c || GridDisplayText(index.data(Qt::DisplayRole)).isEmpty()) return Qt::ArrowCursor;
  // Link cells show the hand only over the text itself.
  if (IsLinkCell(c))
    return LinkTextRectOf(index).contains(pos) ? Qt::PointingHandCursor : Qt::ArrowCursor;
  auto* sc = dynamic_cast<TSuperDBColumn*>(c);
  // Read-only super columns flagged for it show the hand over the whole cell.
  if (sc && sc->zHandPointForReadOnly && sc->Properties().ReadOnly) return Qt::PointingHandCursor;
  return Qt::ArrowCursor;
}

// Link cells call their click handler when the click lands on the text; writable cells do nothing
// more; read-only cells flip their switch state, write it to the save column unless
// zCanSwitchState forbids, then call zSwitchStateChange.
void TSuperGridDBTableView::HandleCellClick(const QModelIndex& index, const QPoint& pos) {
  if (!index.isValid() || !fModel) return;
  auto* sc = dynamic_cast<TSuperDBColumn*>(ColumnForModelColumn(index.column()));
  if (!sc || GridDisplayText(index.data(Qt::DisplayRole)).isEmpty()) return;
  TSuperDataCellViewInfo cell = CellViewInfo(index);

  if (auto* link = sc->PropertiesAs<TSuperLinkEditProperties>()) {
    if (link->OnSuperLinkClick && LinkTextRectOf(index).contains(pos)) {
      // Drops the hand cursor before the handler runs.
      viewport()->unsetCursor();
      link->OnSuperLinkClick(cell, *sc, cell.Record, pos.x(), pos.y());
    }
    return;
  }
  if (!sc->Properties().ReadOnly) return;

  // The current state comes from the map through BuildCell; the new one is stored and the cell
  // repainted before any handler runs.
  cell.SwitchState = !cell.SwitchState;
  fSwitchStates.insert(SwitchKey(cell.Record.RecordIndex, sc->Index()), cell.SwitchState);
  update(index);

  bool allowed = true;
  if (!sc->zSwitchStateSaveField.isEmpty()) {
    // Resolved on each click, which also refreshes the index RunDrawHandlers reads.
    const int target = sc->FindSwitchStateSaveColumn();
    if (target >= 0) {
      if (sc->zCanSwitchState) sc->zCanSwitchState(cell, *sc, cell.Record, allowed);
      if (allowed) {
        const int mc = Column(target)->ModelColumn();
        // Written into the source model at the same source row.
        if (mc >= 0)
          fModel->setData(fModel->index(cell.Record.RecordIndex, mc), cell.SwitchState,
                          Qt::EditRole);
      }
    }
  }
  if (allowed && sc->zSwitchStateChange)
    sc->zSwitchStateChange(cell, *sc, cell.Record, pos.x(), pos.y());
}

void TSuperGridDBTableView::mouseMoveEvent(QMouseEvent* event) {
  // Cursor shape is recomputed on every move and set on the viewport; the arrow is restored by
  // unsetting.
  const Qt::CursorShape shape = CursorShapeAt(event->position().toPoint());
  if (shape == Qt::ArrowCursor)
    viewport()->unsetCursor();
  else
    viewport()->setCursor(shape);
  QTableView::mouseMoveEvent(event);
}

void TSuperGridDBTableView::leaveEvent(QEvent* event) {
  // Leaving the view drops any hand cursor.
  viewport()->unsetCursor();
  QTableView::leaveEvent(event);
}

void TSuperGridDBTableView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint pos = event->position().toPoint();
    // The click is handled before the base class processes the release.
    HandleCellClick(indexAt(pos), pos);
  }
  QTableView::mouseReleaseEvent(event);
}

void TSuperGridDBTableView::MoveToNextCell() {
  // Moves through visible columns in screen order: from the last column it wraps to the first
  // column of the next row; on the last row it wraps to the first column of the same row.
  const std::vector<TGridColumn*> cols = VisibleColumnsInOrder();
  if (cols.empty() || fProxy->rowCount() == 0) return;
  QModelIndex cur = currentIndex();
  // With no current cell, starts before the first column of row 0, so the first visible column is
  // chosen.
  int row = cur.isValid() ? cur.row() : 0;
  int pos = -1;
  for (size_t i = 0; i < cols.size(); ++i)
    if (cur.isValid() && cols[i]->ModelColumn() == cur.column()) pos = int(i);
  ++pos;
  if (pos >= int(cols.size())) {
    pos = 0;
    if (row + 1 < fProxy->rowCount()) ++row;
  }
  setCurrentIndex(fProxy->index(row, cols[size_t(pos)]->ModelColumn()));
}

void TSuperGridDBTableView::keyPressEvent(QKeyEvent* event) {
  // Enter moves to the next cell only when no editor is open; while editing, closeEditor handles
  // it.
  if (GoToNextCellOnEnter && state() != QAbstractItemView::EditingState &&
      (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    MoveToNextCell();
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void TSuperGridDBTableView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  // An editor closed with Enter commits with no hint, so the base class moves nowhere, and then
  // the next cell is chosen here.
  if (GoToNextCellOnEnter && hint == QAbstractItemDelegate::SubmitModelCache) {
    QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
    MoveToNextCell();
    return;
  }
  QTableView::closeEditor(editor, hint);
}

// ---- layout storage ------------------------------------------------------------------------

QString TSuperGridDBTableView::LayoutPrefix() const {
  // Key prefix of form class name and view object name; views without an object name share "View"
  // within one form class.
  const QWidget* form = fOwnerForm ? fOwnerForm.data() : window();
  const QString view = objectName().isEmpty() ? QStringLiteral("View") : objectName();
  return QString::fromLatin1(form->metaObject()->className()) + QLatin1Char('/') + view;
}

QVariantMap TSuperGridDBTableView::LayoutToMap() const {
  QVariantMap m;
  QStringList order;
  // Per field: width and visibility under "field/Width" and "field/Visible", and the field in the
  // order list; columns with the same field name share keys.
  for (const auto& c : fColumns) {
    const QString f = c->DataBinding().FieldName();
    order << f;
    m.insert(f + QStringLiteral("/Width"), c->Width());
    m.insert(f + QStringLiteral("/Visible"), c->Visible());
  }
  m.insert(QStringLiteral("Order"), order);
  // The sort is stored by field name, so it survives a change of model column numbers.
  TGridColumn* sorted =
      fProxy->sortColumn() >= 0 ? ColumnForModelColumn(fProxy->sortColumn()) : nullptr;
  m.insert(QStringLiteral("SortField"), sorted ? sorted->DataBinding().FieldName() : QString());
  m.insert(QStringLiteral("SortOrder"), int(fProxy->sortOrder()));
  return m;
}

void TSuperGridDBTableView::LayoutFromMap(const QVariantMap& m) {
  // An empty map, such as a missing file or group, keeps the current layout.
  if (m.isEmpty()) return;
  setUpdatesEnabled(false);
  // Guards the header's move and resize handlers while the list is reordered and fields are
  // written directly.
  fApplying = true;
  const QStringList order = m.value(QStringLiteral("Order")).toStringList();
  std::stable_sort(fColumns.begin(), fColumns.end(), [&](const auto& a, const auto& b) {
    auto pos = [&](const TGridColumn& c) {
      // Fields missing from the stored order go last, keeping their relative order.
      const int i = int(order.indexOf(c.DataBinding().FieldName()));
      return i < 0 ? INT_MAX : i;
    };
    return pos(*a) < pos(*b);
  });
  for (const auto& c : fColumns) {
    const QString f = c->DataBinding().FieldName();
    const QVariant w = m.value(f + QStringLiteral("/Width"));
    // Stored widths below the column's minimum are raised to it.
    if (w.isValid()) c->fWidth = std::max(w.toInt(), c->MinWidth());
    const QVariant v = m.value(f + QStringLiteral("/Visible"));
    if (v.isValid()) c->fVisible = v.toBool();
  }
  fApplying = false;
  // One apply for all restored values.
  ApplyColumns();
  const QString sortField = m.value(QStringLiteral("SortField")).toString();
  TGridColumn* sorted = sortField.isEmpty() ? nullptr : GetColumnByFieldName(sortField);
  // Only a sort field bound to a model column is restored; in external mode the proxy's sort
  // reports it to the link.
  if (sorted && sorted->ModelColumn() >= 0)
    sortByColumn(sorted->ModelColumn(),
                 Qt::SortOrder(m.value(QStringLiteral("SortOrder")).toInt()));
  setUpdatesEnabled(true);
}

void TSuperGridDBTableView::StoreToStorage(QSettings& storage) const {
  const QVariantMap m = LayoutToMap();
  storage.beginGroup(LayoutPrefix());
  // Removes the whole group first, so keys of columns that no longer exist disappear.
  storage.remove(QString());
  for (auto it = m.cbegin(); it != m.cend(); ++it) storage.setValue(it.key(), it.value());
  storage.endGroup();
  // Writes now, so the status checked by StoreToIniFile reflects this write.
  storage.sync();
}

void TSuperGridDBTableView::RestoreFromStorage(QSettings& storage) {
  QVariantMap m;
  storage.beginGroup(LayoutPrefix());
  // Keys are read relative to the group, matching those LayoutToMap wrote.
  for (const QString& k : storage.allKeys()) m.insert(k, storage.value(k));
  storage.endGroup();
  // Values come back as text from an ini file.
  if (m.contains(QStringLiteral("Order")) &&
      m.value(QStringLiteral("Order")).typeId() == QMetaType::QString)
    m.insert(QStringLiteral("Order"), QStringList{m.value(QStringLiteral("Order")).toString()});
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it.key().endsWith(QStringLiteral("/Visible")))
      it.value() = QVariant(it.value().toString() == QStringLiteral("true") || it.value().toBool());
  LayoutFromMap(m);
}

void TSuperGridDBTableView::StoreToIniFile(const QString& fileName) const {
  QSettings s(fileName, QSettings::IniFormat);
  StoreToStorage(s);
  // A failed write, such as an unwritable path, raises EFCreateError.
  if (s.status() != QSettings::NoError)
    throw EFCreateError("Cannot create file \"" + fileName.toStdString() + "\".");
}

void TSuperGridDBTableView::RestoreFromIniFile(const QString& fileName) {
  QSettings s(fileName, QSettings::IniFormat);
  // A missing file gives an empty map, which leaves the layout unchanged.
  RestoreFromStorage(s);
}

void TSuperGridDBTableView::StoreToRegistry(const QString& key) const {
  // The key group nests above the form/view prefix in the settings store WithSettingsStore
  // supplies.
  WithSettingsStore([&](QSettings& s) {
    s.beginGroup(key);
    StoreToStorage(s);
    s.endGroup();
  });
}

void TSuperGridDBTableView::RestoreFromRegistry(const QString& key) {
  WithSettingsStore([&](QSettings& s) {
    s.beginGroup(key);
    RestoreFromStorage(s);
    s.endGroup();
  });
}

// Stream form: a 32-bit little-endian length, then the layout as a Qt data stream of the
// prefix and a map. A layout stored by another form class is skipped on restore.
void TSuperGridDBTableView::StoreToStream(TStream& stream) const {
  QByteArray bytes;
  {
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // A fixed stream version, so writer and reader agree on the encoding.
    out.setVersion(QDataStream::Qt_6_0);
    out << LayoutPrefix() << LayoutToMap();
  }
  const uint32_t n = uint32_t(bytes.size());
  // Low byte first: a length of 300 is written as 44, 1, 0, 0.
  const unsigned char len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  stream.WriteBuffer(len, 4);
  stream.WriteBuffer(bytes.constData(), int32_t(n));
}

void TSuperGridDBTableView::RestoreFromStream(TStream& stream) {
  unsigned char len[4];
  stream.ReadBuffer(len, 4);
  const uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
  // Lengths over 16 MiB are rejected before any buffer is allocated.
  if (n > 16 * 1024 * 1024) throw EReadError("Stream read error");
  QByteArray bytes(int(n), Qt::Uninitialized);
  stream.ReadBuffer(bytes.data(), int32_t(n));
  QDataStream in(bytes);
  in.setVersion(QDataStream::Qt_6_0);
  QString prefix;
  QVariantMap m;
  in >> prefix >> m;
  if (in.status() != QDataStream::Ok) throw EReadError("Stream read error");
  // A layout from another form or view is read and dropped, leaving the stream after it.
  if (prefix == LayoutPrefix()) LayoutFromMap(m);
}

// ---- the grid ------------------------------------------------------------------------------

TGridUserInterface TGridUserInterface::Default(QWidget* parent) {
  // A guarded pointer, so the dialogs use the widget as parent only while it exists.
  QPointer<QWidget> owner(parent);
  TGridUserInterface ui;
  ui.AskYesNo = [owner](const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                    owner);
    box.setDefaultButton(QMessageBox::Yes);
    // The question box stays above other windows; Yes is the default button.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    return box.exec() == QMessageBox::Yes;
  };
  ui.ShowMessage = [owner](const QString& text) {
    QMessageBox::information(owner, QCoreApplication::applicationName(), text);
  };
  ui.ShowInfo = [](const QString& text, const QString& caption) {
    // Information boxes are parented to the active window, not to the grid.
    QMessageBox::information(QApplication::activeWindow(), caption, text);
  };
  ui.ShowError = [owner](const QString& text) {
    QMessageBox::critical(owner, QCoreApplication::applicationName(), text);
  };
  ui.OpenFile = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  return ui;
}

TSuperGrid::TSuperGrid(QWidget* parent)
    : QWidget(parent),
      UserInterface(TGridUserInterface::Default(this)),
      fView(new TSuperGridDBTableView(this)) {
  // The view's back pointer to its grid enables the header menu and the error display of a
  // sort-filter link.
  fView->fGrid = this;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(fView);
  // Export folder is "OutFile" under the application's directory.
  ExportFolder = QCoreApplication::applicationDirPath() + QStringLiteral("/OutFile/");
}

TSuperGrid::~TSuperGrid() = default;

}  // namespace tolvex
