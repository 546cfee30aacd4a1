/*
 * Runs the channel's pool work items and holds the process-wide state they share: the
 * slow-callback monitor and the server-push hook, which has its own mutex. Producers pass an item
 * to QueueToThreadPool. It gives the item to ThreadPool; when there is no pool or the pool refuses
 * the item, it runs the item on the calling thread only if asked. Each Callback first records its
 * name and step on the pool thread, when there is one.
 */
#include "channel/pool_events.h"

#include <mutex>

#include "platform/text/date_time.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "wire/wire_protocol.h"

namespace tolvex {

TProcessPtr<TEventCallBackMoniter> EventCallBackMoniter;

void CreateEventCallBackMoniter() {
  // Creates a monitor only when none exists, so a second call keeps the first monitor and its
  // counts.
  if (EventCallBackMoniter == nullptr) EventCallBackMoniter = new TEventCallBackMoniter();
}

void FreeEventCallBackMoniter() {
  // exchange clears the shared pointer before the delete, and deleting nullptr does nothing, so a
  // repeated call is harmless.
  delete EventCallBackMoniter.exchange(nullptr);
}

namespace {
std::mutex gPushHookLock;
TServerPushHook gPushHook;

void LogToProcessLog(const std::string& aText) {
  // The log thread is read once into a local, so the null test and the call use the same pointer.
  TLogThread* t = LogAutoSaveThread;
  if (t != nullptr) t->LogAddSave(aText);
}
}  // namespace

void SetServerPushHook(TServerPushHook aHook) {
  std::lock_guard<std::mutex> g(gPushHookLock);
  gPushHook = std::move(aHook);
}

void QueueToThreadPool(std::shared_ptr<IROThreadPoolCallback> aItem, bool aRunWithoutPool) {
  // ThreadPool is read once, so the null test and QueueItem use the same pool.
  TROIOCPThreadPool* pool = ThreadPool;
  if (pool != nullptr && pool->QueueItem(aItem)) return;
  // No pool, or it refused the item (queue full, closing): work that must not be lost runs here.
  if (aRunWithoutPool) aItem->Callback(nullptr, nullptr);
}

// ---- TROClientUserDataEvent ----

TROClientUserDataEvent::TROClientUserDataEvent(uint8_t aExtByte, TROWaitingRequestPtr aRequest,
                                               TROPcBaseChannelWorker* aClientWorker,
                                               int64_t aMaxPackageSize)
    : ExtByte(aExtByte),
      fWaitingRequest(std::move(aRequest)),
      fClientWorker(aClientWorker),
      fMaxPackageSize(aMaxPackageSize) {}

void TROClientUserDataEvent::Callback(TROIOCPThreadPool*, TROIOCPPooledThread* Thread) {
  if (Thread != nullptr) Thread->SetActivity("TROClientUserDataEvent.Callback", kStep);
  const uint32_t start = GetTickCount();
  // Moving the request out of the item means a repeated Callback finds it empty and returns at
  // once.
  TROWaitingRequestPtr request = std::move(fWaitingRequest);
  if (!request) return;
  request->WithResultData([&](ThMemoryStream* data) {
    if (data == nullptr) return;
    // The pack id is read only when there are at least 7 bytes. A negative id stores the worker as
    // ReplyChannelWorker; any other id stores it as FromChannelWorker.
    if (ExtByte == kUserPackExtByte && data->Size() >= 7) {
      if (UserPackId(data->Memory()) < 0)
        request->ReplyChannelWorker.store(fClientWorker);
      else
        request->FromChannelWorker.store(fClientWorker);
    }
    // Only blocking requests get their package restored here, bounded by fMaxPackageSize; a zero
    // zip size skips the restore.
    if (!request->EventNotInBlockingMode() && ExtByte == kUserPackExtByte &&
        data->Size() >= UserPackHeadSize && UserPackZipSize(data->Memory()) != 0) {
      RestoreUserPackage(*data, fMaxPackageSize);
    }
    // The stream is rewound whether or not it was restored, so the reader starts at byte 0.
    data->Seek(0, soBeginning);
  });
  // Signal comes after the stream work, so the woken caller finds the data already restored and
  // rewound.
  if (!request->EventNotInBlockingMode()) request->Signal();
  // Non-blocking requests would go to a process-wide user-data hook; the client installs none.
  if (TicksSince(start) > 200 && EventCallBackMoniter != nullptr)
    EventCallBackMoniter->PooledEventCount.fetch_add(1);
}

// ---- TROHttpProxyEvent ----

TROHttpProxyEvent::TROHttpProxyEvent(TROPcBaseChannelWorker* aClientWorker, int32_t aFromGateAppID,
                                     uint8_t aUserExtByte, std::unique_ptr<ThMemoryStream> aData,
                                     int32_t aId)
    : Data(std::move(aData)),
      Id(aId),
      FromGateAppID(aFromGateAppID),
      UserExtByte(aUserExtByte),
      ClientWorker(aClientWorker) {}

void TROHttpProxyEvent::Callback(TROIOCPThreadPool*, TROIOCPPooledThread* Thread) {
  if (Thread != nullptr) Thread->SetActivity("TROHttpProxyEvent.Callback", kStep);
  TServerPushHook hook;
  {
    // The hook is copied under the lock and called outside it, so SetServerPushHook never waits
    // for a running hook to finish.
    std::lock_guard<std::mutex> g(gPushHookLock);
    hook = gPushHook;
  }
  if (hook) hook(Thread, *this);
}

// ---- TObjectFun2PoolEvent ----

void TObjectFun2PoolEvent::Callback(TROIOCPThreadPool*, TROIOCPPooledThread* Thread) {
  if (Thread != nullptr) Thread->SetActivity("TObjectFun2PoolEvent.Callback", kStep);
  try {
    // An empty event is skipped. Any exception is caught and logged with the time, so it never
    // leaves the pool thread's callback.
    if (fEvent) fEvent();
  } catch (const std::exception& e) {
    LogToProcessLog(NowText() + "：错误(TObjectFun2PoolEvent)事件出现异常了：" + e.what() + " ");
  } catch (...) {
    LogToProcessLog(NowText() + "：错误(TObjectFun2PoolEvent)事件出现异常了：unknown exception ");
  }
}

void TROGateMutilLevelTransEvent::Callback(TROIOCPThreadPool*, TROIOCPPooledThread* Thread) {
  if (Thread != nullptr) Thread->SetActivity("TROGateMutilLevelTransEvent.Callback", kStep);
}

void TROIOCPInvokerQueueItem::Callback(TROIOCPThreadPool*, TROIOCPPooledThread* Thread) {
  if (Thread != nullptr) Thread->SetActivity("TROIOCPInvokerQueueItem.Callback", kStep);
}

}  // namespace tolvex
