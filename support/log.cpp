/*
 * Keeps each component's log as a list of lines in memory and writes the whole list, in the ANSI
 * code page, to a per-day file. Every add and save first runs the roll-over check (GetLogFileName
 * into RollOver), which derives the current file from the log clock and the name parts; when that
 * file changes, it flushes the old one and the list starts over. The log clock, the base folder
 * and LogEnabled are shared by every log in the process.
 */
#include "support/log.h"

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/core/file_system.h"
#include "platform/text/ansi_string.h"

namespace tolvex {

std::atomic<bool> LogEnabled{true};

namespace {

std::atomic<TLogClock> gLogClock{nullptr};
std::mutex gBaseLock;
std::string gBaseFolder;  // empty: the program's folder

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

void SetLogClock(TLogClock aClock) {
  gLogClock.store(aClock);
}

TDateTime LogNow() {
  TLogClock clock = gLogClock.load();
  return clock != nullptr ? clock() : Now();
}

std::string NowText() {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", LogNow());
}

void SetLogBaseFolder(const std::string& aFolder) {
  std::lock_guard<std::mutex> lock(gBaseLock);
  gBaseFolder = aFolder;
}

std::string LogBaseFolder() {
  {
    std::lock_guard<std::mutex> lock(gBaseLock);
    if (!gBaseFolder.empty()) {
      std::string folder = gBaseFolder;
      if (folder.back() != '/') folder += '/';
      return folder;
    }
  }
  return ProgramFolder();
}

// The path is fixed here, so a later SetLogBaseFolder does not move this log. Loading takes the
// place of the head padding: no empty head lines are added, even when today's file does not exist
// yet.
ThLog::ThLog(const std::string& ALogNameFist, bool bLoadLog, int iAddEmptyLineCount,
             std::string_view aClassName)
    : fLogPath(LogBaseFolder() + "logs/"),
      fLogNameFist(ALogNameFist.empty() ? std::string(aClassName) : ALogNameFist),
      fAddEmptyLineCount(iAddEmptyLineCount) {
  if (bLoadLog)
    GetLogFileName(true);
  else
    AddEmptyHeadLines();
}

ThLog::~ThLog() = default;

std::string CurrentExceptionText() {
  try {
    // Rethrowing the active exception lets the catch clauses classify it; with no exception
    // active, std::terminate is called.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogCaught(std::string_view where) {
  if (!LogEnabled.load(std::memory_order_relaxed)) return;
  const std::string line = NowText() + ": " + std::string(where) + ": " + CurrentExceptionText();
  // A fresh log each time, loading today's file: caught failures are rare, and the log then
  // follows the current log folder. One writer at a time, so that no line is lost.
  static std::mutex writer;
  std::lock_guard<std::mutex> g(writer);
  // Each such log loads today's file and rewrites it whole, so two unserialised writers would each
  // write a file lacking the other's line. This name gives the file 0Caught.txt.
  ThLog caught("Caught", true, 0);
  caught.LogAddSave(line);
}

namespace {
// A log that cannot keep its own lines says so on stderr: writing the failure into the failing
// log could only fail again. Only reached while logging is on.
void ReportLogFailure(const char* what) {
  std::fprintf(stderr, "log %s failed: %s\n", what, CurrentExceptionText().c_str());
}
}  // namespace

void ThLog::AddEmptyHeadLines() {
  // Pads to one more line than the count: with 2, a list shorter than 3 lines gets empty lines up
  // to index 2.
  if (fAddEmptyLineCount <= 0) return;
  while (fLogInfo.size() < static_cast<size_t>(fAddEmptyLineCount) + 1) fLogInfo.emplace_back();
}

std::string ThLog::FileName() const {
  std::lock_guard<std::mutex> lock(fNameLock);
  // For example "Caught" gives "0Caught", "5net" stays as it is, and with LogNameLast "A" the
  // result is "0Caught_A"; an empty first part gives "0".
  std::string name =
      !fLogNameFist.empty() && IsDigit(fLogNameFist[0]) ? fLogNameFist : "0" + fLogNameFist;
  if (!fLogNameLast.empty()) name += "_" + fLogNameLast;
  return name;
}

std::string ThLog::LogNameFist() const {
  std::lock_guard<std::mutex> lock(fNameLock);
  return fLogNameFist;
}

void ThLog::SetLogNameFist(const std::string& aName) {
  if (aName.empty()) return;
  std::lock_guard<std::mutex> lock(fNameLock);
  fLogNameFist = aName;
}

std::string ThLog::LogNameLast() const {
  std::lock_guard<std::mutex> lock(fNameLock);
  return fLogNameLast;
}

void ThLog::SetLogNameLast(const std::string& aName) {
  std::lock_guard<std::mutex> lock(fNameLock);
  fLogNameLast = aName;
}

std::string ThLog::LogFileName() const {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return LogFileNameField;
}

std::vector<std::string> ThLog::Lines() const {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fLogInfo;
}

// Callers hold fLock. The file is truncated and rewritten from the list, so lines removed from the
// list also vanish from disk at the next write.
void ThLog::WriteTo(const std::string& relativeName) {
  // The whole list, in the ANSI code page, each line ended by CR LF, no byte-order mark.
  std::string bytes;
  for (const std::string& line : fLogInfo) {
    bytes += Utf8ToAnsi(line).bytes();
    bytes += "\r\n";
  }
  std::ofstream out(PathFromUtf8(fLogPath + relativeName), std::ios::binary | std::ios::trunc);
  if (!out) return;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ThLog::RollOver(bool bLoadLog) {
  std::string dayFolder = FormatDateTime("yyyy-mm-dd", LogNow());
  std::string newName = dayFolder + "/" + FileName() + ".txt";
  std::error_code ec;
  std::filesystem::create_directories(PathFromUtf8(fLogPath + dayFolder), ec);
  if (newName == LogFileNameField) return false;
  // A file was already fixed, so the day or a name part changed: the old file gets the list, the
  // list restarts with its head padding, and the new file is not loaded.
  if (!LogFileNameField.empty()) {
    WriteTo(LogFileNameField);
    fLogInfo.clear();
    AddEmptyHeadLines();
    LogFileNameField = newName;
    return true;
  }
  // Only on the first check. Lines split at LF with one trailing CR dropped, and a last line
  // without LF is kept: "a\r\nb" gives "a" and "b", while "a\r\n" gives only "a".
  if (bLoadLog) {
    std::ifstream in(PathFromUtf8(fLogPath + newName), std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t start = 0;
      while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        size_t stop = end == std::string::npos ? bytes.size() : end;
        size_t len = stop - start;
        if (len > 0 && bytes[start + len - 1] == '\r') --len;
        fLogInfo.push_back(AnsiToUtf8(std::string_view(bytes).substr(start, len)));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  LogFileNameField = newName;
  return false;
}

bool ThLog::GetLogFileName(bool bLoadLog) {
  if (!LogEnabled.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  try {
    return RollOver(bLoadLog);
  } catch (...) {
    ReportLogFailure("roll-over");
    return false;
  }
}

void ThLog::AddLine(const std::string& ALog, int iIndex, bool bAddFromIndex) {
  // The roll-over check runs first, so a line added after midnight lands in the new day's list
  // after the old list was written.
  GetLogFileName(false);
  if (fLogInfo.size() > static_cast<size_t>(kMaxLines)) {
    fLogInfo.resize(kKeepLines);
    fLogInfo.emplace_back();
    fLogInfo.emplace_back();
  }
  if (iIndex <= -1) {
    fLogInfo.push_back(ALog);
    return;
  }
  while (fLogInfo.size() <= static_cast<size_t>(iIndex)) fLogInfo.emplace_back();
  if (bAddFromIndex)
    fLogInfo.push_back(ALog);
  else
    fLogInfo[static_cast<size_t>(iIndex)] = ALog;
}

void ThLog::LogAdd(const std::string& ALog, int iIndex, bool bAddFromIndex) {
  if (!LogEnabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  try {
    AddLine(ALog, iIndex, bAddFromIndex);
  } catch (...) {
    ReportLogFailure("add");
  }
}

void ThLog::LogAddSave(const std::string& ALog, int iIndex, bool bAddFromIndex) {
  if (!LogEnabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  try {
    AddLine(ALog, iIndex, bAddFromIndex);
    // The name is empty only when the roll-over check failed, and then nothing is written.
    if (!LogFileNameField.empty()) WriteTo(LogFileNameField);
  } catch (...) {
    ReportLogFailure("add and save");
  }
}

void ThLog::LogSave() {
  if (!LogEnabled.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::recursive_mutex> lock(fLock, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a writer holds the log: the next save catches up
  try {
    // True from the check means it has just written the old file and restarted the list, so there
    // is nothing to save; an empty list never truncates the file.
    if (!fLogInfo.empty() && !GetLogFileName(false) && !LogFileNameField.empty())
      WriteTo(LogFileNameField);
  } catch (...) {
    ReportLogFailure("save");
  }
}

void ThLog::LogClear() {
  if (!LogEnabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // The file keeps its lines until a later save writes a non-empty list; the head padding is not
  // restored.
  fLogInfo.clear();
}

void ThLog::LogDelAfterIndex(int aIndex) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (aIndex < 0) {
    fLogInfo.clear();
  } else if (static_cast<size_t>(aIndex) + 1 < fLogInfo.size()) {
    fLogInfo.resize(static_cast<size_t>(aIndex) + 1);
  }
}

}  // namespace tolvex
