// Reading our .xls files back with independent programs: xlrd (through read_xls.py) for every
// value, type and format, and LibreOffice in headless mode to prove a spreadsheet program opens
// them. Both are found on PATH; a missing one fails the test with a message naming the package.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tolvex::readback {

struct TReadCell {
  std::string Type;    // xlrd's cell type: empty, text, number, date, boolean, ...
  std::string Value;   // text and dates unquoted; numbers as Python prints them; true/false
  std::string Format;  // number format string of the cell
  bool Bold = false;
  int HAlign = 0;  // 0 general, 1 left, 2 centre, 3 right
};

struct TReadSheet {
  std::string Name;
  int Rows = 0;
  int Cols = 0;
};

struct TReadBook {
  std::vector<TReadSheet> Sheets;
  std::map<std::tuple<int, int, int>, TReadCell> Cells;  // (sheet, row, col)
  std::map<std::pair<int, int>, int> Widths;             // (sheet, col) -> 1/256 characters
  const TReadCell& At(int sheet, int row, int col) const;
};

// Runs a shell command with a time limit; returns its standard output, sets exitCode.
std::string RunCommand(const std::string& command, int& exitCode);

// Throws std::runtime_error naming the package when the program is not on PATH.
void RequireProgram(const std::string& program, const std::string& package);

// Every cell when addresses is empty, else only the "s:r:c" cells listed.
TReadBook ReadXlsWithXlrd(const std::string& file, const std::vector<std::string>& addresses = {});

// Converts the first sheet to CSV (UTF-8) into workDir, with a LibreOffice profile of this
// test process's own (never the user's).
std::string ConvertFirstSheetToCsv(const std::string& file, const std::string& workDir);

// A fresh empty folder under the system's temporary folder.
std::string MakeTempFolder(const std::string& tag);

}  // namespace tolvex::readback
