/*
 * Loads an INI file into an ordered list of sections, each an ordered list of raw key and value
 * texts. Get, Set and Remove map a "Group/Name" key through Split to the section and key text as
 * stored. Values stay escaped in memory: Set escapes them with EscapeValue and Get unescapes them
 * with UnescapeValue, so keys nobody sets keep their stored text. Changes stay in memory until
 * Save rebuilds the whole file from the list and moves it into place through a temporary file.
 */
#include "platform/settings/ini_file.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/core/file_system.h"
#include "platform/core/process_info.h"

namespace tolvex {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // '\r' is stripped only at the end, so lines of a file with CRLF endings compare the same as
  // with LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

const char kHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

// A key or group name as QSettings writes it: characters other than letters, digits, '-', '_'
// and '.' as %XX (the names we use are plain).
std::string EscapeKey(std::string_view key) {
  // Works one byte at a time, so each byte of a UTF-8 character becomes its own %XX; a space, for
  // example, becomes "%20".
  std::string out;
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeyChar(ch)) {
      out += ch;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

// "Group/Name" -> section and key as written; "General" is the section of keys without a group,
// so the group of that name is written "%General".
std::pair<std::string, std::string> Split(std::string_view key) {
  // The last slash splits, so "A/B/C" gives group "A/B", whose slash EscapeKey then writes as
  // "%2F".
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return {"General", EscapeKey(key)};
  std::string group = EscapeKey(key.substr(0, slash));
  // Example: "General/CodePage" gives {"%General", "CodePage"}, while "CodePage" gives {"General",
  // "CodePage"}.
  if (group == "General") group = "%General";
  return {group, EscapeKey(key.substr(slash + 1))};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string TIniFile::EscapeValue(std::string_view value) {
  std::string out;
  if (!value.empty() && value.front() == '@') out += '@';  // '@' starts Qt's typed values
  bool quote = false;
  // UnescapeValue's \x reads every hex digit that follows it. So after a \0 or \xN, a literal hex
  // digit is itself written as \xNN and keeps this mode on; "\x01" followed by "a" becomes
  // "\x1\x61".
  bool escapeNextIfHex = false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == ';' || ch == ',' || ch == '=') quote = true;
    if (escapeNextIfHex && HexDigit(ch) >= 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    escapeNextIfHex = false;
    switch (ch) {
      case '\0':
        out += "\\0";
        escapeNextIfHex = true;
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c <= 0x1F) {
          out += "\\x";
          if (c >= 16) out += kHex[c >> 4];
          out += kHex[c & 15];
          escapeNextIfHex = true;
        } else {
          out += ch;  // UTF-8 bytes as they are
        }
    }
  }
  // Quoting is decided on the escaped text. A value ending in a tab is not quoted, since its tab
  // is already "\t", but a value ending in a space is.
  if (quote || (!out.empty() && (out.front() == ' ' || out.back() == ' '))) out = '"' + out + '"';
  return out;
}

std::string TIniFile::UnescapeValue(std::string_view raw) {
  raw = Trim(raw);
  std::string out;
  bool inQuotes = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    // Quote marks are dropped wherever they stand and only switch whether ';' ends the value:
    // `"a;b"` gives "a;b", while `a;b` gives "a".
    if (ch == '"') {
      inQuotes = !inQuotes;
      continue;
    }
    if (ch == ';' && !inQuotes) break;  // a comment
    // A backslash as the last character has nothing to escape and is kept as it is.
    if (ch != '\\' || i + 1 == raw.size()) {
      out += ch;
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        uint32_t cp = 0;
        // Example: "\x41" gives 'A'; every following hex digit counts toward the number.
        while (i + 1 < raw.size() && HexDigit(raw[i + 1]) >= 0)
          cp = cp * 16 + static_cast<uint32_t>(HexDigit(raw[++i]));
        AppendUtf8(cp, out);
        break;
      }
      case '\n':  // a continued line
        break;
      // Any other escaped character stands for itself, which undoes EscapeValue's \" and \\.
      default:
        out += e;
    }
  }
  // Undoes the doubled leading '@' written by EscapeValue; a single leading '@' is left as it is.
  if (out.size() >= 2 && out.front() == '@' && out[1] == '@') out.erase(0, 1);
  return out;
}

TIniFile::TIniFile(std::string fileName) : fFileName(std::move(fileName)) {
  std::ifstream in(PathFromUtf8(fFileName), std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TSection* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    // Comment lines and lines without '=' are dropped here, so Save does not write them back.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      std::string name(
          line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      // A header seen again reopens the earlier section, so its keys join those already read.
      current = Find(name);
      if (current == nullptr) {
        fSections.push_back({name, {}});
        current = &fSections.back();
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Key lines before the first header go into a "General" section.
    if (current == nullptr) {
      fSections.push_back({"General", {}});
      current = &fSections.back();
    }
    // Both sides are trimmed and the value is kept escaped. A key that repeats is stored twice,
    // and Get finds the first.
    current->Lines.emplace_back(std::string(Trim(line.substr(0, eq))),
                                std::string(Trim(line.substr(eq + 1))));
  }
}

TIniFile::TSection* TIniFile::Find(const std::string& section) {
  for (auto& s : fSections)
    if (s.Name == section) return &s;
  return nullptr;
}

std::optional<std::string> TIniFile::Get(std::string_view key) const {
  const auto [section, name] = Split(key);
  for (const auto& s : fSections) {
    if (s.Name != section) continue;
    for (const auto& [k, v] : s.Lines)
      if (k == name) return UnescapeValue(v);
  }
  return std::nullopt;
}

void TIniFile::Set(std::string_view key, std::string_view value) {
  const auto [section, name] = Split(key);
  TSection* s = Find(section);
  // A missing section is appended at the end; an existing key keeps its place and only its value
  // changes.
  if (s == nullptr) {
    fSections.push_back({section, {}});
    s = &fSections.back();
  }
  for (auto& [k, v] : s->Lines) {
    if (k == name) {
      v = EscapeValue(value);
      return;
    }
  }
  s->Lines.emplace_back(name, EscapeValue(value));
}

void TIniFile::Remove(std::string_view key) {
  const auto split = Split(key);
  const auto& section = split.first;
  const auto& name = split.second;  // clang 14 lets no lambda capture a structured binding
  for (auto it = fSections.begin(); it != fSections.end(); ++it) {
    if (it->Name != section) continue;
    std::erase_if(it->Lines, [&](const auto& line) { return line.first == name; });
    // Only the first section of that name is searched. Once its last line is gone the section is
    // dropped, so Save writes no empty header.
    if (it->Lines.empty()) fSections.erase(it);
    return;
  }
}

bool TIniFile::Save() const {
  std::string text;
  for (const auto& s : fSections) {
    if (!text.empty()) text += '\n';
    text += '[' + s.Name + "]\n";
    for (const auto& [k, v] : s.Lines) text += k + '=' + v + '\n';
  }
  const std::filesystem::path target = PathFromUtf8(fFileName);
  std::error_code ec;
  // Errors here are ignored; a folder that could not be made shows up as the failed open below.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // The process id in the name keeps two processes saving the same file from writing to one
  // temporary file.
  const std::string temp = fFileName + "." + std::to_string(CurrentProcessId()) + ".tmp";
  {
    std::ofstream out(PathFromUtf8(temp), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // The target is replaced only after every byte reached the temporary file. Otherwise the
    // temporary file is removed and the old file stays.
    if (!out) {
      out.close();
      RemoveFileUtf8(temp);
      return false;
    }
  }
  int error = 0;
  if (!MoveFileReplacing(temp, fFileName, error)) {
    RemoveFileUtf8(temp);
    return false;
  }
  return true;
}

}  // namespace tolvex
