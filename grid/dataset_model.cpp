/*
 * Adapts a TClientDataSet to a Qt table model by keeping a snapshot of its shape: field pointers,
 * active flag, record count and view generation. Reads go by record number within that snapshot.
 * Data source notifications reach DataSetChanged, which compares snapshot and dataset and chooses
 * a reset, a repaint of every row or a repaint of the current row. setData moves, edits and posts
 * with fWriting set so that its own notifications are skipped, then runs DataSetChanged once
 * itself. BeginUpdate and EndUpdate nest through a counter that mutes both handlers.
 */
#include "grid/dataset_model.h"

#include <QDateTime>
#include <cmath>

#include "grid/super_grid.h"

namespace tolvex {

namespace {

// Serial days from 1899-12-30 with the time of day as the fraction: 2.5 gives 1900-01-01 12:00,
// and -1.25 gives 1899-12-29 06:00.
QDateTime FromTDateTime(double d) {
  static const QDateTime kEpoch(QDate(1899, 12, 30), QTime(0, 0));
  // The fraction is the time of day also for days before the epoch.
  const double day = std::trunc(d);
  const double frac = std::fabs(d - day);
  return kEpoch.addDays(qint64(day)).addMSecs(qint64(std::llround(frac * 86400000.0)));
}

// Inverse of FromTDateTime: before the epoch the fraction is subtracted, so 1899-12-29 06:00 gives
// -1 - 0.25 = -1.25.
double ToTDateTime(const QDateTime& dt) {
  static const QDate kEpoch(1899, 12, 30);
  const double days = double(kEpoch.daysTo(dt.date()));
  const double frac = dt.time().msecsSinceStartOfDay() / 86400000.0;
  return days >= 0 ? days + frac : days - frac;
}

}  // namespace

TDataSetModel::TDataSetModel(TClientDataSet& dataSet, QObject* parent)
    : QAbstractTableModel(parent), fDataSet(dataSet), fSource(std::make_unique<TDataSource>()) {
  // Only a flip of the active flag resets here; every other change goes through the data change
  // handler.
  fSource->OnStateChange = [this](TDataSource*) {
    if (!fUpdating && fDataSet.Active() != fActive) Reset();
  };
  fSource->OnDataChange = [this](TDataSource*, TField* f) { DataSetChanged(f); };
  fSource->SetDataSet(&fDataSet);
  Reset();
}

TDataSetModel::~TDataSetModel() {
  // Detaches the source before the model goes, since both handlers capture this.
  fSource->SetDataSet(nullptr);
}

TField* TDataSetModel::FieldOfColumn(int column) const {
  return column >= 0 && column < int(fFields.size()) ? fFields[size_t(column)] : nullptr;
}

bool TDataSetModel::ShapeChanged() const {
  if (fDataSet.Active() != fActive) return true;
  if (fDataSet.Active() && fDataSet.RecordCount() != fRows) return true;
  if (int(fFields.size()) != fDataSet.FieldCount()) return true;
  // Fields are compared by pointer, so fields recreated under the same names still force a reset.
  for (int i = 0; i < fDataSet.FieldCount(); ++i)
    if (fFields[size_t(i)] != fDataSet.Field(i)) return true;
  return false;
}

void TDataSetModel::Reset() {
  beginResetModel();
  fFields.clear();
  for (int i = 0; i < fDataSet.FieldCount(); ++i) fFields.push_back(fDataSet.Field(i));
  fActive = fDataSet.Active();
  fRows = fActive ? fDataSet.RecordCount() : 0;
  // Stored so that DataSetChanged repaints every row only for a rebuild that happens after this
  // reset.
  fGeneration = fDataSet.ViewGeneration();
  endResetModel();
}

void TDataSetModel::BeginUpdate() {
  ++fUpdating;
}

void TDataSetModel::EndUpdate() {
  // An unmatched EndUpdate is ignored; only the outermost one resets.
  if (fUpdating > 0 && --fUpdating == 0) Reset();
}

void TDataSetModel::DataSetChanged(TField*) {
  // setData calls this itself after posting, so the notifications from its own move, Edit and Post
  // are skipped.
  if (fUpdating || fWriting) return;
  if (ShapeChanged()) {
    Reset();
    return;
  }
  // There is nothing to repaint with no columns or no rows, and index(fRows - 1, ...) below needs
  // both.
  if (fFields.empty() || fRows == 0) return;
  if (fGeneration != fDataSet.ViewGeneration()) {
    fGeneration = fDataSet.ViewGeneration();
    emit dataChanged(index(0, 0), index(fRows - 1, int(fFields.size()) - 1));
    return;
  }
  // RecNo is 1-based, so record 3 is model row 2; a number outside the snapshot repaints nothing.
  const int row = fDataSet.RecNo() - 1;
  if (row >= 0 && row < fRows) emit dataChanged(index(row, 0), index(row, int(fFields.size()) - 1));
}

int TDataSetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : fRows;
}

int TDataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(fFields.size());
}

QVariant TDataSetModel::ToQVariant(const TField* field, const Variant& value) {
  // Null and empty values become an invalid QVariant, which shows as an empty cell.
  if (value.IsNull() || value.IsEmpty()) return QVariant();
  switch (field->DataType()) {
    case TFieldType::ftString:
    case TFieldType::ftWideString:
    case TFieldType::ftMemo:
    case TFieldType::ftWideMemo:
      return QString::fromStdString(value.ToString());
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      return value.ToInteger();
    case TFieldType::ftLargeint:
      return qlonglong(value.ToInt64());
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
      return value.ToDouble();
    case TFieldType::ftBoolean:
      return value.ToBoolean();
    case TFieldType::ftDate:
      return FromTDateTime(value.ToDouble()).date();
    case TFieldType::ftTime:
      return FromTDateTime(value.ToDouble()).time();
    case TFieldType::ftDateTime:
      return FromTDateTime(value.ToDouble());
    default:
      return QString::fromStdString(value.ToString());
  }
}

QVariant TDataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return QVariant();
  const TField* f = FieldOfColumn(index.column());
  if (!f || index.row() >= fRows) return QVariant();
  return ToQVariant(f, fDataSet.RecordValue(index.row() + 1, f));
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal) {
    const TField* f = FieldOfColumn(section);
    if (!f) return QVariant();
    if (role == Qt::DisplayRole) return QString::fromStdString(f->DisplayLabel());
    if (role == FieldNameRole) return QString::fromStdString(f->FieldName());
    return QVariant();
  }
  if (role == Qt::DisplayRole) return section + 1;
  return QVariant();
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags fl = QAbstractTableModel::flags(index);
  const TField* f = FieldOfColumn(index.column());
  if (f && !f->ReadOnly) fl |= Qt::ItemIsEditable;
  return fl;
}

bool TDataSetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid()) return false;
  TField* f = FieldOfColumn(index.column());
  if (!f || f->ReadOnly || index.row() >= fRows) return false;
  const bool text = f->DataType() == TFieldType::ftString ||
                    f->DataType() == TFieldType::ftWideString ||
                    f->DataType() == TFieldType::ftMemo || f->DataType() == TFieldType::ftWideMemo;
  // Only text fields with a non-null value are validated; a refusal returns before the dataset
  // enters edit.
  if (text && OnValidateText && value.isValid() && !value.isNull()) {
    // The handler reads the record's present value: the dataset goes to it first.
    if (fDataSet.RecNo() != index.row() + 1) {
      fDataSet.CheckBrowseMode();
      fDataSet.SetRecNo(index.row() + 1);
    }
    if (!OnValidateText(*f, value.toString())) return false;
  }
  // From here on, notifications from SetRecNo, Edit and Post are ignored until DataSetChanged runs
  // below.
  fWriting = true;
  try {
    if (fDataSet.RecNo() != index.row() + 1) {
      fDataSet.CheckBrowseMode();
      fDataSet.SetRecNo(index.row() + 1);
    }
    fDataSet.Edit();
    if (!value.isValid() || value.isNull()) {
      f->Clear();
    } else {
      switch (f->DataType()) {
        case TFieldType::ftBoolean:
          f->SetAsBoolean(value.toBool());
          break;
        case TFieldType::ftSmallint:
        case TFieldType::ftInteger:
        case TFieldType::ftAutoInc:
        case TFieldType::ftLargeint:
          f->SetAsLargeInt(value.toLongLong());
          break;
        case TFieldType::ftFloat:
        case TFieldType::ftCurrency:
        case TFieldType::ftBCD:
          f->SetAsFloat(value.toDouble());
          break;
        case TFieldType::ftDate:
        case TFieldType::ftTime:
        case TFieldType::ftDateTime:
          // A date-only value arrives as midnight, so it is stored as its whole day count.
          f->SetAsDateTime(ToTDateTime(value.toDateTime()));
          break;
        default:
          f->SetAsString(value.toString().toStdString());
          break;
      }
    }
    fDataSet.Post();
  } catch (const std::exception&) {
    // The value is refused (the dataset's own error); the cell keeps its old value.
    fWriting = false;
    // fWriting is cleared first, so notifications from the cancel reach DataSetChanged; only a
    // record still in edit is cancelled.
    if (fDataSet.State() == TDataSetState::dsEdit) fDataSet.Cancel();
    return false;
  }
  fWriting = false;
  // One check after the post resets the model if the shape changed, or else repaints the current
  // row; then the edited cell is repainted.
  DataSetChanged(nullptr);
  emit dataChanged(index, index);
  return true;
}

}  // namespace tolvex
