// Single instance on Linux: a loopback listener that a second process cannot bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "shell.h"

namespace {
std::atomic<int> listener{-1};
}

bool openInstanceListener(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Deliberately no SO_REUSEADDR or SO_REUSEPORT: a second bind must fail.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    close(fd);
    return false;
  }
  const int previous = listener.exchange(fd);
  if (previous >= 0) close(previous);
  return true;
}

void closeInstanceListener() {
  const int fd = listener.exchange(-1);
  if (fd >= 0) close(fd);
}
