// The settings store read back from a file of any content: every value the programs read at
// start-up (endpoint, password key, code page, the remembered login with its password decrypted)
// comes back as some text or its default; a corrupted file never crashes the window or tolvexctl.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/settings/settings.h"
#include "workflows/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;
  static const std::string folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolvex-fuzz-settings-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()) ? pattern : "tolvex-fuzz-settings");
  }();
  {
    std::ofstream out(folder + "/Tolvex_Client.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  UseSettingsFolder(folder);
  ApplyProcessSettings();
  const std::string endpoint = SettingEndpoint();
  const std::string key = SettingPasswordKey();
  const int codePage = SettingCodePage();
  const TRememberedLogin login = ReadRememberedLogin();
  for (const char* k : {settings_keys::kUsername, settings_keys::kPassword, settings_keys::kAutoPW,
                        settings_keys::kAutoLogin, settings_keys::kCodePage})
    ReadSetting(k, "x");
  (void)endpoint, (void)key, (void)codePage, (void)login;
  return 0;
}
