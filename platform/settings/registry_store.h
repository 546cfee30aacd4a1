// The settings store of Windows: string values under the key
// HKEY_CURRENT_USER\Software\norvane\Tolvex_Client, one registry key per group
// ("Loginfo/Username" is the value "Username" of the key ...\Tolvex_Client\Loginfo), where Qt's
// QSettings keeps the same names. Only on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

inline constexpr const char* kRegistryRoot = "Software\\norvane\\Tolvex_Client";

std::optional<std::string> RegistryRead(std::string_view key);
// False when the key could not be created or the value not written.
bool RegistryWrite(std::string_view key, std::string_view value);
void RegistryRemove(std::string_view key);

}  // namespace tolvex
