/*
 * Starts a private Xorg server with the dummy driver in the constructor and stops it in the
 * destructor. The constructor writes a configuration into a fresh folder under /tmp, forks Xorg
 * with a pipe whose write end it names on the command line, and reads back the display number Xorg
 * writes there; ok() turns true only once that number has arrived. Xrandr() and ShowOutput() then
 * run the xrandr tool against that display.
 */
#include "tests/support/xorg-dummy/xorg-dummy.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace xo_test {
namespace {

// Turns off automatic input devices, automatic GPUs and VT switching, and gives the one screen a
// 24-bit virtual size of 8192x8192 in which xrandr can place outputs.
constexpr char kConfig[] = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 512000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 8192
  EndSubSection
EndSection
)";

// Xorg takes a few seconds on a loaded machine.
constexpr int kStartTimeoutMs = 30000;

}  // namespace

XorgDummy::XorgDummy() {
  char pattern[] = "/tmp/xo-xorg-dummy-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a folder for Xorg";
    return;
  }
  dir_ = pattern;
  const std::string config = dir_ + "/xorg.conf";
  const std::string config_dir = dir_ + "/xorg.conf.d";
  const std::string log = dir_ + "/Xorg.log";
  {
    std::ofstream out(config);
    out << kConfig;
    if (!out) {
      error_ = "cannot write " + config;
      return;
    }
  }
  if (mkdir(config_dir.c_str(), 0700) != 0) {
    error_ = "cannot make " + config_dir;
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The pipe is made without close-on-exec, so this descriptor number stays valid in Xorg after
  // exec and -displayfd can write to it.
  const std::string fd = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    // Its own output goes to the log file only.
    if (freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    execlp("Xorg", "Xorg", "-displayfd", fd.c_str(), "-config", config.c_str(), "-configdir",
           config_dir.c_str(), "-noreset", "-nolisten", "tcp", "-logfile", log.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when exec fails: the child ends, the write end closes with nothing written, and
    // the parent's read loop ends with an empty number.
    _exit(127);
  }
  // The parent must drop its own copy of the write end, or read() would never see end-of-file when
  // Xorg exits early and the loop would sit out the whole timeout.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    error_ = "fork failed";
    return;
  }
  // Xorg writes its display number once it accepts connections.
  std::string number;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fds[0], POLLIN, 0};
    // Each poll waits only for the time left before the shared deadline, so digits arriving slowly
    // cannot stretch the start past 30 s.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xorg with the dummy video driver did not start (see " + log + ")";
    return;
  }
  name_ = ":" + number;
}

XorgDummy::~XorgDummy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // The log stays when the server did not come up, for whoever looks at the skip.
  if (!dir_.empty() && ok()) {
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
}

bool XorgDummy::Xrandr(const std::string& args) const {
  if (!ok()) return false;
  const std::string command = "xrandr --display " + name_ + " " + args;
  return std::system(command.c_str()) == 0;
}

bool XorgDummy::ShowOutput(const std::string& output, const std::string& mode_name, int width,
                           int height, int x, int y, bool primary) const {
  // Reduced blanking: 160 pixels of horizontal and 30 lines of vertical blanking.
  const int h_total = width + 160;
  // Example: 1920x1080 gives totals 2080 and 1110 and a clock of 2080*1110*60/1e6 = 138.528,
  // printed as 138.53, with hsync from 1968 to 2000 and vsync from 1083 to 1088.
  const int v_total = height + 30;
  char mode_line[256];
  std::snprintf(mode_line, sizeof mode_line, "\"%s\" %.2f %d %d %d %d %d %d %d %d +hsync -vsync",
                mode_name.c_str(), h_total * v_total * 60.0 / 1e6, width, width + 48, width + 80,
                h_total, height, height + 3, height + 8, v_total);
  return Xrandr(std::string("--newmode ") + mode_line) &&
         Xrandr("--addmode " + output + " \"" + mode_name + "\"") &&
         Xrandr("--output " + output + " --mode \"" + mode_name + "\" --pos " + std::to_string(x) +
                "x" + std::to_string(y) + (primary ? " --primary" : ""));
}

}  // namespace xo_test
