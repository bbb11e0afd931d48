#include "platform/devcon/host-launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/devcon/restart-limit.h"
#include "platform/devcon/saved-nodes.h"
#include "platform/display/display-registry.h"
#include "platform/win32/platform-root.h"

namespace devcon {
namespace {

constexpr char kSupervisorLockFile[] = "supervisor.lock";
// Exit codes of the host that a restart cannot mend: 0 a clean stop (quit request, SIGTERM),
// 2 a usage error, 3 another host serves the root already.
bool IsFinalExit(int status) {
  if (!WIFEXITED(status)) return false;
  const int code = WEXITSTATUS(status);
  return code == 0 || code == 2 || code == 3;
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

std::optional<std::string> SupervisorLockPath() {
  auto dir = win32::EnsurePlatformDir("iddcx");
  if (!dir) return std::nullopt;
  return *dir + "/" + kSupervisorLockFile;
}

// The pid of a live supervisor of this root (its lock is held), or 0.
pid_t RunningSupervisor() {
  auto path = SupervisorLockPath();
  if (!path) return 0;
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char text[32] = {};
    if (read(fd, text, sizeof(text) - 1) > 0) pid = static_cast<pid_t>(std::atol(text));
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return pid > 1 ? pid : 0;
}

// Waits for the host child to end, asking it now and then whether it still answers (killed when it
// has not for too long), or for a stop signal (all signals blocked and taken with sigtimedwait); on
// a stop signal the host is asked to stop, and killed when it does not within kStopGrace. Returns
// the host's wait status; *stop tells whether a stop was asked for.
int WaitForHost(pid_t host, const sigset_t& signals, const LivenessCheck& liveness, bool* stop) {
  using Clock = std::chrono::steady_clock;
  auto answered = Clock::now();  // or started
  auto next_ping = answered + liveness.ping_period;
  auto stop_deadline = Clock::time_point::max();
  bool killed = false;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(host, &status, WNOHANG);
    if (ended == host) return status;
    if (ended < 0 && errno != EINTR) return 0;
    const auto now = Clock::now();
    if (*stop && !killed && now >= stop_deadline) {
      std::fprintf(stderr, "devcon: the driver host did not stop; killed\n");
      kill(host, SIGKILL);
      killed = true;
    }
    if (!*stop && !killed && now >= next_ping) {
      // The wait for the answer is bounded by the period, so signals are never kept waiting long.
      const auto wait_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(liveness.ping_period);
      auto answer = display::ControlRequest("ping", static_cast<int>(wait_ms.count()));
      const auto after = Clock::now();
      if (answer && answer->size() == 1 && answer->front() == "ok") {
        answered = after;
      } else if (after - answered >= liveness.unanswered_limit) {
        std::fprintf(
            stderr, "devcon: the driver host did not answer for %lld ms; killed\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(after - answered).count()));
        kill(host, SIGKILL);
        killed = true;
      }
      next_ping = after + liveness.ping_period;
      continue;
    }
    auto until = *stop ? stop_deadline : next_ping;
    if (killed) until = now + std::chrono::milliseconds(100);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(until - now, Clock::duration::zero()))
                        .count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    siginfo_t info{};
    const int signal_number = sigtimedwait(&signals, &info, &timeout);
    if (signal_number > 0 && signal_number != SIGCHLD && !*stop) {
      *stop = true;
      stop_deadline = Clock::now() + kStopGrace;
      kill(host, SIGTERM);
    }
  }
}

// Sleeps for `delay` unless a stop signal comes first; true when one came.
bool StopRequestedDuring(std::chrono::milliseconds delay, const sigset_t& signals) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    siginfo_t info{};
    const int signal_number = sigtimedwait(&signals, &info, &timeout);
    if (signal_number > 0 && signal_number != SIGCHLD) return true;
  }
}

// Runs `host_program --clean-up` as a restarted host would start (with the session handed over
// last), and waits for it at most kCleanUpLimit; a clean-up that hangs (on an X server that does
// not answer) is killed.
void CleanUpAfterHost(const std::string& host_program, const sigset_t& signals) {
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "devcon: fork failed: %s\n", std::strerror(errno));
    return;
  }
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    setenv("XO_IDD_RESTARTED", "1", 1);
    char* const argv[] = {const_cast<char*>(host_program.c_str()),
                          const_cast<char*>(kCleanUpSwitch), nullptr};
    execv(host_program.c_str(), argv);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kCleanUpLimit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "devcon: the clean-up after the driver host did not end; killed\n");
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "devcon: the clean-up after the driver host failed (%s)\n",
                 DescribeEnd(status).c_str());
  }
}

// No host serves from now on: the host program is told (the mark), and what the last host left on
// the desktop goes.
void GiveUp(const std::string& host_program, const std::string& why, const sigset_t& signals) {
  if (!display::MarkDriverHostFailed(true, why + "\n")) {
    std::fprintf(stderr, "devcon: cannot mark the driver host as given up on\n");
  }
  CleanUpAfterHost(host_program, signals);
}

// The X authority of this process's session, as Xlib would find it; nullopt without a display.
std::optional<std::string> SessionAuthority() {
  const char* x_display = std::getenv("DISPLAY");
  if (x_display == nullptr || x_display[0] == '\0') return std::nullopt;
  if (const char* set = std::getenv("XAUTHORITY"); set != nullptr && set[0] != '\0') return set;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  const std::string authority = std::string(home) + "/.Xauthority";
  if (access(authority.c_str(), R_OK) != 0) return std::nullopt;
  return authority;
}

}  // namespace

LivenessCheck LivenessFromEnvironment() {
  LivenessCheck liveness;
  const char* text = std::getenv(kUnansweredLimitEnv);
  if (text == nullptr || *text == '\0') return liveness;
  char* end = nullptr;
  const long long limit_ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || limit_ms < 100 || limit_ms > 3600000) {
    std::fprintf(
        stderr, "devcon: %s=%s is not a limit of 100..3600000 ms; the limit stays %lld ms\n",
        kUnansweredLimitEnv, text, static_cast<long long>(liveness.unanswered_limit.count()));
    return liveness;
  }
  liveness.unanswered_limit = std::chrono::milliseconds(limit_ms);
  liveness.ping_period = std::min(liveness.ping_period, liveness.unanswered_limit / 4);
  return liveness;
}

bool HandOverSession() {
  const char* x_display = std::getenv("DISPLAY");
  if (x_display == nullptr || x_display[0] == '\0') return false;
  const std::optional<std::string> authority = SessionAuthority();
  std::string request = std::string("session ") + x_display;
  if (authority) request += " " + *authority;
  auto answer = display::ControlRequest(request, 5000);
  if (!answer || answer->size() != 1 || answer->front() != "ok") {
    std::fprintf(stderr, "devcon: the driver host did not take the session on %s\n", x_display);
    return false;
  }
  return true;
}

int SuperviseDriverHost(const std::string& host_program, const LivenessCheck& liveness) {
  // One supervisor per root: its lock also tells --quit whom to stop.
  auto lock_path = SupervisorLockPath();
  if (!lock_path) return 1;
  const int lock_fd = open(lock_path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (lock_fd < 0) {
    std::fprintf(stderr, "devcon: cannot open %s: %s\n", lock_path->c_str(), std::strerror(errno));
    return 1;
  }
  // A probe for a running supervisor holds the lock shared for a moment: only a lock still held
  // after a few tries is another supervisor.
  bool locked = false;
  for (int attempt = 0; attempt < 20 && !locked; ++attempt) {
    locked = flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!locked) {
    std::fprintf(stderr, "devcon: another supervisor serves this root\n");
    close(lock_fd);
    return 3;
  }
  const std::string pid_text = std::to_string(getpid()) + "\n";
  if (ftruncate(lock_fd, 0) != 0 ||
      write(lock_fd, pid_text.data(), pid_text.size()) != static_cast<ssize_t>(pid_text.size())) {
    std::fprintf(stderr, "devcon: cannot record the supervisor's pid: %s\n", std::strerror(errno));
  }
  sigset_t signals, previous;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, &previous);
  if (!display::MarkDriverHostFailed(false)) {
    std::fprintf(stderr, "devcon: cannot clear the mark of a driver host given up on\n");
  }

  RestartLimit limit;
  int result = 0;
  for (bool restarted = false;; restarted = true) {
    const pid_t host = fork();
    if (host < 0) {
      std::fprintf(stderr, "devcon: fork failed: %s\n", std::strerror(errno));
      result = 1;
      break;
    }
    if (host == 0) {
      sigprocmask(SIG_SETMASK, &previous, nullptr);
      // A restarted host has only the session this supervisor began in; it is told so, and takes
      // the one handed over to its predecessor from the record instead.
      if (restarted) setenv("XO_IDD_RESTARTED", "1", 1);
      char* const argv[] = {const_cast<char*>(host_program.c_str()), nullptr};
      execv(host_program.c_str(), argv);
      _exit(127);
    }
    bool stop = false;
    const int status = WaitForHost(host, signals, liveness, &stop);
    if (stop || IsFinalExit(status)) break;
    const std::optional<std::chrono::milliseconds> pause =
        limit.PauseAfterEnd(std::chrono::steady_clock::now());
    if (!pause) {
      const std::string why = "the driver host ended (" + DescribeEnd(status) + ") " +
                              std::to_string(limit.restarts_in_window() + 1) + " times within " +
                              std::to_string(kRestartWindow.count()) + " s";
      std::fprintf(stderr, "devcon: %s: too often; not restarted\n", why.c_str());
      GiveUp(host_program, why, signals);
      result = 1;
      break;
    }
    std::fprintf(stderr, "devcon: the driver host ended (%s); restarting in %lld ms\n",
                 DescribeEnd(status).c_str(), static_cast<long long>(pause->count()));
    if (StopRequestedDuring(*pause, signals)) break;
  }
  close(lock_fd);
  return result;
}

bool StopSupervisor(int timeout_ms) {
  const pid_t supervisor = RunningSupervisor();
  if (supervisor == 0) return true;
  kill(supervisor, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (RunningSupervisor() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool StopDriverHost(int timeout_ms) {
  if (!StopSupervisor(timeout_ms)) {
    std::fprintf(stderr, "the driver host's supervisor did not stop\n");
  }
  if (!display::IsDriverHostRunning()) return RunningSupervisor() == 0;
  display::ControlRequest("quit", 5000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (display::IsDriverHostRunning()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "the running driver host did not stop\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return RunningSupervisor() == 0;
}

bool DriverHostAnswers() {
  auto answer = display::ControlRequest("ping", 2000);
  return answer && answer->size() == 1 && answer->front() == "ok";
}

bool HasSavedNodes() { return !ReadSavedNodes().empty(); }

bool RunningDriverHostAnswers(int timeout_ms) {
  if (DriverHostAnswers()) return true;
  if (RunningSupervisor() == 0) return false;
  // A supervisor is restarting the host: it is waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (DriverHostAnswers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool EnsureDriverHost(const std::string& host_program, int timeout_ms) {
  // A host that a supervisor is restarting is waited for instead of starting a second one.
  if (RunningDriverHostAnswers(timeout_ms)) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto dir = win32::EnsurePlatformDir("iddcx");
  if (!dir) return false;
  const std::string log = *dir + "/host.log";
  // The driver host makes the virtual monitors part of this session's X display: it inherits
  // DISPLAY, and the session's X authority explicitly, as Xlib would find it.
  if (auto authority = SessionAuthority(); authority && std::getenv("XAUTHORITY") == nullptr) {
    setenv("XAUTHORITY", authority->c_str(), 1);
  }
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "devcon: fork failed: %s\n", std::strerror(errno));
    return false;
  }
  if (child == 0) {
    // Intermediate child: a new session, then the daemon in a grandchild, so the supervisor is
    // re-parented and devcon never leaves a zombie behind. The supervisor runs the host.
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
    // The supervisor runs as the host program, so `ps` names it for what it is rather than as
    // the devcon command that started it.
    char* const argv[] = {const_cast<char*>(host_program.c_str()),
                          const_cast<char*>(kSuperviseSwitch), nullptr};
    execv(host_program.c_str(), argv);
    std::fprintf(stderr, "devcon: cannot run %s: %s\n", host_program.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (DriverHostAnswers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "devcon: the driver host did not start (see %s)\n", log.c_str());
  return false;
}

}  // namespace devcon
