// The window under test: a temporary settings store and program folder, the process objects,
// the data module and a TfmMain whose message boxes are answered by the test (every box is
// recorded with its caption, icon, text and preselected button) and whose shell opens nothing.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/app_values.h"
#include "app/fm_main.h"
#include "app/message_boxes.h"
#include "channel/process_hooks.h"
#include "crypto/password_protection.h"
#include "data/client_db.h"
#include "platform/settings/settings.h"
#include "support/process_objects.h"
#include "workflows/session.h"

namespace tolvex::testing_app {

// The application is built once per test process on first use and never destroyed. argc and argv
// are static because QApplication keeps referring to them for as long as it lives. The
// organization and application names set here decide the per-user folders that QStandardPaths
// reports.
inline QApplication& App() {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("norvane"));
    QApplication::setApplicationName(QStringLiteral("Tolvex_Client"));
    return a;
  }();
  return *app;
}

// One message box as the answerer saw it. Default is NoButton when the box has no default button.
struct TShownBox {
  QString Caption;
  QString Text;
  QMessageBox::Icon Icon;
  QMessageBox::StandardButton Default;
  QMessageBox::StandardButtons Buttons;
  bool OnTop;
  QStringList ButtonTexts;  // in the order of the box's buttons
};

class WindowFixture : public ::testing::Test {
 protected:
  // Settings are redirected into the temporary folder before any window exists, so no test reads
  // or writes the user's real settings.
  void SetUp() override {
    App();
    ASSERT_TRUE(fDir.isValid());
    UseSettingsFolder(fDir.filePath(QStringLiteral("settings")).toStdString());
    SetMessageBoxAnswerer([this](QMessageBox& box) {
      Boxes.push_back(
          {box.windowTitle(), box.text(), box.icon(),
           box.defaultButton() ? box.standardButton(box.defaultButton()) : QMessageBox::NoButton,
           box.standardButtons(), box.windowFlags().testFlag(Qt::WindowStaysOnTopHint), [&box] {
             QStringList texts;
             // Only the Yes, No and Ok buttons are looked at, always in this order, so a Yes/No
             // box records {Yes text, No text}.
             for (QMessageBox::StandardButton b :
                  {QMessageBox::Yes, QMessageBox::No, QMessageBox::Ok})
               if (box.button(b)) texts << box.button(b)->text();
             return texts;
           }()});
      // Boxes without Yes are answered Ok. Boxes with Yes take the next queued answer, or No once
      // the queue is empty. With Answers = {Yes, No}, the first question gets Yes, the second No,
      // and the third No again.
      QMessageBox::StandardButton answer = QMessageBox::Ok;
      if (box.standardButtons().testFlag(QMessageBox::Yes)) {
        answer = Answers.empty() ? QMessageBox::No : Answers.front();
        if (!Answers.empty()) Answers.pop_front();
      }
      return answer;
    });
  }
  // Teardown runs in the reverse of Open's creation order: the window is built on *Db, so it goes
  // first. The answerer is removed last, so any box shown during destruction is still recorded.
  void TearDown() override {
    Window.reset();
    Db.reset();
    Objects.reset();
    SetMessageBoxAnswerer(nullptr);
  }

  // Program folder inside the temporary folder; the remembered login as given.
  void Remember(const std::string& user, const std::string& password, bool autoPW, bool autoLogin) {
    // The password is stored encrypted with the setting key and the flags as "True"/"False" text,
    // the form the window reads at start-up.
    WriteSetting(settings_keys::kUsername, user);
    WriteSetting(settings_keys::kPassword, DesEncryptStr(password, SettingPasswordKey()));
    WriteSetting(settings_keys::kAutoPW, autoPW ? "True" : "False");
    WriteSetting(settings_keys::kAutoLogin, autoLogin ? "True" : "False");
  }
  // Process values and channel registrations come before the objects, the data module and the
  // window. Db is passed by reference, so it must outlive Window. OnShellOpen is replaced so
  // exported paths are recorded, not opened.
  void Open(const std::string& endpoint) {
    InitProcessValues(ExecutableVersion(), ProgramFolder());
    RegisterChannelProcessObjects();
    Objects = std::make_unique<TProcessObjects>();
    Db = std::make_unique<TClientDB>();
    Window = std::make_unique<TfmMain>(*Db, endpoint);
    Window->OnShellOpen = [this](const QString& p) { Opened.push_back(p); };
  }
  // The trailing slash lets callers append file names directly, e.g. ProgramFolder() +
  // "OutFile/OutFile.xls".
  std::string ProgramFolder() const { return fDir.filePath(QStringLiteral("prog/")).toStdString(); }
  // Runs the event loop until pred holds or ms pass.
  template <class P>
  bool WaitFor(P pred, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
  }
  std::vector<QString> Texts() const {
    std::vector<QString> r;
    for (const auto& b : Boxes) r.push_back(b.Text);
    return r;
  }

  // Declared first and so destroyed last: the temporary folder outlives the window, data module
  // and process objects that use it.
  QTemporaryDir fDir;
  std::unique_ptr<TProcessObjects> Objects;
  std::unique_ptr<TClientDB> Db;
  std::unique_ptr<TfmMain> Window;
  std::vector<TShownBox> Boxes;
  // Consumed front-first, and only by boxes that offer Yes.
  std::deque<QMessageBox::StandardButton> Answers;
  std::vector<QString> Opened;
};

}  // namespace tolvex::testing_app
