/*
 * Forwards TCP connections from a loopback listening port to a loopback upstream and injects
 * faults into the byte streams on a schedule. An accept thread pairs each client with a new
 * upstream socket in a TLink and starts two Pump threads, one per direction; at byte offsets given
 * by its TFaultSchedule, each pump pauses, throttles or resets the connection. fStopping, guarded
 * by fPauseLock and announced through fPauseWake, ends every loop and wakes every pause; fLinks is
 * guarded by fLinksLock, and ReapFinished destroys finished links. Start must come before Stop;
 * Stop, also run by the destructor, does nothing when not listening.
 */
#include "tools/fault_proxy/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tolvex::tools {

namespace {

// Longest wait of any poll, so each loop sees fStopping or a broken link within about 100 ms.
constexpr int kPollMs = 100;
constexpr int kConnectTimeoutMs = 3000;

sockaddr_in LoopbackAddress(const std::string& host, int32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("fault proxy: " + host + " is not a loopback address");
  return a;
}

// Connects without blocking, then waits up to kConnectTimeoutMs for writability and reads
// SO_ERROR; returns the still non-blocking descriptor, or -1 with the socket closed on any
// failure.
int ConnectUpstream(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, kConnectTimeoutMs) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// TCP_NODELAY sends small pieces without waiting to coalesce them, so split and throttled writes
// leave as written; non-blocking mode lets the pumps poll with a timeout.
void PrepareStream(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Disconnecting a connected TCP socket (connect to AF_UNSPEC) sends a reset to the peer and keeps
// the descriptor, so that the other pump can never reach a newer socket under the same number.
void ResetSocket(int fd) {
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  ::connect(fd, &none, sizeof none);
}

}  // namespace

// One proxied connection: the client's socket, the server's socket and a pump per direction.
struct TFaultProxy::TLink {
  // 1-based number from the accept counter, also passed to each direction's schedule.
  uint32_t Number = 0;
  int ClientFd = -1;
  int ServerFd = -1;
  std::atomic<bool> Broken{false};  // a pump failed or reset: both directions end
  // Pumps still running; it starts at 2, so a link whose threads have not yet started is never
  // reaped as finished.
  std::atomic<int> Running{2};
  std::thread ToServer, ToClient;
  // Joins before closing, so no pump can use a descriptor after it is closed.
  ~TLink() {
    if (ToServer.joinable()) ToServer.join();
    if (ToClient.joinable()) ToClient.join();
    if (ClientFd >= 0) ::close(ClientFd);
    if (ServerFd >= 0) ::close(ServerFd);
  }
  // Ends both directions once: with a reset to both peers, or with an orderly shut-down. Whoever
  // comes first decides, so a pump that fails on a reset socket cannot send an end-of-stream first.
  bool Break(bool reset = false) {
    // exchange lets exactly one caller through; later calls return false and change nothing.
    if (Broken.exchange(true)) return false;
    if (reset) {
      ResetSocket(ClientFd);
      ResetSocket(ServerFd);
    } else {
      ::shutdown(ClientFd, SHUT_RDWR);
      ::shutdown(ServerFd, SHUT_RDWR);
    }
    return true;
  }
};

TFaultProxy::TFaultProxy(TFaultProxyOptions options) : fOptions(std::move(options)) {}

TFaultProxy::~TFaultProxy() {
  Stop();
}

void TFaultProxy::Start() {
  const sockaddr_in at = LoopbackAddress(fOptions.ListenHost, fOptions.ListenPort);
  // Only validates the upstream address, so a bad one fails here rather than later in the accept
  // thread.
  LoopbackAddress(fOptions.UpstreamHost, fOptions.UpstreamPort);
  fListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Any failure closes the socket and leaves fListenFd at -1, so Stop stays a no-op.
  if (fListenFd < 0 || ::bind(fListenFd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fListenFd, 64) != 0) {
    const std::string why = std::strerror(errno);
    if (fListenFd >= 0) ::close(fListenFd);
    fListenFd = -1;
    throw std::runtime_error("fault proxy: cannot listen: " + why);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fListenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  // The port actually bound, which differs from ListenPort when that is 0 and the kernel picks
  // one.
  fPort = ntohs(bound.sin_port);
  fStopping = false;
  fAcceptThread = std::thread([this] { AcceptLoop(); });
}

void TFaultProxy::Stop() {
  if (fListenFd < 0) return;
  {
    std::lock_guard<std::mutex> lock(fPauseLock);
    // Set under fPauseLock, so a pump between checking the flag and waiting in Pause cannot miss
    // the notification.
    fStopping = true;
  }
  fPauseWake.notify_all();
  // The accept thread is joined before the listening socket closes and before the links are
  // broken, so no link is added afterwards.
  if (fAcceptThread.joinable()) fAcceptThread.join();
  ::close(fListenFd);
  fListenFd = -1;
  {
    std::lock_guard<std::mutex> lock(fLinksLock);
    // The orderly shutdown ends the pumps' loops; ReapFinished(true) then joins every thread
    // through the link destructors.
    for (auto& link : fLinks) link->Break();
  }
  ReapFinished(true);
}

std::array<uint64_t, kFaultKindCount> TFaultProxy::Counts() const {
  std::array<uint64_t, kFaultKindCount> out{};
  for (size_t i = 0; i < kFaultKindCount; ++i) out[i] = fCounts[i].load();
  return out;
}

void TFaultProxy::Emit(const std::string& line) {
  if (!fOptions.Log) return;
  std::lock_guard<std::mutex> lock(fLogLock);
  fOptions.Log(line);
}

bool TFaultProxy::Pause(int32_t ms) {
  std::unique_lock<std::mutex> lock(fPauseLock);
  // True when the full time passed; false when Stop woke it, which makes the pump end.
  return !fPauseWake.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return fStopping.load(); });
}

void TFaultProxy::ReapFinished(bool all) {
  std::list<std::unique_ptr<TLink>> done;
  {
    std::lock_guard<std::mutex> lock(fLinksLock);
    for (auto it = fLinks.begin(); it != fLinks.end();) {
      // Running of 0 means both pumps have returned, so destroying the link joins without waiting.
      if (all || (*it)->Running.load() == 0) {
        done.push_back(std::move(*it));
        it = fLinks.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins outside the lock
}

void TFaultProxy::AcceptLoop() {
  const sockaddr_in upstream = LoopbackAddress(fOptions.UpstreamHost, fOptions.UpstreamPort);
  while (!fStopping) {
    ReapFinished(false);
    pollfd p{fListenFd, POLLIN, 0};
    // The poll timeout lets the loop recheck fStopping and reap finished links even when no client
    // arrives.
    if (::poll(&p, 1, kPollMs) != 1) continue;
    int client = ::accept4(fListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    size_t active;
    {
      std::lock_guard<std::mutex> lock(fLinksLock);
      active = fLinks.size();
    }
    // Links not yet reaped still count, so a connection that has just finished may hold a slot
    // until the next pass.
    if (active >= static_cast<size_t>(fOptions.MaxConnections)) {
      ::close(client);
      Emit("refused a connection: " + std::to_string(active) + " open");
      continue;
    }
    int server = ConnectUpstream(upstream);
    if (server < 0) {
      ::close(client);
      Emit("upstream refused a connection");
      continue;
    }
    PrepareStream(client);
    PrepareStream(server);
    auto link = std::make_unique<TLink>();
    link->Number = static_cast<uint32_t>(++fAccepted);
    link->ClientFd = client;
    link->ServerFd = server;
    Emit("conn " + std::to_string(link->Number) + " open");
    // The reference stays valid after the move: ReapFinished removes the link only once both pumps
    // end, or in Stop after this thread is joined.
    TLink& l = *link;
    {
      std::lock_guard<std::mutex> lock(fLinksLock);
      fLinks.push_back(std::move(link));
    }
    l.ToServer = std::thread([this, &l] { Pump(l, TFaultDirection::ToServer); });
    l.ToClient = std::thread([this, &l] { Pump(l, TFaultDirection::ToClient); });
  }
}

bool TFaultProxy::SendAll(TLink& link, int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    if (fStopping || link.Broken) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    // A full socket buffer waits up to kPollMs for room and then retries; fStopping and Broken are
    // checked on every pass.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kPollMs);
      continue;
    }
    return false;
  }
  return true;
}

void TFaultProxy::Pump(TLink& link, TFaultDirection direction) {
  const int from = direction == TFaultDirection::ToServer ? link.ClientFd : link.ServerFd;
  const int to = direction == TFaultDirection::ToServer ? link.ServerFd : link.ClientFd;
  TFaultSchedule schedule(fOptions.Plan, link.Number, direction);
  TFaultEvent next = schedule.Next();
  // offset counts the bytes forwarded in this direction; next.Offset is where the next fault
  // applies.
  uint64_t offset = 0;
  int64_t throttleLeft = 0;
  const int32_t rate = std::max<int32_t>(fOptions.Plan.ThrottleBytesPerSecond, 100);
  // Throttled bytes go out in pieces of rate/100 with a 10 ms pause after each; e.g. 5000 bytes/s
  // gives 50-byte pieces, 100 per second, and rates under 100 are raised to 100.
  const size_t throttlePiece = static_cast<size_t>(std::max(1, rate / 100));  // one per 10 ms
  std::vector<uint8_t> buffer(65536);
  bool ended = false;
  while (!ended && !fStopping && !link.Broken) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) {
      if (got == 0) {
        ::shutdown(to, SHUT_WR);  // pass the orderly end on; the other way may still run
      } else {
        link.Break();
      }
      ended = true;
      break;
    }
    const uint8_t* data = buffer.data();
    size_t left = static_cast<size_t>(got);
    while (left > 0 && !ended) {
      size_t piece = left;
      // Pieces end exactly at the fault's offset; when offset already equals it, piece is 0 and
      // the fault applies before any byte is sent.
      if (next.Offset - offset < piece) piece = static_cast<size_t>(next.Offset - offset);
      if (throttleLeft > 0) piece = std::min({piece, throttlePiece, size_t(throttleLeft)});
      if (piece > 0) {
        if (!SendAll(link, to, data, piece)) {
          link.Break();
          ended = true;
          break;
        }
        data += piece;
        left -= piece;
        offset += piece;
        if (throttleLeft > 0) {
          throttleLeft -= static_cast<int64_t>(piece);
          if (!Pause(10)) ended = true;
        }
      }
      // Still short of the fault: forward the rest of the buffer.
      if (offset != next.Offset) continue;
      // Both directions may reach a reset; only the one that ends the connection applies it.
      if (next.Kind == TFaultKind::Reset && !link.Break(true)) {
        ended = true;
        break;
      }
      fCounts[static_cast<size_t>(next.Kind)]++;
      Emit(DescribeFault(link.Number, direction, next));
      switch (next.Kind) {
        case TFaultKind::Delay:
        case TFaultKind::Split:
        case TFaultKind::Stall:
          // Param is the pause in milliseconds; for Split the pause falls at the piece boundary,
          // so the bytes before and after it reach the peer in separate writes.
          if (!Pause(next.Param)) ended = true;
          break;
        case TFaultKind::Throttle:
          // Param is the number of bytes to throttle from here on.
          throttleLeft = next.Param;
          break;
        case TFaultKind::Reset:
          ended = true;
          break;
      }
      next = schedule.Next();
    }
  }
  // The second pump to finish logs the close; after that ReapFinished may destroy the link.
  if (--link.Running == 0) Emit("conn " + std::to_string(link.Number) + " closed");
}

}  // namespace tolvex::tools
