// TROIOCPClientTCPChannel: the transport the service proxies use. It owns one client worker and
// its socket adapter, starts and stops the worker's threads when activated, sends each request as
// a data frame with a fresh DataID, waits for the matching reply through a waiting request, and
// routes every data frame the server sends.
//
// Use (the data module's way):
//   TROIOCPClientTCPChannel ch;            // Host 127.0.0.1, Port 8095, not active
//   ch.SetHost("server:12001");            // host and port in one text
//   ch.ConnectionWaitTimeout = 5000; ch.SetPingSecs(6);
//   ch.SetActive(true);                     // the client thread connects and greets
//   ch.WaitForActive(5000);                 // optional: until the receive loop runs
//   ... proxies call Dispatch (TROTransportChannel) from any thread ...
//   ch.SetActive(false);                    // stops and joins the client thread (~1 s at most)
// A remote call that fails in the channel (no connection, send failure, time-out, refusal,
// server exception) raises EAbort; the reason is in LastErrorStr(). A send that fails or stalls
// (the server stopped reading: no progress for RequestTimeout) ends its call at once and drops the
// connection for the reconnect to take over. When a receive pass ends for a reason the server
// caused, LastErrorStr() names it too ("(time)ReceiveStop_08: ..."; the worker's log keeps its
// short codes "01" .. "10").
//
// Threads: SetActive, the property setters and the destructor belong to the owning thread and
// must not be called from the channel's own threads or events. Dispatch may run on several
// threads at once. Events marked "worker thread" run on the client thread; "Asyn" events run on
// the process-wide thread pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "channel/channel_worker.h"
#include "channel/super_connection.h"
#include "platform/rpc/transport_channel.h"
#include "support/memory_stream.h"
#include "wire/wire_protocol.h"

namespace tolvex {

class TROIOCPBaseTCPChannel;

using TChannelNotifyEvent = std::function<void(TROIOCPBaseTCPChannel* Sender)>;
using TNotServerCanConnectEvent =
    std::function<void(TROIOCPBaseTCPChannel* Sender, bool& aRetry, bool IsReconnect)>;
using TClientSendCmdOptionsEvent =
    std::function<void(TROIOCPBaseTCPChannel* Sender, TCmdOptions& CmdOptions)>;

// One alternative server.
class ThServerLocator {
 public:
  std::string Name;
  // True only when enabled and Host is not empty and Port is above 0.
  bool Enabled() const { return fEnabled && !fHost.empty() && fPort > 0; }
  bool StoredEnabled() const { return fEnabled; }
  void SetEnabled(bool v) { fEnabled = v; }
  const std::string& Host() const { return fHost; }
  void SetHost(const std::string& v);  // trimmed
  int32_t Port() const { return fPort; }
  void SetPort(int32_t v) {
    if (v >= 0) fPort = v;
  }
  // "host[:port][(Disabled)]", "!NotHost!" for an empty host.
  std::string DisplayName() const;

 private:
  bool fEnabled = true;
  std::string fHost;
  int32_t fPort = 0;
};

class ThServerLocatorCollection {
 public:
  ThServerLocator& Add();
  ThServerLocator& Insert(int aIndex);
  int IndexOf(const ThServerLocator* aItem) const;
  void EnableAll();
  void DisableAll();
  ThServerLocator& Items(int i) { return *fItems.at(static_cast<size_t>(i)); }
  const ThServerLocator& Items(int i) const { return *fItems.at(static_cast<size_t>(i)); }
  int Count() const { return static_cast<int>(fItems.size()); }
  void Clear() { fItems.clear(); }
  void Assign(const ThServerLocatorCollection& aSource);

 private:
  std::vector<std::unique_ptr<ThServerLocator>> fItems;
};

// The platform's encryption settings; activation forces the method to none.
enum TROEncryptionMethod { tetNone, tetDES, tetBlowfish, tetRijndael };
struct TROEncryption {
  TROEncryptionMethod EncryptionMethod = tetNone;
  std::string EncryptionSendKey;
  std::string EncryptionRecvKey;
  bool UseCompression = false;
};

class TROIOCPBaseTCPChannel : public TROTransportChannel {
 public:
  ~TROIOCPBaseTCPChannel() override;

  // ---- activation ----
  // Stops a running client thread and waits for it (no lock is held while waiting), then starts a
  // new one when Value. Calls from several threads are served one after the other.
  void SetActive(bool Value);
  bool Active() const { return fActive.load(); }
  // Waits in 50 ms steps (serving the main thread's synchronize queue) until the receive loop
  // runs, MidSecond ms passed or the client thread stopped connecting; deactivates when not
  // connected afterwards. Returns Connected().
  bool WaitForActive(uint32_t MidSecond);
  bool Connected() const { return fClient->fConnected.load(); }
  TROSCState State() const { return fState.load(); }
  void SetState(TROSCState aState) { fState.store(aState); }

  // ---- endpoint ----
  // Trimmed; "host:port" sets both (a port that is not a number raises EConvertError), a text
  // without ":" sets only the host. Ignored while active and loading.
  void SetHost(const std::string& Value);
  std::string GetHost() const;
  void SetPort(int32_t Value);
  int32_t GetPort() const { return fPort.load(); }
  // 3 .. 60, else raises Exception "PingSecs has to be between 3 and 60"; also sets the worker's
  // ping frequency and time-out.
  void SetPingSecs(int32_t Value);
  int32_t PingSecs() const { return fPingSecs.load(); }
  // Switches to the first enabled server of ServerList after disabling the current one.
  void SelectNextServer(bool& found);
  // Copies aList; the server in use is forgotten.
  void SetServerList(const ThServerLocatorCollection& aList);
  // A copy of the list (with the enabled flags as failover left them); change it through
  // SetServerList.
  ThServerLocatorCollection ServerList() const;
  int ServerCount() const;
  // Copies settings and events from another channel of this kind, then activates like it.
  void Assign(const TROIOCPBaseTCPChannel& aSource);

  // ---- read-only state ----
  TGUID GetClientID() const { return fClient->fClientID; }
  std::string GetOutsideIP() const;
  uint16_t GetOutsidePort() const;
  std::string GetClientAddress() { return fBaseSuperConnection->GetClientAddress(); }
  std::string LastErrorStr() const;
  std::string MessageName() const;
  uint32_t LastSetActiveTime() const { return fLastSetActiveTime.load(); }
  int32_t DeadCode() const { return fClient->fDeadCode.load(); }

  TROPcClientWorker& Worker() { return *fClient; }
  TROBaseSuperConnection& BaseSuperConnection() { return *fBaseSuperConnection; }
  void TimeOutAllWaitingRequests() {}
  void CheckProperties() override {}

  // ---- called by the worker: it asks, the channel keeps its own state ----
  // Routes one received data frame (takes the stream); false when it answered nothing (also when
  // routing raised: the frame is then logged and dropped).
  bool ReceivedPackage(int32_t DataID, std::unique_ptr<ThMemoryStream> aStream, uint8_t ExtByte);
  bool Destroying() const { return fDestroying.load(); }
  bool Loading() const { return fLoading; }
  void SetLoading(bool v) { fLoading = v; }
  std::string OriginHost() const;
  int32_t OriginPort() const;
  // The connection is given up: state scNotConnected, Active false.
  void SetInactive();
  // Active, AutoReconnect on and not being destroyed.
  bool MayReconnect() const;
  // After a failed connect: true to try again at once. IsReconnect false (the first connect):
  // the next enabled server of ServerList, else OnNotServerCanConnect decides (default no).
  // IsReconnect true (the reconnect loop): an empty ServerList always tries again; otherwise the
  // next enabled server, else OnNotServerCanConnect decides (default yes) and every server is
  // enabled again, starting over at the first activation's host and port (or the first server).
  // An exception of the event counts as no.
  bool FailOver(bool IsReconnect);
  // The delay schedule of the reconnect loop: each failed attempt adds 2 s (saturating); past 30 s
  // it starts over at aStart, the delay in force when the loop began.
  static int32_t NextReconnectDelay(int32_t aCurrent, int32_t aStart);
  void ReconnectFailed(int32_t aStart) {
    ReconnectDelay.store(NextReconnectDelay(ReconnectDelay.load(), aStart));
  }
  void ReconnectSucceeded(int32_t aStart) { ReconnectDelay.store(aStart); }
  // How many one-"second" waits come before the next reconnect attempt (at least 1).
  int32_t ReconnectWaitSteps() const;
  // A receive pass ended for a reason the server caused: stored in LastErrorStr.
  void ReceiveStopped(TReceiveStop aStop, const std::string& aDetail);
  // Queues an event to the thread pool, bound to this channel (dropped while closing).
  void QueueEvent(const TChannelNotifyEvent& aEvent);

  // ---- published properties (set them before activating) ----
  std::atomic<uint32_t> RequestTimeout{60000};
  std::atomic<bool> AutoReconnect{true};
  std::atomic<int32_t> ReconnectDelay{2000};
  std::atomic<int32_t> MaxPackageSize{kDefaultMaxPackageSize};
  std::atomic<int32_t> ConnectionWaitTimeout{10000};
  std::atomic<bool> SaveLogs{false};
  std::string SaveLogFlagName;
  std::string SaveLogFlagValue;
  std::atomic<bool> IsHttpProxy{false};
  std::atomic<int32_t> PcVersion{0};
  TROEncryption Encryption;

  TChannelNotifyEvent OnConnected;
  TChannelNotifyEvent OnConnectedAsyn;
  TChannelNotifyEvent OnReConnected;
  TChannelNotifyEvent OnReConnectedAsyn;
  TChannelNotifyEvent OnDisconnected;
  TChannelNotifyEvent OnDisconnectedAfterAsyn;
  TNotServerCanConnectEvent OnNotServerCanConnect;
  TChannelNotifyEvent OnNotConnectForDispatchAsyn;
  TClientSendCmdOptionsEvent OnClientSendCmdOptions;
  TROProgressEvent OnProgress;

  // A number unique to this channel object in the process (part of the log name).
  const int32_t fChannelNumber;
  bool fWaitRequestIfInRecBytesNotTimeOut = true;

 protected:
  explicit TROIOCPBaseTCPChannel(std::unique_ptr<TROBaseSuperConnection> aConnection);

  void BeforeDispatch(TROMessage& message) override;
  void IntDispatch(TStream& request, TStream& response) override;
  std::unique_ptr<TStream> CreateStream() override;
  void SetLastErrorStr(const std::string& aText);

 private:

  struct TLife {
    std::shared_mutex Lock;
    bool Alive = true;
  };
  std::shared_ptr<TLife> fLife = std::make_shared<TLife>();

  std::unique_ptr<TROBaseSuperConnection> fBaseSuperConnection;
  std::unique_ptr<TROPcClientWorker> fClient;
  TThreadPtr<TROClientThread> fWorkerThread;
  TThreadPtr<TROClientSendThread> fSenderThread;
  // Guards the thread pointers and activation. Never held while waiting for a thread: the one
  // call that stops the client thread sets fStopping and waits outside; others wait for
  // fActiveChanged.
  std::mutex fActiveLock;
  std::condition_variable fActiveChanged;
  bool fStopping = false;
  std::atomic<bool> fActive{false};
  std::atomic<TROSCState> fState{scNotConnected};
  std::atomic<bool> fDestroying{false};
  bool fLoading = false;
  mutable std::mutex fEndpointLock;  // fHost, fOriginHost, fCurrentServer, fServerList use
  std::string fHost = "127.0.0.1";
  std::atomic<int32_t> fPort{8095};
  std::string fOriginHost;
  int32_t fOriginPort = 0;
  int fCurrentServer = -1;  // index into fServerList of the server in use
  ThServerLocatorCollection fServerList;
  std::atomic<int32_t> fPingSecs{60};
  std::atomic<uint32_t> fLastSetActiveTime{0};
  mutable std::mutex fErrorLock;
  std::string fLastErrorStr;
  std::string fMessageName;
};

class TROIOCPClientTCPChannel : public TROIOCPBaseTCPChannel {
 public:
  // The adapter is a TROSynapseClientSuperConnection over a new socket.
  TROIOCPClientTCPChannel();
  TTCPBlockSocket& GetClient();
};

}  // namespace tolvex
