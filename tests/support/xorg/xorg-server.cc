/*
 * Runs a private Xorg server as a child process, optionally guarded by a fresh MIT-MAGIC-COOKIE-1
 * cookie, and gives tests ways to disturb it and to look into it. The constructor checks for the
 * binary and for root, writes the server's authority file, forks Xorg and waits for the display
 * number on a pipe; only then does it write a second authority file for clients with that number.
 * Kill(), Pause() and Resume() signal the process through pid_, Xrandr() and ShowOutput() run the
 * xrandr tool, and Pointer(), WarpPointer() and SetOutputProperty() each open a short Xlib
 * connection of their own.
 */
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
#include <vector>

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace xo_test {
namespace {

// An authority file with one MIT-MAGIC-COOKIE-1 entry for any address (FamilyWild) and display
// `number` ("" matches none a client asks for; the server reads every entry).
bool WriteAuthority(const std::string& path, const std::string& number, const std::string& cookie) {
  // Each field is a two-byte big-endian length followed by its bytes, so the number "0" becomes a
  // length of 1 and then that one character.
  std::string bytes;
  auto field = [&bytes](const std::string& value) {
    bytes.push_back(static_cast<char>((value.size() >> 8) & 0xFF));
    bytes.push_back(static_cast<char>(value.size() & 0xFF));
    bytes += value;
  };
  bytes += std::string("\xFF\xFF", 2);  // FamilyWild
  field("");
  field(number);
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  // Mode 0600 keeps the cookie readable by the owner alone; O_TRUNC empties any file already at
  // the path.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A single write that stores fewer bytes than asked counts as failure.
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return written;
}

}  // namespace

XorgServer::XorgServer() : XorgServer(false) {}

XorgServer::XorgServer(bool authority, int wanted_number) {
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
  std::string cookie;
  if (authority) {
    cookie.resize(16);
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool read_all =
        random >= 0 && read(random, cookie.data(), cookie.size()) == static_cast<ssize_t>(16);
    if (random >= 0) close(random);
    // The server's file is written before the fork because Xorg reads it at start-up, when the
    // real display number is not yet known.
    if (!read_all || !WriteAuthority(dir_ + "/server.auth", "0", cookie)) {
      why_ = "cannot write an authority file";
      return;
    }
  }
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
    const std::string auth = dir_ + "/server.auth";
    // Without a display argument Xorg chooses a free number and reports it through -displayfd;
    // with one, it asks for that number.
    const std::string display = ":" + std::to_string(wanted_number);
    std::vector<const char*> argv = {
        "Xorg",       "-displayfd", fd.c_str(),   "-config",   XO_XORG_DUMMY_CONF,
        "-configdir", dir_.c_str(), "-noreset",   "-nolisten", "tcp",
        "-logfile",   log.c_str(),  "-novtswitch"};
    if (authority) {
      argv.push_back("-auth");
      argv.push_back(auth.c_str());
    }
    if (wanted_number >= 0) argv.push_back(display.c_str());
    argv.push_back(nullptr);
    execvp("Xorg", const_cast<char* const*>(argv.data()));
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
  // Bytes are collected up to a newline, end-of-file or the 20 s deadline, and each poll is
  // bounded by the time left.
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
  // For the reply "12" the name becomes ":12" and number_ 12.
  number_ = std::atoi(number.c_str());
  if (authority) {
    // The clients' file, at a path of its own as a display manager gives each session.
    authority_ = dir_ + "/client.auth";
    // A failure here leaves name_ set, so ok() stays true while why() carries the message.
    if (!WriteAuthority(authority_, number, cookie)) why_ = "cannot write an authority file";
  }
}

// Setting pid_ to -1 afterwards makes the destructor, Pause() and Resume() leave the reaped
// process alone.
void XorgServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool XorgServer::Pause() const { return pid_ > 0 && kill(pid_, SIGSTOP) == 0; }

bool XorgServer::Resume() const { return pid_ > 0 && kill(pid_, SIGCONT) == 0; }

XorgServer::~XorgServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A stopped server would never see the signal, and the wait below would last for ever.
    kill(pid_, SIGCONT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Only a server that came up has its files removed; after a failed start the folder and its log
  // stay behind.
  if (!dir_.empty() && !name_.empty()) {
    const std::string log = dir_ + "/xorg.log";
    unlink(log.c_str());
    unlink((log + ".old").c_str());
    unlink((dir_ + "/server.auth").c_str());
    unlink((dir_ + "/client.auth").c_str());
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

std::pair<int, int> XorgServer::Pointer() const {
  Display* dpy = XOpenDisplay(name_.c_str());
  if (dpy == nullptr) return {-1, -1};
  Window root = 0;
  Window child = 0;
  int x = -1;
  int y = -1;
  int wx = 0;
  int wy = 0;
  unsigned int mask = 0;
  // Only the root-relative position is kept; the child window, window-relative position and button
  // mask are dropped.
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  return {x, y};
}

bool XorgServer::WarpPointer(int x, int y) const {
  Display* dpy = XOpenDisplay(name_.c_str());
  if (dpy == nullptr) return false;
  // With no source window the pointer jumps to (x, y) on the root window wherever it was.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
  // XSync waits until the server has processed the warp, so a Pointer() call right after sees the
  // new position.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool XorgServer::SetOutputProperty(const std::string& output, const std::string& property,
                                   const std::string& value) const {
  Display* dpy = XOpenDisplay(name_.c_str());
  if (dpy == nullptr) return false;
  bool set = false;
  // The current resources are read without asking the driver to probe its outputs again.
  if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy))) {
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
      if (info == nullptr) continue;
      // Every output with a matching name gets the property; the loop does not stop at the first
      // one.
      if (output == info->name) {
        // Passing False to XInternAtom creates the atom if the server does not know it yet; the
        // value replaces any earlier one as 8-bit STRING data.
        XRRChangeOutputProperty(dpy, res->outputs[i], XInternAtom(dpy, property.c_str(), False),
                                XA_STRING, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(value.data()),
                                static_cast<int>(value.size()));
        set = true;
      }
      XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return set;
}

}  // namespace xo_test
