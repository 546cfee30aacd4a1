#include "support/thread_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/core/process_info.h"
#include "platform/sync/main_thread_sync.h"
#include "support/iocp_exception.h"
#include "support/process_objects.h"
#include "support/win_socket.h"
#include "tests/common/eventually.h"
#include "tests/common/process_guards.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A work item made of a function.
class TFuncItem : public IROThreadPoolCallback {
 public:
  explicit TFuncItem(std::function<void(TROIOCPThreadPool*, TROIOCPPooledThread*)> f)
      : fFunc(std::move(f)) {}
  void Callback(TROIOCPThreadPool* Caller, TROIOCPPooledThread* Thread) override {
    fFunc(Caller, Thread);
  }

 private:
  std::function<void(TROIOCPThreadPool*, TROIOCPPooledThread*)> fFunc;
};

std::shared_ptr<IROThreadPoolCallback> Item(
    std::function<void(TROIOCPThreadPool*, TROIOCPPooledThread*)> f) {
  return std::make_shared<TFuncItem>(std::move(f));
}

class ThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TProcessObjectsOptions o;
    o.ProcessorCount = 4;
    o.AutoSavePeriodMs = 50;
    o.HashItems = 2000;  // small pools: they grow on demand, and start-up stays cheap
    o.BufRecords = 500;
    StartProcessObjects(o);
  }
  void TearDown() override { StopProcessObjects(); }
  TLogEnabledGuard fLogOff{false};  // no log files from the auto-save thread
};

TEST_F(ThreadPoolTest, FiveWorkersRunQueuedItems) {
  ASSERT_NE(ThreadPool, nullptr);
  EXPECT_EQ(ThreadPool->ThreadCount(), 5);
  EXPECT_EQ(ThreadPool->ThreadActiveCount(), 5);
  std::vector<std::string> info;
  ThreadPool->GetLogicThreadsInfo(info);
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[2], "(2): TROIOCPPooledThread.Execute(0)");

  std::atomic<int> ran{0}, matched{0};
  for (int i = 0; i < 200; ++i) {
    ThreadPool->QueueItem(Item([&](TROIOCPThreadPool* pool, TROIOCPPooledThread* w) {
      uint32_t tid = CurrentThreadId();
      if (pool == ThreadPool && pool->ThreadFromThreadID(tid) == w && w->ActiveStep() == 110)
        matched++;
      if (ran.fetch_add(1) % 7 == 0) throw Exception("an item fails");  // swallowed
    }));
  }
  ASSERT_TRUE(Eventually([&] { return ran == 200; }));
  EXPECT_EQ(matched, 200);
  EXPECT_TRUE(Eventually([&] { return ThreadPool->FailedCallCount == 29; }));  // counted, logged
  EXPECT_TRUE(Eventually([&] { return ThreadPool->PerOutCount == 200; }));
  EXPECT_EQ(ThreadPool->PerInCount, 200);
  EXPECT_EQ(ThreadPool->ThreadCount(), 5);
  EXPECT_EQ(ThreadPool->ThreadFromThreadID(0), nullptr);
  EXPECT_FALSE(ThreadPool->LastGetQueueItemTime().empty());
  EXPECT_TRUE(Eventually([] { return BufPools->UsedNum() == 0; }));
}

TEST_F(ThreadPoolTest, QueueLimitFollowsTheProcessorCount) {
  EXPECT_EQ(TROIOCPThreadPool(1).MaxQueueCount(), 6000);
  TROIOCPThreadPool pool(4);  // never started: nothing is taken
  ASSERT_EQ(pool.MaxQueueCount(), 24000);
  auto item = Item([](auto*, auto*) {});
  uint32_t used0 = BufPools->UsedNum();
  for (int i = 0; i < 24000; ++i) ASSERT_TRUE(pool.QueueItem(item));
  EXPECT_FALSE(pool.QueueItem(item));  // refused, and the caller is told so
  EXPECT_EQ(pool.QueueCount(), 24000);
  EXPECT_EQ(BufPools->UsedNum(), used0 + 24000);
  EXPECT_EQ(pool.PerInCount, 24000);  // the last one was dropped before taking a record
  EXPECT_EQ(item.use_count(), 24001);
  // Records leave first in, first out.
  IOCP_Operation_Data* first = pool.GetTask();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Intf_ROThreadPoolCallback, item);
  BufPools->ReleaseInstance(first);
  EXPECT_EQ(pool.QueueCount(), 23999);
}

TEST_F(ThreadPoolTest, DestroyingAPoolReturnsQueuedRecordsWithoutRunning) {
  std::atomic<int> ran{0};
  auto item = Item([&](auto*, auto*) { ran++; });
  uint32_t used0 = BufPools->UsedNum();
  {
    TROIOCPThreadPool pool(4);
    std::vector<IOCP_Operation_Data*> order;
    for (int i = 0; i < 3; ++i) pool.QueueItem(item);
    EXPECT_EQ(BufPools->UsedNum(), used0 + 3);
  }
  EXPECT_EQ(BufPools->UsedNum(), used0);
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(ran, 0);
}

TEST_F(ThreadPoolTest, BeginAppCloseWaitsForARunningItemAndServesItsSynchronize) {
  TEvent started;
  std::atomic<bool> finished{false}, syncOnMain{false};
  ThreadPool->QueueItem(Item([&](auto*, TROIOCPPooledThread* w) {
    started.SetEvent();
    std::this_thread::sleep_for(30ms);
    w->Synchronize([&] { syncOnMain = IsMainThread(); });
    std::this_thread::sleep_for(10ms);
    finished = true;
  }));
  ASSERT_EQ(started.WaitFor(5000), TWaitResult::wrSignaled);
  BeginAppClose();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(syncOnMain);
  EXPECT_EQ(ThreadPool->WorkingCount(), 0);

  // After closing: dropped at once, without taking a record.
  uint32_t total0 = BufPools->TotalUsedCount();
  auto late = Item([](auto*, auto*) {});
  ThreadPool->QueueItem(late);
  EXPECT_EQ(BufPools->TotalUsedCount(), total0);
  EXPECT_EQ(late.use_count(), 1);
}

// Starts that do not wait: launched at once, or left to the first item. Items queued at once run
// when the workers come, and all of them come.
TEST_F(ThreadPoolTest, StartsThatDoNotWaitStillRunWhatWasQueued) {
  for (const bool onFirstItem : {false, true}) {
    SCOPED_TRACE(onFirstItem ? "on the first item" : "launched");
    TROIOCPThreadPool pool(4);
    if (onFirstItem) {
      pool.Init_On_First_Item();
      EXPECT_EQ(pool.ThreadCount(), 0);
    } else {
      pool.Init_In_Run(false);
    }
    std::atomic<int> ran{0};
    EXPECT_TRUE(pool.QueueItem(Item([&](auto*, auto*) { ran++; })));
    EXPECT_EQ(pool.ThreadCount(), 5);  // launched
    for (int i = 1; i < 20; ++i) EXPECT_TRUE(pool.QueueItem(Item([&](auto*, auto*) { ran++; })));
    EXPECT_TRUE(Eventually([&] { return ran == 20; }));
    EXPECT_TRUE(Eventually([&] { return pool.ThreadActiveCount() == 5; }));
    std::vector<std::string> info;
    pool.GetLogicThreadsInfo(info);
    EXPECT_EQ(info.size(), 5u);
  }
}

TEST_F(ThreadPoolTest, DestroyingAPoolServesARunningItemsSynchronize) {
  TEvent started;
  std::atomic<bool> synced{false};
  auto t0 = Clock::now();
  {
    TROIOCPThreadPool pool(4);
    pool.Init_In_Run();
    pool.QueueItem(Item([&](auto*, TROIOCPPooledThread* w) {
      started.SetEvent();
      std::this_thread::sleep_for(20ms);  // the main thread is in the destructor by now
      w->Synchronize([&] { synced = IsMainThread(); });
    }));
    ASSERT_EQ(started.WaitFor(5000), TWaitResult::wrSignaled);
  }
  EXPECT_TRUE(synced);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST_F(ThreadPoolTest, ItemsQueuedBeforeClosingAreNotRunAfterIt) {
  TEvent gate;
  std::atomic<int> blockersIn{0}, lateRan{0};
  for (int i = 0; i < 5; ++i) {
    ThreadPool->QueueItem(Item([&](auto*, auto*) {
      blockersIn++;
      gate.WaitFor(5000);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return blockersIn == 5; }));
  auto queued = Item([&](auto*, auto*) { lateRan++; });
  for (int i = 0; i < 3; ++i) ThreadPool->QueueItem(queued);
  EXPECT_EQ(ThreadPool->QueueCount(), 3);
  std::thread opener([&] {
    std::this_thread::sleep_for(30ms);
    gate.SetEvent();
  });
  BeginAppClose();  // waits for the five blockers
  opener.join();
  // Workers that take the queued records give them back and end.
  EXPECT_TRUE(Eventually([&] { return BufPools->UsedNum() == 0; }));
  EXPECT_EQ(lateRan, 0);
  EXPECT_TRUE(Eventually([&] { return queued.use_count() == 1; }));
}

TEST_F(ThreadPoolTest, OnlyWorkersAboveTheMinimumRetire) {
  TROIOCPThreadPool pool(4);
  pool.SetIdleWaitMs(20);
  pool.SetMinThreads(12);
  EXPECT_EQ(pool.MinThreads(), 12);
  pool.Init_In_Run();
  ASSERT_EQ(pool.ThreadCount(), 12);
  std::this_thread::sleep_for(60ms);  // idle passes at the minimum: nobody retires
  EXPECT_EQ(pool.ThreadCount(), 12);
  pool.SetMinThreads(10);
  EXPECT_TRUE(Eventually([&] { return pool.ThreadCount() == 10; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.ThreadCount(), 10);
  EXPECT_EQ(ThreadPool->ThreadCount(), 5);
  pool.SetMinThreads(3);  // five or less becomes ten
  EXPECT_EQ(pool.MinThreads(), 10);
  pool.SetMinThreads(100000);  // capped at the maximum
  EXPECT_EQ(pool.MinThreads(), pool.MaxThreads());
}

// Workers that start, retire or end while the pool is destroyed: the destructor must never reach
// a worker that has freed itself, and no worker may touch the pool after the destructor's wait
// ended. Many rounds, so that the sanitizer builds see the interleavings.
TEST_F(ThreadPoolTest, DestroyingAPoolWhileWorkersRetireOrEndIsSafe) {
  for (int round = 0; round < 60; ++round) {
    auto pool = std::make_unique<TROIOCPThreadPool>(4);
    pool->SetIdleWaitMs(1);
    pool->SetMinThreads(48);
    // Every third round the pool goes while its workers may still be on their way in.
    pool->Init_In_Run(round % 3 != 2);
    pool->SetMinThreads(6);  // most of them too many now: they retire at their next idle check
    if (round % 2 == 0) {
      // Workers that take these after AppClosing is set end their loops at once, while the
      // destructor below marks the listed ones.
      for (int i = 0; i < 48; ++i) pool->QueueItem(Item([](auto*, auto*) {}));
      AppClosing.store(true);
    }
    if (round % 4 == 1) std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 9)));
    pool.reset();
    AppClosing.store(false);
  }
  EXPECT_TRUE(Eventually([] { return BufPools->UsedNum() == 0; }));
}

TEST(TROSemaphore, CountsAndTimesOut) {
  TROSemaphore s;
  EXPECT_FALSE(s.WaitFor(5));
  EXPECT_TRUE(s.Release(2));
  EXPECT_TRUE(s.WaitFor(0));
  EXPECT_TRUE(s.WaitFor(0));
  EXPECT_FALSE(s.WaitFor(0));
  EXPECT_TRUE(s.Release(TROSemaphore::kMaxCount));
  EXPECT_FALSE(s.Release(1));
}

// The start-up routine with hooks of a later layer in its slots.
TEST(ProcessObjects, HooksRunAtTheirPlaceInTheOrder) {
  std::vector<std::string> events;
  auto record = [&](std::string what) { return [&events, what] { events.push_back(what); }; };
  int monitor = RegisterProcessObjectHook(
      TProcessSlot::CallbackEventMonitor, "test.monitor",
      {[&] {
         events.push_back(BufPools != nullptr && LogThreadList == nullptr ? "monitor+" : "bad");
       },
       record("monitor.closing"), record("monitor-")});
  int list = RegisterProcessObjectHook(
      TProcessSlot::WaitingRequestList, "test.list",
      {[&] {
         events.push_back(ThreadPool != nullptr && ThreadPool->ThreadCount() == 0 ? "list+"
                                                                                  : "bad");
       },
       record("list.closing"),
       [&] {
         events.push_back(ThreadPool == nullptr && LogThreadList != nullptr ? "list-" : "bad");
       }});
  int checker = RegisterProcessObjectHook(
      TProcessSlot::WaitingRequestChecker, "test.checker",
      {[&] {
         events.push_back(
             LogAutoSaveThread != nullptr && ThreadPool->ThreadCount() == 5 ? "checker+" : "bad");
       },
       record("checker.closing"),
       [&] {
         events.push_back(ThreadPool == nullptr && LogAutoSaveThread != nullptr ? "checker-"
                                                                                : "bad");
       }});
  TLogEnabledGuard logOff(false);
  StartProcessObjects();
  EXPECT_TRUE(ProcessObjectsStarted());
  EXPECT_NE(HashItemProvider, nullptr);
  EXPECT_NE(WinSocket, nullptr);
  EXPECT_FALSE(AppClosing);
  StopProcessObjects();
  EXPECT_TRUE(AppClosing);
  EXPECT_EQ(events, (std::vector<std::string>{"monitor+", "list+", "checker+", "checker.closing",
                                              "list.closing", "monitor.closing", "checker-",
                                              "list-", "monitor-"}));
  EXPECT_EQ(HashItemProvider, nullptr);
  EXPECT_EQ(WinSocket, nullptr);
  EXPECT_EQ(BufPools, nullptr);
  EXPECT_EQ(ThreadPool, nullptr);
  EXPECT_EQ(LogThreadList, nullptr);
  EXPECT_EQ(LogAutoSaveThread, nullptr);
  UnregisterProcessObjectHook(monitor);
  UnregisterProcessObjectHook(list);
  UnregisterProcessObjectHook(checker);
}

// A program that writes no logs starts without the auto-save log thread; the rest is as always.
TEST(ProcessObjects, NoLogSaverForAProgramWithoutLogs) {
  TProcessObjectsOptions quiet;
  quiet.HashItems = 1000;
  quiet.BufRecords = 100;
  quiet.LogSaver = false;
  StartProcessObjects(quiet);
  EXPECT_TRUE(ProcessObjectsStarted());
  EXPECT_EQ(LogAutoSaveThread, nullptr);
  EXPECT_NE(ThreadPool, nullptr);
  EXPECT_NE(LogThreadList, nullptr);
  StopProcessObjects();
  EXPECT_FALSE(ProcessObjectsStarted());
  EXPECT_EQ(ThreadPool, nullptr);
}

TEST(ProcessObjects, AFailingStepUndoesTheStartUp) {
  bool freedEarlier = false;
  int early = RegisterProcessObjectHook(TProcessSlot::CallbackEventMonitor, "test.early",
                                        {nullptr, nullptr, [&] { freedEarlier = true; }});
  int failing = RegisterProcessObjectHook(TProcessSlot::WaitingRequestList, "test.failing",
                                          {[] { throw Exception("no list"); }, nullptr,
                                           [] { ADD_FAILURE() << "freed but never created"; }});
  TProcessObjectsOptions small;
  small.HashItems = 1000;
  small.BufRecords = 100;
  EXPECT_THROW(StartProcessObjects(small), Exception);
  EXPECT_FALSE(ProcessObjectsStarted());
  EXPECT_TRUE(freedEarlier);
  EXPECT_EQ(ThreadPool, nullptr);
  EXPECT_EQ(BufPools, nullptr);
  EXPECT_EQ(HashItemProvider, nullptr);
  UnregisterProcessObjectHook(failing);
  UnregisterProcessObjectHook(early);
  TProcessObjects again(small);  // and a clean start afterwards
  EXPECT_TRUE(ProcessObjectsStarted());
}

TEST(ProcessObjects, StartAndStopManyTimesWithWorkInFlight) {
  TLogEnabledGuard logOff(false);
  auto t0 = Clock::now();
  std::atomic<int> ran{0};
  for (int round = 0; round < 15; ++round) {
    TProcessObjectsOptions o;
    o.AutoSavePeriodMs = 5;
    o.HashItems = 1000;
    o.BufRecords = 100;
    StartProcessObjects(o);
    for (int i = 0; i < 40; ++i) {
      ThreadPool->QueueItem(Item([&, i](auto*, TROIOCPPooledThread* w) {
        ran++;
        if (i % 10 == 0) w->Synchronize([] {});
        std::this_thread::sleep_for(1ms);
      }));
    }
    if (round % 2 == 0) std::this_thread::sleep_for(2ms);
    StopProcessObjects();
    EXPECT_EQ(ThreadPool, nullptr);
  }
  EXPECT_GT(ran, 0);
  EXPECT_LT(Clock::now() - t0, 60s);  // generous for sanitizer builds
}

TEST(IOCPException, MessagesAndErrorTexts) {
  TIOCPException e(0, 5, "some details");
  EXPECT_EQ(e.Message(), "Error code is 0. Error subcode is 5. Details are some details");
  EXPECT_EQ(e.GetErrorMessage(), "Win32 system error. Details are: some details");
  TIOCPException bare(1, 0);
  EXPECT_EQ(bare.Message(), "");
  EXPECT_EQ(bare.GetErrorMessage(), "This module requires at least NT4 system with SP6.");
  EXPECT_EQ(bare.ErrorCode(), 1);
  EXPECT_EQ(bare.ErrorSubCode(), 0);
}

}  // namespace
}  // namespace tolvex
