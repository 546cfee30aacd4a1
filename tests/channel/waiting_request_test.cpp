#include "channel/waiting_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channel/pool_events.h"
#include "support/data_id.h"
#include "tests/channel/channel_test_support.h"
#include "wire/wire_protocol.h"

namespace tolvex {
namespace {

using testing_support::MsSince;
using Clock = std::chrono::steady_clock;

TEST(WaitingRequest, ListFindsUnlistsAndNeverOwns) {
  ASSERT_NE(WaitingRequestList, nullptr);
  auto r = TROWaitingRequest::Create(NewDataID());
  EXPECT_EQ(r->ResultErrorCode.load(), -1);
  WaitingRequestList->AddObject(r->Key(), r);
  EXPECT_TRUE(r->IsInMgrList.load());
  EXPECT_EQ(WaitingRequestList->ObjectFromStr(r->Key()), r);
  EXPECT_THROW(WaitingRequestList->AddObject(r->Key(), r), Exception);
  EXPECT_EQ(WaitingRequestList->DeleteByStr(r->Key()), r);
  EXPECT_FALSE(r->IsInMgrList.load());
  EXPECT_EQ(WaitingRequestList->DeleteByStr(r->Key()), nullptr);

  // Letting go of a listed request unlists it.
  auto s = TROWaitingRequest::Create(NewDataID());
  const std::string key = s->Key();
  WaitingRequestList->AddObject(key, s);
  s.reset();
  EXPECT_EQ(WaitingRequestList->ObjectFromStr(key), nullptr);
}

TEST(WaitingRequest, RefusalAndReplyWakeTheCaller) {
  auto refused = TROWaitingRequest::Create(NewDataID());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    refused->ResultErrorCode.store(3);
    refused->Signal();
  });
  EXPECT_TRUE(refused->WaitFor(2000));
  t.join();
  EXPECT_FALSE(refused->HasResultData());
  EXPECT_EQ(refused->ResultErrorCode.load(), 3);

  auto answered = TROWaitingRequest::Create(NewDataID());
  answered->SetResultData(testing_support::StreamOf({1, 2, 3}));
  answered->Signal();
  EXPECT_TRUE(answered->WaitFor(0));
  auto data = answered->TakeResultData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Size(), 3);
  EXPECT_TRUE(answered->WaitForProcess(0));
}

TEST(WaitingRequest, WaitForProcessRestartsWhileBytesArrive) {
  auto r = TROWaitingRequest::Create(NewDataID());
  std::thread body([&] {
    for (int i = 1; i <= 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r->ProgressPosition.store(static_cast<uint32_t>(i * 1000));
    }
    r->Signal();
  });
  const auto t = Clock::now();
  EXPECT_TRUE(r->WaitForProcess(250));  // far shorter than the whole body takes
  EXPECT_GE(MsSince(t), 550);
  body.join();

  auto silent = TROWaitingRequest::Create(NewDataID());
  const auto t2 = Clock::now();
  EXPECT_FALSE(silent->WaitForProcess(200));
  EXPECT_GE(MsSince(t2), 200);
  EXPECT_LT(MsSince(t2), 1000);
}

// Bytes that came once, or keep trickling in, cannot hold a caller without bound: the wait ends
// iMillisecond after the last new byte, and never later than the request's TimeOutMinute.
TEST(WaitingRequest, WaitForProcessHasAnOverallDeadline) {
  struct Case {
    const char* name;
    int trickleMs;  // a new byte this often (0: one byte, once)
    int32_t timeOutMinute;
  };
  for (const Case k : {Case{"bytes came once, then nothing", 0, 10},
                       Case{"a trickle past the request's age limit", 20, 0}}) {
    auto r = TROWaitingRequest::Create(NewDataID());
    r->TimeOutMinute.store(k.timeOutMinute);
    std::atomic<bool> stop{false}, returned{false};
    std::thread feeder([&] {
      uint32_t p = 0;
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(k.trickleMs > 0 ? k.trickleMs : 50));
        r->ProgressPosition.store(++p);
      } while (k.trickleMs > 0 && !stop.load());
    });
    bool result = true;
    std::thread waiter([&] {
      result = r->WaitForProcess(200);
      returned.store(true);
    });
    const auto t = Clock::now();
    const bool ended = Eventually([&] { return returned.load(); }, std::chrono::milliseconds(2000));
    const long took = MsSince(t);
    stop.store(true);
    r->Signal();  // releases a wait that would not end by itself
    waiter.join();
    feeder.join();
    EXPECT_TRUE(ended) << k.name;
    EXPECT_FALSE(result) << k.name;
    EXPECT_LT(took, 800) << k.name;
  }
}

TEST(WaitingRequest, WaitForProcessEndsWhenTheMonitoringWorkerIsDisconnected) {
  testing_support::TTestChannel ch;  // never activated: its worker is not connected
  auto r = TROWaitingRequest::Create(NewDataID());
  r->MonitorChannelWorker.store(&ch.Worker());
  const auto t = Clock::now();
  EXPECT_FALSE(r->WaitForProcess(5000));
  EXPECT_LT(MsSince(t), 500);
}

TEST(WaitingRequest, CheckerUnlistsExpiredRequestsButTheOwnerFreesThem) {
  ASSERT_NE(CheckWaitingRequestsThread, nullptr);
  auto expired = TROWaitingRequest::Create(NewDataID());
  expired->TimeOutMinute.store(0);
  auto fresh = TROWaitingRequest::Create(NewDataID());
  WaitingRequestList->AddObject(expired->Key(), expired);
  WaitingRequestList->AddObject(fresh->Key(), fresh);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The checker runs every 50 ms in this program.
  ASSERT_TRUE(
      Eventually([&] { return !expired->IsInMgrList.load(); }, std::chrono::milliseconds(2000)));
  EXPECT_EQ(WaitingRequestList->ObjectFromStr(expired->Key()), nullptr);
  EXPECT_EQ(WaitingRequestList->ObjectFromStr(fresh->Key()), fresh);
  // The unlisted request is still whole: its owner may use it and then free it.
  expired->ResultErrorCode.store(7);
  expired->Signal();
  EXPECT_TRUE(expired->WaitFor(0));
  expired.reset();
  WaitingRequestList->Remove(fresh.get());
}

// The checker reads the tick before it takes the list's lock; a request listed in between was
// made after that tick and must not count as expired (its reply would then find no one).
TEST(WaitingRequest, ARequestMadeAfterTheCheckersTickIsNotExpired) {
  TROWaitingRequestList list;
  const uint32_t tick = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto young = TROWaitingRequest::Create(NewDataID());
  auto old = TROWaitingRequest::Create(NewDataID());
  old->TimeOutMinute.store(0);
  list.AddObject(young->Key(), young);
  list.AddObject(old->Key(), old);
  EXPECT_EQ(list.RemoveExpired(tick), 0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.RemoveExpired(GetTickCount() + 1), 1);  // old's limit is 0 minutes
  EXPECT_EQ(list.ObjectFromStr(young->Key()), young);
  list.Remove(young.get());
}

TEST(PoolEvents, UserDataEventRestoresTheReplyThenSignals) {
  auto r = TROWaitingRequest::Create(NewDataID());
  std::vector<uint8_t> pkg(3000, 0x41);
  pkg[0] = 200;
  PutInt32(pkg.data() + 3, -r->Id());
  SetUserPackZipSize(pkg.data(), 0);
  auto zipped = CompressUserPackage(*testing_support::StreamOf(pkg));
  ASSERT_NE(zipped, nullptr);
  r->SetResultData(std::move(zipped));
  QueueToThreadPool(std::make_shared<TROClientUserDataEvent>(kUserPackExtByte, r, nullptr), true);
  ASSERT_TRUE(r->WaitFor(2000));
  auto data = r->TakeResultData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Size(), 3000);
  EXPECT_EQ(UserPackZipSize(data->Memory()), 0);
  EXPECT_EQ(data->Position(), 0);
  EXPECT_EQ(data->Memory()[2999], 0x41);
}

}  // namespace
}  // namespace tolvex
