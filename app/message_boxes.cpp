/*
 * Every box here goes through Run. Run builds a QMessageBox over the active window, relabels
 * whichever of Yes, No and OK it has, sets the default and escape buttons, and makes it
 * application-modal and, when asked, on top. It then hands the finished box to the installed
 * answerer, or runs it with exec when none is set. The answerer is one function-local static that
 * SetMessageBoxAnswerer replaces, so it is shared by every box in the process.
 */
#include "app/message_boxes.h"

#include <QAbstractButton>
#include <QApplication>

#include "app/app_values.h"

namespace tolvex {

namespace {

// A function-local static exists from its first use, whatever order statics are built in. While it
// holds an empty std::function, every box runs for real.
TMessageBoxAnswerer& Answerer() {
  static TMessageBoxAnswerer a;
  return a;
}

QMessageBox::StandardButton Run(QMessageBox::Icon icon, const QString& caption, const QString& text,
                                QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton preselected, bool onTop) {
  QMessageBox box(icon, caption, text, buttons, QApplication::activeWindow());
  // The buttons in the customer's language, whatever translations are installed.
  const std::pair<QMessageBox::StandardButton, const char16_t*> texts[] = {
      {QMessageBox::Yes, u"是"}, {QMessageBox::No, u"否"}, {QMessageBox::Ok, u"确定"}};
  // button() returns null for buttons the box lacks, so an OK-only box relabels just OK and skips
  // Yes and No.
  for (const auto& [button, label] : texts)
    if (QAbstractButton* b = box.button(button)) b->setText(QString::fromUtf16(label));
  box.setDefaultButton(preselected);
  // Escape answers No when the box has No, otherwise OK. Closing a question with Escape therefore
  // makes AskYesNoBox return false.
  box.setEscapeButton(buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);  // before the flags: it resets them
  if (onTop) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // The answerer gets the box fully configured, caption, text, labels and default included, and
  // its returned button stands in for what exec would have given.
  if (Answerer()) return Answerer()(box);
  return QMessageBox::StandardButton(box.exec());
}

}  // namespace

void SetMessageBoxAnswerer(TMessageBoxAnswerer answerer) {
  Answerer() = std::move(answerer);
}

void ShowInfoBox(const QString& text) {
  Run(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok, QMessageBox::Ok,
      false);
}

// True only for Yes; No, Escape and the preselected default all give false.
bool AskYesNoBox(const QString& text) {
  return Run(QMessageBox::Question, QStringLiteral("询问"), text,
             QMessageBox::Yes | QMessageBox::No, QMessageBox::No, false) == QMessageBox::Yes;
}

// Unlike AskYesNoBox, Yes is preselected, so Enter answers Yes, and the box stays above other
// windows.
bool AskYesNoOnTopBox(const QString& text) {
  return Run(QMessageBox::Question, QStringLiteral("询问"), text,
             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, true) == QMessageBox::Yes;
}

void ShowErrorBox(const QString& text) {
  Run(QMessageBox::Critical, AppTitle, text, QMessageBox::Ok, QMessageBox::Ok, false);
}

void ShowPlainMessageBox(const QString& text) {
  Run(QMessageBox::NoIcon, AppTitle, text, QMessageBox::Ok, QMessageBox::Ok, false);
}

}  // namespace tolvex
