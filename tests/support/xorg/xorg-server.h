// A private Xorg server for tests: the dummy video driver (scripts/xorg-dummy.conf) gives a
// headless X desktop with spare outputs (DUMMY1..) and a screen that can grow, as a real session's
// server does. It picks a free display number itself (-displayfd), listens on no TCP port, logs
// into its own folder, reads no configuration of the machine, and is killed by the destructor.
// Xorg needs root; where it cannot start, ok() is false and why() says what happened.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace xo_test {

class XorgServer final {
 public:
  // With `authority`, the server admits only clients that show its cookie, kept in an authority
  // file of its own (authority()), as a display manager starts one. `number` >= 0 asks for that
  // display number (a server restarted in its place).
  XorgServer();
  explicit XorgServer(bool authority, int number = -1);
  ~XorgServer();
  XorgServer(const XorgServer&) = delete;
  XorgServer& operator=(const XorgServer&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& why() const { return why_; }
  // ":N"
  const std::string& name() const { return name_; }

  // The client authority file (empty without one).
  const std::string& authority() const { return authority_; }
  int number() const { return number_; }
  // Ends the server at once (SIGKILL), as a crash or a log-out does, and waits for it.
  void Kill();
  // Stops the server (SIGSTOP), as a hung one stops answering, and lets it go on again
  // (SIGCONT). The destructor lets a stopped server go on before it ends it.
  bool Pause() const;
  bool Resume() const;

  // Runs `xrandr --display <name> <args>`; true when it exits with 0.
  bool Xrandr(const std::string& args) const;

  // Switches `output` on with a new mode `mode_name` of width x height at 60 Hz (reduced-blanking
  // timings), at (x, y) on the root window; `primary` makes it the primary output. Unlike Xvfb, the
  // dummy driver's outputs take such modes and can be placed anywhere on a screen that grows, so a
  // test can put the primary away from the root's origin and add monitors beside it.
  bool ShowOutput(const std::string& output, const std::string& mode_name, int width, int height,
                  int x, int y, bool primary) const;

  // The pointer's position on the root window ({-1, -1} when it cannot be read), and a warp of
  // it; each on a connection of its own, so not while the server is stopped.
  std::pair<int, int> Pointer() const;
  bool WarpPointer(int x, int y) const;

  // Sets the string property `property` of `output` to `value`, as the driver host marks the
  // outputs it shows a monitor on; false when there is no such output.
  bool SetOutputProperty(const std::string& output, const std::string& property,
                         const std::string& value) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string why_;
  std::string dir_;
  std::string authority_;
  int number_ = -1;
};

}  // namespace xo_test
