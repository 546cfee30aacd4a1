// tolvex: the desktop client. Start-up in the design's order: the process-wide values, the
// application, the visual style, the data module, logging off, the main window; shut-down the
// other way round.
#include <QApplication>

#include "app/app_values.h"
#include "app/fm_main.h"
#include "app/visual_style.h"
#include "channel/process_hooks.h"
#include "data/client_db.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "workflows/session.h"

int main(int argc, char** argv) {
  using namespace tolvex;
  QApplication app(argc, argv);  // no command-line argument of ours is read
  QApplication::setOrganizationName(QStringLiteral("norvane"));
  QApplication::setApplicationName(QStringLiteral("Tolvex_Client"));

  // 1. Process-wide values: the code page, the version, the remembered login, AppPath, WebDir.
  ApplyProcessSettings();
  InitProcessValues(ExecutableVersion(), ChooseAppFolder());
  RegisterChannelProcessObjects();  // the channel's process-wide objects join the start-up
  TProcessObjects processObjects;

  // 2, 3. The application and its visual style (the standard look stays when it is missing).
  // AppTitle is not made Qt's display name: Qt would append it to every caption.
  SetVisualStyle(app, kSapphireKamri);

  // 4, 5. The data module; logging off.
  TClientDB db;
  LogEnabled = false;

  // 6. The main window and the message loop.
  int rc = 0;
  {
    TfmMain fmMain(db, SettingEndpoint());
    fmMain.show();
    rc = app.exec();
  }
  return rc;
}
