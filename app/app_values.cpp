/*
 * Supplies the executable's version record from the build macros and formats the window caption
 * from it. It also picks the folder where the program keeps its files: it probes whether a
 * temporary file can be created beside the executable, and otherwise falls back to the user's
 * per-application data folder.
 */
#include "app/app_values.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryFile>

#ifndef TOLVEX_VERSION_MAJOR
#define TOLVEX_VERSION_MAJOR 0
#define TOLVEX_VERSION_MINOR 0
#define TOLVEX_VERSION_RELEASE 0
#define TOLVEX_VERSION_BUILD 0
#endif

namespace tolvex {

TVersionRecord ExecutableVersion() {
  return {TOLVEX_VERSION_MAJOR, TOLVEX_VERSION_MINOR, TOLVEX_VERSION_RELEASE, TOLVEX_VERSION_BUILD};
}

QString MainCaption(const QString& title, const TVersionRecord& v) {
  return QStringLiteral("%1 (v%2.%3%4)").arg(title).arg(v.Major).arg(v.Minor).arg(v.Release);
}

bool FolderIsWritable(const QString& folder) {
  QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".tolvex-write-XXXXXX")));
  return probe.open();  // removed again when probe goes
}

std::string ChooseAppFolder(const QString& exeFolder) {
  QString folder = exeFolder.isEmpty() ? QCoreApplication::applicationDirPath() : exeFolder;
  if (!FolderIsWritable(folder)) {
    // An installed program: its folder belongs to the system, the files go to the user's.
    folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(folder);
  }
  // cleanPath drops any trailing slash, so exactly one '/' is appended and subfolder names can be
  // concatenated directly.
  folder = QDir::cleanPath(folder);
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder.toStdString();
}

}  // namespace tolvex
