// A settings file in the INI format that Qt's QSettings reads and writes, so that tolvexctl (no
// Qt) and the window (QSettings) share one store: "[Group]" sections of "Key=Value" lines, the
// group "General" written as "[%General]" (plain "[General]" holds keys without a group), values
// quoted when they hold ';' ',' '=' or start or end with a blank, control characters, '"' and
// '\' escaped with a backslash, a leading '@' doubled. Texts are UTF-8.
//
// Keys of other groups and other lines are kept as they are when the file is written back. Not
// thread-safe; platform/settings guards it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex {

class TIniFile {
 public:
  // Reads the file; a missing or unreadable file is an empty store.
  explicit TIniFile(std::string fileName);

  // key is "Group/Name" (or "Name" for a key without a group).
  std::optional<std::string> Get(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Remove(std::string_view key);

  // Writes the whole file (through a temporary file beside it, so a reader never sees half of
  // it); creates the folder when missing. False when it could not be written.
  bool Save() const;

  // The escaped forms, for tests.
  static std::string EscapeValue(std::string_view value);
  static std::string UnescapeValue(std::string_view raw);

 private:
  struct TSection {
    std::string Name;                                        // as written between the brackets
    std::vector<std::pair<std::string, std::string>> Lines;  // raw key, raw value
  };
  TSection* Find(const std::string& section);

  std::string fFileName;
  std::vector<TSection> fSections;
};

}  // namespace tolvex
