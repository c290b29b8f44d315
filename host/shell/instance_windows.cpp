// Single instance: a loopback listener that is never accepted on.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "shell.h"

namespace {
SOCKET listener = INVALID_SOCKET;
bool winsockStarted = false;
}  // namespace

bool openInstanceListener(int port) {
  if (listener != INVALID_SOCKET) return false;
  if (!winsockStarted) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    winsockStarted = true;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // No SO_REUSEADDR and no SO_EXCLUSIVEADDRUSE: a second plain bind of the address fails.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, SOMAXCONN) != 0) {
    closesocket(s);
    return false;
  }
  listener = s;
  return true;
}

void closeInstanceListener() {
  if (listener == INVALID_SOCKET) return;
  closesocket(listener);
  listener = INVALID_SOCKET;
}
