#include "platform/net/tcp_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/net/socket_layer.h"

namespace tolvex {

namespace {

// ---- the system's socket calls under one set of names ----
// Descriptors are ints on every system: Windows socket handles are kernel handles, whose values
// fit in 32 bits. Errors are errno values everywhere; Windows Sockets' own codes are mapped onto
// the errno values the rest of this file and its callers test for.

#ifdef _WIN32

using socklen_t = int;
constexpr int kWaitRead = 1;
constexpr int kWaitWrite = 2;

SOCKET Native(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}
SOCKET Sock(int fd) {
  return Native(fd);
}

int ErrnoOfWsa(int e) {
  switch (e) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINTR:
      return EINTR;
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return EINPROGRESS;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return ECONNRESET;
    case WSAENOTCONN:
    case WSAENOTSOCK:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return ENETUNREACH;
    case WSAETIMEDOUT:
      return kSocketTimeoutError;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEINVAL:
    case WSAEFAULT:
      return EINVAL;
    case WSAEMFILE:
    case WSAENOBUFS:
      return ENOBUFS;
    default:
      return e;
  }
}

int LastSocketError() {
  return ErrnoOfWsa(::WSAGetLastError());
}

// Windows Sockets is started once for the process by the first socket made here, and cleaned up
// at exit; the process objects' start-up starts it too, and the library counts both.
void EnsureSocketLayer() {
  struct TStarted {
    TStarted() { SocketLayerStartup(); }
    ~TStarted() { SocketLayerShutdown(); }
  };
  static TStarted started;
}

int NewStreamSocket() {
  EnsureSocketLayer();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    errno = LastSocketError();
    return kInvalidSocket;
  }
  return static_cast<int>(s);
}

void CloseFd(int fd) {
  ::closesocket(Native(fd));
}

void ShutdownBoth(int fd) {
  ::shutdown(Native(fd), SD_BOTH);
}

void SetNonBlocking(int fd, bool on) {
  u_long v = on ? 1 : 0;
  ::ioctlsocket(Native(fd), FIONBIO, &v);
}

// select() rather than WSAPoll: WSAPoll does not report a failed connect on older Windows.
// 1 ready, 0 time-out, -1 error (errno set).
int WaitOne(int fd, int what, int ms) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  const SOCKET s = Native(fd);
  if (what == kWaitRead) {
    FD_SET(s, &rd);
  } else {
    FD_SET(s, &wr);
    FD_SET(s, &ex);  // a failed connect is reported here
  }
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int r = ::select(0, &rd, &wr, &ex, &tv);
  if (r < 0) errno = LastSocketError();
  return r > 0 ? 1 : r;
}

// The socket's own receive time-out: a DWORD of milliseconds on Windows.
void SetReceiveTimeout(int fd, int ms) {
  const DWORD v = static_cast<DWORD>(ms);
  ::setsockopt(Native(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
}

void SetSendTimeout(int fd, int ms) {
  const DWORD v = static_cast<DWORD>(ms);
  ::setsockopt(Native(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
}

// One receive. Without `block` it takes only what is there: a readiness check of no time comes
// first, as Windows has no per-call non-blocking flag. A blocking receive ends at the socket's
// receive time-out like a non-blocking one that finds nothing.
long RecvOnce(int fd, void* dst, size_t n, bool block) {
  if (!block) {
    const int r = WaitOne(fd, kWaitRead, 0);
    if (r < 0) return -1;
    if (r == 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
  const int got = ::recv(Native(fd), static_cast<char*>(dst), static_cast<int>(n), 0);
  if (got < 0) {
    const int e = ::WSAGetLastError();
    errno = e == WSAETIMEDOUT ? EWOULDBLOCK : ErrnoOfWsa(e);
  }
  return got;
}

// One send. Windows raises no signal on a closed peer, so nothing is to be suppressed; a bounded
// send blocks at most the socket's send time-out (set by the caller) and then fails as a
// non-blocking send that found no room.
long SendOnce(int fd, const void* src, size_t n, int boundedMs) {
  SetSendTimeout(fd, boundedMs > 0 ? boundedMs : 0);
  const int sent = ::send(Native(fd), static_cast<const char*>(src), static_cast<int>(n), 0);
  if (sent < 0) {
    const int e = ::WSAGetLastError();
    errno = e == WSAETIMEDOUT ? kSocketTimeoutError : ErrnoOfWsa(e);
  }
  return sent;
}

// The first piece from byte `at`; Windows' send takes one buffer, so the next piece goes in the
// next call.
template <class TPiece>
long SendPiecesOnce(int fd, const TPiece* pieces, int /*count*/, int32_t at, int boundedMs) {
  return SendOnce(fd, pieces[0].Data + at, static_cast<size_t>(pieces[0].Len - at), boundedMs);
}

int AcceptOne(int listenFd) {
  const SOCKET c = ::accept(Native(listenFd), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kInvalidSocket;
  // An accepted socket inherits the listener's non-blocking mode; ours block.
  const int fd = static_cast<int>(c);
  SetNonBlocking(fd, false);
  return fd;
}

bool ConnectInProgress(int e) {
  return e == EWOULDBLOCK || e == EINPROGRESS;
}

#else

constexpr int kWaitRead = POLLIN;
constexpr int kWaitWrite = POLLOUT;

int Sock(int fd) {
  return fd;
}

int LastSocketError() {
  return errno;
}

int NewStreamSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool ConnectInProgress(int e) {
  return e == EINPROGRESS;
}

void CloseFd(int fd) {
  ::close(fd);
}

void ShutdownBoth(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

void SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

int WaitOne(int fd, int what, int ms) {
  pollfd p{fd, static_cast<short>(what), 0};
  const int r = ::poll(&p, 1, ms);
  return r > 0 ? 1 : r;
}

void SetReceiveTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

long RecvOnce(int fd, void* dst, size_t n, bool block) {
  return ::recv(fd, dst, n, block ? 0 : MSG_DONTWAIT);
}

// The pieces from byte `at` of the first one, in one gathering send. MSG_NOSIGNAL: a peer that
// went away fails the send instead of killing the process.
template <class TPiece>
long SendPiecesOnce(int fd, const TPiece* pieces, int count, int32_t at, int boundedMs) {
  iovec v[2];
  const int n = std::min(count, 2);
  for (int i = 0; i < n; ++i) {
    const int32_t skip = i == 0 ? at : 0;
    v[i].iov_base = const_cast<uint8_t*>(pieces[i].Data + skip);
    v[i].iov_len = static_cast<size_t>(pieces[i].Len - skip);
  }
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = static_cast<size_t>(n);
  return ::sendmsg(fd, &m, MSG_NOSIGNAL | (boundedMs > 0 ? MSG_DONTWAIT : 0));
}

int AcceptOne(int listenFd) {
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

#endif

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a descriptor swapped out by CloseSocket() is noticed even
// where shutdown() does not wake poll() (a connect in progress).
constexpr int kSliceMs = 100;

// The longest receive that blocks in the system. Linux ends a blocked recv() when another thread
// shuts the socket down. Windows does not promise it: there a blocking receive is one slice at
// most, and what is left of the wait goes to the sliced WaitReady, which notices CloseSocket() by
// the swapped descriptor. The tests under Wine (Linux's sockets underneath) check that reads still
// end at their time-outs and at a Disconnect from another thread with this cap.
#ifdef _WIN32
constexpr int kLongestBlockingRecvMs = kSliceMs;
#else
constexpr int kLongestBlockingRecvMs = std::numeric_limits<int>::max();
#endif

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events; 1 ready, 0 time-out, -1 error (errno set) or swapped out.
int WaitReady(const std::atomic<int>& current, int fd, int what, Clock::time_point deadline) {
  for (;;) {
    if (current.load(std::memory_order_acquire) != fd) {
      errno = ENOTCONN;
      return -1;
    }
    const int left = MsLeft(deadline);
    if (left == 0) return 0;
    const int r = WaitOne(fd, what, left < kSliceMs ? left : kSliceMs);
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

void PeerAddress(int fd, bool local, std::string* ip, int32_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int r = fd < 0  ? -1
                : local ? ::getsockname(Sock(fd), reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getpeername(Sock(fd), reinterpret_cast<sockaddr*>(&a), &len);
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

// Sets an integer socket option; 0, or the system's error.
int SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(Sock(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) ==
                 0
             ? 0
             : LastSocketError();
}

}  // namespace

std::string SocketErrorText(int code) {
  if (code == 0) return "OK";
  if (code == kSocketTimeoutError) return "Connection timed out";
  if (code == ECONNRESET) return "Connection reset by peer";
#ifdef _WIN32
  // The C runtime of Windows knows no texts for the network errors: the ones the C library
  // here gives, so that a message reads the same on both systems.
  switch (code) {
    case ECONNREFUSED:
      return "Connection refused";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case ECANCELED:
      return "Operation canceled";
    case EHOSTUNREACH:
      return "No route to host";
    case ENETUNREACH:
      return "Network is unreachable";
    case EPIPE:
      return "Broken pipe";
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    case ENOBUFS:
      return "No buffer space available";
    case EINVAL:
      return "Invalid argument";
    default:
      if (code >= 10000) return "Socket error " + std::to_string(code);
      break;
  }
#endif
  return std::strerror(code);
}

namespace {

// getaddrinfo for IPv4 stream sockets; numericOnly: only an address and a port given as numbers,
// which needs no lookup and never waits.
bool Resolve(const std::string& aHost, const std::string& aPort, bool numericOnly,
             TResolvedAddress& aResult, std::string& aError) {
#ifdef _WIN32
  EnsureSocketLayer();
#endif
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (numericOnly) {
    hints.ai_flags = AI_NUMERICHOST;
#ifdef AI_NUMERICSERV
    hints.ai_flags |= AI_NUMERICSERV;
#endif
  }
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

}  // namespace

bool SystemResolve(const std::string& aHost, const std::string& aPort, TResolvedAddress& aResult,
                   std::string& aError) {
  return Resolve(aHost, aPort, false, aResult, aError);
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
  for (int fd : fPending) CloseFd(fd);
  fPending.clear();
}

void TTCPBlockSocket::CloseSocket() {
  std::lock_guard<std::mutex> g(fStateLock);
  fCloseCount.fetch_add(1, std::memory_order_acq_rel);
  const int fd = fFd.exchange(kInvalidSocket, std::memory_order_acq_rel);
  if (fd != kInvalidSocket) {
    ShutdownBoth(fd);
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
  auto lookup = std::make_shared<TLookup>();
  std::string unused;
  if (!resolver && Resolve(host, port, true, lookup->Result, unused)) {
    // An address given as numbers (the usual endpoint): nothing to look up, so no thread for it.
    lookup->Ok = lookup->Finished = true;
  } else {
    if (!resolver) resolver = SystemResolve;
    try {
      std::thread([lookup, resolver, host, port] { lookup->Run(resolver, host, port); }).detach();
    } catch (const std::system_error&) {
      lookup->Run(resolver, host, port);  // no thread to be had: look up here
    }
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

  const int fd = NewStreamSocket();
  if (fd == kInvalidSocket) return SetError(errno);
  SetNonBlocking(fd, true);
  {
    std::lock_guard<std::mutex> g(fStateLock);
    // Published only while nobody has asked to close: otherwise nobody would ever close it.
    if (cancelled()) {
      CloseFd(fd);
      return SetError(ECANCELED);
    }
    fFd.store(fd, std::memory_order_release);
  }
  int err = 0;
  if (::connect(Sock(fd), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    const int started = LastSocketError();
    if (!ConnectInProgress(started)) {
      err = started;
    } else {
      const int r = WaitReady(fFd, fd, kWaitWrite, deadline);
      if (r == 0) {
        err = kSocketTimeoutError;
      } else if (r < 0) {
        err = errno;
      } else {
        socklen_t len = sizeof err;
        ::getsockopt(Sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
#ifdef _WIN32
        err = err == 0 ? 0 : ErrnoOfWsa(err);
#endif
      }
    }
  }
  if (err == 0) {
    // A connect to a local port that nobody holds any more can pick that very port as its own
    // and connect to itself; that is no peer, so it counts as a refusal.
    sockaddr_in self{}, peer{};
    socklen_t ls = sizeof self, lp = sizeof peer;
    if (::getsockname(Sock(fd), reinterpret_cast<sockaddr*>(&self), &ls) == 0 &&
        ::getpeername(Sock(fd), reinterpret_cast<sockaddr*>(&peer), &lp) == 0 &&
        self.sin_port == peer.sin_port && self.sin_addr.s_addr == peer.sin_addr.s_addr)
      err = ECONNREFUSED;
  }
  // A close that came while connecting has shut the new connection down already.
  if (cancelled()) err = ECANCELED;
  if (err != 0) {
    CloseSocket();
    return SetError(err);
  }
  SetNonBlocking(fd, false);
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
    // Not zero-filled: only what a receive wrote is read, so pages no receive reached stay
    // untouched.
    if (!fRx) fRx = std::make_unique_for_overwrite<uint8_t[]>(kRxBufferSize);
    const int left = MsLeft(deadline);
    block = left > 0;
    // Kept while it ends the call a little early at most (the rest is waited by poll below),
    // so that a loop of reads with one time-out sets it once.
    const int v = std::min(std::max(left - 20, 1), kLongestBlockingRecvMs);
    if (block && (fRcvTimeoutMs > left || fRcvTimeoutMs < std::min(left - 50, v))) {
      SetReceiveTimeout(fd, v);
      fRcvTimeoutMs = v;
    }
  }
  for (;;) {
    const bool wait = block;
    block = false;
    const long n = direct ? RecvOnce(fd, dst, static_cast<size_t>(want), wait)
                          : RecvOnce(fd, fRx.get(), kRxBufferSize, wait);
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
    const int r = WaitReady(fFd, fd, kWaitRead, deadline);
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
  const TPiece piece{static_cast<const uint8_t*>(buffer), len};
  std::lock_guard<std::mutex> g(fSendLock);
  return SendPieces(&piece, 1, timeoutMs);
}

int32_t TTCPBlockSocket::SendBuffers(const void* head, int32_t headLen, const void* body,
                                     int32_t bodyLen, int32_t timeoutMs) {
  const TPiece pieces[2] = {{static_cast<const uint8_t*>(head), std::max(headLen, 0)},
                            {static_cast<const uint8_t*>(body), std::max(bodyLen, 0)}};
  std::lock_guard<std::mutex> g(fSendLock);
  return SendPieces(pieces, 2, timeoutMs);
}

int32_t TTCPBlockSocket::SendPieces(const TPiece* pieces, int count, int32_t timeoutMs) {
  const int fd = fFd.load(std::memory_order_acquire);
  if (fd == kInvalidSocket) {
    fSendError.store(ENOTCONN, std::memory_order_release);
    return 0;
  }
  const bool bounded = timeoutMs > 0;
  int32_t sent = 0;
  int i = 0;
  int32_t at = 0;  // bytes of pieces[i] sent
  while (i < count) {
    if (at >= pieces[i].Len) {
      ++i;
      at = 0;
      continue;
    }
    const long n = SendPiecesOnce(fd, pieces + i, count - i, at, bounded ? timeoutMs : 0);
    if (n > 0) {
      sent += static_cast<int32_t>(n);
      // Advance over what went out, piece by piece.
      int64_t left = n;
      while (left > 0 && i < count) {
        const int64_t rest = pieces[i].Len - at;
        if (left < rest) {
          at += static_cast<int32_t>(left);
          left = 0;
        } else {
          left -= rest;
          ++i;
          at = 0;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The time-out counts from the last progress: a slow peer that reads is no stalled peer.
      const int r =
          WaitReady(fFd, fd, kWaitWrite, Clock::now() + std::chrono::milliseconds(timeoutMs));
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
  const int fd = Socket();
  if (fd == kInvalidSocket) return SetError(ENOTCONN);
  SetError(SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0));
}

bool TTCPBlockSocket::NoDelay() const {
  const int fd = Socket();
  int v = 0;
  socklen_t len = sizeof v;
  return fd != kInvalidSocket &&
         ::getsockopt(Sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &len) == 0 &&
         v != 0;
}

void TTCPBlockSocket::SetReceiveBufferSize(int32_t bytes) {
  const int fd = Socket();
  if (fd == kInvalidSocket) return SetError(ENOTCONN);
  SetError(SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes));
}

// ---- listening socket ----

TTCPListenSocket::~TTCPListenSocket() {
  Close();
  const int fd = fFd.exchange(kInvalidSocket);
  if (fd != kInvalidSocket) CloseFd(fd);
}

void TTCPListenSocket::Listen(const std::string& host, int32_t port, int backlog) {
  const int fd = NewStreamSocket();
  if (fd == kInvalidSocket) throw ESocketError(errno, "Listen: " + SocketErrorText(errno));
#ifndef _WIN32
  // Windows' SO_REUSEADDR would let a second listener take the same port; its default already
  // allows a restart while old connections linger.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    CloseFd(fd);
    throw ESocketError(EINVAL, "Listen: invalid address " + host);
  }
  if (::bind(Sock(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(Sock(fd), backlog) != 0) {
    const int e = LastSocketError();
    CloseFd(fd);
    throw ESocketError(e, "Listen: " + SocketErrorText(e));
  }
  SetNonBlocking(fd, true);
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
    if (WaitOne(fd, kWaitRead, left < kSliceMs ? left : kSliceMs) <= 0) continue;
    const int c = AcceptOne(fd);
    if (c != kInvalidSocket) return TTCPBlockSocket::FromHandle(c);
  }
  return nullptr;
}

void TTCPListenSocket::Close() {
  fClosed.store(true);
}

}  // namespace tolvex
