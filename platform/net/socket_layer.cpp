/*
 * Counts nested start-ups of the system socket library under one mutex. On Windows the first
 * start-up loads Windows Sockets 2.2 and the last matching shut-down cleans it up; elsewhere only
 * the count moves.
 */
#include "platform/net/socket_layer.h"

#include <mutex>

#include "platform/net/tcp_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace tolvex {

namespace {
std::mutex gLock;
// Start-ups not yet matched by a shut-down.
int gStarted = 0;
}  // namespace

#ifdef _WIN32

void SocketLayerStartup() {
  std::lock_guard<std::mutex> g(gLock);
  if (gStarted == 0) {
    WSADATA data{};
    const int r = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (r != 0) throw ESocketError(r, "加载 ws2_32.dll 失败!");
    // A library that offers another version is cleaned up at once; the throw skips the increment,
    // so nothing stays started.
    if (data.wVersion != MAKEWORD(2, 2)) {
      ::WSACleanup();
      throw ESocketError(WSAVERNOTSUPPORTED, "加载 ws2_32.dll 失败!");
    }
  }
  ++gStarted;
}

void SocketLayerShutdown() {
  std::lock_guard<std::mutex> g(gLock);
  // An extra shut-down is ignored, so the count never goes below zero.
  if (gStarted == 0) return;
  if (--gStarted == 0) ::WSACleanup();
}

void CloseSocketHandle(int handle) {
  if (handle != kInvalidSocket) ::closesocket(static_cast<SOCKET>(static_cast<unsigned>(handle)));
}

#else

void SocketLayerStartup() {
  std::lock_guard<std::mutex> g(gLock);
  ++gStarted;
}

void SocketLayerShutdown() {
  std::lock_guard<std::mutex> g(gLock);
  if (gStarted > 0) --gStarted;
}

void CloseSocketHandle(int handle) {
  if (handle != kInvalidSocket) ::close(handle);
}

#endif

}  // namespace tolvex
