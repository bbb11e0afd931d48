/*
 * Starts an Xvfb child that reports its display number through a pipe; KillHoldingName() kills it
 * while a DisplayHold keeps the number taken until the object goes away.
 */
#include "tests/support/xvfb/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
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
  // Each byte gets its own 10 s poll, so the wait ends at a newline, at end-of-file, or after 10 s
  // with no output.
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
  // Skipping the leading ':' turns ":99" into 99.
  hold_ = std::make_unique<DisplayHold>(std::atoi(name_.c_str() + 1));
  return hold_->ok();
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace xo_test
