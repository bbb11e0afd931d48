#include "tests/support/xvfb/display-hold.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace xo_test {
namespace {

std::string SocketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

}  // namespace

DisplayHold::DisplayHold(int number) : number_(number) {
  // A server started with -displayfd takes no lock file: a number is free when its abstract
  // socket can be bound. Bound here (never listened on), it is taken, and a client's connection
  // to it is refused, as one to the dead server's socket file is.
  const std::string name = SocketPath(number);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (number < 0 || name.size() + 1 >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

DisplayHold::~DisplayHold() {
  if (fd_ < 0) return;
  unlink(SocketPath(number_).c_str());
  close(fd_);
}

}  // namespace xo_test
