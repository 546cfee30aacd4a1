// TDataSetModel: a client dataset as a Qt table model, so that the super grid can show a
// ThDataSet. One model column per field of the dataset (header text the field's display label,
// FieldNameRole its name), one model row per record in the dataset's visible order.
//
// Reading never moves the dataset's cursor (RecordValue). Writing a cell moves to its record,
// edits, sets the value and posts, as a grid of the dataset does; a field that is read-only is
// not editable. The model follows the dataset through its own data source: opening, closing and
// a changed record count reset the model; rows rebuilt in place (a reload, a sort) repaint every
// row; other changes repaint the current row. Between
// BeginUpdate and EndUpdate it ignores the dataset and resets once at the end.
//
// The dataset belongs to the caller and must outlive the model. GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dataset/client_dataset.h"

namespace tolvex {

class TDataSetModel : public QAbstractTableModel {
 public:
  explicit TDataSetModel(TClientDataSet& dataSet, QObject* parent = nullptr);
  ~TDataSetModel() override;

  TClientDataSet& DataSet() const { return fDataSet; }
  TField* FieldOfColumn(int column) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

  // Asked before a text is written into a string field; false refuses the edit (the cell keeps
  // its value). The handler tells the user why.
  std::function<bool(TField& field, const QString& text)> OnValidateText;

  void BeginUpdate();
  void EndUpdate();
  // Takes the dataset's present fields and rows again.
  void Reset();

  // A field value as the grid shows and edits it (text UTF-8, dates as QDateTime).
  static QVariant ToQVariant(const TField* field, const Variant& value);

 private:
  void DataSetChanged(TField* field);
  bool ShapeChanged() const;

  TClientDataSet& fDataSet;
  std::unique_ptr<TDataSource> fSource;
  std::vector<TField*> fFields;
  int fRows = 0;
  uint64_t fGeneration = 0;
  bool fActive = false;
  int fUpdating = 0;
  bool fWriting = false;
};

}  // namespace tolvex
