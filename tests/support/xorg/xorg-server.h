// A private Xorg server for tests: the dummy video driver (scripts/xorg-dummy.conf) gives a
// headless X desktop with spare outputs (DUMMY1..) and a screen that can grow, as a real session's
// server does. It picks a free display number itself (-displayfd), listens on no TCP port, logs
// into its own folder, reads no configuration of the machine, and is killed by the destructor.
// Xorg needs root; where it cannot start, ok() is false and why() says what happened.
#pragma once

#include <sys/types.h>

#include <string>

namespace xo_test {

class XorgServer final {
 public:
  XorgServer();
  ~XorgServer();
  XorgServer(const XorgServer&) = delete;
  XorgServer& operator=(const XorgServer&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& why() const { return why_; }
  // ":N"
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string why_;
  std::string dir_;
};

}  // namespace xo_test
