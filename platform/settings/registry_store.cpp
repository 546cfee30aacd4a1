/*
 * Reads, writes and deletes single string values in the registry under HKEY_CURRENT_USER. Split
 * turns each UTF-8 "Group/Sub/Name" key into a subkey path below kRegistryRoot and a value name,
 * and each call opens and closes its own handle.
 */
#include "platform/settings/registry_store.h"

#ifdef _WIN32

#include <windows.h>

#include "platform/core/file_system.h"

#include <vector>

namespace tolvex {
namespace {

// "Group/Sub/Name" -> key path under the root and value name.
void Split(std::string_view key, std::wstring& path, std::wstring& name) {
  // Example: "Loginfo/Username" gives the path kRegistryRoot + "\Loginfo" and the name "Username";
  // a key without a slash names a value of the root key itself.
  path = WideFromUtf8(kRegistryRoot);
  const size_t slash = key.rfind('/');
  if (slash != std::string_view::npos) {
    std::wstring group = WideFromUtf8(key.substr(0, slash));
    for (auto& c : group)
      if (c == L'/') c = L'\\';
    path += L'\\' + group;
    key = key.substr(slash + 1);
  }
  name = WideFromUtf8(key);
}

}  // namespace

std::optional<std::string> RegistryRead(std::string_view key) {
  std::wstring path, name;
  Split(key, path, name);
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, bytes = 0;
  std::optional<std::string> result;
  // The first query only learns the type and byte size; strings are read as stored, and
  // REG_EXPAND_SZ is left unexpanded.
  if (::RegQueryValueExW(h, name.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // One extra wide character of zeros keeps the text terminated even when the stored value lacks
    // its own terminator; trailing zeros are trimmed below.
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                           &got) == ERROR_SUCCESS) {
      std::wstring_view text(buf.data(), got / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
      result = Utf8FromWide(text);
    }
  } else if (type == REG_DWORD) {
    DWORD v = 0, got = sizeof v;
    if (::RegQueryValueExW(h, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &got) ==
        ERROR_SUCCESS)
      result = std::to_string(v);
  }
  ::RegCloseKey(h);
  return result;
}

bool RegistryWrite(std::string_view key, std::string_view value) {
  std::wstring path, name;
  Split(key, path, name);
  HKEY h = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
    return false;
  const std::wstring text = WideFromUtf8(value);
  // The value is always written as REG_SZ, with the terminator counted in the size, so a value
  // stored as REG_DWORD becomes a string on its first write.
  const LONG r =
      ::RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(h);
  return r == ERROR_SUCCESS;
}

void RegistryRemove(std::string_view key) {
  std::wstring path, name;
  Split(key, path, name);
  HKEY h = nullptr;
  // A missing key means nothing to remove; the key itself stays even when its last value goes.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_WRITE, &h) != ERROR_SUCCESS) return;
  ::RegDeleteValueW(h, name.c_str());
  ::RegCloseKey(h);
}

}  // namespace tolvex

#endif
