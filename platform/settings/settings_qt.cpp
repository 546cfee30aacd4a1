// The settings store as a QSettings, for the window's structured values (grid layouts). Built only
// where Qt is: the same store that settings.cpp reads and writes without Qt.
#include <QSettings>
#include <QString>

#include <memory>

#include "platform/settings/settings.h"

namespace tolvex {

void WithSettingsStore(const std::function<void(QSettings&)>& use) {
  const std::string file = SettingsFileName();
  std::lock_guard<std::mutex> lock(SettingsStoreLock());
  std::unique_ptr<QSettings> s;
  if (SettingsFolder().empty())
    s = std::make_unique<QSettings>("norvane", "Tolvex_Client");  // the registry on Windows
  else
    s = std::make_unique<QSettings>(QString::fromStdString(file), QSettings::IniFormat);
  use(*s);
  s->sync();
}

}  // namespace tolvex
