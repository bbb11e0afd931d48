// A private Xorg server with the dummy video driver for tests: unlike Xvfb it has many outputs
// (DUMMY0 to DUMMY15) that take modes of our own and can be placed anywhere on a screen that grows
// up to 8192x8192, so a test can put the primary output away from the root's origin and add
// monitors beside it. It picks a free display number itself (-displayfd), listens on no TCP port,
// reads only its own configuration, and is stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <string>

namespace xo_test {

class XorgDummy final {
 public:
  XorgDummy();
  ~XorgDummy();
  XorgDummy(const XorgDummy&) = delete;
  XorgDummy& operator=(const XorgDummy&) = delete;

  // False when Xorg could not be started (not installed, no dummy driver, not permitted);
  // error() then says why, for the test's skip message.
  bool ok() const { return !name_.empty(); }
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& name() const { return name_; }

  // Runs `xrandr --display <name> <args>`; true when it exits with 0.
  bool Xrandr(const std::string& args) const;

  // Switches `output` on with a new mode `mode_name` of width x height at 60 Hz (reduced-blanking
  // timings), at (x, y) on the root window; `primary` makes it the primary output.
  bool ShowOutput(const std::string& output, const std::string& mode_name, int width, int height,
                  int x, int y, bool primary) const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string name_;
  std::string error_;
};

}  // namespace xo_test
