/*
 * Keeps encoded results for paging in one map keyed by owner and GlobalID. A use-ordered list per
 * customer, per-customer and total byte counts, and a per-owner count track the same entries, all
 * under one mutex. Find marks an entry as most recently used. Keep drops any result under the same
 * key, applies the two refusals, releases results until both byte bounds hold, then inserts. Every
 * removal goes through EraseLocked, which updates all four structures together.
 */
#include "server/kept_results.h"

#include <algorithm>

namespace tolvex::server {

TKeptResults::TKeptResults(TKeptBounds bounds) : fBounds(bounds) {
  // Clamping also lets Keep's loop over the bound of all end: a result that passed the customer's
  // bound is at most the total, so it fits in an empty store. For example, 300 MiB per customer
  // with 256 MiB in all becomes 256 MiB.
  fBounds.MaxBytesPerCustomer = std::min(fBounds.MaxBytesPerCustomer, fBounds.MaxBytesTotal);
}

uint64_t TKeptResults::NewOwner() {
  std::lock_guard<std::mutex> lock(fLock);
  // Starts at 1 and only increments, so 0 is never handed out.
  return fNextOwner++;
}

std::shared_ptr<const TEncodedResult> TKeptResults::Find(uint64_t owner,
                                                         const std::string& globalId) {
  std::lock_guard<std::mutex> lock(fLock);
  auto it = fEntries.find(TKey(owner, globalId));
  if (it == fEntries.end()) return nullptr;
  auto& byUse = fCustomers[it->second.Customer].ByUse;
  // splice relinks the node at the end without copying it, so the Age iterator stored in the entry
  // stays valid.
  byUse.splice(byUse.end(), byUse, it->second.Age);
  return it->second.Result;
}

TKeptResults::TKeepOutcome TKeptResults::Keep(uint64_t owner, int64_t customer,
                                              const std::string& globalId,
                                              std::shared_ptr<const TEncodedResult> result) {
  const size_t bytes = result->Bytes();
  TKeepOutcome out;
  std::lock_guard<std::mutex> lock(fLock);
  // The old result under this key is released first, so a replacement counts neither against the
  // connection's count nor the byte bounds; it stays released even when the new one is then
  // refused.
  DropLocked(TKey(owner, globalId));
  if (auto o = fPerOwner.find(owner);
      o != fPerOwner.end() && o->second >= fBounds.MaxResultsPerConnection) {
    out.Refusal = "Refused: this connection keeps " +
                  std::to_string(fBounds.MaxResultsPerConnection) +
                  " results already; release lists that are no longer shown";
    return out;
  }
  if (bytes > fBounds.MaxBytesPerCustomer) {
    out.Refusal = "Refused: the result alone would exceed the " +
                  std::to_string(fBounds.MaxBytesPerCustomer) +
                  " bytes kept for one customer; narrow the list";
    return out;
  }
  // The customer's own bound. (A customer with nothing kept is not in the map.)
  for (auto c = fCustomers.find(customer);
       c != fCustomers.end() && c->second.Bytes + bytes > fBounds.MaxBytesPerCustomer;
       c = fCustomers.find(customer)) {
    ++out.ReleasedCount;
    out.ReleasedBytes += ReleaseOldestLocked(c);
  }
  // The bound of all: the largest holder yields first. The new result fits in an empty store,
  // so this ends.
  while (fTotal + bytes > fBounds.MaxBytesTotal) {
    // fCustomers is not empty here: bytes is at most the total bound, so fTotal is above 0. On
    // equal byte counts the lowest customer number yields, since only a strictly larger count
    // replaces the current pick.
    auto largest = fCustomers.begin();
    for (auto c = fCustomers.begin(); c != fCustomers.end(); ++c)
      if (c->second.Bytes > largest->second.Bytes) largest = c;
    const bool own = largest->first == customer;
    const size_t released = ReleaseOldestLocked(largest);
    (own ? out.ReleasedCount : out.OthersReleasedCount) += 1;
    (own ? out.ReleasedBytes : out.OthersReleasedBytes) += released;
  }
  // operator[] adds the customer when nothing of it was kept.
  TCustomer& mine = fCustomers[customer];
  TEntry& e = fEntries[TKey(owner, globalId)];
  e.Result = std::move(result);
  e.Bytes = bytes;
  e.Customer = customer;
  e.Age = mine.ByUse.insert(mine.ByUse.end(), TKey(owner, globalId));
  mine.Bytes += bytes;
  fTotal += bytes;
  ++fPerOwner[owner];
  return out;
}

bool TKeptResults::Drop(uint64_t owner, const std::string& globalId) {
  std::lock_guard<std::mutex> lock(fLock);
  return DropLocked(TKey(owner, globalId));
}

void TKeptResults::DropOwner(uint64_t owner) {
  std::lock_guard<std::mutex> lock(fLock);
  // Keys order by owner first and the empty string sorts before any GlobalID, so this is the
  // owner's first entry; it++ moves on before the entry is erased.
  auto it = fEntries.lower_bound(TKey(owner, std::string()));
  while (it != fEntries.end() && it->first.first == owner) EraseLocked(it++);
  fPerOwner.erase(owner);
}

size_t TKeptResults::TotalBytes() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fTotal;
}

size_t TKeptResults::CustomerBytes(int64_t customer) const {
  std::lock_guard<std::mutex> lock(fLock);
  auto it = fCustomers.find(customer);
  return it == fCustomers.end() ? 0 : it->second.Bytes;
}

size_t TKeptResults::ReleaseOldestLocked(std::map<int64_t, TCustomer>::iterator customer) {
  // Front is the least recently used key; the list is never empty, since EraseLocked erases a
  // customer whose list empties.
  auto oldest = fEntries.find(customer->second.ByUse.front());
  const size_t bytes = oldest->second.Bytes;
  EraseLocked(oldest);
  return bytes;
}

bool TKeptResults::DropLocked(const TKey& key) {
  auto it = fEntries.find(key);
  if (it == fEntries.end()) return false;
  EraseLocked(it);
  return true;
}

void TKeptResults::EraseLocked(std::map<TKey, TEntry>::iterator it) {
  const uint64_t owner = it->first.first;
  auto c = fCustomers.find(it->second.Customer);
  c->second.Bytes -= it->second.Bytes;
  c->second.ByUse.erase(it->second.Age);
  // Keeps only customers that hold something in fCustomers, which Keep's loops rely on to end.
  if (c->second.ByUse.empty()) fCustomers.erase(c);
  fTotal -= it->second.Bytes;
  if (auto o = fPerOwner.find(owner); o != fPerOwner.end() && --o->second == 0) fPerOwner.erase(o);
  fEntries.erase(it);
}

}  // namespace tolvex::server
