#include "platform/devcon/host-launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/display/display-registry.h"
#include "platform/win32/platform-root.h"

namespace devcon {

bool DriverHostAnswers() {
  auto answer = display::ControlRequest("ping", 2000);
  return answer && answer->size() == 1 && answer->front() == "ok";
}

bool HasSavedNodes() {
  auto dir = win32::EnsurePlatformDir("iddcx");
  if (!dir) return false;
  struct stat st {};
  return stat((*dir + "/nodes").c_str(), &st) == 0 && st.st_size > 0;
}

bool EnsureDriverHost(const std::string& host_program, int timeout_ms) {
  if (DriverHostAnswers()) return true;
  auto dir = win32::EnsurePlatformDir("iddcx");
  if (!dir) return false;
  const std::string log = *dir + "/host.log";
  // The driver host makes the virtual monitors part of this session's X display: it inherits
  // DISPLAY, and the session's X authority explicitly, as Xlib would find it.
  const char* x_display = std::getenv("DISPLAY");
  const char* home = std::getenv("HOME");
  if (x_display != nullptr && x_display[0] != '\0' && std::getenv("XAUTHORITY") == nullptr &&
      home != nullptr && home[0] == '/') {
    const std::string authority = std::string(home) + "/.Xauthority";
    if (access(authority.c_str(), R_OK) == 0) setenv("XAUTHORITY", authority.c_str(), 1);
  }
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "devcon: fork failed: %s\n", std::strerror(errno));
    return false;
  }
  if (child == 0) {
    // Intermediate child: a new session, then the daemon in a grandchild, so the host is
    // re-parented and devcon never leaves a zombie behind.
    setsid();
    pid_t daemon = fork();
    if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    if (log_fd >= 0) {
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
    }
    char* const argv[] = {const_cast<char*>(host_program.c_str()), nullptr};
    execv(host_program.c_str(), argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (DriverHostAnswers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "devcon: the driver host did not start (see %s)\n", log.c_str());
  return false;
}

}  // namespace devcon
