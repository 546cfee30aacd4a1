/*
 * Maps a style name to its Qt style sheet, kept here as one raw string, and applies that sheet to
 * the whole application. VisualStyleSheet is the only lookup, and an empty result means the name
 * is unknown. SetVisualStyle relies on that empty result to leave the current look untouched and
 * report false, so any new style needs only another name test in VisualStyleSheet.
 */
#include "app/visual_style.h"

#include <QApplication>

namespace tolvex {

namespace {

// Greens taken from the money-green panels (#C0DCC0), darkened for frames and headers.
const char* const kSapphireKamriSheet = R"QSS(
QWidget { color: #1f3326; }
QPushButton {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #dcebdc);
  border: 1px solid #6f9a76; border-radius: 4px; padding: 4px 12px; min-height: 22px;
}
QPushButton:hover { background: #eef7ee; border-color: #3f7a4a; }
QPushButton:pressed { background: #c0dcc0; }
QPushButton:disabled { color: #8a9a8d; border-color: #b5c7b8; background: #eef2ee; }
QPushButton:default { border: 2px solid #3f7a4a; }
QLineEdit, QPlainTextEdit, QTextEdit {
  background: #ffffff; border: 1px solid #8fb596; border-radius: 3px;
  selection-background-color: #5d9a68; selection-color: #ffffff;
}
QLineEdit:focus, QPlainTextEdit:focus { border: 1px solid #3f7a4a; }
QLineEdit:read-only { background: #f4f9f4; }
QCheckBox { spacing: 6px; }
QTabWidget::pane { border: 1px solid #8fb596; background: #ffffff; top: -1px; }
QTabBar::tab {
  background: #dcebdc; border: 1px solid #8fb596; border-bottom: none;
  border-top-left-radius: 5px; border-top-right-radius: 5px; margin-right: 2px;
}
QTabBar::tab:selected { background: #ffffff; color: #1d5a2a; font-weight: bold; }
QTabBar::tab:hover:!selected { background: #eef7ee; }
QHeaderView::section {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f3f9f3, stop:1 #d3e6d3);
  border: none; border-right: 1px solid #a9c7ae; border-bottom: 1px solid #a9c7ae; padding: 3px;
}
QTableView {
  background: #ffffff; alternate-background-color: #f3f9f3; gridline-color: #d5e5d7;
  selection-background-color: #b9dcbf; selection-color: #10301a;
}
QProgressBar {
  border: 1px solid #8fb596; border-radius: 3px; background: #ffffff; text-align: center;
}
QProgressBar::chunk { background: #5d9a68; }
QScrollBar:vertical { background: #eef5ee; width: 14px; }
QScrollBar:horizontal { background: #eef5ee; height: 14px; }
QScrollBar::handle { background: #a9c7ae; border-radius: 4px; min-height: 20px; min-width: 20px; }
QMessageBox { background: #f7fbf7; }
)QSS";

}  // namespace

QString VisualStyleSheet(const QString& name) {
  // The name is matched without regard to case, so "sapphire kamri" selects the same sheet. The
  // raw string is converted from UTF-8 anew on each call.
  if (name.compare(kSapphireKamri, Qt::CaseInsensitive) == 0)
    return QString::fromUtf8(kSapphireKamriSheet);
  // The empty text is the only "no such style" signal; SetVisualStyle tests for exactly this.
  return QString();
}

bool SetVisualStyle(QApplication& app, const QString& name) {
  const QString sheet = VisualStyleSheet(name);
  // An unknown name returns before setStyleSheet, so any sheet already applied stays in force.
  if (sheet.isEmpty()) return false;
  // A sheet set on the application replaces any earlier application sheet and reaches every
  // widget, message boxes included, through the QMessageBox rule.
  app.setStyleSheet(sheet);
  return true;
}

}  // namespace tolvex
