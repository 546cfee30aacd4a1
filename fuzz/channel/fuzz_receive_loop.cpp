// Server bytes into the client's real receive path: the fuzz input is what the server sends after
// a successful greeting, fed through an in-memory socket adapter into the worker's receive loop
// (frame heads, lengths, bodies, options, pings, routing of replies and pushes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/tcp_channel.h"
#include "channel/waiting_request.h"
#include "wire/wire_protocol.h"

using namespace tolvex;

namespace {

// Reads come from the input; a read past its end is a closed connection. Writes are dropped.
class TMemoryConnection : public TROBaseSuperConnection {
 public:
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  size_t At = 0;
  bool Connected = true;
  bool Failed = false;

  int32_t Take(void* buf, int32_t len) {
    if (!Connected || len <= 0) return 0;
    const size_t n = std::min(static_cast<size_t>(len), Size - At);
    if (n > 0) std::memcpy(buf, Data + At, n);
    At += n;
    Failed = n < static_cast<size_t>(len);
    return static_cast<int32_t>(n);
  }
  void Check(int32_t got, int32_t len) {
    if (got != len) throw Exception("closed");
  }
  bool TryRead(void* aBuf, int32_t aLen) override { return Take(aBuf, aLen) == aLen; }
  int32_t ReadBuffer(void* Data, int32_t Len) override {
    const int32_t n = Take(Data, Len);
    Check(n, Len);
    return n;
  }
  uint8_t ReadByte() override {
    uint8_t b = 0;
    Take(&b, 1);
    return b;
  }
  std::string ReadString(int32_t aLen) override {
    std::string s(static_cast<size_t>(std::max(aLen, 0)), '\0');
    Check(Take(s.data(), aLen), aLen);
    return s;
  }
  int32_t ReadInteger() override {
    uint8_t b[4];
    Check(Take(b, 4), 4);
    return GetInt32(b);
  }
  void WriteByte(uint8_t) override {}
  void WriteBuffer(const void*, int32_t) override {}
  void WriteString(const std::string&) override {}
  void WriteInteger(int32_t) override {}
  void Disconnect() override { Connected = false; }
  void SetNagle() override {}
  bool isConnected() override { return Connected; }
  std::string GetClientAddress() override { return "fuzz    0"; }
  bool isTimeoutError() override { return false; }
  void Client_Connect(const std::string&, int32_t) override {}
  int32_t ReadBufferEx(void* Data, int32_t Len) override {
    const int32_t n = Take(Data, Len);
    if (n == 0) throw Exception("closed");
    return n;
  }
  void WriteBufferEx(const void*, int32_t) override {}
  void WritePackEx(int32_t, const void*, int32_t) override {}
  std::string GetErrorInfo() override { return "fuzz"; }
};

class TFuzzChannel : public TROIOCPBaseTCPChannel {
 public:
  TFuzzChannel() : TROIOCPBaseTCPChannel(std::make_unique<TMemoryConnection>()) {}
  TMemoryConnection& Memory() { return static_cast<TMemoryConnection&>(BaseSuperConnection()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    CreateWaitingRequestList();
    return true;
  }();
  (void)started;
  TFuzzChannel ch;
  ch.MaxPackageSize.store(1 << 20);
  ch.AutoReconnect.store(false);
  // Two calls wait for DataIDs 1 and 2, so replies can be matched.
  auto r1 = TROWaitingRequest::Create(1);
  auto r2 = TROWaitingRequest::Create(2);
  WaitingRequestList->AddObject("1", r1);
  WaitingRequestList->AddObject("2", r2);
  ch.Memory().Data = data;
  ch.Memory().Size = size;
  ch.Worker().DoExecute();  // returns when the input is used up (the connection "closes")
  WaitingRequestList->Remove(r1.get());
  WaitingRequestList->Remove(r2.get());
  return 0;
}
