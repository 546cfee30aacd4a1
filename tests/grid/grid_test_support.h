// A small table model with named fields, typed values and optional row levels, and the
// QApplication the grid tests need (offscreen).
#pragma once

#include <QAbstractTableModel>
#include <QApplication>
#include <QStringList>
#include <QVariant>
#include <vector>

#include "grid/super_grid.h"

namespace tolvex::gridtest {

// Builds one QApplication for the whole process on the first call and returns it on every later
// call. The grid tests call it in SetUp before they create any widget. argc and argv are static
// because QApplication keeps references to them for as long as it lives.
inline QApplication& App() {
  static int argc = 1;
  static char name[] = "grid_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // An already chosen platform is kept; otherwise the application runs offscreen.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A flat table where each entry of Rows is a row and each field name is a column. Display and edit
// both return the stored QVariant unchanged.
class TTableModel : public QAbstractTableModel {
 public:
  TTableModel(QStringList fields, QStringList labels)
      : fFields(std::move(fields)), fLabels(std::move(labels)) {}

  std::vector<std::vector<QVariant>> Rows;
  // Read through RowLevelRole on the vertical header. Rows beyond the end of the vector report
  // level 0, so the vector may be shorter than Rows or empty.
  std::vector<int> Levels;  // optional nesting level per row
  // Counts EditRole writes, so tests can prove that a click changed no data.
  int SetDataCalls = 0;

  void Reset(std::vector<std::vector<QVariant>> rows) {
    beginResetModel();
    Rows = std::move(rows);
    endResetModel();
  }
  int rowCount(const QModelIndex& p = {}) const override {
    // A valid parent yields 0 rows, which keeps the model flat.
    return p.isValid() ? 0 : int(Rows.size());
  }
  int columnCount(const QModelIndex& p = {}) const override {
    return p.isValid() ? 0 : int(fFields.size());
  }
  QVariant data(const QModelIndex& i, int role) const override {
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    // There is no bounds check, so every row must hold a value for each column that is asked for.
    return Rows[size_t(i.row())][size_t(i.column())];
  }
  bool setData(const QModelIndex& i, const QVariant& v, int role) override {
    if (role != Qt::EditRole) return false;
    ++SetDataCalls;
    Rows[size_t(i.row())][size_t(i.column())] = v;
    emit dataChanged(i, i);
    return true;
  }
  Qt::ItemFlags flags(const QModelIndex& i) const override {
    // Every cell claims to be editable. Any read-only behaviour seen in the tests therefore comes
    // from the grid's own column properties.
    return QAbstractTableModel::flags(i) | Qt::ItemIsEditable;
  }
  QVariant headerData(int s, Qt::Orientation o, int role) const override {
    if (o == Qt::Horizontal) {
      // FieldNameRole carries the name that the grid binds its columns by.
      if (role == FieldNameRole) return fFields[s];
      if (role == Qt::DisplayRole) return fLabels[s];
    } else if (role == RowLevelRole) {
      return size_t(s) < Levels.size() ? Levels[size_t(s)] : 0;
    }
    return {};
  }

 private:
  QStringList fFields, fLabels;
};

}  // namespace tolvex::gridtest
