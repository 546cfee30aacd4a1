// TStringList: a list of text lines with a change event, the form in which SQL templates are held.
// OnChange fires after every change that alters the list (assigning, overwriting a line, adding,
// clearing a non-empty list).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"

namespace tolvex {

class TStringList {
 public:
  int Count() const { return static_cast<int>(fLines.size()); }
  const std::string& operator[](int i) const { return fLines.at(static_cast<size_t>(i)); }
  const std::vector<std::string>& Lines() const { return fLines; }
  // Overwrites line i (0-based); raises Exception "List index out of bounds (i)" when absent.
  void Set(int i, std::string text) {
    if (i < 0 || i >= Count())
      throw Exception("List index out of bounds (" + std::to_string(i) + ")");
    fLines[static_cast<size_t>(i)] = std::move(text);
    Changed();
  }
  void Add(std::string text) {
    fLines.push_back(std::move(text));
    Changed();
  }
  void Clear() {
    if (fLines.empty()) return;
    fLines.clear();
    Changed();
  }
  void Assign(std::vector<std::string> lines) {
    fLines = std::move(lines);
    Changed();
  }
  // Splits text at CR LF, LF or CR; a final line break does not start another line.
  void SetText(std::string_view text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find_first_of("\r\n", i);
      if (j == std::string_view::npos) {
        lines.emplace_back(text.substr(i));
        break;
      }
      lines.emplace_back(text.substr(i, j - i));
      i = j + ((text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1);
    }
    Assign(std::move(lines));
  }
  // Every line followed by CR LF.
  std::string Text() const {
    std::string s;
    for (const auto& l : fLines) {
      s += l;
      s += "\r\n";
    }
    return s;
  }
  std::function<void()> OnChange;

 private:
  void Changed() {
    if (OnChange) OnChange();
  }
  std::vector<std::string> fLines;
};

}  // namespace tolvex
