#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz-input.h"

namespace xo_fuzz {

void Fail(const char* what) {
  // A finding in two threads at once (the input's and a server callback's): the first is reported
  // and its input saved; the others wait for the end rather than abort in the middle of that.
  static std::atomic<bool> failing{false};
  if (failing.exchange(true)) {
    for (;;) ::pause();
  }
  // libFuzzer may have closed standard error for a noisy target; the sanitizer's report file
  // descriptor is the one it keeps for findings.
  __sanitizer_report_error_summary(what);
  std::abort();
}

namespace {

// The outcome (0 or an errno value) of a connect that is under way, waited for up to 10 s.
int WaitConnected(int fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd ready{fd, POLLOUT, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

int ConnectLoopback(uint16_t port, const char* local_address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (local_address != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    int error = 0;
    if (::inet_pton(AF_INET, local_address, &local.sin_addr) != 1) {
      error = EINVAL;
    } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      error = errno;
    }
    if (error != 0) {
      ::close(fd);
      errno = error;
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    // libFuzzer's timer signal may interrupt a connect that waits (a SYN retransmitted after it
    // met one of the server's TIME_WAIT entries): the connection goes on being made, so wait for
    // its outcome instead of taking the interruption for a refusal.
    if (error == EINTR) error = WaitConnected(fd);
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int ConnectLocal(const std::string& path, int flags) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Fail("cannot connect to the fuzzer's own listener");
  }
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
