// tolvex_screenshots OUTDIR HOST:PORT USER PASSWORD: renders the real main window against a
// running server: the login panel, then (after a real login) the add page and the keyword list,
// into OUTDIR/login.png, add.png and list.png. Message boxes are answered (and printed) so that
// none stays open. Exit 1 when the login does not reach the work panel.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <cstdio>

#include "app/app_values.h"
#include "app/fm_main.h"
#include "app/message_boxes.h"
#include "app/visual_style.h"
#include "channel/process_hooks.h"
#include "data/client_db.h"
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
  SetMessageBoxAnswerer([](QMessageBox& box) {
    std::printf("box [%s] %s\n", box.windowTitle().toUtf8().constData(),
                box.text().toUtf8().constData());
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
  w.eDSCode->setText(QStringLiteral("A01"));
  w.mWordUrls->setPlainText(QStringLiteral("北京旅游攻略\n上海美食推荐\n杭州西湖门票\n"));
  ok = Save(w, out + QStringLiteral("/add.png")) && ok;
  w.pcFootball->setCurrentWidget(w.tsBaiduEffect);
  ok = Save(w, out + QStringLiteral("/list.png")) && ok;
  return ok ? 0 : 1;
}
