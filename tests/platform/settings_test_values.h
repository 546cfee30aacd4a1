// Values that QSettings' INI format must quote or escape, shared by the store's tests.
#pragma once

#include <string>
#include <vector>

namespace tolvex {

inline const std::vector<std::string>& AwkwardSettingValues() {
  static const std::vector<std::string> values = {"plain",
                                                  "",
                                                  " leading blank",
                                                  "trailing blank ",
                                                  "a,b",
                                                  "semi;colon",
                                                  "key=value",
                                                  "say \"hi\"",
                                                  "back\\slash",
                                                  "@at the start",
                                                  "@@two",
                                                  "中文 用户名",
                                                  "tab\there",
                                                  "line\nbreak",
                                                  std::string("\x01") + "abc",
                                                  "C:\\Program Files\\Tolvex\\",
                                                  "127.0.0.1:12001"};
  return values;
}

// Keys of every kind the system uses: in a group, in the group named General (written
// "[%General]"), and without a group.
inline const std::vector<std::string>& SettingKeys() {
  static const std::vector<std::string> keys = {"Loginfo/Username", "General/CodePage",
                                                "Server/Endpoint", "TopLevel"};
  return keys;
}

}  // namespace tolvex
