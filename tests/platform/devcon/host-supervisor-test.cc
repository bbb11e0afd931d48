// devcon's supervisor of the driver host, run in a child process of the test as devcon runs it: a
// host that keeps failing is restarted after a pause that doubles from a quarter second, a host
// that finds the root served already is left ended, and a host that stops answering its control
// socket is killed and started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/devcon/host-launcher.h"
#include "platform/display/display-registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HostSupervisorTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/xo-supervisor-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The root of this test's hosts, apart from the test's own.
    root_ = dir_ + "/root";
    fs::create_directories(root_);
    setenv("XO_PLATFORM_ROOT", root_.c_str(), 1);
    setenv("XO_IDD_SOURCE", "generated", 1);
    unsetenv("DISPLAY");
    host_ = std::string(std::getenv("XO_APP_DIR")) + "/driver/x64/xo-idd-host";
  }

  void TearDown() override {
    if (supervisor_ > 0) {
      kill(supervisor_, SIGTERM);
      Reap(20000);
      if (supervisor_ > 0) {
        kill(supervisor_, SIGKILL);
        waitpid(supervisor_, nullptr, 0);
      }
    }
    for (pid_t pid : hosts_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    StopRootHost();
    unsetenv("XO_IDD_SOURCE");
    fs::remove_all(dir_);
  }

  // The supervisor in a child process, its messages in <dir>/supervisor.log.
  void StartSupervisor(const std::string& program, const devcon::LivenessCheck& liveness = {}) {
    log_ = dir_ + "/supervisor.log";
    supervisor_ = fork();
    ASSERT_GE(supervisor_, 0);
    if (supervisor_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) dup2(fd, STDERR_FILENO);
      _exit(devcon::SuperviseDriverHost(program, liveness));
    }
  }

  // Waits up to `timeout_ms` for the supervisor to end; its exit code, or nullopt.
  std::optional<int> Reap(int timeout_ms) {
    std::optional<int> code;
    WaitFor(
        [&] {
          int status = 0;
          if (waitpid(supervisor_, &status, WNOHANG) != supervisor_) return false;
          supervisor_ = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        timeout_ms);
    return code;
  }

  static bool HostAnswers() {
    auto answer = display::ControlRequest("ping", 500);
    return answer && answer->size() == 1 && answer->front() == "ok";
  }

  // The pid the serving host recorded in its lock (0: none).
  pid_t HostPid() const {
    std::ifstream lock(root_ + "/control/iddhost.lock");
    pid_t pid = 0;
    return (lock >> pid) ? pid : 0;
  }

  void StopRootHost() {
    const pid_t pid = HostPid();
    if (pid > 0 && display::IsDriverHostRunning()) {
      kill(pid, SIGKILL);
      WaitFor([pid] { return kill(pid, 0) != 0 && errno == ESRCH; }, 5000);
    }
  }

  std::string dir_, root_, host_, log_;
  pid_t supervisor_ = -1;
  std::vector<pid_t> hosts_;  // started by the test itself
};

TEST_F(HostSupervisorTest, AFailingHostIsRestartedAfterAPauseThatDoublesFromAQuarterSecond) {
  // A host that fails at once, noting when it started; its clean-up notes when it ran.
  const std::string program = dir_ + "/failing-host";
  const std::string starts = dir_ + "/starts";
  const std::string cleaned = dir_ + "/cleaned";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = --clean-up ]; then date +%s%N > '" << cleaned << "'; exit 0; fi\n"
           << "date +%s%N >> '" << starts << "'\nexit 1\n";
  }
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  StartSupervisor(program);
  // It gives up at last, having restarted the host a few times.
  const std::optional<int> code = Reap(30000);
  ASSERT_TRUE(code.has_value()) << "the supervisor never gave up";
  EXPECT_NE(*code, 0);
  std::vector<int64_t> times;
  std::istringstream lines(ReadFile(starts));
  for (int64_t ns = 0; lines >> ns;) times.push_back(ns);
  ASSERT_GE(times.size(), 4u) << ReadFile(log_);
  // 250 ms, 500 ms, 1 s, ...: never sooner, and not much later than that (a loaded machine is
  // slow to start a process, so there is room above).
  int64_t pause_ms = 250;
  for (std::size_t i = 1; i < times.size(); ++i, pause_ms *= 2) {
    const int64_t gap_ms = (times[i] - times[i - 1]) / 1000000;
    EXPECT_GE(gap_ms, pause_ms) << "restart " << i;
    EXPECT_LT(gap_ms, pause_ms + 1500) << "restart " << i;
  }
  // Given up on: the host program is told, and the last host's leftovers were taken off after its
  // last end.
  EXPECT_TRUE(display::DriverHostFailed());
  int64_t cleaned_at = 0;
  std::istringstream(ReadFile(cleaned)) >> cleaned_at;
  EXPECT_GT(cleaned_at, times.back()) << "no clean-up after the last end\n" << ReadFile(log_);
  // The next supervisor serves again, and the mark goes.
  StartSupervisor(host_);
  EXPECT_TRUE(WaitFor([] { return HostAnswers(); }, 10000)) << ReadFile(log_);
  EXPECT_FALSE(display::DriverHostFailed());
}

TEST_F(HostSupervisorTest, AHostThatFindsTheRootServedAlreadyIsNotRestarted) {
  // A host serves the root, started apart from the supervisor.
  const pid_t serving = fork();
  ASSERT_GE(serving, 0);
  if (serving == 0) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    execl(host_.c_str(), host_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  hosts_.push_back(serving);
  ASSERT_TRUE(WaitFor(HostAnswers, 10000));
  StartSupervisor(host_);
  // The supervisor's host ends at once, and so does the supervisor, without a restart.
  const std::optional<int> code = Reap(15000);
  ASSERT_TRUE(code.has_value()) << ReadFile(log_);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(ReadFile(log_).find("restarting"), std::string::npos) << ReadFile(log_);
  EXPECT_EQ(HostPid(), serving);
  EXPECT_TRUE(HostAnswers());
}

TEST_F(HostSupervisorTest, AHostThatStopsAnsweringIsKilledAndStartedAgain) {
  StartSupervisor(host_, devcon::LivenessCheck{std::chrono::milliseconds(100),
                                               std::chrono::milliseconds(1000)});
  ASSERT_TRUE(WaitFor([] { return HostAnswers(); }, 10000)) << ReadFile(log_);
  const pid_t first = HostPid();
  ASSERT_GT(first, 0);
  // Stuck: alive, but it answers nothing any more.
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        const pid_t now = HostPid();
        return now > 0 && now != first && HostAnswers();
      },
      20000))
      << ReadFile(log_);
  EXPECT_TRUE(WaitFor([first] { return kill(first, 0) != 0 && errno == ESRCH; }, 5000));
  EXPECT_NE(ReadFile(log_).find("did not answer"), std::string::npos) << ReadFile(log_);
  // Asked to stop, the supervisor stops its host and ends.
  kill(supervisor_, SIGTERM);
  EXPECT_EQ(Reap(15000), std::optional<int>(0));
  EXPECT_FALSE(display::IsDriverHostRunning());
}

// The no-answer clock runs from the last answer: a host that answered all along and is late once,
// long after it started, is kept. (Timed from the start instead, that one late ping would kill a
// driver host in the middle of a session.)
TEST_F(HostSupervisorTest, AHostThatIsLateOnceAfterAnsweringAllAlongIsKept) {
  const devcon::LivenessCheck liveness{std::chrono::milliseconds(200),
                                       std::chrono::milliseconds(3000)};
  const auto started = Clock::now();
  StartSupervisor(host_, liveness);
  ASSERT_TRUE(WaitFor([] { return HostAnswers(); }, 10000)) << ReadFile(log_);
  const pid_t host = HostPid();
  ASSERT_GT(host, 0);
  // Answering all along until well past the limit since the start.
  while (Clock::now() - started < liveness.unanswered_limit + std::chrono::milliseconds(1000)) {
    ASSERT_TRUE(HostAnswers()) << ReadFile(log_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Late: several pings go unanswered, for far less than the limit.
  ASSERT_EQ(kill(host, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(kill(host, SIGCONT), 0);
  ASSERT_TRUE(WaitFor([] { return HostAnswers(); }, 5000)) << ReadFile(log_);
  // Given time to misjudge it (a few more pings), it is still the same host.
  const auto after = Clock::now() + std::chrono::milliseconds(1000);
  while (Clock::now() < after) {
    EXPECT_EQ(HostPid(), host);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(kill(host, 0), 0) << "the host was killed";
  EXPECT_EQ(ReadFile(log_).find("did not answer"), std::string::npos) << ReadFile(log_);
}

}  // namespace
