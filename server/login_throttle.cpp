#include "server/login_throttle.h"

#include <algorithm>

namespace tolvex::server {

int64_t TLoginThrottle::DelayMs(int64_t failures, int32_t free, int32_t baseMs, int32_t maxMs) {
  if (failures < free || baseMs <= 0) return 0;
  const int64_t doublings = std::min<int64_t>(failures - free, 30);
  return std::min<int64_t>(static_cast<int64_t>(baseMs) << doublings, maxMs);
}

template <class M>
void TLoginThrottle::Prune(M& map, Clock::time_point now) {
  if (map.size() < kMaxEntries) return;
  const auto forget = std::chrono::milliseconds(fConfig.ForgetAfterMs);
  std::erase_if(map, [&](const auto& e) { return now - e.second.LastFailure >= forget; });
  // Still full: forget the quietest half rather than grow.
  while (map.size() >= kMaxEntries) {
    auto quietest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return a.second.LastFailure < b.second.LastFailure;
    });
    map.erase(quietest);
  }
}

TLoginThrottle::Clock::time_point TLoginThrottle::Admit(const std::string& user,
                                                        const std::string& address,
                                                        Clock::time_point now) {
  std::lock_guard<std::mutex> lock(fLock);
  const auto forget = std::chrono::milliseconds(fConfig.ForgetAfterMs);
  Clock::time_point at = now;
  auto consider = [&](auto& map, const auto& key, int32_t free) {
    auto it = map.find(key);
    if (it == map.end()) return;
    if (now - it->second.LastFailure >= forget) {
      map.erase(it);
      return;
    }
    const int64_t d = DelayMs(it->second.Failures, free, fConfig.BaseDelayMs, fConfig.MaxDelayMs);
    at = std::max(at, it->second.LastFailure + std::chrono::milliseconds(d));
  };
  consider(fPairs, std::make_pair(user, address), fConfig.FreeFailures);
  consider(fAddresses, address, fConfig.AddressFreeFailures);
  auto u = fUsers.find(user);
  if (u != fUsers.end() && now - u->second.LastFailure >= forget) {
    fUsers.erase(u);
    u = fUsers.end();
  }
  if (u != fUsers.end() && u->second.Failures >= fConfig.UserFreeFailures)
    at = std::max(at, u->second.LastChecked + std::chrono::milliseconds(fConfig.UserSpacingMs));
  if (at <= now && u != fUsers.end()) u->second.LastChecked = now;  // takes the slot
  return at;
}

void TLoginThrottle::Record(const std::string& user, const std::string& address, bool accepted,
                            Clock::time_point now) {
  std::lock_guard<std::mutex> lock(fLock);
  const auto pair = std::make_pair(user, address);
  if (accepted) {
    fPairs.erase(pair);
    fAddresses.erase(address);
    fUsers.erase(user);
    return;
  }
  Prune(fPairs, now);
  Prune(fAddresses, now);
  Prune(fUsers, now);
  for (TCount* c : {static_cast<TCount*>(&fPairs[pair]), &fAddresses[address],
                    static_cast<TCount*>(&fUsers[user])}) {
    ++c->Failures;
    c->LastFailure = now;
  }
  fUsers[user].LastChecked = std::max(fUsers[user].LastChecked, now);
}

}  // namespace tolvex::server
