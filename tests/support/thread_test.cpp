/*
 * Tests the thread helpers: tick arithmetic, handing functions from workers to the main thread,
 * the thread manager that creates managed threads suspended, starts them together and stops them,
 * unmanaged threads stopped by their owner's destruction, and log threads writing into a per-test
 * temporary folder. The test threads park on LockEvent until Terminated, so a stop must signal
 * that event for the timing bounds to hold. Main-thread waits such as TerminateAll and WaitForAll
 * also serve pending Synchronize calls, which lets threads that sync at their end still finish.
 */
#include "support/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/core/exception.h"
#include "platform/core/process_info.h"
#include "platform/sync/main_thread_sync.h"
#include "platform/text/ansi_string.h"
#include "tests/common/eventually.h"
#include "tests/common/process_guards.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When b is not below a the result is b - a; across the wrap it is 0xFFFFFFFF - a + b, so
// 0xFFFFFFFA to 5 gives 5 + 5 = 10 and 1 to 0 gives 0xFFFFFFFE, one less than plain unsigned
// subtraction.
TEST(Ticks, BetweenCountsAcrossTheWrap) {
  struct Case {
    uint32_t a, b, elapsed;
  } cases[] = {
      {0xFFFFFFFAu, 5, 10}, {5, 10, 5}, {7, 7, 0}, {0xFFFFFFFFu, 0, 0}, {1, 0, 0xFFFFFFFEu}};
  for (const Case& c : cases) EXPECT_EQ(TicksBetween(c.a, c.b), c.elapsed) << c.a << " " << c.b;
  uint32_t now = GetTickCount();
  EXPECT_LT(TicksSince(now), 1000u);
}

TEST(MainThreadSync, WorkersRunFunctionsOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  bool ranOnMain = false;
  bool raised = false;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EXPECT_FALSE(IsMainThread());
    Synchronize([&] { ranOnMain = IsMainThread(); });
    try {
      // The exception thrown on the main thread comes back out of this Synchronize call in the
      // worker, which is what the catch checks.
      Synchronize([] { throw Exception("boom"); });
    } catch (const Exception& e) {
      raised = e.Message() == "boom";
    }
    done = true;
  });
  auto end = Clock::now() + 5s;
  while (!done && Clock::now() < end) CheckSynchronize(10);
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(raised);
  // On the main thread itself it runs at once.
  int n = 0;
  Synchronize([&] { ++n; });
  EXPECT_EQ(n, 1);
}

TEST(MainThreadSync, AWakeUpEndsTheWaitEarly) {
  std::thread waker([] {
    std::this_thread::sleep_for(20ms);
    WakeMainThread();
  });
  auto t0 = Clock::now();
  // False means a wake-up rather than a sync request; the 2 s bound shows the wait ended on the
  // wake after about 20 ms, not at its 3000 ms timeout.
  EXPECT_FALSE(WaitForSyncOrWake(3000));
  EXPECT_LT(Clock::now() - t0, 2000ms);
  waker.join();
}

// Counts its passes and its destruction.
struct TCounters {
  // Counted only by an Execute that starts before a stop, so a thread stopped while still
  // suspended leaves it unchanged.
  std::atomic<int> passes{0};
  std::atomic<int> freed{0};
  std::atomic<bool> syncedOnMain{false};
};

class TCountingThread : public TLogThread {
 public:
  TCountingThread(ThThreadMgr* aMgr, TCounters* c, bool syncAtEnd = false)
      : TLogThread(aMgr, false, 0, "TCountingThread"), fC(c), fSyncAtEnd(syncAtEnd) {}
  ~TCountingThread() override {
    // WillFree comes first so the body, which still reads fC and fSyncAtEnd, has ended before this
    // object's members go and before freed counts it.
    WillFree();
    fC->freed++;
  }

 protected:
  void RunThread() override {
    // A stop signals LockEvent, so the loop leaves on that wake rather than after a 5 s timeout.
    while (!Terminated()) {
      LockEvent().WaitFor(5000);
      if (Terminated()) break;
    }
    // Passes are counted by the pattern's "one pass of work" after a wake-up that is not a stop;
    // this thread does its one pass right at the start instead.
    if (fSyncAtEnd) Synchronize([this] { fC->syncedOnMain = IsMainThread(); });
  }
  void Execute() override {
    // Counting only when not Terminated keeps a thread stopped before running at zero passes; the
    // base Execute then runs the body.
    if (!Terminated()) fC->passes++;
    TLogThread::Execute();
  }

 private:
  TCounters* fC;
  bool fSyncAtEnd;
};

TEST(ThreadMgr, NameDefaultsWhenBlank) {
  EXPECT_EQ(ThThreadMgr("").MgrName(), "hThreadMgr");
  EXPECT_EQ(ThThreadMgr("  ").MgrName(), "hThreadMgr");
  EXPECT_EQ(ThThreadMgr("SearchMgr").MgrName(), "SearchMgr");
}

TEST(ThreadMgr, AddingTwiceCountsTwiceButListsOnce) {
  ThThreadMgr mgr("Twice");
  auto thread = NewThread<TBaseThread>(true);
  EXPECT_TRUE(mgr.AddThread(thread.get()));
  // A second add is accepted and counted, yet the list holds the thread once, so two removes are
  // needed to bring the count back to zero.
  EXPECT_TRUE(mgr.AddThread(thread.get()));
  EXPECT_FALSE(mgr.AddThread(nullptr));
  EXPECT_EQ(mgr.ThreadCount(), 2);
  EXPECT_EQ(mgr.LockThreadList().List.size(), 1u);
  mgr.RemoveThread(thread.get());
  mgr.RemoveThread(thread.get());
  EXPECT_EQ(mgr.ThreadCount(), 0);
  EXPECT_TRUE(mgr.LockThreadList().List.empty());
}

TEST(ThreadMgr, ManagedLogThreadWaitsForResumeAllAndFreesItself) {
  TCounters c;
  ThThreadMgr mgr("Mgr1", true);
  // The thread is registered with mgr and stays suspended until ResumeAll, as the checks below
  // show.
  TCountingThread* t = NewManagedThread<TCountingThread>(&mgr, &c);
  // The file name comes from the manager's name, not the thread's own "TCountingThread".
  EXPECT_EQ(t->FileName(), "0Mgr1");
  EXPECT_EQ(t->Mgr(), &mgr);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c.passes, 0);
  EXPECT_FALSE(t->Active());
  mgr.ResumeAll();
  EXPECT_TRUE(Eventually([&] { return c.passes == 1; }));
  auto t0 = Clock::now();
  // Must return well inside the body's 5 s wait, so TerminateAll wakes the event instead of
  // waiting it out.
  mgr.TerminateAll();
  EXPECT_LT(Clock::now() - t0, 2000ms);
  EXPECT_EQ(mgr.ThreadCount(), 0);
  // Freeing may lag the removal from the manager, so it is polled.
  EXPECT_TRUE(Eventually([&] { return c.freed == 1; }));

  // Closed: refused, and a refused thread ends at once without a pass.
  EXPECT_FALSE(mgr.AddThread(reinterpret_cast<TBaseThread*>(&c)));
  NewManagedThread<TCountingThread>(&mgr, &c);
  EXPECT_TRUE(Eventually([&] { return c.freed == 2; }));
  EXPECT_EQ(c.passes, 1);
  EXPECT_EQ(mgr.ThreadCount(), 0);
}

TEST(ThreadMgr, TerminateAllServesSynchronizeRequestsWhileWaiting) {
  TCounters c;
  {
    ThThreadMgr mgr("Sync");
    // Each thread calls Synchronize after its stop, so TerminateAll on the main thread must serve
    // those requests while it waits or the threads could not leave.
    for (int i = 0; i < 3; ++i) NewManagedThread<TCountingThread>(&mgr, &c, true);
    mgr.ResumeAll();
    EXPECT_TRUE(Eventually([&] { return c.passes == 3; }));
    mgr.TerminateAll();
    EXPECT_EQ(mgr.ThreadCount(), 0);
    EXPECT_TRUE(c.syncedOnMain);
  }
  EXPECT_TRUE(Eventually([&] { return c.freed == 3; }));
}

TEST(ThreadMgr, DestroyingTerminatesSuspendedThreads) {
  TCounters c;
  {
    ThThreadMgr mgr("Suspended");
    NewManagedThread<TCountingThread>(&mgr, &c);
    NewManagedThread<TCountingThread>(&mgr, &c);
  }  // TerminateAll lets them run, see the stop and remove themselves
  EXPECT_TRUE(Eventually([&] { return c.freed == 2; }));
  // Both were stopped while suspended, so Execute saw Terminated and counted no pass.
  EXPECT_EQ(c.passes, 0);
}

TEST(ThreadMgr, TerminateAllWithoutThreadsReturnsAtOnceAnywhere) {
  ThThreadMgr onMain("Empty");
  auto t0 = Clock::now();
  onMain.TerminateAll();
  onMain.WaitForAll();
  std::thread other([] {
    ThThreadMgr elsewhere("Elsewhere");
    elsewhere.TerminateAll();
  });
  other.join();
  // One bound covers the main-thread manager and one made and stopped on another thread.
  EXPECT_LT(Clock::now() - t0, 500ms);
}

TEST(ThreadMgr, OffTheMainThreadTerminateAllDoesNotWait) {
  TCounters c;
  ThThreadMgr mgr("Off");
  NewManagedThread<TCountingThread>(&mgr, &c, true);  // would need the main thread to end
  mgr.ResumeAll();
  ASSERT_TRUE(Eventually([&] { return c.passes == 1; }));
  std::thread other([&] { mgr.TerminateAll(); });
  other.join();  // returned although the thread still waits for the main thread
  // On the main thread WaitForAll serves the pending Synchronize, so the thread can finish and the
  // count is zero on return.
  mgr.WaitForAll();
  EXPECT_EQ(mgr.ThreadCount(), 0);
  EXPECT_TRUE(Eventually([&] { return c.freed == 1; }));
}

// An unmanaged thread: its owner's destruction stops it and waits.
class TSleeper : public TBaseThread {
 public:
  explicit TSleeper(std::atomic<bool>* ended) : TBaseThread(false), fEnded(ended) {}
  ~TSleeper() override { WillFree(); }

 protected:
  void RunThread() override {
    while (!Terminated()) LockEvent().WaitFor(10000);
    // The pause after the loop makes the check below meaningful: ended is true only if destruction
    // waited for the whole body, not just the wake-up.
    std::this_thread::sleep_for(20ms);
    *fEnded = true;
  }

 private:
  std::atomic<bool>* fEnded;
};

TEST(BaseThread, DestroyingAnUnmanagedThreadWaitsForItsBody) {
  std::atomic<bool> ended{false};
  auto t = NewThread<TSleeper>(&ended);
  EXPECT_TRUE(Eventually([&] { return t->Active(); }));
  auto t0 = Clock::now();
  t.reset();
  EXPECT_TRUE(ended);
  // Well under the 10 s wait, so the stop woke the event.
  EXPECT_LT(Clock::now() - t0, 2000ms);

  // Created suspended and never started: freeing it still ends cleanly.
  auto suspended = NewThread<TBaseThread>(true);
  EXPECT_FALSE(suspended->Active());
  // Called on a thread that never ran, it still marks it terminated and leaves LockEvent signaled.
  suspended->WillFree();
  EXPECT_TRUE(suspended->Terminated());
  EXPECT_TRUE(suspended->LockEvent().IsSignaled());
}

class LogThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs and tests from sharing a folder; remove_all clears
    // leftovers of an earlier run.
    base_ = fs::temp_directory_path() /
            ("tolvex_thread_test_" + std::to_string(CurrentProcessId()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    SetLogBaseFolder(base_.string());
    // A fixed clock makes the dated folder and the start line's timestamp known in advance.
    SetLogClock(&FixedNow);
    CreateLogThreadList();
  }
  void TearDown() override {
    FreeLogThreadList();
    SetLogClock(nullptr);
    SetLogBaseFolder("");
    fs::remove_all(base_);
  }
  static TDateTime FixedNow() { return EncodeDateTime({2026, 5, 6, 7, 8, 9, 0}); }
  std::string FileText(const std::string& name) {
    // Read in binary so "\r\n" survives; a file not yet written reads as an empty string, which
    // the tests take to mean nothing was saved.
    std::ifstream in(base_ / "logs" / "2026-05-06" / (name + ".txt"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path base_;
  TLogEnabledGuard fLogOn{true};  // tests switch it off; the next test finds it as it was
};

TEST_F(LogThreadTest, TheGateFollowsLogEnabledOrTheManagersSaveLog) {
  auto unmanaged = NewThread<TLogThread>(true, "Gate", false, 0);
  EXPECT_TRUE(LogThreadList->Contains(unmanaged.get()));
  unmanaged->LogAdd("on");
  LogEnabled = false;
  unmanaged->LogAdd("off");
  EXPECT_EQ(unmanaged->Log().Lines(), std::vector<std::string>{"on"});

  // A managed thread logs by its manager's switch alone (its log has its own LogEnabled check).
  LogEnabled = true;
  ThThreadMgr mgr("GateMgr", false);
  TCounters c;
  auto* managed = NewManagedThread<TCountingThread>(&mgr, &c);
  EXPECT_FALSE(LogThreadList->Contains(managed));
  managed->LogAdd("quiet");
  // Still empty although LogEnabled is true, since this manager saves no log until
  // SetSaveLog(true).
  EXPECT_TRUE(managed->Log().Lines().empty());
  mgr.SetSaveLog(true);
  managed->LogAdd("loud");
  EXPECT_EQ(managed->Log().Lines(), std::vector<std::string>{"loud"});
  mgr.TerminateAll();

  TLogThread* raw = unmanaged.get();
  unmanaged.reset();
  // Destruction takes the thread out of the global list.
  EXPECT_FALSE(LogThreadList->Contains(raw));
  EXPECT_TRUE(Eventually([&] { return c.freed == 1; }));
}

TEST_F(LogThreadTest, AutoSaveWritesItsStartLineOnTheFirstPass) {
  auto saver = NewThread<TLogAutoSaveThread>(false, "ROIOCPVclLogThread", false, 0, 60);
  EXPECT_EQ(saver->LastExecTime(), "");  // no pass before the first period
  saver->LogAddSave("first");            // only added; the pass saves it, after replacing line 0
  saver->LogAddSave("second");
  EXPECT_EQ(FileText("0ROIOCPVclLogThread"), "");
  ASSERT_TRUE(Eventually([&] { return !saver->LastExecTime().empty(); }));
  saver.reset();
  EXPECT_EQ(FileText("0ROIOCPVclLogThread"),
            Utf8ToAnsi("2026-05-06 07:08:09：线程启动").bytes() + "\r\nsecond\r\n");
}

TEST_F(LogThreadTest, StoppingTheAutoSaverDuringItsWaitSavesOnce) {
  // The long period keeps the thread in its wait for the whole test, so only the stop can save.
  auto saver = NewThread<TLogAutoSaveThread>(false, "Saver", false, 0, 20000);
  saver->LogAddSave("line one");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FileText("0Saver"), "");
  auto t0 = Clock::now();
  saver.reset();
  EXPECT_LT(Clock::now() - t0, 2000ms);
  // A single copy of the line shows the stop saved once.
  EXPECT_EQ(FileText("0Saver"), "line one\r\n");
}

// The same stop before the thread has run at all: made suspended, its body starts only when
// it is stopped and never enters its wait.
TEST_F(LogThreadTest, AnAutoSaverStoppedBeforeItRanStillSaves) {
  auto saver = NewThread<TLogAutoSaveThread>(true, "Early", false, 0, 20000);
  saver->LogAddSave("kept line");
  saver.reset();
  EXPECT_EQ(FileText("0Early"), "kept line\r\n");
}

TEST_F(LogThreadTest, AutoSaverWritesNothingWhileLoggingIsOff) {
  LogEnabled = false;
  auto saver = NewThread<TLogAutoSaveThread>(false, "Quiet", false, 0, 20);
  ASSERT_TRUE(Eventually([&] { return !saver->LastExecTime().empty(); }));
  saver.reset();
  EXPECT_TRUE(saver == nullptr);
  // Not even the logs folder is created while logging is off.
  EXPECT_FALSE(fs::exists(base_ / "logs"));
}

}  // namespace
}  // namespace tolvex
