#include "platform/settings/settings.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/core/exception.h"
#include "platform/settings/ini_file.h"
#include "platform/settings/registry_store.h"
#include "platform/text/ansi_string.h"
#include "platform/text/text_helpers.h"

namespace tolvex {
namespace {

std::mutex gLock;
std::string gFolder;  // empty: the platform's default store

}  // namespace

std::string SettingsFileName() {
  std::lock_guard<std::mutex> lock(gLock);
  if (!gFolder.empty()) return gFolder + "/Tolvex_Client.ini";
#ifdef _WIN32
  return {};
#else
  // Where QSettings("norvane", "Tolvex_Client") keeps its native store on this system.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/norvane/Tolvex_Client.conf";
#endif
}

namespace {

// The store of this process: the ini file when one is named, else the registry on Windows.
std::optional<std::string> Read(std::string_view key) {
  const std::string file = SettingsFileName();
#ifdef _WIN32
  if (file.empty()) return RegistryRead(key);
#endif
  return TIniFile(file).Get(key);
}

// Writes the changes (a null value removes the key) in one read and at most one write of the
// store; a change that leaves a key as it was costs no write, so a run that changes nothing
// leaves the file alone.
void Write(const std::vector<TSettingChange>& changes) {
  const std::string file = SettingsFileName();
#ifdef _WIN32
  if (file.empty()) {
    for (const TSettingChange& c : changes) {
      const std::optional<std::string> now = RegistryRead(c.Key);
      if (now == c.Value) continue;
      if (c.Value)
        RegistryWrite(c.Key, *c.Value);
      else
        RegistryRemove(c.Key);
    }
    return;
  }
#endif
  TIniFile ini(file);
  bool changed = false;
  for (const TSettingChange& c : changes) {
    if (ini.Get(c.Key) == c.Value) continue;
    if (c.Value)
      ini.Set(c.Key, *c.Value);
    else
      ini.Remove(c.Key);
    changed = true;
  }
  if (changed) ini.Save();
}

}  // namespace

// Serialises readers and writers of this process (another process may still write between a
// read and a write, as with QSettings).
std::mutex& SettingsStoreLock() {
  static std::mutex lock;
  return lock;
}

std::string ReadSetting(std::string_view key, std::string_view defaultValue) {
  std::lock_guard<std::mutex> lock(SettingsStoreLock());
  return Read(key).value_or(std::string(defaultValue));
}

void WriteSetting(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(SettingsStoreLock());
  Write({{key, std::string(value)}});
}

void WriteSettings(const std::vector<TSettingChange>& changes) {
  std::lock_guard<std::mutex> lock(SettingsStoreLock());
  Write(changes);
}

bool HasSetting(std::string_view key) {
  std::lock_guard<std::mutex> lock(SettingsStoreLock());
  return Read(key).has_value();
}

void RemoveSetting(std::string_view key) {
  std::lock_guard<std::mutex> lock(SettingsStoreLock());
  Write({{key, std::nullopt}});
}

std::string SettingEndpoint() {
  return ReadSetting(settings_keys::kEndpoint, kDefaultEndpoint);
}
std::string SettingPasswordKey() {
  return ReadSetting(settings_keys::kPasswordKey, "KestrelMinor");
}
int SettingCodePage() {
  int32_t cp = 936;
  return TryStrToInt(ReadSetting(settings_keys::kCodePage, "936"), cp) ? cp : 936;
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
