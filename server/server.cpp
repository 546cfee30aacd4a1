#include "server/server.h"

#include <algorithm>
#include <chrono>

namespace tolvex::server {
namespace {

constexpr int32_t kFrameReadTimeoutMs = 10000;  // the rest of a frame once its head has arrived

std::string Endpoint(const std::string& ip, int32_t port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace

TServerSession::TServerSession(std::unique_ptr<TTCPBlockSocket> socket, uint64_t number)
    : fSocket(std::move(socket)), fNumber(number) {}

std::string TServerSession::PeerText() const {
  return Endpoint(fSocket->GetRemoteSinIP(), fSocket->GetRemoteSinPort());
}

bool TServerSession::SendFrame(const std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> lock(fWriteLock);
  const int32_t n = static_cast<int32_t>(frame.size());
  return fSocket->SendBuffer(frame.data(), n) == n;
}

bool TServerSession::SendHead(uint8_t cmd, int32_t value, uint8_t extByte) {
  auto head = CommHeadBytes(cmd, value, extByte);
  return SendFrame(std::vector<uint8_t>(head.begin(), head.end()));
}

TServer::TServer(TServerConfig config, TRequestHandler handler,
                 std::function<void(const std::string&)> log)
    : fConfig(std::move(config)), fHandler(std::move(handler)), fLog(std::move(log)) {}

TServer::~TServer() {
  Stop();
}

void TServer::Log(const std::string& line) const {
  if (fLog) fLog(line);
}

void TServer::Start() {
  fListener.Listen(fConfig.Host, fConfig.Port);
  fStopping = false;
  for (int i = 0; i < fConfig.WorkerCount; ++i) fWorkers.emplace_back([this] { WorkerLoop(); });
  fAcceptThread = std::thread([this] { AcceptLoop(); });
  Log("listening on " + Endpoint(fConfig.Host, fListener.Port()));
}

void TServer::Stop() {
  if (fStopping.exchange(true)) return;
  fListener.Close();
  if (fAcceptThread.joinable()) fAcceptThread.join();
  {
    std::unique_lock<std::mutex> lock(fSessionsLock);
    for (auto& s : fSessions) s->Close();
    // Reader threads see their socket closed within about 100 ms.
    fSessionsDone.wait_for(lock, std::chrono::seconds(5), [this] { return fSessions.empty(); });
  }
  fQueueCond.notify_all();
  for (auto& w : fWorkers)
    if (w.joinable()) w.join();
  fWorkers.clear();
}

int32_t TServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(fSessionsLock);
  return static_cast<int32_t>(fSessions.size());
}

void TServer::AcceptLoop() {
  while (!fStopping) {
    std::unique_ptr<TTCPBlockSocket> socket = fListener.Accept(200);
    if (!socket) continue;
    socket->SetNoDelay(true);
    auto session = std::make_shared<TServerSession>(std::move(socket), fNextSession++);
    {
      std::lock_guard<std::mutex> lock(fSessionsLock);
      if (static_cast<int32_t>(fSessions.size()) >= fConfig.MaxConnections) {
        Log("connection from " + session->PeerText() + " refused: too many connections");
        session->Close();
        continue;
      }
      fSessions.push_back(session);
    }
    std::thread([this, session] { Serve(session); }).detach();
  }
}

void TServer::Serve(std::shared_ptr<TServerSession> session) {
  if (Welcome(*session)) ReadFrames(session);
  session->Close();
  Log("connection " + std::to_string(session->Number()) + " closed");
  std::lock_guard<std::mutex> lock(fSessionsLock);
  fSessions.remove(session);
  fSessionsDone.notify_all();
}

bool TServer::Welcome(TServerSession& s) {
  uint8_t welcome[kWelcomePackSize];
  TTCPBlockSocket& sock = *s.fSocket;
  if (sock.RecvBufferEx(welcome, kWelcomePackSize, fConfig.WelcomeTimeoutMs) != kWelcomePackSize)
    return false;
  TWelcomePackInfo info;
  if (!ParseWelcomePack(welcome, sizeof welcome, info)) {
    Log("connection " + std::to_string(s.Number()) + " from " + s.PeerText() +
        ": not a channel client");
    return false;
  }
  s.fClientID = info.ClientId;
  s.fClientOptions = info.CmdOptions.Options;
  Log("connection " + std::to_string(s.Number()) + " from " + s.PeerText() + " client " +
      info.ClientId.ToString() + " gate " + std::to_string(info.CmdOptions.Options.ServerGateID));
  TOptions options;
  options.ServerGateID = fConfig.ServerGateID;
  options.ServerInsideIP = AnsiString(sock.GetLocalSinIP());
  options.ServerInsidePort = static_cast<uint16_t>(sock.GetLocalSinPort());
  options.ServerOutsideIP = options.ServerInsideIP;
  options.ServerOutsidePort = options.ServerInsidePort;
  options.PcOutsideIP = AnsiString(sock.GetRemoteSinIP());
  options.PcOutsidePort = static_cast<uint16_t>(sock.GetRemoteSinPort());
  return s.SendFrame(EncodeConnectionAnswer(info.ClientId, options));
}

bool TServer::ReadFrames(const std::shared_ptr<TServerSession>& s) {
  TTCPBlockSocket& sock = *s->fSocket;
  int32_t idleMs = 0;
  int32_t pingId = 0;
  std::vector<uint8_t> discard;
  while (!fStopping) {
    uint8_t head[kSendPackHeadSize];
    const int32_t got = sock.RecvBufferEx(head, kCommHeadSize, fConfig.PingIntervalMs);
    if (got == 0 && sock.LastError() == kSocketTimeoutError) {
      idleMs += fConfig.PingIntervalMs;
      if (idleMs >= fConfig.IdleTimeoutMs) {
        Log("connection " + std::to_string(s->Number()) + " idle, closed");
        return false;
      }
      s->SendHead(CmdPing, ++pingId, 0);
      continue;
    }
    if (got != kCommHeadSize) return false;
    idleMs = 0;
    const TCMDCommHead h = DecodeCommHead(head);
    if (h.CMD == CmdPing) {
      s->SendHead(CmdPingReply, h.Value, h.ExtByte);
      continue;
    }
    if (h.CMD == CmdPingReply) continue;
    if (h.CMD != CmdPackData) {
      Log("connection " + std::to_string(s->Number()) + ": unknown command " +
          std::to_string(h.CMD));
      return false;
    }
    if (sock.RecvBufferEx(head + kCommHeadSize, kSendPackHeadSize - kCommHeadSize,
                          kFrameReadTimeoutMs) != kSendPackHeadSize - kCommHeadSize)
      return false;
    const TSendPackHead ph = DecodeSendPackHead(head);
    if (ph.PackFlag != kPackFlag || ph.PackSize < 0 || ph.BlockSize < kMinBlockSize) {
      Log("connection " + std::to_string(s->Number()) + ": malformed frame head");
      return false;
    }
    const int64_t wire = ClientFrameBodyWireSize(ph.PackSize, ph.BlockSize);
    if (ph.PackSize > fConfig.MaxMessageSize) {
      // Refuse, but keep the connection: skip the body when it is of a size worth reading past.
      if (wire > 4LL * fConfig.MaxMessageSize) return false;
      discard.resize(65536);
      for (int64_t left = wire; left > 0;) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, 65536));
        if (sock.RecvBufferEx(discard.data(), n, kFrameReadTimeoutMs) != n) return false;
        left -= n;
      }
      Log("connection " + std::to_string(s->Number()) + ": request " + std::to_string(ph.DataID) +
          " of " + std::to_string(ph.PackSize) + " bytes refused (too large)");
      s->SendHead(ScCmdNoAck, ph.DataID, kNoAckTooLarge);
      continue;
    }
    TServerRequest request;
    request.DataID = ph.DataID;
    request.ExtByte = ph.ExtByte;
    request.Body.resize(static_cast<size_t>(wire));
    if (wire > 0 && sock.RecvBufferEx(request.Body.data(), static_cast<int32_t>(wire),
                                      kFrameReadTimeoutMs) != wire)
      return false;
    request.Body.resize(static_cast<size_t>(ph.PackSize));  // the filler of a short last block goes
    {
      std::lock_guard<std::mutex> lock(fQueueLock);
      if (static_cast<int32_t>(fQueue.size()) >= fConfig.MaxQueuedRequests) {
        s->SendHead(ScCmdNoAck, ph.DataID, kNoAckQueueFull);
        continue;
      }
      fQueue.push_back(Job{s, std::move(request)});
    }
    fQueueCond.notify_one();
  }
  return true;
}

void TServer::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(fQueueLock);
      fQueueCond.wait(lock, [this] { return fStopping || !fQueue.empty(); });
      if (fQueue.empty()) return;  // stopping and nothing left
      job = std::move(fQueue.front());
      fQueue.pop_front();
    }
    if (job.session->Closed()) continue;
    try {
      std::optional<std::vector<uint8_t>> reply = fHandler(*job.session, job.request);
      if (reply)
        job.session->SendFrame(EncodeServerDataFrame(job.request.DataID, job.request.ExtByte,
                                                     reply->data(),
                                                     static_cast<int32_t>(reply->size())));
    } catch (const std::exception& e) {
      Log("connection " + std::to_string(job.session->Number()) + ": request " +
          std::to_string(job.request.DataID) + " failed: " + e.what());
      job.session->Close();
    }
  }
}

}  // namespace tolvex::server
