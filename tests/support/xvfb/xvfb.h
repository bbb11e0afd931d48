// A private Xvfb server for tests: picks a free display number itself (-displayfd), listens on no
// TCP port, and is killed by the destructor.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/xvfb/display-hold.h"

namespace xo_test {

class Xvfb final {
 public:
  explicit Xvfb(const std::string& geometry = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !name_.empty(); }
  // ":N"
  const std::string& name() const { return name_; }
  // The server's process, for a test that stops it (SIGSTOP) as a hung server.
  pid_t pid() const { return pid_; }

  // Ends the server at once (SIGKILL), as a crash does, and keeps its display number taken until
  // the destructor, so no server started meanwhile gets the number and a client that opens the
  // name again finds nobody instead of another test's server. False when the number could not be
  // held.
  bool KillHoldingName();

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::unique_ptr<DisplayHold> hold_;
};

}  // namespace xo_test
