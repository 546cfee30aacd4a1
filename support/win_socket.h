// The socket layer's process-wide start-up and its single TWinSocket instance.
//
// On this platform the socket library needs no start-up call and there are no accept extension
// functions to obtain, so start-up only creates the instance; it cannot fail. The system-wide TCP
// parameters are left alone: a desktop process never changes system-wide network settings here.
#pragma once

#include <netinet/in.h>

namespace tolvex {

class TWinSocket {
 public:
  TWinSocket() = default;
  TWinSocket(const TWinSocket&) = delete;
  TWinSocket& operator=(const TWinSocket&) = delete;
  // Closes RunOneSocket when it exists.
  ~TWinSocket();

  int RunOneSocket = -1;  // an optional single bound socket (none unless created)
  sockaddr_in FSockAddr{};
};

// The single instance; nullptr outside start-up .. shut-down.
extern TWinSocket* WinSocket;

// Run once per process by the start-up routine, before the other process-wide objects, and
// undone after them.
void WinSocketStartup();
void WinSocketShutdown();

}  // namespace tolvex
