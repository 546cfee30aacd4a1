// The visual styles of the client, as Qt style sheets of our own. "Sapphire Kamri" is a calm
// green-and-white look in the spirit of the form's money-green panels.
#pragma once

#include <QString>

class QApplication;

namespace tolvex {

// The style sheet of a style by name, or an empty text when there is no such style.
QString VisualStyleSheet(const QString& name);
// Switches the application to the style; false (and the standard look stays) when the style is
// not available.
bool SetVisualStyle(QApplication& app, const QString& name);

inline const QString kSapphireKamri = QStringLiteral("Sapphire Kamri");

}  // namespace tolvex
