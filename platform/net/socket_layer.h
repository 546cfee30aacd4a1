// The process-wide start-up of the system's socket library. Windows Sockets must be started
// (version 2.2) before any socket call of the process and cleaned up after the last; elsewhere
// both are no-ops. Calls nest: each start-up is matched by one shut-down.
#pragma once

#include <cstdint>

namespace tolvex {

// Raises ESocketError "加载 ws2_32.dll 失败!" when the library cannot be started.
void SocketLayerStartup();
void SocketLayerShutdown();

// An IPv4 socket address in host-independent form (what the socket layer keeps of a bound
// socket): the address and the port in network byte order, as the system stores them.
struct TInet4Address {
  uint32_t Address = 0;
  uint16_t Port = 0;
};

// Closes a socket handle of this process (kInvalidSocket is ignored).
void CloseSocketHandle(int handle);

}  // namespace tolvex
