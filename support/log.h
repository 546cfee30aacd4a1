// ThLog: a component's text log. An in-memory list of lines, written out whole to one file per
// component and day under "logs/" beside the program. Callers address lines by index, so the head
// of a log can hold status lines that are overwritten in place while entries are appended below.
//
// Nothing here reports an error or raises: a folder or file that cannot be written is ignored.
// While LogEnabled is off every operation but FileName and LogDelAfterIndex returns at once.
// Any thread may call any operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/process_info.h"
#include "platform/text/date_time.h"

namespace tolvex {

// The process-wide switch of all logging; on at start, switched off by the client's start-up.
extern std::atomic<bool> LogEnabled;

// "yyyy-mm-dd hh:nn:ss" of the log clock: the time text that begins every log line.
std::string NowText();

// The clock of the logs (local time). Tests install their own to cross midnight; nullptr restores
// the system clock.
using TLogClock = TDateTime (*)();
void SetLogClock(TLogClock aClock);
TDateTime LogNow();

// The folder under which "logs/" is created: the program's own folder unless set. A log takes
// the folder when it is created.
void SetLogBaseFolder(const std::string& aFolder);
std::string LogBaseFolder();
// ProgramFolder(), the program's own folder, comes from platform/core/process_info.h.

// The text of the exception being handled: what() of a std::exception, else "unknown
// exception". Call only inside a catch block.
std::string CurrentExceptionText();
// For a catch that drops what it caught: appends "<NowText>: <where>: <exception text>" to the
// process's "Caught" log and saves it (nothing while LogEnabled is off). Call only inside a catch
// block; raises nothing.
void LogCaught(std::string_view where);

class ThLog {
 public:
  static constexpr int kMaxLines = 1500;  // past this the list is cut back to its head
  static constexpr int kKeepLines = 100;

  // aClassName stands in for the name when ALogNameFist is empty (the owner's class name).
  ThLog(const std::string& ALogNameFist, bool bLoadLog, int iAddEmptyLineCount,
        std::string_view aClassName = "ThLog");
  ThLog(const ThLog&) = delete;
  ThLog& operator=(const ThLog&) = delete;
  // Does not save: owners that want the last lines on disk call LogSave first.
  virtual ~ThLog();

  // The roll-over check: fixes the current file, creates the day folder, and on a change of day
  // or name writes the list into the old file and restarts it. True only when the log has just
  // moved to a new file. With bLoadLog on the first check loads today's file when it exists.
  virtual bool GetLogFileName(bool bLoadLog);
  // Writes the file, unless another thread holds the log right now (then skips).
  virtual void LogSave();
  // iIndex <= -1 appends; otherwise the list is padded to more than iIndex lines and line iIndex is
  // replaced, or (bAddFromIndex) ALog is appended after the padding.
  virtual void LogAdd(const std::string& ALog, int iIndex = -1, bool bAddFromIndex = false);
  virtual void LogAddSave(const std::string& ALog, int iIndex = -1, bool bAddFromIndex = false);
  virtual void LogClear();
  // Keeps lines 0 .. aIndex and removes the rest; a negative index empties the list, an index at
  // or past the end changes nothing. Works whether logging is enabled or not.
  void LogDelAfterIndex(int aIndex);

  // The file name without folder and extension: LogNameFist, prefixed with "0" unless it begins
  // with a digit, then "_" + LogNameLast when that is not empty.
  std::string FileName() const;
  std::string LogNameFist() const;
  void SetLogNameFist(const std::string& aName);  // an empty name is ignored
  std::string LogNameLast() const;
  void SetLogNameLast(const std::string& aName);

  // The current file relative to LogPath ("yyyy-mm-dd/<FileName>.txt"); empty before the first
  // roll-over check.
  std::string LogFileName() const;
  const std::string& LogPath() const { return fLogPath; }
  // A copy of the lines (UTF-8).
  std::vector<std::string> Lines() const;

 protected:
  mutable std::recursive_mutex fLock;  // the list and the current file name

 private:
  void AddEmptyHeadLines();
  void AddLine(const std::string& ALog, int iIndex, bool bAddFromIndex);
  bool RollOver(bool bLoadLog);
  void WriteTo(const std::string& relativeName);

  std::vector<std::string> fLogInfo;
  const std::string fLogPath;  // "<base>/logs/"
  std::string LogFileNameField;
  std::string fLogNameFist;
  std::string fLogNameLast;
  mutable std::mutex fNameLock;  // the two name parts
  const int fAddEmptyLineCount;
};

}  // namespace tolvex
