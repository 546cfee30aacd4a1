#include "server/kept_results.h"

namespace tolvex::server {

uint64_t TKeptResults::NewOwner() {
  std::lock_guard<std::mutex> lock(fLock);
  return fNextOwner++;
}

std::shared_ptr<const TEncodedResult> TKeptResults::Find(uint64_t owner,
                                                         const std::string& globalId) {
  std::lock_guard<std::mutex> lock(fLock);
  auto it = fEntries.find(TKey(owner, globalId));
  if (it == fEntries.end()) return nullptr;
  auto& byUse = fCustomers[it->second.Customer].ByUse;
  byUse.splice(byUse.end(), byUse, it->second.Age);
  return it->second.Result;
}

TKeptResults::TKeepOutcome TKeptResults::Keep(uint64_t owner, int64_t customer,
                                              const std::string& globalId,
                                              std::shared_ptr<const TEncodedResult> result) {
  const size_t bytes = result->Bytes();
  TKeepOutcome out;
  std::lock_guard<std::mutex> lock(fLock);
  DropLocked(TKey(owner, globalId));
  if (auto o = fPerOwner.find(owner);
      o != fPerOwner.end() && o->second >= fBounds.MaxResultsPerConnection) {
    out.Refusal = "Refused: this connection keeps " +
                  std::to_string(fBounds.MaxResultsPerConnection) +
                  " results already; release lists that are no longer shown";
    return out;
  }
  const auto known = fCustomers.find(customer);
  const size_t mineBytes = known == fCustomers.end() ? 0 : known->second.Bytes;
  // Decided before anything is released: what cannot fit once all of the customer's own results
  // are gone is refused outright.
  if (bytes > fBounds.MaxBytesPerCustomer) {
    out.Refusal = "Refused: the result alone would exceed the " +
                  std::to_string(fBounds.MaxBytesPerCustomer) +
                  " bytes kept for one customer; narrow the list";
  } else if (fTotal - mineBytes + bytes > fBounds.MaxBytesTotal) {
    out.Refusal = "Refused: the server keeps too many results right now; try again later";
  }
  if (!out.Refusal.empty()) return out;
  // (EraseLocked forgets a customer with nothing kept, so the customer is looked up each time.)
  for (auto c = known;
       c != fCustomers.end() && (c->second.Bytes + bytes > fBounds.MaxBytesPerCustomer ||
                                 fTotal + bytes > fBounds.MaxBytesTotal);
       c = fCustomers.find(customer)) {
    auto oldest = fEntries.find(c->second.ByUse.front());
    ++out.ReleasedCount;
    out.ReleasedBytes += oldest->second.Bytes;
    EraseLocked(oldest);
  }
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
  if (c->second.ByUse.empty()) fCustomers.erase(c);
  fTotal -= it->second.Bytes;
  if (auto o = fPerOwner.find(owner); o != fPerOwner.end() && --o->second == 0) fPerOwner.erase(o);
  fEntries.erase(it);
}

}  // namespace tolvex::server
