// The fault-injecting proxy between a raw client and an echo server on loopback.
#include "tools/fault_proxy/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tolvex::tools {
namespace {

using Clock = std::chrono::steady_clock;

int Listen(int32_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(int32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until len bytes arrived, the peer ended, an error, or the deadline. Returns the bytes;
// errorOut gets errno of a failed read (0 for an orderly end or success).
std::vector<uint8_t> ReadUpTo(int fd, size_t len, int& errorOut, std::vector<size_t>* reads,
                              Clock::duration limit = std::chrono::seconds(30)) {
  std::vector<uint8_t> out;
  errorOut = 0;
  const auto deadline = Clock::now() + limit;
  uint8_t buf[65536];
  while (out.size() < len && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      errorOut = errno;
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (reads) reads->push_back(out.size());
  }
  return out;
}

// An upstream that echoes one connection and remembers where each of its reads ended.
class EchoServer {
 public:
  explicit EchoServer(size_t expect) : expect_(expect) {
    fd_ = Listen(port_);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int c = ::accept(fd_, nullptr, nullptr);
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      uint8_t buf[65536];
      while (received_.load() < expect_ && Clock::now() < deadline) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          error_ = n < 0 ? errno : 0;
          break;
        }
        received_ += static_cast<size_t>(n);
        {
          std::lock_guard<std::mutex> lock(lock_);
          boundaries_.insert(received_.load());
        }
        // A reset is reported once, to whichever call comes first: the read or this write.
        if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          error_ = errno;
          break;
        }
      }
      // Leave the connection open until the client has read the echo.
      pollfd q{c, POLLIN, 0};
      ::poll(&q, 1, 5000);
      ::close(c);
    });
  }
  ~EchoServer() {
    thread_.join();
    ::close(fd_);
  }
  int32_t Port() const { return port_; }
  size_t Received() const { return received_.load(); }
  int Error() const { return error_.load(); }
  std::set<size_t> Boundaries() {
    std::lock_guard<std::mutex> lock(lock_);
    return boundaries_;
  }

 private:
  size_t expect_;
  int fd_ = -1;
  int32_t port_ = 0;
  std::atomic<size_t> received_{0};
  std::atomic<int> error_{0};
  std::mutex lock_;
  std::set<size_t> boundaries_;
  std::thread thread_;
};

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

struct TRun {
  std::vector<std::string> Faults;  // the proxy's fault lines, in order per direction
  std::array<uint64_t, kFaultKindCount> Counts{};
  std::vector<uint8_t> Echo;
  int ClientError = 0;
  std::set<size_t> ServerBoundaries;
  size_t ServerReceived = 0;
  int ServerError = 0;
  Clock::duration Elapsed{};
};

// Sends payload through a proxy to the echo server and reads the echo back.
TRun RunThrough(TFaultPlan plan, const std::vector<uint8_t>& payload) {
  EchoServer echo(payload.size());
  TFaultProxyOptions o;
  o.UpstreamPort = echo.Port();
  o.Plan = plan;
  TRun run;
  std::mutex logLock;
  o.Log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logLock);
    if (line.find(" @") != std::string::npos) run.Faults.push_back(line);
  };
  TFaultProxy proxy(o);
  proxy.Start();
  const auto start = Clock::now();
  int fd = Connect(proxy.Port());
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < payload.size()) {
      ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  run.Echo = ReadUpTo(fd, payload.size(), run.ClientError, nullptr);
  run.Elapsed = Clock::now() - start;
  writer.join();
  ::close(fd);
  proxy.Stop();
  run.Counts = proxy.Counts();
  run.ServerBoundaries = echo.Boundaries();
  run.ServerReceived = echo.Received();
  run.ServerError = echo.Error();
  // The two directions interleave by timing; each one's own order is what replays.
  std::stable_sort(run.Faults.begin(), run.Faults.end(), [](const auto& a, const auto& b) {
    return a.substr(0, a.find('@')) < b.substr(0, b.find('@'));
  });
  return run;
}

// Offsets of the faults of one kind in one direction, from the proxy's lines.
std::vector<uint64_t> OffsetsOf(const TRun& run, const std::string& dir, const std::string& kind,
                                int64_t* pausedMs = nullptr) {
  std::vector<uint64_t> out;
  for (const auto& line : run.Faults) {
    if (line.find(dir) == std::string::npos || line.find(" " + kind) == std::string::npos) continue;
    const size_t at = line.find('@') + 1;
    out.push_back(std::stoull(line.substr(at)));
    if (pausedMs) *pausedMs += std::stoll(line.substr(line.find(' ', at) + kind.size() + 2));
  }
  return out;
}

TEST(FaultSchedule, SameSeedSameFaultsAndEveryKindWithinBounds) {
  TFaultPlan plan;
  plan.Seed = 42;
  plan.Weights = {1, 1, 1, 1, 1};
  auto take = [](TFaultSchedule s, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(DescribeFault(1, TFaultDirection::ToServer, s.Next()));
    return v;
  };
  const auto a = take(TFaultSchedule(plan, 1, TFaultDirection::ToServer), 200);
  EXPECT_EQ(a, take(TFaultSchedule(plan, 1, TFaultDirection::ToServer), 200));
  EXPECT_NE(a, take(TFaultSchedule(plan, 1, TFaultDirection::ToClient), 200));
  EXPECT_NE(a, take(TFaultSchedule(plan, 2, TFaultDirection::ToServer), 200));
  TFaultPlan other = plan;
  other.Seed = 43;
  EXPECT_NE(a, take(TFaultSchedule(other, 1, TFaultDirection::ToServer), 200));

  TFaultSchedule s(plan, 7, TFaultDirection::ToClient);
  std::set<TFaultKind> kinds;
  uint64_t last = 0;
  for (int i = 0; i < 500; ++i) {
    const TFaultEvent e = s.Next();
    EXPECT_GT(e.Offset, last);
    EXPECT_LE(e.Offset - last, 2 * plan.MeanGapBytes);
    last = e.Offset;
    kinds.insert(e.Kind);
    switch (e.Kind) {
      case TFaultKind::Delay:
        EXPECT_TRUE(e.Param >= 1 && e.Param <= plan.MaxDelayMs);
        break;
      case TFaultKind::Split:
        EXPECT_TRUE(e.Param >= 1 && e.Param <= plan.MaxSplitPauseMs);
        break;
      case TFaultKind::Stall:
        EXPECT_TRUE(e.Param > plan.MaxStallMs / 2 && e.Param <= plan.MaxStallMs);
        break;
      case TFaultKind::Throttle:
        EXPECT_TRUE(e.Param >= 1 && e.Param <= plan.MaxThrottleBytes);
        break;
      case TFaultKind::Reset:
        EXPECT_EQ(e.Param, 0);
        break;
    }
  }
  EXPECT_EQ(kinds.size(), kFaultKindCount);

  plan.Weights = {0, 0, 0, 0, 0};
  EXPECT_EQ(TFaultSchedule(plan, 1, TFaultDirection::ToServer).Next().Offset, UINT64_MAX);
}

// Delays, splits, stalls and throttling in both directions: every byte arrives, in order, the
// pauses really happen, and the receiver sees the stream cut where the splits were.
TEST(FaultProxy, NonFatalFaultsKeepEveryByteAndTakeTheirTime) {
  TFaultPlan plan;
  plan.Seed = 7;
  plan.MeanGapBytes = 2048;
  plan.Weights = {1, 2, 1, 1, 0};
  plan.MaxDelayMs = 20;
  plan.MaxSplitPauseMs = 30;
  plan.MaxStallMs = 200;
  plan.MaxThrottleBytes = 2048;
  plan.ThrottleBytesPerSecond = 200000;
  const auto payload = Payload(96 * 1024);
  const TRun run = RunThrough(plan, payload);
  ASSERT_EQ(run.Echo.size(), payload.size());
  EXPECT_TRUE(run.Echo == payload);
  EXPECT_EQ(run.ClientError, 0);
  for (const char* dir : {"c>s", "s>c"})
    for (const char* kind : {"delay", "split", "stall", "throttle"})
      EXPECT_FALSE(OffsetsOf(run, dir, kind).empty()) << dir << " " << kind;
  EXPECT_EQ(run.Counts[static_cast<size_t>(TFaultKind::Reset)], 0u);

  // One direction's pauses run one after another, so the run lasts at least their sum.
  int64_t pausedMs = 0;
  for (const char* kind : {"delay", "split", "stall"}) OffsetsOf(run, "c>s", kind, &pausedMs);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(run.Elapsed).count(), pausedMs);

  // The proxy's write ends at every split offset and then stays quiet; the echo server's reads
  // end there unless it was too slow to be scheduled within the pause (a busy machine), so most,
  // not all, are asked for.
  const auto splits = OffsetsOf(run, "c>s", "split");
  size_t seen = 0;
  for (uint64_t at : splits) seen += run.ServerBoundaries.count(at);
  EXPECT_GE(seen * 2, splits.size()) << seen << " of " << splits.size();
}

// A reset ends both sides with ECONNRESET right after the bytes before its offset.
TEST(FaultProxy, ResetReachesBothPeersAfterExactlyTheScheduledBytes) {
  TFaultPlan plan;
  plan.Seed = 3;
  plan.MeanGapBytes = 6000;
  plan.Weights = {0, 0, 0, 0, 1};
  const auto payload = Payload(64 * 1024);
  const TRun run = RunThrough(plan, payload);
  ASSERT_EQ(run.Faults.size(), 1u) << "one reset ends the connection";
  const std::string& line = run.Faults[0];
  const uint64_t at = std::stoull(line.substr(line.find('@') + 1));
  EXPECT_NE(line.find(" reset"), std::string::npos);
  EXPECT_LT(run.Echo.size(), payload.size());
  EXPECT_EQ(run.ClientError, ECONNRESET);
  EXPECT_EQ(run.ServerError, ECONNRESET) << line << " server got " << run.ServerReceived;
  if (line.find("c>s") != std::string::npos) {
    EXPECT_EQ(run.ServerReceived, at);
  }
  EXPECT_TRUE(std::equal(run.Echo.begin(), run.Echo.end(), payload.begin()));
}

// The same seed and the same traffic give the same faults at the same bytes; another seed does not.
TEST(FaultProxy, SeedReplaysTheSameSchedule) {
  TFaultPlan plan;
  plan.Seed = 99;
  plan.MeanGapBytes = 3000;
  plan.Weights = {1, 1, 1, 1, 0};
  plan.MaxDelayMs = 5;
  plan.MaxSplitPauseMs = 5;
  plan.MaxStallMs = 40;
  plan.ThrottleBytesPerSecond = 400000;
  const auto payload = Payload(48 * 1024);
  const TRun first = RunThrough(plan, payload);
  const TRun again = RunThrough(plan, payload);
  ASSERT_GT(first.Faults.size(), 10u);
  EXPECT_EQ(first.Faults, again.Faults);
  plan.Seed = 100;
  EXPECT_NE(first.Faults, RunThrough(plan, payload).Faults);
}

}  // namespace
}  // namespace tolvex::tools
