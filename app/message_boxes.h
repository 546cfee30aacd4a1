// The client's message boxes: ShowInfo (caption "提示", information icon, OK), AskYesNo
// (caption "询问", question icon, Yes and No with No preselected), the export question (Yes
// preselected, on top of every window) and the plain message (the application title, OK, no
// icon). Each is modal over the active window.
//
// Tests answer them: with an answerer installed the box is built exactly as shown to a user and
// handed to it instead of being run, and the answerer returns the button it presses.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

namespace tolvex {

void ShowInfoBox(const QString& text);
bool AskYesNoBox(const QString& text);
bool AskYesNoOnTopBox(const QString& text);
void ShowPlainMessageBox(const QString& text);
// The application's error display: the application title, the critical icon, OK.
void ShowErrorBox(const QString& text);

using TMessageBoxAnswerer = std::function<QMessageBox::StandardButton(QMessageBox& box)>;
// Installs (or, with nullptr, removes) the answerer.
void SetMessageBoxAnswerer(TMessageBoxAnswerer answerer);

}  // namespace tolvex
