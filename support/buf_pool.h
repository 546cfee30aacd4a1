// IOCP_Operation_Data and TBufPools: fixed-size operation records from one process-wide FIFO pool,
// used as thread-pool queue nodes and channel send items, so that queueing work allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/lazy_block.h"

namespace tolvex {

class ThMemoryStream;
class IROThreadPoolCallback;  // a work item of the thread pool
class IROChannelWorker;       // the channel worker a send item belongs to

enum TOPKind : uint8_t {
  pkNone,
  pkWelcomeSP,
  pkWelcome,
  pkRecCMD,
  pkOptionsReply,
  pkRecPackHeadSP,
  pkRecPackLen,
  pkRecPackData,
  pkSendPack
};

// The plain part of an operation record: every field but the counted references, so that the pool
// can clear it with one memset.
struct IOCP_Operation_Plain {
  struct TOverlapped {
    uintptr_t Internal, InternalHigh;
    uint32_t Offset, OffsetHigh;
    uintptr_t hEvent;
  };
  struct TBufData {
    uint32_t len;
    uint8_t* buf;
  };
  struct TSockAddrIn {
    uint16_t sin_family;
    uint8_t sa_data[14];
  };

  TOverlapped Overlap;
  TBufData BufData;
  uint8_t Buf[2048];
  intptr_t AcceptSocket;
  intptr_t UDPSock;
  uint8_t OprtType;
  TOPKind OPKind;
  bool NeedAddData;
  bool CanUsed;  // true while the record lies in the pool's free list
  uint32_t dwBytes;
  uint32_t dwFlags;
  int32_t DataID;
  int32_t SendBytesLen;
  ThMemoryStream* DataStream;  // carried, not owned: the holder frees or hands it on
  void* InitBuf;
  uint32_t RecvBytes;
  TSockAddrIn RemoteAddr;
  int32_t RemoteAddrLen;
  int32_t InDownLoadFile;  // 1: counts as a running download in the thread pool's statistics
  uint32_t StartSendTime;
  int32_t InSendList;
  struct IOCP_Operation_Data* NextBuf;
};

// One operation record. Only the pool creates, clears and recycles records; a record handed out is
// all zero (no counted references, CanUsed false).
struct IOCP_Operation_Data : IOCP_Operation_Plain {
  IOCP_Operation_Data() : IOCP_Operation_Plain{} {}
  std::shared_ptr<IROThreadPoolCallback> Intf_ROThreadPoolCallback;
  std::shared_ptr<IROChannelWorker> Intf_ChannelWorker;
};

// The thread pool's count of running downloads; ReleaseInstance decrements it for records marked
// InDownLoadFile = 1.
extern std::atomic<int32_t> ThreadPoolDownloadCount;

class TBufPools {
 public:
  static constexpr int32_t kGrowBy = 1000;

  explicit TBufPools(int32_t aPoolSize);
  TBufPools(const TBufPools&) = delete;
  TBufPools& operator=(const TBufPools&) = delete;
  ~TBufPools();

  // A cleared record, owned by the caller until released. Both arguments are ignored.
  IOCP_Operation_Data* GetInstance(int32_t aFromFlag = 0, const std::string& sInfo = {});
  // Returns a record to the tail of the free list and clears the caller's reference. A null
  // reference is ignored. Does not free the record's DataStream.
  void ReleaseInstance(IOCP_Operation_Data*& anInstance);
  std::string GetBufUseInfo() const { return {}; }

  uint32_t UsedNum() const;
  uint32_t TotalBufNum() const;
  uint32_t TotalUsedCount() const;
  int32_t PoolSize() const { return FPoolSize; }

 private:
  struct PoolData {
    explicit PoolData(int32_t n) : MemoryPointer(static_cast<size_t>(n)) {}
    TLazyBlock<IOCP_Operation_Data> MemoryPointer;
    std::unique_ptr<PoolData> NextPoolData;
  };
  void AddBlock(int32_t n);
  bool FreeListEmpty() const {
    return NowPoolBuf == nullptr && PoolDatas->MemoryPointer.Fresh() == 0;
  }

  mutable std::mutex FCriticalSection;
  const int32_t FPoolSize;
  uint32_t FUsedNum = 0;
  uint32_t FTotalBufNum = 0;
  uint32_t fTotalUsedCount = 0;
  // The free list is the newest block's records not yet handed out (only the newest block can
  // have any: a block is added when the list runs empty), then the released records, oldest first.
  IOCP_Operation_Data* NowPoolBuf = nullptr;   // head of the released records
  IOCP_Operation_Data* LastPoolBuf = nullptr;  // tail of the released records
  std::unique_ptr<PoolData> PoolDatas;         // newest block first
};

// The process-wide pool (10000 records), created and freed by the process start-up routine.
extern TBufPools* BufPools;

}  // namespace tolvex
