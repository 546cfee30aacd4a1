// The channel's cost on loopback against plain TCP moving the same bytes:
//   channel_roundtrip_small  a GetNow-sized call through IntDispatch vs a raw ping-pong
//   channel_reply_10MiB      a 10 MiB uncompressed reply vs a raw transfer of the same bytes
// Both servers are the same minimal loop on plain sockets; only the client side differs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench/call_times.h"
#include "channel/process_hooks.h"
#include "channel/tcp_channel.h"
#include "support/data_id.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "wire/wire_protocol.h"

namespace tolvex {
namespace {

constexpr int32_t kRequestPayload = 40;   // names of a GetNow call and nothing else
constexpr int32_t kSmallReply = 24 + 16;  // header, a date-time result
constexpr int32_t kBigReply = 10 * 1024 * 1024;

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Two buffers in one system call, then the rest of whatever did not fit.
bool SendPair(int fd, const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  iovec v[2] = {{const_cast<uint8_t*>(a), an}, {const_cast<uint8_t*>(b), bn}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  const ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
  if (k < 0) return false;
  const size_t sent = static_cast<size_t>(k);
  if (sent < an) return SendAll(fd, a + sent, an - sent) && SendAll(fd, b, bn);
  return SendAll(fd, b + (sent - an), bn - (sent - an));
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A reply message: header with the negated AckInt of the request, then a body.
std::vector<uint8_t> ReplyBody(int32_t size) {
  std::vector<uint8_t> r(static_cast<size_t>(size), 0x5A);
  rBinHeader h;
  h.UnZipSize = static_cast<uint32_t>(size - rBinHeader::kSize);
  h.Encode(r.data());
  return r;
}

// A listener on a free local port whose thread accepts one connection and hands it to serve.
// Declare it as the last member of its owner: it stops (and joins) before the owner's data goes.
class TOneConnectionServer {
 public:
  explicit TOneConnectionServer(std::function<void(int conn)> serve) : fServe(std::move(serve)) {
    fListen = Listen(fPort);
    fThread = std::thread([this] {
      const int conn = ::accept(fListen, nullptr, nullptr);
      if (conn < 0) return;
      fConn = conn;
      NoDelay(conn);
      fServe(conn);
    });
  }
  ~TOneConnectionServer() {
    ::shutdown(fListen, SHUT_RDWR);
    const int conn = fConn;
    if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
    fThread.join();
    ::close(fListen);
    if (fConn >= 0) ::close(fConn);
  }
  int Port() const { return fPort; }

 private:
  std::function<void(int conn)> fServe;
  int fListen = -1;
  int fPort = 0;
  std::atomic<int> fConn{-1};
  std::thread fThread;
};

// The channel's server: greets, then answers each data frame with a small or a big reply
// (chosen by the request's first payload byte). One connection.
class TBenchServer {
 public:
  TBenchServer() : fSmall(ReplyBody(kSmallReply)), fBig(ReplyBody(kBigReply)) {}
  int Port() const { return fServer.Port(); }

 private:
  void Serve(int conn) {
    std::vector<uint8_t> buf(1 << 16);
    size_t have = 0;
    if (!RecvAll(conn, buf.data(), kWelcomePackSize)) return;
    TWelcomePackInfo info;
    ParseWelcomePack(buf.data(), kWelcomePackSize, info);
    const auto answer = EncodeConnectionAnswer(info.ClientId, TOptions{});
    SendAll(conn, answer.data(), answer.size());
    for (;;) {
      const ssize_t k = ::recv(conn, buf.data() + have, buf.size() - have, 0);
      if (k <= 0) return;
      have += static_cast<size_t>(k);
      for (;;) {
        TClientFrame f;
        size_t used = 0;
        const TFrameParse r = ParseClientFrame(buf.data(), have, kDefaultMaxPackageSize, f, used);
        if (r == TFrameParse::Error) return;
        if (r == TFrameParse::NeedMore) break;
        std::memmove(buf.data(), buf.data() + used, have - used);
        have -= used;
        if (f.CMD == CmdPing) {
          const auto h = CommHeadBytes(CmdPingReply, f.Head.Value, f.Head.ExtByte);
          SendAll(conn, h.data(), 6);
          continue;
        }
        if (f.CMD != CmdPackData || f.Body.size() <= static_cast<size_t>(rBinHeader::kSize))
          continue;
        std::vector<uint8_t>& reply = f.Body[rBinHeader::kSize] == 'B' ? fBig : fSmall;
        SetBinHeadAckInt(reply.data(), -BinHeadAckInt(f.Body.data()));
        // Head and body leave in one write (a vector write), as a real server would do.
        uint8_t head[10];
        EncodeCommHead({CmdPackData, f.PackHead.DataID, 0}, head);
        PutInt32(head + 6, static_cast<int32_t>(reply.size()));
        SendPair(conn, head, 10, reply.data(), reply.size());
      }
    }
  }

  std::vector<uint8_t> fSmall, fBig;
  TOneConnectionServer fServer{[this](int conn) { Serve(conn); }};
};

// The baseline's server: reads requestBytes, answers replyBytes, over and over.
class TRawServer {
 public:
  TRawServer(size_t requestBytes, size_t replyBytes)
      : fRequest(requestBytes), fReply(replyBytes, 0x5A) {}
  int Port() const { return fServer.Port(); }

 private:
  void Serve(int conn) {
    std::vector<uint8_t> buf(fRequest.size());
    while (RecvAll(conn, buf.data(), buf.size())) {
      // Head and body in one vector write, as the channel's server does.
      SendPair(conn, fReply.data(), 10, fReply.data() + 10, fReply.size() - 10);
    }
  }

  std::vector<uint8_t> fRequest, fReply;
  TOneConnectionServer fServer{[this](int conn) { Serve(conn); }};
};

class TBenchChannel : public TROIOCPClientTCPChannel {
 public:
  using TROIOCPBaseTCPChannel::IntDispatch;
};

std::vector<uint8_t> Request(char kind) {
  std::vector<uint8_t> m(rBinHeader::kSize + kRequestPayload, 0);
  rBinHeader h;
  h.AckInt = NewDataID();
  h.UnZipSize = kRequestPayload;
  h.Encode(m.data());
  m[rBinHeader::kSize] = static_cast<uint8_t>(kind);
  return m;
}

void ChannelCall(benchmark::State& state, char kind, int32_t replyBytes) {
  TBenchServer server;
  TBenchChannel ch;
  ch.SetHost("127.0.0.1:" + std::to_string(server.Port()));
  ch.SetActive(true);
  if (!ch.WaitForActive(5000)) {
    state.SkipWithError("channel did not connect");
    return;
  }
  const auto request = Request(kind);
  ThMemoryStream req;
  req.WriteBuffer(request.data(), static_cast<int32_t>(request.size()));
  TCallTimes times;
  for (auto _ : state) {
    times.Start();
    PutInt32(req.Memory() + 16, NewDataID());
    ThMemoryStream resp;
    ch.IntDispatch(req, resp);
    if (resp.Size() != replyBytes) {
      state.SkipWithError("wrong reply size");
      break;
    }
    benchmark::DoNotOptimize(resp.Memory());
    times.Stop();
  }
  times.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * replyBytes);
  ch.SetActive(false);
}

void RawCall(benchmark::State& state, int32_t replyBytes) {
  // The same bytes each way: the client's frame, the server's head and body.
  const size_t requestWire =
      kSendPackHeadSize + static_cast<size_t>(ClientFrameBodyWireSize(24 + kRequestPayload));
  const size_t replyWire = 10 + static_cast<size_t>(replyBytes);
  TRawServer server(requestWire, replyWire);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server.Port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  NoDelay(fd);
  std::vector<uint8_t> request(requestWire, 1);
  TCallTimes times;
  for (auto _ : state) {
    times.Start();
    SendAll(fd, request.data(), request.size());
    // The reply lands in a fresh (not zeroed) buffer, as the channel's does.
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[replyWire]);
    if (!RecvAll(fd, fresh.get(), replyWire)) {
      state.SkipWithError("peer closed");
      break;
    }
    benchmark::DoNotOptimize(fresh.get());
    times.Stop();
  }
  times.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * replyBytes);
  ::close(fd);
}

}  // namespace
}  // namespace tolvex

// The pairs are compared by wall-clock time (real_time); no modifiers, so that the names stay
// "<case>/ours" and "<case>/baseline".
int main(int argc, char** argv) {
  using namespace tolvex;
  LogEnabled.store(false);
  RegisterChannelProcessObjects();
  StartProcessObjects();
  benchmark::RegisterBenchmark("channel_roundtrip_small/ours",
                               [](benchmark::State& s) { ChannelCall(s, 'S', kSmallReply); });
  benchmark::RegisterBenchmark("channel_roundtrip_small/baseline",
                               [](benchmark::State& s) { RawCall(s, kSmallReply); });
  benchmark::RegisterBenchmark("channel_reply_10MiB/ours", [](benchmark::State& s) {
    ChannelCall(s, 'B', kBigReply);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("channel_reply_10MiB/baseline", [](benchmark::State& s) {
    RawCall(s, kBigReply);
  })->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopProcessObjects();
  return 0;
}
