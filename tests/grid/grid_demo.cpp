// grid_demo OUT.png: renders the keyword list as the main window shows it (record numbers,
// filter row, footer, check boxes, rows in the drop-down drawn blue and bold, a link column)
// over 100000 rows, and saves a picture of it. For looking at the grid without a desktop.
#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QMainWindow>

#include "grid/super_grid.h"
#include "tests/grid/grid_test_support.h"

using namespace tolvex;

// The offscreen platform is set only when QT_QPA_PLATFORM is empty, so a caller can still choose a
// real display. It has to be in the environment before the QApplication is constructed.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The first list holds the field names that the GetColumnByFieldName calls below bind to. The
  // second list holds the header captions, in the same order.
  gridtest::TTableModel model({"SelectFlag", "rec_id", "DSCode", "keyword2", "TimeStart", "TimeEnd",
                               "RemainDays", "mBaiduDown", "mBaiduNum", "url"},
                              {"选择", "rec_id", "词条分组", "关键词", "最后充值时间", "到期时间",
                               "剩余天数", "已出下拉", "下拉字数", "网址"});
  std::vector<std::vector<QVariant>> rows;
  // Every value is derived from r so that the rows differ. Every fourth row is ticked and every
  // third row has column 7 (mBaiduDown) true. RemainDays runs 30 - r % 30, that is 30 down to 1
  // and then again.
  for (int r = 0; r < 100000; ++r) {
    QDateTime start(QDate(2026, 11, 1).addDays(r % 30), QTime(9, r % 60, 0));
    rows.push_back({r % 4 == 0, 1000 + r, QString("分组%1").arg(r % 5),
                    QString("关键词 %1 号").arg(r), start, start.addDays(30), 30 - r % 30,
                    r % 3 == 0 ? QVariant(true) : QVariant(false), r % 7,
                    QString("http://example.com/%1").arg(r)});
  }
  model.Reset(std::move(rows));

  QMainWindow form;
  auto* grid = new TSuperGrid(&form);
  form.setCentralWidget(grid);
  TSuperGridDBTableView* v = grid->View();
  v->SetDataModel(&model);
  v->CreateAllItems();
  v->SetzShowRecNo(true);
  v->SetFilterRowVisible(true);
  v->SetFooterVisible(true);
  v->GetColumnByFieldName("SelectFlag")->SetProperties<TCheckBoxProperties>();
  v->GetColumnByFieldName("SelectFlag")->SetWidth(62);
  v->GetColumnByFieldName("rec_id")->SetVisible(false);
  v->GetColumnByFieldName("DSCode")->SetWidth(103);
  v->GetColumnByFieldName("keyword2")->SetWidth(160);
  v->GetColumnByFieldName("TimeStart")->SetWidth(136);
  v->GetColumnByFieldName("TimeEnd")->SetWidth(136);
  v->GetColumnByFieldName("RemainDays")->FooterSummary = TFooterSummary::Sum;
  auto& down = v->GetColumnByFieldName("mBaiduDown")->SetProperties<TCheckBoxProperties>();
  down.ReadOnly = true;
  v->GetColumnByFieldName("mBaiduDown")->SetWidth(70);
  v->GetColumnByFieldName("mBaiduNum")->Properties().Alignment = Qt::AlignCenter;
  v->GetColumnByFieldName("url")->SetProperties<TSuperLinkEditProperties>();
  v->GetColumnByFieldName("url")->SetWidth(190);
  v->OnCustomDrawCell = [](TSuperGridDBTableView& view, QPainter*, TSuperDataCellViewInfo& cell,
                           bool&) {
    // The hook reads column 7 of the data model at the record's index rather than a view column.
    // Hiding rec_id or resizing columns therefore does not change which value decides the blue,
    // bold look of the whole row.
    const QVariant d = view.DataModel()->index(cell.Record.RecordIndex, 7).data(Qt::EditRole);
    if (!d.isNull() && d.toBool()) {
      cell.TextColor = QColor(0, 0, 255);
      cell.Font.setBold(true);
    }
  };
  form.resize(1150, 420);
  form.show();
  // Scrolling near the end puts six-digit record numbers into the picture, which exercises the
  // indicator width for a large count.
  v->scrollTo(v->ViewModel()->index(99990, 3));
  v->selectRow(99994);
  // This lets layout and painting run, so grab() captures the drawn grid and not an empty window.
  app.processEvents();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("grid_demo.png");
  // The exit status is 1 when the picture cannot be saved.
  return form.grab().save(out) ? 0 : 1;
}
