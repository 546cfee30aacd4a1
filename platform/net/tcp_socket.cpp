#include "platform/net/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a descriptor swapped out by CloseSocket() is noticed even
// where shutdown() does not wake poll() (a connect in progress).
constexpr int kSliceMs = 100;

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events; 1 ready, 0 time-out, -1 error (errno set) or swapped out.
int WaitReady(const std::atomic<int>& current, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (current.load(std::memory_order_acquire) != fd) {
      errno = ENOTCONN;
      return -1;
    }
    const int left = MsLeft(deadline);
    if (left == 0) return 0;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left < kSliceMs ? left : kSliceMs);
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

void PeerAddress(int fd, bool local, std::string* ip, int32_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int r = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (fd < 0 || r != 0 || a.sin_family != AF_INET) {
    if (ip) *ip = "0.0.0.0";
    if (port) *port = 0;
    return;
  }
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  if (ip) *ip = buf;
  if (port) *port = ntohs(a.sin_port);
}

}  // namespace

std::string SocketErrorText(int code) {
  if (code == 0) return "OK";
  if (code == kSocketTimeoutError) return "Connection timed out";
  if (code == ECONNRESET) return "Connection reset by peer";
  return std::strerror(code);
}

bool SystemResolve(const std::string& aHost, const std::string& aPort, TResolvedAddress& aResult,
                   std::string& aError) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(aHost.c_str(), aPort.c_str(), &hints, &found);
  if (gai != 0 || found == nullptr) {
    aError = ::gai_strerror(gai);
    if (found != nullptr) ::freeaddrinfo(found);
    return false;
  }
  sockaddr_in a{};
  std::memcpy(&a, found->ai_addr, sizeof a);
  ::freeaddrinfo(found);
  aResult.Address = a.sin_addr.s_addr;
  aResult.Port = a.sin_port;
  return true;
}

namespace {

// One name lookup on its own thread. The connect that started it may give up waiting; the
// thread then finishes alone and its result is dropped with the last reference.
struct TLookup {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool Ok = false;
  TResolvedAddress Result;
  std::string Error;

  void Run(const TNameResolver& aResolver, const std::string& aHost, const std::string& aPort) {
    TResolvedAddress r;
    std::string e;
    bool ok = false;
    try {
      ok = aResolver(aHost, aPort, r, e);
    } catch (const std::exception& x) {
      e = x.what();
    } catch (...) {
      e = "the lookup failed";
    }
    std::lock_guard<std::mutex> g(Lock);
    Ok = ok;
    Result = r;
    Error = e;
    Finished = true;
    Done.notify_all();
  }
};

}  // namespace

TTCPBlockSocket::TTCPBlockSocket() = default;

TTCPBlockSocket::~TTCPBlockSocket() {
  CloseSocket();
  ReleasePending();
}

std::unique_ptr<TTCPBlockSocket> TTCPBlockSocket::FromHandle(int fd) {
  auto s = std::make_unique<TTCPBlockSocket>();
  s->fFd.store(fd, std::memory_order_release);
  return s;
}

void TTCPBlockSocket::SetError(int code) {
  if (code == 0 && fLastError.load(std::memory_order_acquire) == 0) return;
  {
    std::lock_guard<std::mutex> g(fErrorLock);
    fLastErrorDesc = SocketErrorText(code);
  }
  fLastError.store(code, std::memory_order_release);
}

std::string TTCPBlockSocket::LastErrorDesc() const {
  std::lock_guard<std::mutex> g(fErrorLock);
  return fLastErrorDesc;
}

void TTCPBlockSocket::ReleasePending() {
  std::lock_guard<std::mutex> s(fSendLock);
  std::lock_guard<std::mutex> g(fStateLock);
  for (int fd : fPending) ::close(fd);
  fPending.clear();
}

void TTCPBlockSocket::CloseSocket() {
  std::lock_guard<std::mutex> g(fStateLock);
  fCloseCount.fetch_add(1, std::memory_order_acq_rel);
  const int fd = fFd.exchange(kInvalidSocket, std::memory_order_acq_rel);
  if (fd != kInvalidSocket) {
    ::shutdown(fd, SHUT_RDWR);
    fPending.push_back(fd);
  }
}

void TTCPBlockSocket::SetResolver(TNameResolver aResolver) {
  std::lock_guard<std::mutex> g(fStateLock);
  fResolver = std::move(aResolver);
}

void TTCPBlockSocket::Connect(const std::string& host, const std::string& port) {
  CloseSocket();
  ReleasePending();
  // From here on, a CloseSocket() from another thread cancels this connect.
  const uint64_t generation = fCloseCount.load(std::memory_order_acquire);
  auto cancelled = [&] { return fCloseCount.load(std::memory_order_acquire) != generation; };
  fRxPos = fRxLen = 0;  // nothing of an old connection may be read on the new one
  fRcvTimeoutMs = -1;
  const auto deadline =
      Clock::now() +
      std::chrono::milliseconds(fConnectionTimeout > 0 ? fConnectionTimeout.load() : 10000);

  TNameResolver resolver;
  {
    std::lock_guard<std::mutex> g(fStateLock);
    resolver = fResolver;
  }
  if (!resolver) resolver = SystemResolve;
  auto lookup = std::make_shared<TLookup>();
  try {
    std::thread([lookup, resolver, host, port] { lookup->Run(resolver, host, port); }).detach();
  } catch (const std::system_error&) {
    lookup->Run(resolver, host, port);  // no thread to be had: look up here
  }
  TResolvedAddress address;
  {
    std::unique_lock<std::mutex> g(lookup->Lock);
    while (!lookup->Finished) {
      if (cancelled()) return SetError(ECANCELED);
      const int left = MsLeft(deadline);
      if (left == 0) return SetError(kSocketTimeoutError);
      lookup->Done.wait_for(g, std::chrono::milliseconds(left < kSliceMs ? left : kSliceMs));
    }
    if (!lookup->Ok) {
      {
        std::lock_guard<std::mutex> e(fErrorLock);
        fLastErrorDesc = "Host not found: " + lookup->Error;
      }
      fLastError.store(EHOSTUNREACH, std::memory_order_release);
      return;
    }
    address = lookup->Result;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = address.Address;
  target.sin_port = address.Port;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SetError(errno);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> g(fStateLock);
    // Published only while nobody has asked to close: otherwise nobody would ever close it.
    if (cancelled()) {
      ::close(fd);
      return SetError(ECANCELED);
    }
    fFd.store(fd, std::memory_order_release);
  }
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
    } else {
      const int r = WaitReady(fFd, fd, POLLOUT, deadline);
      if (r == 0) {
        err = kSocketTimeoutError;
      } else if (r < 0) {
        err = errno;
      } else {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
  }
  if (err == 0) {
    // A connect to a local port that nobody holds any more can pick that very port as its own
    // and connect to itself; that is no peer, so it counts as a refusal.
    sockaddr_in self{}, peer{};
    socklen_t ls = sizeof self, lp = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &ls) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &lp) == 0 &&
        self.sin_port == peer.sin_port && self.sin_addr.s_addr == peer.sin_addr.s_addr)
      err = ECONNREFUSED;
  }
  // A close that came while connecting has shut the new connection down already.
  if (cancelled()) err = ECANCELED;
  if (err != 0) {
    CloseSocket();
    return SetError(err);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  SetError(0);
}

int32_t TTCPBlockSocket::ReadChunk(int fd, uint8_t* dst, int32_t want, Clock::time_point deadline) {
  if (fRxLen > fRxPos) {
    const int32_t n = std::min(want, fRxLen - fRxPos);
    std::memcpy(dst, fRx.get() + fRxPos, static_cast<size_t>(n));
    fRxPos += n;
    return n;
  }
  // Large reads go straight to the caller's memory and usually find data waiting. Small reads
  // (frame heads) usually wait: they block in one receive call with the socket's own time-out and
  // take all that came at once (a stop shuts the socket down, which ends the call).
  const bool direct = want >= kDirectReadSize;
  bool block = false;
  if (!direct) {
    if (!fRx) fRx = std::make_unique<uint8_t[]>(kRxBufferSize);
    const int left = MsLeft(deadline);
    block = left > 0;
    // Kept while it ends the call a little early at most (the rest is waited by poll below),
    // so that a loop of reads with one time-out sets it once.
    if (block && (fRcvTimeoutMs > left || fRcvTimeoutMs < left - 50)) {
      const int v = std::max(left - 20, 1);
      timeval tv{v / 1000, (v % 1000) * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      fRcvTimeoutMs = v;
    }
  }
  for (;;) {
    const int flags = block ? 0 : MSG_DONTWAIT;
    block = false;
    const ssize_t n = direct ? ::recv(fd, dst, static_cast<size_t>(want), flags)
                             : ::recv(fd, fRx.get(), kRxBufferSize, flags);
    if (n > 0) {
      if (direct) return static_cast<int32_t>(n);
      fRxPos = 0;
      fRxLen = static_cast<int32_t>(n);
      return ReadChunk(fd, dst, want, deadline);
    }
    if (n == 0) {
      SetError(ECONNRESET);
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      SetError(errno);
      return 0;
    }
    const int r = WaitReady(fFd, fd, POLLIN, deadline);
    if (r <= 0) {
      SetError(r == 0 ? kSocketTimeoutError : errno);
      return 0;
    }
  }
}

int32_t TTCPBlockSocket::RecvBufferEx(void* buffer, int32_t len, int32_t timeoutMs) {
  const int fd = fFd.load(std::memory_order_acquire);
  if (fd == kInvalidSocket) {
    SetError(ENOTCONN);
    return 0;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  auto* p = static_cast<uint8_t*>(buffer);
  int32_t got = 0;
  while (got < len) {
    const int32_t n = ReadChunk(fd, p + got, len - got, deadline);
    if (n == 0) return got;  // the error is recorded
    got += n;
  }
  SetError(0);
  return got;
}

int32_t TTCPBlockSocket::RecvSome(void* buffer, int32_t len, int32_t timeoutMs) {
  const int fd = fFd.load(std::memory_order_acquire);
  if (fd == kInvalidSocket) {
    SetError(ENOTCONN);
    return 0;
  }
  if (len <= 0) {
    SetError(0);
    return 0;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const int32_t n = ReadChunk(fd, static_cast<uint8_t*>(buffer), len, deadline);
  if (n > 0) SetError(0);
  return n;
}

uint8_t TTCPBlockSocket::RecvByte(int32_t timeoutMs) {
  uint8_t b = 0;
  RecvBufferEx(&b, 1, timeoutMs);
  return b;
}

int32_t TTCPBlockSocket::RecvInteger(int32_t timeoutMs) {
  uint8_t b[4] = {};
  if (RecvBufferEx(b, 4, timeoutMs) != 4) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 |
                              static_cast<uint32_t>(b[3]) << 24);
}

std::string TTCPBlockSocket::RecvBufferStr(int32_t len, int32_t timeoutMs) {
  std::string s(static_cast<size_t>(len > 0 ? len : 0), '\0');
  s.resize(static_cast<size_t>(RecvBufferEx(s.data(), len, timeoutMs)));
  return s;
}

int32_t TTCPBlockSocket::SendBuffer(const void* buffer, int32_t len, int32_t timeoutMs) {
  std::lock_guard<std::mutex> g(fSendLock);
  const int fd = fFd.load(std::memory_order_acquire);
  if (fd == kInvalidSocket) {
    fSendError.store(ENOTCONN, std::memory_order_release);
    return 0;
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  const bool bounded = timeoutMs > 0;
  const int flags = MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0);
  int32_t sent = 0;
  while (sent < len) {
    const ssize_t n = ::send(fd, p + sent, static_cast<size_t>(len - sent), flags);
    if (n > 0) {
      sent += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The time-out counts from the last progress: a slow peer that reads is no stalled peer.
      const int r =
          WaitReady(fFd, fd, POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs));
      if (r > 0) continue;
      fSendError.store(r == 0 ? kSocketTimeoutError : errno, std::memory_order_release);
      return sent;
    }
    fSendError.store(n < 0 ? errno : ECONNRESET, std::memory_order_release);
    return sent;
  }
  fSendError.store(0, std::memory_order_release);
  return sent;
}

void TTCPBlockSocket::SendInteger(int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                        static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  SendBuffer(b, 4);
}

std::string TTCPBlockSocket::GetRemoteSinIP() const {
  std::string ip;
  PeerAddress(Socket(), false, &ip, nullptr);
  return ip;
}

int32_t TTCPBlockSocket::GetRemoteSinPort() const {
  int32_t port = 0;
  PeerAddress(Socket(), false, nullptr, &port);
  return port;
}

std::string TTCPBlockSocket::GetLocalSinIP() const {
  std::string ip;
  PeerAddress(Socket(), true, &ip, nullptr);
  return ip;
}

int32_t TTCPBlockSocket::GetLocalSinPort() const {
  int32_t port = 0;
  PeerAddress(Socket(), true, nullptr, &port);
  return port;
}

void TTCPBlockSocket::SetNoDelay(bool on) {
  const int v = on ? 1 : 0;
  const int fd = Socket();
  if (fd == kInvalidSocket) return SetError(ENOTCONN);
  SetError(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : errno);
}

// ---- listening socket ----

TTCPListenSocket::~TTCPListenSocket() {
  Close();
  const int fd = fFd.exchange(kInvalidSocket);
  if (fd != kInvalidSocket) ::close(fd);
}

void TTCPListenSocket::Listen(const std::string& host, int32_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError(errno, "Listen: " + SocketErrorText(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    throw ESocketError(EINVAL, "Listen: invalid address " + host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    const int e = errno;
    ::close(fd);
    throw ESocketError(e, "Listen: " + SocketErrorText(e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  PeerAddress(fd, true, nullptr, &fPort);
  fFd.store(fd);
}

std::unique_ptr<TTCPBlockSocket> TTCPListenSocket::Accept(int32_t timeoutMs) {
  const int fd = fFd.load();
  if (fd == kInvalidSocket) return nullptr;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (!fClosed.load()) {
    const int left = MsLeft(deadline);
    if (left == 0) return nullptr;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left < kSliceMs ? left : kSliceMs) <= 0) continue;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return TTCPBlockSocket::FromHandle(c);
  }
  return nullptr;
}

void TTCPListenSocket::Close() {
  fClosed.store(true);
}

}  // namespace tolvex
