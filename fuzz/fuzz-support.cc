#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz-input.h"

namespace xo_fuzz {

void Fail(const char* what) {
  // libFuzzer may have closed standard error for a noisy target; the sanitizer's report file
  // descriptor is the one it keeps for findings.
  __sanitizer_report_error_summary(what);
  std::abort();
}

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void CloseWithReset(int* fd) {
  if (*fd < 0) return;
  const linger reset{1, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(*fd);
  *fd = -1;
}

}  // namespace xo_fuzz
