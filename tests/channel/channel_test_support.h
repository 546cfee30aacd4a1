// Shared pieces of the channel's integration tests: the process-wide objects for the whole test
// program, a channel with its protected dispatch opened up, and a bounded wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "channel/tcp_channel.h"
#include "support/memory_stream.h"
#include "tests/common/eventually.h"

namespace tolvex::testing_support {

class TTestChannel : public TROIOCPClientTCPChannel {
 public:
  using TROIOCPBaseTCPChannel::BeforeDispatch;
  using TROIOCPBaseTCPChannel::IntDispatch;
};

// Scales the worker's "second" down to `ms` for fast reconnect waits, while its ping and welcome
// limits (counted in the same seconds) stay at about two real seconds: a busy machine must not
// drop the connections in between.
inline void ScaleReconnectSecond(TTestChannel& ch, int32_t ms) {
  const int32_t seconds = std::max<int32_t>(1, 2000 / ms);
  ch.Worker().fPingFrequency.store(seconds);
  ch.Worker().fPingTimeout.store(seconds);
  ch.Worker().fSecondMs.store(ms);
}

inline long MsSince(std::chrono::steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

inline std::unique_ptr<ThMemoryStream> StreamOf(const std::vector<uint8_t>& bytes) {
  auto s = NewMemoryStream();
  if (!bytes.empty()) s->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  s->Seek(0, soBeginning);
  return s;
}

inline std::vector<uint8_t> BytesOf(ThMemoryStream& s) {
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

}  // namespace tolvex::testing_support
