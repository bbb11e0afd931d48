// xo-idd-host: the driver host. Plays the driver framework for the driver libraries that devcon
// installs, publishes the display registry and serves the control socket, until asked to quit
// (control request "quit", SIGTERM or SIGINT). Only one runs per platform root. The virtual
// monitors become part of the X desktop of the session that runs the host program: its DISPLAY and
// XAUTHORITY, inherited from devcon at the start and handed over again by devcon at each start of
// the host program, so the host follows the user from one session to the next (see x-desktop.h).
//
//   xo-idd-host           serve (devcon starts it under a supervisor that restarts it after a
//                         crash)
//   xo-idd-host --quit    stop the supervisor, ask the running host to stop and wait until it
//                         has (at most 10 s each); says what it stopped, or that nothing ran
//   xo-idd-host --supervise   devcon's supervisor: runs and restarts the host (host-launcher.h)
//   xo-idd-host --clean-up    take off the X desktop what a host that ended left there, as a
//                             starting host does, without serving (the supervisor runs it when it
//                             stops restarting the host)
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/devcon/host-launcher.h"
#include "platform/display/display-registry.h"
#include "platform/iddcx/host/control-server.h"
#include "platform/iddcx/host/framework.h"
#include "platform/iddcx/host/host-service.h"
#include "platform/iddcx/host/x-desktop.h"

namespace {

// Takes the host lock; readers take it shared for a moment, so retry for a while.
int TakeHostLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    std::fprintf(stderr, "xo-idd-host: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  return -1;
}

// The path the supervisor starts the host (and its clean-up) from: the one devcon ran it by, so a
// program folder built again meanwhile serves the restarted host; else this program's own.
std::string HostPath(const char* run_as) {
  if (run_as[0] == '/') return run_as;
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  return path;
}

// The same clean-up as a starting host's, under the host lock, so it never touches the monitors
// of a host that serves.
int CleanUp(const std::string& control_dir) {
  const int lock_fd = TakeHostLock(control_dir + "/" + display::kHostLockFile);
  if (lock_fd < 0) {
    std::fprintf(stderr, "xo-idd-host: a driver host runs for this root; nothing cleaned up\n");
    return 3;
  }
  display::WriteRegistry({});
  iddhost::XDesktop::Instance().Start();
  iddhost::XDesktop::Instance().Stop();
  close(lock_fd);
  return 0;
}

int Quit() {
  // Whoever asked is told what the request ended; a script that stops what it started says it on.
  const bool host_ran = display::IsDriverHostRunning();
  // A supervisor would start the host again: it is stopped first, and stops the host with it.
  if (!devcon::StopDriverHost(10000)) return 1;  // what did not stop is said on standard error
  std::printf(host_ran ? "xo-idd-host: stopped the driver host and its supervisor\n"
                       : "xo-idd-host: no driver host ran; nothing to stop\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--quit") == 0) return Quit();
  if (argc == 2 && std::strcmp(argv[1], devcon::kSuperviseSwitch) == 0) {
    const std::string self = HostPath(argv[0]);
    if (self.empty()) return 1;
    return devcon::SuperviseDriverHost(self, devcon::LivenessFromEnvironment());
  }
  const bool clean_up = argc == 2 && std::strcmp(argv[1], devcon::kCleanUpSwitch) == 0;
  if (argc != 1 && !clean_up) {
    std::fprintf(stderr, "usage: xo-idd-host [--quit | --supervise | --clean-up]\n");
    return 2;
  }
  auto control_dir = display::ControlDir();
  if (!control_dir || !display::RegistryDir()) {
    std::fprintf(stderr, "xo-idd-host: the platform root cannot be used\n");
    return 1;
  }
  if (clean_up) return CleanUp(*control_dir);
  const int lock_fd = TakeHostLock(*control_dir + "/" + display::kHostLockFile);
  if (lock_fd < 0) {
    std::fprintf(stderr, "xo-idd-host: another driver host runs for this root\n");
    return 3;
  }
  const std::string pid_text = std::to_string(getpid()) + "\n";
  if (ftruncate(lock_fd, 0) != 0 ||
      write(lock_fd, pid_text.data(), pid_text.size()) != static_cast<ssize_t>(pid_text.size())) {
    std::fprintf(stderr, "xo-idd-host: cannot record the pid: %s\n", std::strerror(errno));
  }

  // Signals are taken through a descriptor; every thread started below inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  display::WriteRegistry({});
  // Before any monitor: the session's X display, cleared of what a crashed host left on it.
  iddhost::XDesktop::Instance().Start();
  iddhost::HostService service;
  iddhost::ControlServer server(
      [&service](const std::string& request) { return service.Handle(request); });
  // Nodes first, so that a client never sees a half-restored registry.
  service.RestoreNodes();
  if (!server.Start(*control_dir + "/" + display::kControlSocket)) return 1;
  std::fprintf(stderr, "xo-idd-host: serving %s\n", control_dir->c_str());

  while (!service.quit_requested()) {
    pollfd pfd{signal_fd, POLLIN, 0};
    int ready = poll(&pfd, 1, 100);
    if (ready > 0) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof(info)) > 0) break;
    }
  }
  server.Stop();
  service.SaveNodes();
  iddhost::Framework::Instance().RemoveAllNodes();
  iddhost::XDesktop::Instance().Stop();
  display::WriteRegistry({});
  std::fprintf(stderr, "xo-idd-host: stopped\n");
  close(lock_fd);
  return 0;
}
