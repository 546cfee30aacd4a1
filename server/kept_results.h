// The results kept for paging, of every connection and customer, under their bounds.
//
// A result is kept under its connection (an owner id) and its GlobalID. Three bounds hold at all
// times: results per connection, bytes per customer and bytes in all. When keeping a new result
// would pass its customer's bound, that customer's own least recently used results are released,
// on whichever of its connections they are kept, until the new one fits. When it would pass the
// bound of all, the customer that keeps the most bytes at that moment releases its least recently
// used result, again and again, until the new one fits: a customer with many lists open yields to
// the others first, and no customer's list is refused because others filled the server. A result
// larger than a customer's bound, and a connection's result beyond its count, are refused, and
// then nothing is released. A released result's pages are answered as "not kept" by the caller,
// and the client opens its list again.
//
// Thread-safe: one lock guards the whole store; a found result is handed out as a shared pointer,
// so a page can be cut from it after it was released.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/result_packet.h"

namespace tolvex::server {

// A customer's bound is at most the bound of all (a larger one is taken as that).
struct TKeptBounds {
  size_t MaxResultsPerConnection = 64;
  size_t MaxBytesPerCustomer = 128u * 1024 * 1024;
  size_t MaxBytesTotal = 256u * 1024 * 1024;
};

class TKeptResults {
 public:
  explicit TKeptResults(TKeptBounds bounds);
  TKeptResults(const TKeptResults&) = delete;
  TKeptResults& operator=(const TKeptResults&) = delete;

  // A fresh owner id for a connection's results (never 0, never reused).
  uint64_t NewOwner();

  // The result kept under (owner, globalId), marked as used now; null when none is.
  std::shared_ptr<const TEncodedResult> Find(uint64_t owner, const std::string& globalId);

  struct TKeepOutcome {
    std::string Refusal;       // empty: kept
    size_t ReleasedCount = 0;  // the customer's own results released to make room
    size_t ReleasedBytes = 0;
    size_t OthersReleasedCount = 0;  // other customers' results released for the bound of all
    size_t OthersReleasedBytes = 0;
  };
  // Keeps result under (owner, globalId) for customer, replacing any result kept there.
  TKeepOutcome Keep(uint64_t owner, int64_t customer, const std::string& globalId,
                    std::shared_ptr<const TEncodedResult> result);

  // Releases the result kept under (owner, globalId); true when there was one.
  bool Drop(uint64_t owner, const std::string& globalId);
  // Releases every result of an owner (its connection closed, or another customer logged in).
  void DropOwner(uint64_t owner);

  size_t TotalBytes() const;
  size_t CustomerBytes(int64_t customer) const;

 private:
  using TKey = std::pair<uint64_t, std::string>;  // owner, GlobalID
  struct TEntry {
    std::shared_ptr<const TEncodedResult> Result;
    size_t Bytes = 0;
    int64_t Customer = 0;
    std::list<TKey>::iterator Age;  // place in the customer's use order
  };
  struct TCustomer {
    size_t Bytes = 0;
    std::list<TKey> ByUse;  // least recently used first
  };
  // Both with fLock held.
  void EraseLocked(std::map<TKey, TEntry>::iterator it);
  bool DropLocked(const TKey& key);
  // Releases a customer's least recently used result and returns its size.
  size_t ReleaseOldestLocked(std::map<int64_t, TCustomer>::iterator customer);

  TKeptBounds fBounds;
  mutable std::mutex fLock;
  uint64_t fNextOwner = 1;
  size_t fTotal = 0;
  std::map<TKey, TEntry> fEntries;
  std::map<int64_t, TCustomer> fCustomers;
  std::map<uint64_t, size_t> fPerOwner;  // results kept per owner
};

}  // namespace tolvex::server
