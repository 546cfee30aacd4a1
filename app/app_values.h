// The desktop client's own process-wide values (the rest live with the session of the
// workflows): the title, the font face of the user interface, the version record the build
// stamps into the executable, and the folder that stands for the program's folder.
#pragma once

#include <QString>
#include <string>

#include "workflows/session.h"

namespace tolvex {

inline const QString AppTitle = QStringLiteral("zuvi(rud)");
// "宋体" unless the main window finds "微软雅黑" installed.
inline QString UIFontName = QStringLiteral("宋体");

// The version record of this executable (from the build; all zero when the build gave none).
TVersionRecord ExecutableVersion();
// "%s (v%d.%d%d)": the title, major, minor and release.
QString MainCaption(const QString& title, const TVersionRecord& version);

// The folder that holds "WebDir" and "OutFile", ending in '/': the executable's folder when it can
// be written to, else (an installed program) the user's data folder for this application.
// exeFolder empty means the running executable's folder.
std::string ChooseAppFolder(const QString& exeFolder = QString());
// Whether a file can be created in folder (tried, then removed).
bool FolderIsWritable(const QString& folder);

}  // namespace tolvex
