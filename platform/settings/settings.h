// The settings store: QSettings under organisation "norvane", application "Tolvex_Client" (the
// registry key Software\norvane\Tolvex_Client on Windows, an ini file under the user's
// configuration folder here). Texts are UTF-8.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class QSettings;

namespace tolvex {

namespace settings_keys {
inline constexpr const char* kEndpoint = "Server/Endpoint";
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

// The settings with their defaults.
std::string SettingEndpoint();
std::string SettingPasswordKey();
int SettingCodePage();

// Runs use on the store itself (the one UseSettingsFolder points at), for callers that keep
// structured values such as grid layouts; the store is locked meanwhile, so use must not call
// the other functions here. Changes are synced when use returns.
void WithSettingsStore(const std::function<void(QSettings&)>& use);

// Points the store at an ini file in `folder` (tests, and tolvexctl's --settings option).
void UseSettingsFolder(const std::string& folder);
// The folder set by UseSettingsFolder; empty for the platform's default store.
std::string SettingsFolder();

// Applies the process-wide values that come from settings (the ANSI code page) at start-up.
// A code page the C library cannot convert is ignored with a warning on stderr.
void ApplyProcessSettings();

}  // namespace tolvex
