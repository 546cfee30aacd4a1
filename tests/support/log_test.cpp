/*
 * Tests the ThLog line log and its day files. A log opens with head lines, which are the head
 * count plus one empty line. LogAdd either replaces the line at an index or appends, and a log
 * that grows too long is cut back. Saving writes ANSI text with CRLF line ends to
 * base/logs/<day>/<name>.txt. LogTest points the log base folder at a fresh temporary directory
 * and installs FakeNow as the log clock, so each test sets the date through gFakeNow and reads
 * back exact bytes.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/core/process_info.h"
#include "platform/text/ansi_string.h"
#include "tests/common/process_guards.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;

// The time every log call sees while a test runs; a test moves it forward to cross midnight.
TDateTime gFakeNow = 0;
TDateTime FakeNow() {
  return gFakeNow;
}

// Reads in binary mode so CRLF pairs come back unchanged; a missing file yields an empty string.
std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Logs under a fresh temporary folder, on a clock the test sets.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // folders.
    base_ = fs::temp_directory_path() /
            ("tolvex_log_test_" + std::to_string(CurrentProcessId()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier interrupted run left behind.
    fs::remove_all(base_);
    fs::create_directories(base_);
    SetLogBaseFolder(base_.string());
    // Two seconds before midnight, so a test only has to move the clock to reach the next day.
    gFakeNow = EncodeDateTime({2026, 3, 14, 23, 59, 58, 0});
    SetLogClock(&FakeNow);
  }
  void TearDown() override {
    SetLogClock(nullptr);
    SetLogBaseFolder("");
    fs::remove_all(base_);
  }
  fs::path DayFile(const std::string& day, const std::string& name) {
    return base_ / "logs" / day / (name + ".txt");
  }
  fs::path base_;
  TLogEnabledGuard fLogOn{true};  // tests switch it off; the next test finds it as it was
};

TEST_F(LogTest, HeadLinesAreReplacedInPlaceAndEntriesAppended) {
  ThLog log("Worker", false, 10);
  ASSERT_EQ(log.Lines().size(), 11u);
  log.LogAdd("status", 4, false);
  log.LogAdd("entry", -1, false);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[4], "status");
  EXPECT_EQ(lines[11], "entry");
  for (int i : {0, 3, 5, 10}) EXPECT_EQ(lines[i], "") << i;
  // A zero or negative head count gives no lines at all.
  EXPECT_EQ(ThLog("NoHead", false, 0).Lines().size(), 0u);
  EXPECT_EQ(ThLog("Negative", false, -3).Lines().size(), 0u);
}

TEST_F(LogTest, IndexPastTheEndPadsWithEmptyLines) {
  struct Case {
    bool addFromIndex;
    size_t size;
    size_t textLine;
  } cases[] = {{false, 6, 5}, {true, 7, 6}};
  for (const Case& c : cases) {
    ThLog log("Pad", false, 2);  // 3 lines
    log.LogAdd("x", 5, c.addFromIndex);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.size) << c.addFromIndex;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], i == c.textLine ? "x" : "");
  }
}

TEST_F(LogTest, ALongLogIsCutBackToItsHead) {
  ThLog log("Long", false, 0);
  for (int i = 0; i < 1501; ++i) log.LogAdd("line " + std::to_string(i));
  ASSERT_EQ(log.Lines().size(), 1501u);
  log.LogAdd("new");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines[99], "line 99");
  EXPECT_EQ(lines[100], "");
  EXPECT_EQ(lines[101], "");
  EXPECT_EQ(lines[102], "new");
  // Exactly 1500 lines are not cut.
  ThLog edge("Edge", false, 0);
  // The cut needs more than 1500 lines before the add, so 1500 plus one stays at 1501.
  for (int i = 0; i < 1500; ++i) edge.LogAdd("l");
  edge.LogAdd("n");
  EXPECT_EQ(edge.Lines().size(), 1501u);
}

TEST_F(LogTest, FileNamesAndTheirLayout) {
  // A name already starting with a digit is kept; any other name gets a "0" in front.
  EXPECT_EQ(ThLog("1ClientWorker", false, 0).FileName(), "1ClientWorker");
  EXPECT_EQ(ThLog("Worker", false, 0).FileName(), "0Worker");
  // With an empty name, the class name serves as the first name.
  ThLog byClass("", false, 0, "TCheckWaitingRequestsThread");
  EXPECT_EQ(byClass.LogNameFist(), "TCheckWaitingRequestsThread");
  byClass.LogAddSave("hello");
  EXPECT_EQ(byClass.LogFileName(), "2026-03-14/0TCheckWaitingRequestsThread.txt");
  EXPECT_TRUE(fs::exists(DayFile("2026-03-14", "0TCheckWaitingRequestsThread")));

  ThLog named("Name", false, 0);
  // An empty first name leaves "Name" in place; the last name is joined with an underscore.
  named.SetLogNameFist("");
  EXPECT_EQ(named.LogNameFist(), "Name");
  named.SetLogNameLast("7");
  EXPECT_EQ(named.FileName(), "0Name_7");
}

TEST_F(LogTest, FilesAreAnsiWithCrLf) {
  ThLog log("Ansi", false, 1);
  log.LogAddSave("2026-03-14 23:59:58：线程启动");
  // One head line means two empty lines, each followed by CRLF, then the entry converted from
  // UTF-8 to ANSI.
  std::string expected = "\r\n\r\n" + Utf8ToAnsi("2026-03-14 23:59:58：线程启动").bytes() + "\r\n";
  EXPECT_EQ(ReadBytes(DayFile("2026-03-14", "0Ansi")), expected);
  // And loading reads it back.
  ThLog again("Ansi", true, 5);
  EXPECT_EQ(again.Lines(), (std::vector<std::string>{"", "", "2026-03-14 23:59:58：线程启动"}));
}

TEST_F(LogTest, LoadingTodaysFileReplacesTheHeadLines) {
  fs::create_directories(base_ / "logs" / "2026-03-14");
  // Written directly, so loading sees exactly "a" and "b" instead of six head lines.
  std::ofstream(DayFile("2026-03-14", "0Load"), std::ios::binary) << "a\r\nb\r\n";
  ThLog log("Load", true, 5);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a", "b"}));
  ThLog none("Absent", true, 5);  // no file: neither lines nor head lines
  EXPECT_TRUE(none.Lines().empty());
}

TEST_F(LogTest, MidnightMovesTheLogToANewDayFile) {
  ThLog log("Day", false, 1);
  log.LogAddSave("before");
  // False means neither the day nor the name changed since the last save.
  EXPECT_EQ(log.GetLogFileName(false), false);
  gFakeNow = EncodeDateTime({2026, 3, 15, 0, 0, 1, 0});
  log.LogAdd("after");
  // The old day's file got the whole old list; the new list restarts with its head lines.
  EXPECT_EQ(ReadBytes(DayFile("2026-03-14", "0Day")), "\r\n\r\nbefore\r\n");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"", "", "after"}));
  EXPECT_EQ(log.LogFileName(), "2026-03-15/0Day.txt");
  EXPECT_TRUE(fs::is_directory(base_ / "logs" / "2026-03-15"));
  // The new day's folder exists already, but its file appears only on the next save.
  EXPECT_FALSE(fs::exists(DayFile("2026-03-15", "0Day")));
  log.LogSave();
  EXPECT_EQ(ReadBytes(DayFile("2026-03-15", "0Day")), "\r\n\r\nafter\r\n");

  // A save that itself detects the change writes only the old file.
  gFakeNow = EncodeDateTime({2026, 3, 16, 8, 0, 0, 0});
  // This save sees the change itself, writes the old list to the 15th's file unchanged, and resets
  // the list to its head lines.
  log.LogSave();
  EXPECT_EQ(ReadBytes(DayFile("2026-03-15", "0Day")), "\r\n\r\nafter\r\n");
  EXPECT_FALSE(fs::exists(DayFile("2026-03-16", "0Day")));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"", ""}));
  // A name change moves the file too.
  log.SetLogNameLast("b");
  EXPECT_TRUE(log.GetLogFileName(false));
  EXPECT_EQ(log.LogFileName(), "2026-03-16/0Day_b.txt");
}

TEST_F(LogTest, SwitchedOffLoggingTouchesNothing) {
  // TLogEnabledGuard restores the switch for the next test.
  LogEnabled = false;
  ThLog log("Off", false, 2);
  log.LogAddSave("x");
  log.LogAdd("y", 1);
  log.LogSave();
  log.LogClear();
  EXPECT_FALSE(log.GetLogFileName(true));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"", "", ""}));
  EXPECT_FALSE(fs::exists(base_ / "logs"));
  log.LogDelAfterIndex(0);  // works regardless
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(LogTest, DeleteAfterIndexNeverFails) {
  struct Case {
    int index;
    size_t left;
  } cases[] = {{-5, 0}, {-1, 0}, {0, 1}, {2, 3}, {4, 5}, {5, 5}, {1000, 5}};
  for (const Case& c : cases) {
    ThLog log("Del", false, 4);  // 5 lines
    log.LogDelAfterIndex(c.index);
    EXPECT_EQ(log.Lines().size(), c.left) << c.index;
  }
}

// Holds the log's lock from another thread.
class THeldLog : public ThLog {
 public:
  using ThLog::ThLog;
  // Exposes the log's protected lock so another thread can hold it.
  std::recursive_mutex& Lock() { return fLock; }
};

TEST_F(LogTest, SaveSkipsInsteadOfWaitingForAWriter) {
  THeldLog log("Busy", false, 0);
  log.LogAdd("a");
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> lock(log.Lock());
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = std::chrono::steady_clock::now();
  // LogSave must return promptly without writing while another thread holds the lock.
  log.LogSave();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(DayFile("2026-03-14", "0Busy")));
  release = true;
  holder.join();
  log.LogSave();
  // No head lines here, so the file holds only the entry.
  EXPECT_EQ(ReadBytes(DayFile("2026-03-14", "0Busy")), "a\r\n");
}

TEST_F(LogTest, LogCaughtWritesWhatWasCaughtAndKeepsEarlierLines) {
  const fs::path file = DayFile("2026-03-14", "0Caught");
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    // Writes to the 0Caught day file with a timestamp, the step text and the exception's message.
    LogCaught("first step");
  }
  try {
    throw 42;
  } catch (...) {
    // A thrown value that is not a std::exception is written as "unknown exception".
    LogCaught("second step");
  }
  const std::string text = ReadBytes(file);
  EXPECT_NE(text.find("2026-03-14 23:59:58: first step: disk gone"), std::string::npos) << text;
  EXPECT_NE(text.find("second step: unknown exception"), std::string::npos) << text;

  // While switched off, LogCaught adds nothing to the file.
  LogEnabled = false;
  try {
    throw std::runtime_error("not written");
  } catch (...) {
    LogCaught("third step");
  }
  EXPECT_EQ(ReadBytes(file).find("not written"), std::string::npos);
}

TEST_F(LogTest, NowTextUsesTheLogClock) {
  gFakeNow = EncodeDateTime({2026, 1, 2, 3, 4, 5, 600});
  // The 600 milliseconds are dropped, because the text stops at whole seconds.
  EXPECT_EQ(NowText(), "2026-01-02 03:04:05");
}

}  // namespace
}  // namespace tolvex
