// TLazyBlock: the memory of a pool block, taken zeroed from the system and not touched before use.
// The block is pages of its own from the system (not the heap, which would have to clear reused
// memory): fresh pages that the system provides on first write, so a pool of 10 000 records
// costs nothing until its records are handed out. Records are constructed on first hand-out, from
// the last to the first: the order in which the pools' free lists have always yielded a new block.
// Not thread-safe; its pool's lock guards it.
#pragma once

#include <cstddef>
#include <new>

#include "platform/core/page_memory.h"

namespace tolvex {

template <class T>
class TLazyBlock {
 public:
  explicit TLazyBlock(size_t n) : fBytes((n == 0 ? 1 : n) * sizeof(T)), fCount(n), fFresh(n) {
    fItems = static_cast<T*>(AllocateZeroedPages(fBytes));
  }
  TLazyBlock(const TLazyBlock&) = delete;
  TLazyBlock& operator=(const TLazyBlock&) = delete;
  ~TLazyBlock() {
    for (size_t i = fFresh; i < fCount; ++i) fItems[i].~T();
    FreeZeroedPages(fItems, fBytes);
  }

  // Records not handed out yet.
  size_t Fresh() const { return fFresh; }
  // Constructs and returns the last fresh record; the caller checks Fresh() first.
  T* TakeFresh() { return new (&fItems[--fFresh]) T(); }

 private:
  const size_t fBytes;
  T* fItems = nullptr;
  const size_t fCount;
  size_t fFresh;
};

}  // namespace tolvex
