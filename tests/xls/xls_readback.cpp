/*
 * Drives outside programs through the shell to read back written .xls files and turns their text
 * output into TReadBook tables. ReadXlsWithXlrd finds a python3 that can import xlrd, runs the
 * reader script and parses its tab-separated sheet, width and cell lines, decoding JSON-quoted
 * values with JsonToText. ConvertFirstSheetToCsv runs headless LibreOffice with one profile folder
 * shared by the whole process and returns the CSV file it writes. Every command line is built with
 * Quote and run by RunCommand, and a missing program or a failed run raises std::runtime_error
 * carrying the command's output.
 */
#include "tests/xls/xls_readback.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvex::readback {

namespace {

// Wraps s in single quotes for sh and turns each embedded quote into '\'' (close, escaped quote,
// reopen); for example it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Splits on every tab with no quoting, so n tabs give n+1 fields and an empty line gives one empty
// field; callers can read f[0] without a size check.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by range; for example U+00E9 gives 0xC3
// (0xC0 | 0xE9 >> 6) and then 0xA9 (0x80 | 0x29).
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Python's json.dumps(ensure_ascii=False) of a string, number, bool or null, back to text.
std::string JsonToText(const std::string& j) {
  // Anything not starting with a quote (numbers, true, false, null) is returned as printed; for a
  // string the loop stops before the closing quote.
  if (j.empty() || j[0] != '"') return j;
  std::string out;
  for (size_t i = 1; i + 1 < j.size(); ++i) {
    if (j[i] != '\\') {
      out += j[i];
      continue;
    }
    char e = j[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        uint32_t cp = std::stoul(j.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < j.size() && j[i + 1] == '\\') {
          uint32_t lo = std::stoul(j.substr(i + 3, 4), nullptr, 16);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

}  // namespace

const TReadCell& TReadBook::At(int sheet, int row, int col) const {
  // Cells the reader did not list come back as this one static empty cell, so an absent cell and
  // an empty one look alike, and the returned reference stays valid.
  static const TReadCell empty{"empty", "", "", false, 0};
  auto it = Cells.find({sheet, row, col});
  return it == Cells.end() ? empty : it->second;
}

// Captures standard output only, until end of file; exitCode is the shell's status, or -1 when it
// was ended by a signal, and a non-zero status is left to the caller, which appends 2>&1 to
// capture errors too.
std::string RunCommand(const std::string& command, int& exitCode) {
  std::string output;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + command);
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
  int status = ::pclose(p);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

void RequireProgram(const std::string& program, const std::string& package) {
  int rc = 0;
  // command -v is the shell's own lookup, and only its exit status is used.
  RunCommand("command -v " + Quote(program) + " >/dev/null 2>&1", rc);
  if (rc != 0)
    throw std::runtime_error(program + " is not on PATH; install the Debian package " + package +
                             " (./test.sh does)");
}

// The first python3 on PATH that can import xlrd: a private Python (pyenv, venv) may come
// before the system's one that the Debian package installs into.
std::string PythonWithXlrd() {
  // Cached after the first success, so later calls run no commands.
  static std::string found;
  if (!found.empty()) return found;
  RequireProgram("python3", "python3-xlrd");
  int rc = 0;
  // Every python3 on PATH in PATH order, with the system's path appended as the last candidate.
  std::string all = RunCommand("which -a python3 2>/dev/null; echo /usr/bin/python3", rc);
  std::istringstream lines(all);
  std::string py;
  while (std::getline(lines, py)) {
    if (py.empty()) continue;
    RunCommand(Quote(py) + " -c 'import xlrd' >/dev/null 2>&1", rc);
    if (rc == 0) return found = py;
  }
  throw std::runtime_error(
      "no python3 on PATH can import xlrd; install the Debian package "
      "python3-xlrd (./test.sh does)");
}

TReadBook ReadXlsWithXlrd(const std::string& file, const std::vector<std::string>& addresses) {
  std::string cmd =
      "timeout 300 " + Quote(PythonWithXlrd()) + " " + Quote(TOLVEX_XLS_READER) + " " + Quote(file);
  for (const std::string& a : addresses) cmd += " " + a;
  cmd += " 2>&1";
  int rc = 0;
  std::string out = RunCommand(cmd, rc);
  if (rc != 0) throw std::runtime_error("xlrd could not read " + file + ":\n" + out);
  TReadBook book;
  std::istringstream lines(out);
  std::string line;
  // Lines of any other kind or field count are skipped.
  while (std::getline(lines, line)) {
    auto f = SplitTabs(line);
    if (f[0] == "sheet" && f.size() == 5) {
      book.Sheets.push_back({f[2], std::stoi(f[3]), std::stoi(f[4])});
    } else if (f[0] == "width" && f.size() == 5) {
      book.Widths[{std::stoi(f[1]), std::stoi(f[2])}] = std::stoi(f[3]);
    } else if (f[0] == "cell" && f.size() == 9) {
      // Value and format arrive JSON-encoded, which escapes tabs and newlines, so text containing
      // them cannot break the tab split.
      book.Cells[{std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3])}] =
          TReadCell{f[4], JsonToText(f[5]), JsonToText(f[6]), f[7] == "1", std::stoi(f[8])};
    }
  }
  return book;
}

std::string ConvertFirstSheetToCsv(const std::string& file, const std::string& workDir) {
  RequireProgram("soffice", "libreoffice-calc-nogui");
  namespace fs = std::filesystem;
  // One LibreOffice profile per test process: creating it is most of a first start's time.
  struct TProfile {
    // Made on first use and removed with all its contents when the static is destroyed at process
    // exit.
    fs::path Path = fs::path(MakeTempFolder("lo-profile"));
    ~TProfile() {
      std::error_code ec;
      fs::remove_all(Path, ec);
    }
  };
  static const TProfile shared;
  const fs::path& profile = shared.Path;
  fs::path outDir = fs::path(workDir) / "csv";
  fs::create_directories(outDir);
  // 44 = comma, 34 = double quote, 76 = UTF-8.
  std::string cmd =
      "timeout 180 soffice -env:UserInstallation=file://" + profile.string() +
      " --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76'"
      " --outdir " +
      Quote(outDir.string()) + " " + Quote(file) + " 2>&1";
  int rc = 0;
  std::string log = RunCommand(cmd, rc);
  // LibreOffice names its output after the input's stem, e.g. types.xls becomes csv/types.csv;
  // both the status and the file are checked, so a zero exit without output still throws.
  fs::path csv = outDir / (fs::path(file).stem().string() + ".csv");
  if (rc != 0 || !fs::exists(csv))
    throw std::runtime_error("LibreOffice did not convert " + file + " (exit " +
                             std::to_string(rc) + "):\n" + log);
  std::ifstream in(csv, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MakeTempFolder(const std::string& tag) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in place, so the returned string is the path of the folder it
  // created.
  std::string tmpl = (fs::temp_directory_path() / ("tolvex-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace tolvex::readback
