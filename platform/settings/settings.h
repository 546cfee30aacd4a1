// The settings store: the place where QSettings keeps organisation "norvane", application
// "Tolvex_Client": the registry key HKEY_CURRENT_USER\Software\norvane\Tolvex_Client on
// Windows, the INI file norvane/Tolvex_Client.conf under the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config) elsewhere. Read and written here without Qt (so tolvexctl
// needs none), in the same format, so the window's QSettings and tolvexctl share it. Texts are
// UTF-8.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSettings;

namespace tolvex {

namespace settings_keys {
inline constexpr const char* kEndpoint = "Server/Endpoint";
// Further servers of the same service, "host:port" separated by commas: the channel moves on to
// them, in this order, when a connection to the server in use cannot be made.
inline constexpr const char* kFailover = "Server/Failover";
inline constexpr const char* kPasswordKey = "Security/PasswordKey";
inline constexpr const char* kCodePage = "General/CodePage";
// The remembered login.
inline constexpr const char* kLoginGroup = "Loginfo";
inline constexpr const char* kUsername = "Loginfo/Username";
inline constexpr const char* kPassword = "Loginfo/Password";
inline constexpr const char* kAutoPW = "Loginfo/AutoPW";
inline constexpr const char* kAutoLogin = "Loginfo/AutoLogin";
}  // namespace settings_keys

inline constexpr const char* kDefaultEndpoint = "127.0.0.1:12001";

std::string ReadSetting(std::string_view key, std::string_view defaultValue = {});
void WriteSetting(std::string_view key, std::string_view value);
bool HasSetting(std::string_view key);
void RemoveSetting(std::string_view key);
// One change of a key: a value to write, or none to remove the key.
struct TSettingChange {
  std::string_view Key;
  std::optional<std::string> Value;
};
// Several keys at once, in one read and at most one write of the store; keys that would keep their
// value are not written, and when none changes the store is not written at all (WriteSetting and
// RemoveSetting likewise).
void WriteSettings(const std::vector<TSettingChange>& changes);

// The settings with their defaults.
std::string SettingEndpoint();
std::string SettingPasswordKey();
int SettingCodePage();

// Runs use on the store itself as a QSettings (the one UseSettingsFolder points at), for callers
// that keep structured values such as grid layouts; the store is locked meanwhile, so use must not
// call the other functions here. Changes are synced when use returns. Only in builds with Qt.
void WithSettingsStore(const std::function<void(QSettings&)>& use);
// The lock of the store within this process (held by every function here).
std::mutex& SettingsStoreLock();

// Points the store at an ini file in `folder` (tests, and tolvexctl's --settings option).
void UseSettingsFolder(const std::string& folder);
// The folder set by UseSettingsFolder; empty for the platform's default store.
std::string SettingsFolder();
// The INI file of the store; empty on Windows when the store is the registry.
std::string SettingsFileName();

// Applies the process-wide values that come from settings (the ANSI code page) at start-up.
// A code page the C library cannot convert is ignored with a warning on stderr.
void ApplyProcessSettings();

}  // namespace tolvex
