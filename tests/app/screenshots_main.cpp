// tolvex_screenshots OUTDIR HOST:PORT USER PASSWORD: renders the real main window against a
// running server: the login panel, then (after a real login) the add page after an add that the
// server refused (its text in the message box over the window), and the keyword list sorted by
// its expiry column, into OUTDIR/login.png, add.png and list.png. Message boxes are answered (and
// printed) so that none stays open. Exit 1 when the login does not reach the work panel.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScreen>
#include <cstdio>

#include "app/app_values.h"
#include "app/fm_main.h"
#include "app/message_boxes.h"
#include "app/visual_style.h"
#include "channel/process_hooks.h"
#include "data/client_db.h"
#include "grid/super_grid.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "workflows/session.h"

namespace {

void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Where the next plain message box is photographed together with the window under it.
QString gBoxShot;
QWidget* gWindow = nullptr;

bool SaveScreen(const QRect& area, const QString& path) {
  const bool ok = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                                area.height()).save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

bool Save(QWidget& w, const QString& path) {
  Pump(300);
  const bool ok = w.grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvex;
  if (argc != 5) {
    std::fprintf(stderr, "usage: tolvex_screenshots OUTDIR HOST:PORT USER PASSWORD\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("norvane"));
  QApplication::setApplicationName(QStringLiteral("Tolvex_Client"));
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  ApplyProcessSettings();
  InitProcessValues(ExecutableVersion(), ChooseAppFolder(QDir::tempPath()));
  RegisterChannelProcessObjects();
  TProcessObjects objects;
  SetVisualStyle(app, kSapphireKamri);
  TClientDB db;
  LogEnabled = false;
  bool boxShot = true;
  SetMessageBoxAnswerer([&boxShot](QMessageBox& box) {
    std::printf("box [%s] %s\n", box.windowTitle().toUtf8().constData(),
                box.text().toUtf8().constData());
    if (!gBoxShot.isEmpty() && gWindow != nullptr) {
      box.setModal(false);
      box.show();
      box.move(gWindow->geometry().center() - QPoint(box.width() / 2, box.height() / 2));
      Pump(400);
      boxShot = SaveScreen(gWindow->geometry(), gBoxShot);
      gBoxShot.clear();
      box.hide();
    }
    return box.standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
  });
  TfmMain w(db, argv[2]);
  w.OnShellOpen = [](const QString&) {};
  w.show();
  Pump(500);
  w.eUser->setText(QString::fromLocal8Bit(argv[3]));
  w.ePassW->setText(QString::fromLocal8Bit(argv[4]));
  w.cbMiMa->setChecked(true);
  bool ok = Save(w, out + QStringLiteral("/login.png"));
  w.btnLogin->click();
  if (!w.mlp360->isVisible() || w.mlpLogin->isVisible()) {
    std::fprintf(stderr, "the login did not reach the work panel\n");
    return 1;
  }
  // An add that the server refuses: the page showed more cards than the account has (a stale
  // balance), so the server's payment check turns the batch down.
  gWindow = &w;
  w.eDSCode->setText(QStringLiteral("A01"));
  QString words;
  for (const char* city : {"北京", "上海", "杭州", "广州", "深圳", "成都", "南京", "苏州", "武汉",
                           "西安", "重庆", "天津", "长沙", "青岛", "厦门"})
    words += QString::fromUtf8(city) + QStringLiteral("旅游攻略\n") + QString::fromUtf8(city) +
             QStringLiteral("美食推荐\n");
  w.mWordUrls->setPlainText(words);
  w.eAmount->setText(QStringLiteral("99"));
  Pump(300);
  gBoxShot = out + QStringLiteral("/add.png");
  w.btnAdd360->click();
  ok = boxShot && gBoxShot.isEmpty() && ok;
  // The list sorted by its expiry column, the indicator shown; the bold rows show whole dates.
  w.pcFootball->setCurrentWidget(w.tsBaiduEffect);
  TSuperGridDBTableView* v = w.svBaiduXL_sh;
  v->sortByColumn(v->ModelColumnOfField(QStringLiteral("TimeEnd")), Qt::DescendingOrder);
  ok = Save(w, out + QStringLiteral("/list.png")) && ok;
  return ok ? 0 : 1;
}
