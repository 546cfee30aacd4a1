/*
 * Creates the single TWinSocket after starting the socket layer, and deletes it before stopping
 * that layer; repeated calls do nothing.
 */
#include "support/win_socket.h"

namespace tolvex {

TWinSocket* WinSocket = nullptr;

TWinSocket::~TWinSocket() {
  CloseSocketHandle(RunOneSocket);
}

void WinSocketStartup() {
  if (WinSocket != nullptr) return;
  SocketLayerStartup();
  WinSocket = new TWinSocket();
}

void WinSocketShutdown() {
  if (WinSocket == nullptr) return;
  delete WinSocket;
  WinSocket = nullptr;
  SocketLayerShutdown();
}

}  // namespace tolvex
