#include "platform/settings/settings.h"

#include <QSettings>
#include <QString>

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/core/exception.h"
#include "platform/text/ansi_string.h"

namespace tolvex {
namespace {

std::mutex gLock;
std::string gFolder;  // empty: the platform's default location

std::unique_ptr<QSettings> Open() {
  if (gFolder.empty()) return std::make_unique<QSettings>("norvane", "Tolvex_Client");
  return std::make_unique<QSettings>(QString::fromStdString(gFolder + "/Tolvex_Client.ini"),
                                     QSettings::IniFormat);
}

QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

std::string ReadSetting(std::string_view key, std::string_view defaultValue) {
  std::lock_guard<std::mutex> lock(gLock);
  auto s = Open();
  return s->value(Q(key), Q(defaultValue)).toString().toStdString();
}

void WriteSetting(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(gLock);
  auto s = Open();
  s->setValue(Q(key), Q(value));
  s->sync();
}

bool HasSetting(std::string_view key) {
  std::lock_guard<std::mutex> lock(gLock);
  return Open()->contains(Q(key));
}

void RemoveSetting(std::string_view key) {
  std::lock_guard<std::mutex> lock(gLock);
  auto s = Open();
  s->remove(Q(key));
  s->sync();
}

void WithSettingsStore(const std::function<void(QSettings&)>& use) {
  std::lock_guard<std::mutex> lock(gLock);
  auto s = Open();
  use(*s);
  s->sync();
}

std::string SettingEndpoint() {
  return ReadSetting(settings_keys::kEndpoint, kDefaultEndpoint);
}
std::string SettingPasswordKey() {
  return ReadSetting(settings_keys::kPasswordKey, "KestrelMinor");
}
int SettingCodePage() {
  bool ok = false;
  int cp = QString::fromStdString(ReadSetting(settings_keys::kCodePage, "936")).toInt(&ok);
  return ok ? cp : 936;
}

void UseSettingsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gLock);
  gFolder = folder;
}

std::string SettingsFolder() {
  std::lock_guard<std::mutex> lock(gLock);
  return gFolder;
}

void ApplyProcessSettings() {
  const int cp = SettingCodePage();
  try {
    SetAnsiCodePage(cp);
  } catch (const Exception& e) {
    std::fprintf(stderr, "settings: %s; keeping code page %d\n", e.Message().c_str(),
                 AnsiCodePage());
  }
}

}  // namespace tolvex
