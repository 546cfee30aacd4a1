/*
 * Checks TBufPools, the pool of IOCP_Operation_Data records. It covers growth when the free list
 * is about to run out, first-in first-out reuse, clearing on release, lazy use of memory and use
 * from many threads. GetInstance hands a record out, and ReleaseInstance takes it back by
 * reference, clears it and sets the caller's pointer to null. UsedNum counts the records out now,
 * while TotalUsedCount counts every handout ever made.
 */
#include "support/buf_pool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include "tests/common/process_guards.h"

namespace tolvex {
namespace {

TEST(BufPools, GrowsByOneThousandWhenTheFreeListRunsDry) {
  TBufPools pool(10000);
  EXPECT_EQ(pool.TotalBufNum(), 10000u);
  std::vector<IOCP_Operation_Data*> taken;
  // 9999 handouts leave one free record, and the total stays at 10000.
  for (int i = 0; i < 9999; ++i) taken.push_back(pool.GetInstance(10000, ""));
  EXPECT_EQ(pool.TotalBufNum(), 10000u);
  // Taking the last free record grows the pool, so the 10001st comes from the new block.
  taken.push_back(pool.GetInstance(10000, ""));
  EXPECT_EQ(pool.TotalBufNum(), 11000u);
  taken.push_back(pool.GetInstance(10000, ""));
  EXPECT_EQ(pool.UsedNum(), 10001u);
  // TotalUsedCount keeps counting past releases, so it stays 10001 while UsedNum falls to 0.
  EXPECT_EQ(pool.TotalUsedCount(), 10001u);
  for (auto*& r : taken) pool.ReleaseInstance(r);
  EXPECT_EQ(pool.UsedNum(), 0u);
  EXPECT_EQ(pool.TotalUsedCount(), 10001u);
}

TEST(BufPools, RecordsComeBackClearedInFifoOrder) {
  TBufPools pool(3);
  IOCP_Operation_Data* a = pool.GetInstance();
  EXPECT_FALSE(a->CanUsed);
  a->DataID = 42;
  a->Buf[100] = 9;
  // A record marked as in a download lowers ThreadPoolDownloadCount when released, here from 5 to
  // 4.
  a->InDownLoadFile = 1;
  TDownloadCountGuard downloads(5);
  IOCP_Operation_Data* keep = a;
  pool.ReleaseInstance(a);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(ThreadPoolDownloadCount.load(), 4);
  // Once released, the record is marked usable and its DataID and buffer are zeroed.
  EXPECT_TRUE(keep->CanUsed);
  EXPECT_EQ(keep->DataID, 0);
  EXPECT_EQ(keep->Buf[100], 0);
  // The released record went to the tail: the two records still free are handed out first.
  std::vector<IOCP_Operation_Data*> next;
  for (int i = 0; i < 2; ++i) next.push_back(pool.GetInstance());
  for (auto* r : next) EXPECT_NE(r, keep);
  IOCP_Operation_Data* again = pool.GetInstance();
  EXPECT_EQ(again, keep);
  EXPECT_FALSE(again->CanUsed);
  next.push_back(again);
  IOCP_Operation_Data* none = nullptr;
  pool.ReleaseInstance(none);  // ignored
  for (auto*& r : next) pool.ReleaseInstance(r);
}

// Resident bytes of this process (the working set on Windows).
long ResidentBytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<long>(counters.WorkingSetSize);
#else
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // The second field of statm counts resident pages, so it is multiplied by the page size.
  return resident * ::sysconf(_SC_PAGESIZE);
#endif
}

TEST(BufPools, ABigPoolTouchesNoMemoryBeforeItsRecordsAreUsed) {
  const long before = ResidentBytes();
  auto pool = std::make_unique<TBufPools>(10000);  // about 22 MB of records
  const long created = ResidentBytes();
  // Creating the pool, and later handing out ten records, must each add less than 1 MiB of
  // resident memory.
  EXPECT_LT(created - before, 1L << 20);
  std::vector<IOCP_Operation_Data*> taken;
  for (int i = 0; i < 10; ++i) taken.push_back(pool->GetInstance());
  EXPECT_LT(ResidentBytes() - before, 1L << 20);
  for (auto* r : taken) EXPECT_EQ(r->DataID, 0);
  for (auto*& r : taken) pool->ReleaseInstance(r);
}

TEST(BufPools, ReleasingDropsTheCountedReferences) {
  TBufPools pool(2);
  auto owner = std::make_shared<int>(1);
  IOCP_Operation_Data* r = pool.GetInstance();
  // The aliasing constructor shares owner's count while pointing at nothing, so the count shows
  // whether release dropped the reference.
  r->Intf_ROThreadPoolCallback = std::shared_ptr<IROThreadPoolCallback>(owner, nullptr);
  EXPECT_EQ(owner.use_count(), 2);
  pool.ReleaseInstance(r);
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(BufPools, ManyThreads) {
  TBufPools pool(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        IOCP_Operation_Data* r = pool.GetInstance();
        r->DataID = i;
        pool.ReleaseInstance(r);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.UsedNum(), 0u);
  // Four threads take and return 5000 records each: 20000 handouts, with none left out.
  EXPECT_EQ(pool.TotalUsedCount(), 20000u);
}

}  // namespace
}  // namespace tolvex
