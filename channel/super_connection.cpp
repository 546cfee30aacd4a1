/*
 * Implements the socket adapter over a blocking TCP socket. Reads take their wait from the owner
 * worker: PingFrequency for frame heads, PingTimeout for other reads, and twice PingTimeout for
 * the Ex and Some reads. Without an owner they use fixed defaults. Every write goes through Send
 * with the atomic write time-out. Error text is kept under a mutex for GetErrorInfo. Failures
 * raise ESocketError, except in TryRead, which returns false and keeps partly read bytes in
 * fPartial for the next call.
 */
#include "channel/super_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text/ansi_string.h"

namespace tolvex {

TROSynapseSuperConnection::TROSynapseSuperConnection(std::unique_ptr<TTCPBlockSocket> connection,
                                                     bool freeOnDestroy)
    : fConnection(std::move(connection)), fFreeOnDestroy(freeOnDestroy) {
  // A null socket is replaced with a new one, so fConnection is never null for the other methods.
  if (!fConnection) fConnection = std::make_unique<TTCPBlockSocket>();
}

TROSynapseSuperConnection::~TROSynapseSuperConnection() {
  // A socket that is not ours to free stays alive with its owner.
  if (!fFreeOnDestroy) (void)fConnection.release();
}

int32_t TROSynapseSuperConnection::PingFrequencyMs() const {
  // Without an owner, a head read waits 60000 ms.
  return FOwner != nullptr ? FOwner->GetPingFrequency() : 60000;
}

int32_t TROSynapseSuperConnection::PingTimeoutMs() const {
  // Without an owner, other reads wait 90000 ms.
  return FOwner != nullptr ? FOwner->GetPingTimeout() : 90000;
}

void TROSynapseSuperConnection::SetErrorInfo(std::string text) {
  std::lock_guard<std::mutex> g(fErrorInfoLock);
  sErrorInfo = std::move(text);
}

std::string TROSynapseSuperConnection::GetErrorInfo() {
  std::lock_guard<std::mutex> g(fErrorInfoLock);
  return sErrorInfo;
}

void TROSynapseSuperConnection::CheckError(const char* name) {
  const int code = fConnection->LastError();
  if (code == 0) return;
  std::string text = std::string(name) + ": " + fConnection->LastErrorDesc();
  SetErrorInfo(text);
  throw ESocketError(code, text);
}

bool TROSynapseSuperConnection::TryRead(void* aBuf, int32_t aLen) {
  return TryReadWithin(aBuf, aLen, PingFrequencyMs());
}

bool TROSynapseSuperConnection::TryReadWithin(void* aBuf, int32_t aLen, int32_t aWaitMs) {
  auto* out = static_cast<uint8_t*>(aBuf);
  // What an earlier call kept comes first; a head split by a pause is completed, not re-read.
  const int32_t kept = std::min(static_cast<int32_t>(fPartial.size()), std::max(aLen, 0));
  if (kept > 0) std::memcpy(out, fPartial.data(), static_cast<size_t>(kept));
  fPartial.erase(fPartial.begin(), fPartial.begin() + kept);
  int32_t got = kept;
  // The socket is asked only for the bytes still missing, within aWaitMs.
  if (got < aLen) got += fConnection->RecvBufferEx(out + got, aLen - got, aWaitMs);
  // The error text is recorded after every read, including a successful one.
  SetErrorInfo("TryReadByte: " + fConnection->LastErrorDesc());
  if (got == aLen) return true;
  // Only a time-out leaves a connection worth reading on; the bytes wait for the next call.
  if (got > 0 && fConnection->LastError() == kSocketTimeoutError)
    fPartial.insert(fPartial.begin(), out, out + got);
  return false;
}

int32_t TROSynapseSuperConnection::ReadBuffer(void* Data, int32_t Len) {
  const int32_t got = fConnection->RecvBufferEx(Data, Len, PingTimeoutMs());
  // CheckError raises on any error, time-out included, so a short read never returns normally.
  CheckError("ReadBuffer");
  return got;
}

uint8_t TROSynapseSuperConnection::ReadByte() {
  return fConnection->RecvByte(PingTimeoutMs());
}

std::string TROSynapseSuperConnection::ReadString(int32_t aLen) {
  std::string bytes = fConnection->RecvBufferStr(aLen, PingTimeoutMs());
  CheckError("ReadAnsiString");
  // The ANSI bytes are converted to UTF-8 only after the error check has passed.
  return AnsiToUtf8(std::string_view(bytes));
}

int32_t TROSynapseSuperConnection::ReadInteger() {
  const int32_t v = fConnection->RecvInteger(PingTimeoutMs());
  CheckError("ReadInteger");
  return v;
}

void TROSynapseSuperConnection::CheckErrorButTimeout() {
  const int code = fConnection->LastError();
  if (code == 0 || code == kSocketTimeoutError) return;
  std::string text = "ReadBufferEx: " + fConnection->LastErrorDesc();
  SetErrorInfo(text);
  throw ESocketError(code, text);
}

int32_t TROSynapseSuperConnection::ReadBufferEx(void* Data, int32_t Len) {
  // Waits twice PingTimeout and lets a time-out through, returning the short count.
  const int32_t got = fConnection->RecvBufferEx(Data, Len, PingTimeoutMs() * 2);
  CheckErrorButTimeout();
  return got;
}

int32_t TROSynapseSuperConnection::ReadBufferSome(void* Data, int32_t Len) {
  const int32_t got = fConnection->RecvSome(Data, Len, PingTimeoutMs() * 2);
  CheckErrorButTimeout();
  return got;
}

void TROSynapseSuperConnection::Send(const char* name, const void* Data, int32_t Len) {
  // Nothing is sent for a zero or negative length.
  if (Len <= 0) return;
  if (fConnection->SendBuffer(Data, Len, fWriteTimeoutMs.load()) == Len) return;
  const int code = fConnection->SendError();
  // When the socket reports no send error, the message uses the text for ECONNRESET, while the
  // exception keeps code 0.
  std::string text = std::string(name) + ": " + SocketErrorText(code != 0 ? code : ECONNRESET);
  SetErrorInfo(text);
  throw ESocketError(code, text);
}

void TROSynapseSuperConnection::WriteByte(uint8_t aValue) {
  Send("WriteByte", &aValue, 1);
}

void TROSynapseSuperConnection::WriteBuffer(const void* Data, int32_t Len) {
  Send("WriteBuffer", Data, Len);
}

void TROSynapseSuperConnection::WriteString(const std::string& AStr) {
  const std::string bytes = Utf8ToAnsi(AStr).bytes();
  Send("WriteString", bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TROSynapseSuperConnection::WriteInteger(int32_t aValue) {
  uint8_t b[4];
  const auto u = static_cast<uint32_t>(aValue);
  // Byte i takes bits 8i to 8i+7, so 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  Send("WriteInteger", b, 4);
}

void TROSynapseSuperConnection::WriteBufferEx(const void* Data, int32_t Len) {
  Send("WriteBufferEx", Data, Len);
}

void TROSynapseSuperConnection::WritePackEx(int32_t /*DataId*/, const void* Data, int32_t Len) {
  // Short blocks are padded to 6 bytes. Len 2 sends its two bytes and then four zeros; a Len of 0
  // or less sends six zeros.
  if (Len < 6) {
    uint8_t block[6] = {};
    if (Len > 0) std::memcpy(block, Data, static_cast<size_t>(Len));
    Send("WritePackEx", block, 6);
  } else {
    Send("WritePackEx", Data, Len);
  }
}

void TROSynapseSuperConnection::Disconnect() {
  fConnection->CloseSocket();
}

void TROSynapseSuperConnection::SetNagle() {
  fConnection->SetNoDelay(true);
}

bool TROSynapseSuperConnection::isConnected() {
  // Connected only means that a socket handle is open; it does not mean the peer is still
  // reachable.
  return fConnection->Socket() != kInvalidSocket;
}

std::string TROSynapseSuperConnection::GetClientAddress() {
  // The IP and the port are joined by four blanks.
  return fConnection->GetRemoteSinIP() + "    " + std::to_string(fConnection->GetRemoteSinPort());
}

bool TROSynapseSuperConnection::isTimeoutError() {
  return fConnection->LastError() == kSocketTimeoutError;
}

void TROSynapseClientSuperConnection::Client_Connect(const std::string& aHost, int32_t aPort) {
  RemoteIP = aHost;
  RemotePort = aPort;
  // Partial head bytes from an earlier connection are dropped before the new connect.
  ForgetPartial();
  // Without an owner, a connect may take 6000 ms.
  fConnection->SetConnectionTimeout(FOwner != nullptr ? FOwner->PcConnectionTimeOut() : 6000);
  fConnection->Connect(aHost, std::to_string(aPort));
  const int code = fConnection->LastError();
  // A connect error is raised with the socket's description but is not stored as error info.
  if (code != 0) throw ESocketError(code, fConnection->LastErrorDesc());
}

}  // namespace tolvex
