#include "tests/support/xvfb/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace xo_test {

Xvfb::Xvfb(const std::string& geometry) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten",
           "tcp", "-dpi", "96", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

bool Xvfb::KillHoldingName() {
  if (pid_ <= 0 || name_.empty()) return false;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A server started with -displayfd takes no lock file: a number is free when its abstract
  // socket can be bound. Bound here (never listened on), it is taken, and a client's connection
  // to it is refused, as one to the dead server's socket file is.
  const std::string socket_name = "/tmp/.X11-unix/X" + name_.substr(1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_name.size() + 1 >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  hold_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (hold_fd_ >= 0 && bind(hold_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(hold_fd_);
    hold_fd_ = -1;
  }
  return hold_fd_ >= 0;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (hold_fd_ >= 0) {
    // The killed server's socket file, and the number.
    unlink(("/tmp/.X11-unix/X" + name_.substr(1)).c_str());
    close(hold_fd_);
  }
}

}  // namespace xo_test
