#include "support/buf_pool.h"

#include <cstring>
#include <type_traits>

namespace tolvex {

std::atomic<int32_t> ThreadPoolDownloadCount{0};
TBufPools* BufPools = nullptr;

TBufPools::TBufPools(int32_t aPoolSize) : FPoolSize(aPoolSize) {
  AddBlock(aPoolSize > 0 ? aPoolSize : 0);
}

TBufPools::~TBufPools() {
  // Free the block list iteratively so a long chain cannot exhaust the stack.
  while (PoolDatas) PoolDatas = std::move(PoolDatas->NextPoolData);
}

void TBufPools::AddBlock(int32_t n) {
  // Nothing of the block is touched here: its records come zeroed from the system and are
  // constructed when first handed out.
  auto node = std::make_unique<PoolData>(n);
  node->NextPoolData = std::move(PoolDatas);
  PoolDatas = std::move(node);
  FTotalBufNum += static_cast<uint32_t>(n);
}

IOCP_Operation_Data* TBufPools::GetInstance(int32_t, const std::string&) {
  std::lock_guard<std::mutex> lock(FCriticalSection);
  if (FreeListEmpty()) AddBlock(kGrowBy);  // only when the pool was created empty
  IOCP_Operation_Data* r;
  if (PoolDatas->MemoryPointer.Fresh() > 0) {
    r = PoolDatas->MemoryPointer.TakeFresh();  // all zero
  } else {
    r = NowPoolBuf;
    NowPoolBuf = r->NextBuf;
    if (NowPoolBuf == nullptr) {
      LastPoolBuf = nullptr;
    } else {
      // First-in first-out order hands out the record released longest ago, cold by then: start
      // fetching the next one now, so that the next caller does not wait for it.
      __builtin_prefetch(NowPoolBuf, 1);
    }
    // A released record is all zero but for these two fields (it was cleared on release).
    r->CanUsed = false;
    r->NextBuf = nullptr;
  }
  if (FreeListEmpty()) AddBlock(kGrowBy);
  ++FUsedNum;
  ++fTotalUsedCount;
  return r;
}

void TBufPools::ReleaseInstance(IOCP_Operation_Data*& anInstance) {
  if (anInstance == nullptr) return;
  IOCP_Operation_Data* r = anInstance;
  anInstance = nullptr;
  // Drop the counted references outside the lock: their destructors may run arbitrary code.
  std::shared_ptr<IROThreadPoolCallback> callback = std::move(r->Intf_ROThreadPoolCallback);
  std::shared_ptr<IROChannelWorker> worker = std::move(r->Intf_ChannelWorker);
  if (r->InDownLoadFile == 1) ThreadPoolDownloadCount.fetch_sub(1);
  // The record belongs to this caller alone until it is linked into the free list.
  static_assert(std::is_trivially_copyable_v<IOCP_Operation_Plain>);
  std::memset(static_cast<IOCP_Operation_Plain*>(r), 0, sizeof(IOCP_Operation_Plain));
  r->CanUsed = true;
  {
    std::lock_guard<std::mutex> lock(FCriticalSection);
    if (LastPoolBuf != nullptr)
      LastPoolBuf->NextBuf = r;
    else
      NowPoolBuf = r;
    LastPoolBuf = r;
    --FUsedNum;
  }
}

uint32_t TBufPools::UsedNum() const {
  std::lock_guard<std::mutex> lock(FCriticalSection);
  return FUsedNum;
}
uint32_t TBufPools::TotalBufNum() const {
  std::lock_guard<std::mutex> lock(FCriticalSection);
  return FTotalBufNum;
}
uint32_t TBufPools::TotalUsedCount() const {
  std::lock_guard<std::mutex> lock(FCriticalSection);
  return fTotalUsedCount;
}

}  // namespace tolvex
