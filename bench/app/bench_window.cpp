// The window with 100 000 keywords (the demo customer's list grown by a seed), offscreen:
// - window_list_tab_100k: from the change to the list page to the grid's first rows painted,
//   against the OpenProtectData call alone that loads the same list.
// - window_repaint_end_100k: one full repaint of the grid scrolled to its end, against a plain
//   QTableView over a plain model of the same rows and columns in the same size. The absolute
//   time is reported too (paint_ms): it must stay under 16 ms, one frame.
#include <benchmark/benchmark.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTableView>
#include <chrono>
#include <memory>
#include <thread>

#include "app/app_values.h"
#include "app/fm_main.h"
#include "app/message_boxes.h"
#include "channel/process_hooks.h"
#include "data/client_db.h"
#include "grid/dataset_model.h"
#include "grid/super_grid.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "tools/harness/list_server.h"
#include "workflows/session.h"

namespace tolvex {
namespace {

constexpr int kRows = 100000;

// The process, the data module and a logged-in window, once for the program.
struct TWindowEnv {
  tools::TDemoListServer Server{"tolvex_bench_window", kRows,
                                "CASE i%3 WHEN 0 THEN '鲜花速递' ELSE '家政服务' END"};
  std::unique_ptr<TProcessObjects> Objects;
  std::unique_ptr<TClientDB> Db;
  std::unique_ptr<TfmMain> Window;
  std::string Error;

  TWindowEnv() {
    if (!Server.Error().empty()) {
      Error = Server.Error();
      return;
    }
    UseSettingsFolder(Server.Folder() + "/settings");
    InitProcessValues(ExecutableVersion(), Server.Folder() + "/prog/");
    RegisterChannelProcessObjects();
    Objects = std::make_unique<TProcessObjects>();
    Db = std::make_unique<TClientDB>();
    LogEnabled = false;
    SetMessageBoxAnswerer([this](QMessageBox& box) {
      Error = "message box: " + box.text().toStdString();
      return QMessageBox::Ok;
    });
    Window = std::make_unique<TfmMain>(*Db, Server.Endpoint());
    Window->show();
    Window->eUser->setText(QStringLiteral("demo"));
    Window->ePassW->setText(QStringLiteral("demo123"));
    Window->btnLogin->click();
    if (!Window->mlp360->isVisible() && Error.empty()) Error = "the login failed";
  }
};

std::unique_ptr<TWindowEnv> gEnv;  // made on first use, gone before the application

TWindowEnv& Env() {
  if (!gEnv) gEnv = std::make_unique<TWindowEnv>();
  return *gEnv;
}

void PaintNow(QWidget* w) {
  w->repaint();
  QCoreApplication::processEvents();
}

void BM_ListTab_Ours(benchmark::State& state) {
  TWindowEnv& e = Env();
  if (!e.Error.empty()) return state.SkipWithError(e.Error.c_str());
  TfmMain& w = *e.Window;
  double handler = 0, paint = 0;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    w.pcFootball->setCurrentWidget(w.tsBaiduEffect);  // the click on the tab: reload and show
    handler += t.nsecsElapsed() / 1e6;
    t.restart();
    PaintNow(w.svBaiduXL_sh->viewport());
    paint += t.nsecsElapsed() / 1e6;
    state.PauseTiming();
    if (w.ListModel().rowCount() < kRows) return state.SkipWithError("the list is short");
    w.pcFootball->setCurrentWidget(w.tsBaiduAdd);
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["handler_ms"] = handler / double(state.iterations());
  state.counters["paint_ms"] = paint / double(state.iterations());
}

void BM_ListTab_Baseline(benchmark::State& state) {
  TWindowEnv& e = Env();
  if (!e.Error.empty()) return state.SkipWithError(e.Error.c_str());
  TMainWorkflows& wf = e.Window->Workflows();
  // The same template and parameter, loaded by the call alone: no grid behind it.
  ThDataSet list;
  list.SQL.Assign(wf.qryBaiduXL_sh.SQL.Lines());
  list.PacketRecords = wf.qryBaiduXL_sh.PacketRecords;
  list.FetchOnDemand = wf.qryBaiduXL_sh.FetchOnDemand;
  list.Params.CreateParam(TFieldType::ftLargeint, "UserName", TParamType::ptInput)
      .SetValue(Variant(int64_t(10001)));
  for (auto _ : state) {
    e.Db->OpenProtectData(list, "qryBaiduXL_sh", "", TMainWorkflows::kKeywordAppID);
    if (list.RecordCount() < kRows) return state.SkipWithError("the list is short");
  }
}

// A plain model of the same size and columns, texts made on demand.
class TPlainModel : public QAbstractTableModel {
 public:
  int rowCount(const QModelIndex& = QModelIndex()) const override { return kRows + 7; }
  int columnCount(const QModelIndex& = QModelIndex()) const override { return 9; }
  QVariant data(const QModelIndex& i, int role) const override {
    if (role != Qt::DisplayRole) return QVariant();
    return QStringLiteral("关键词%1").arg(i.row() * 9 + i.column());
  }
};

void ScrollToEnd(QTableView* v) {
  v->scrollToBottom();
  QCoreApplication::processEvents();
}

void BM_RepaintEnd_Ours(benchmark::State& state) {
  TWindowEnv& e = Env();
  if (!e.Error.empty()) return state.SkipWithError(e.Error.c_str());
  TfmMain& w = *e.Window;
  w.pcFootball->setCurrentWidget(w.tsBaiduEffect);
  ScrollToEnd(w.svBaiduXL_sh);
  double worst = 0;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    w.svBaiduXL_sh->viewport()->repaint();
    worst = std::max(worst, t.nsecsElapsed() / 1e6);
  }
  state.counters["paint_ms_worst"] = worst;
}

void BM_RepaintEnd_Baseline(benchmark::State& state) {
  TWindowEnv& e = Env();
  if (!e.Error.empty()) return state.SkipWithError(e.Error.c_str());
  TPlainModel model;
  QTableView plain;
  plain.setModel(&model);
  plain.resize(e.Window->svBaiduXL_sh->size());
  plain.show();
  ScrollToEnd(&plain);
  for (auto _ : state) plain.viewport()->repaint();
}

}  // namespace
}  // namespace tolvex

// A fixed count of repaints (about a quarter of a second each side): with repetitions run in random
// order the library's own estimate of the iterations, made on a view not yet painted, ran one
// repetition for minutes.
constexpr int kRepaints = 60;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("norvane"));
  QApplication::setApplicationName(QStringLiteral("Tolvex_Client"));
  using namespace tolvex;
  BENCHMARK(BM_ListTab_Ours)
      ->Name("window_list_tab_100k/ours")
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  BENCHMARK(BM_ListTab_Baseline)
      ->Name("window_list_tab_100k/baseline")
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  BENCHMARK(BM_RepaintEnd_Ours)
      ->Name("window_repaint_end_100k/ours")
      ->Iterations(kRepaints)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  BENCHMARK(BM_RepaintEnd_Baseline)
      ->Name("window_repaint_end_100k/baseline")
      ->Iterations(kRepaints)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tolvex::gEnv.reset();
  return 0;
}
