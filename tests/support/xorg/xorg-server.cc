#include "tests/support/xorg/xorg-server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace xo_test {

XorgServer::XorgServer() {
  if (access("/usr/lib/xorg/Xorg", X_OK) != 0 && access("/usr/bin/Xorg", X_OK) != 0) {
    why_ = "Xorg is not installed (packages xserver-xorg-core, xserver-xorg-video-dummy)";
    return;
  }
  if (geteuid() != 0) {
    why_ = "Xorg with the dummy driver needs root";
    return;
  }
  char pattern[] = "/tmp/xo-xorg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    why_ = "no temporary folder";
    return;
  }
  dir_ = pattern;
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    // A test that dies (a time limit, a crash) takes its server with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Its messages go to its log file.
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    const std::string fd = std::to_string(fds[1]);
    const std::string log = dir_ + "/xorg.log";
    // An empty configuration folder: nothing of the machine's X configuration is read.
    execlp("Xorg", "Xorg", "-displayfd", fd.c_str(), "-config", XO_XORG_DUMMY_CONF, "-configdir",
           dir_.c_str(), "-noreset", "-nolisten", "tcp", "-logfile", log.c_str(), "-novtswitch",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    why_ = "fork failed";
    return;
  }
  // Xorg writes its display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    why_ = "Xorg did not start (see " + dir_ + "/xorg.log)";
    return;
  }
  name_ = ":" + number;
}

XorgServer::~XorgServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty() && !name_.empty()) {
    const std::string log = dir_ + "/xorg.log";
    unlink(log.c_str());
    unlink((log + ".old").c_str());
    rmdir(dir_.c_str());
  }
}

bool XorgServer::Xrandr(const std::string& args) const {
  if (!ok()) return false;
  const std::string command = "xrandr --display " + name_ + " " + args;
  return std::system(command.c_str()) == 0;
}

bool XorgServer::ShowOutput(const std::string& output, const std::string& mode_name, int width,
                           int height, int x, int y, bool primary) const {
  // Reduced blanking: 160 pixels of horizontal and 30 lines of vertical blanking.
  const int h_total = width + 160;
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
