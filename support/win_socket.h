// The socket layer's process-wide start-up and its single TWinSocket instance.
//
// Start-up starts the system's socket library (Windows Sockets 2.2 on Windows; nothing to start
// elsewhere) and creates the instance. The client uses none of the accept extension functions,
// so none are looked up. The system-wide TCP parameters are left alone: a desktop process never
// changes system-wide network settings.
#pragma once

#include "platform/net/socket_layer.h"

namespace tolvex {

class TWinSocket {
 public:
  TWinSocket() = default;
  TWinSocket(const TWinSocket&) = delete;
  TWinSocket& operator=(const TWinSocket&) = delete;
  // Closes RunOneSocket when it exists.
  ~TWinSocket();

  int RunOneSocket = -1;  // an optional single bound socket (none unless created)
  TInet4Address FSockAddr{};
};

// The single instance; nullptr outside start-up .. shut-down.
extern TWinSocket* WinSocket;

// Run once per process by the start-up routine, before the other process-wide objects, and
// undone after them. Start-up raises ESocketError "加载 ws2_32.dll 失败!" when the socket library
// cannot be started.
void WinSocketStartup();
void WinSocketShutdown();

}  // namespace tolvex
