// Slows password guessing without locking out the rightful user.
//
// Failures are counted per (user name, address), per address over all user names, and per user
// name over all addresses; an accepted login clears the counts of its pair and its address, and
// the user's own count. A login attempt is checked no earlier than:
// - for its pair: after FreeFailures failures, the last failure plus BaseDelayMs, doubling with
//   every further failure up to MaxDelayMs (defaults: 3 free, then 1 s, 2 s, 4 s ... 60 s);
// - for its address: the same curve after AddressFreeFailures failures over all names (spraying
//   many names from one address);
// - for its user: after UserFreeFailures failures from anywhere, the user's guesses are spaced
//   UserSpacingMs apart (default 10 s) whatever their address.
// The user-wide spacing only slows: the right password from an address without failures waits
// for the next free slot (at most UserSpacingMs behind the guesses that are due at that moment,
// which the pair and address delays keep few), and is then accepted. Counts of a pair, address
// or user without a failure for ForgetAfterMs are forgotten; at most kMaxEntries of each are kept.
//
// Thread-safe. Times are steady-clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tolvex::server {

struct TLoginThrottleConfig {
  int32_t FreeFailures = 3;
  int32_t BaseDelayMs = 1000;
  int32_t MaxDelayMs = 60000;
  int32_t AddressFreeFailures = 10;
  int32_t UserFreeFailures = 10;
  int32_t UserSpacingMs = 10000;
  int32_t ForgetAfterMs = 15 * 60 * 1000;
};

class TLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 65536;

  explicit TLoginThrottle(TLoginThrottleConfig config = {}) : fConfig(config) {}

  // The delay after `failures` failures of which `free` cost nothing.
  static int64_t DelayMs(int64_t failures, int32_t free, int32_t baseMs, int32_t maxMs);

  // When an attempt of user from address may be checked: now or a later time. When it is now,
  // the attempt takes the user's slot (if its guesses are being spaced).
  Clock::time_point Admit(const std::string& user, const std::string& address,
                          Clock::time_point now);
  // The outcome of a checked attempt.
  void Record(const std::string& user, const std::string& address, bool accepted,
              Clock::time_point now);

 private:
  struct TCount {
    int64_t Failures = 0;
    Clock::time_point LastFailure{};
  };
  struct TUserCount : TCount {
    Clock::time_point LastChecked{};
  };
  template <class M>
  void Prune(M& map, Clock::time_point now);

  TLoginThrottleConfig fConfig;
  std::mutex fLock;
  std::map<std::pair<std::string, std::string>, TCount> fPairs;
  std::map<std::string, TCount> fAddresses;
  std::map<std::string, TUserCount> fUsers;
};

}  // namespace tolvex::server
