#include "support/win_socket.h"

#include <unistd.h>

namespace tolvex {

TWinSocket* WinSocket = nullptr;

TWinSocket::~TWinSocket() {
  if (RunOneSocket >= 0) ::close(RunOneSocket);
}

void WinSocketStartup() {
  if (WinSocket == nullptr) WinSocket = new TWinSocket();
}

void WinSocketShutdown() {
  delete WinSocket;
  WinSocket = nullptr;
}

}  // namespace tolvex
