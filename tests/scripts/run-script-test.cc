// scripts/run.sh as a user runs it, against the built program folder (XO_APP_DIR: no set-up and
// no build): its exit status after a normal stop, with a display of the caller's (a private Xvfb)
// and without one (the script then starts its own X server), and a second start while the
// program runs. Every process is stopped through a pid this test started; the platform root,
// configuration, data and runtime folders are the test's own, so other tests are not disturbed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/platform/singleapp/child-process.h"
#include "tests/support/xvfb/xvfb.h"

namespace {

using std::chrono::milliseconds;

// With the bridge's log on standard error: the program serves once its service module is loaded.
constexpr char kReady[] = "module loaded";
constexpr char kHandedOver[] =
    "XoExtendScreen: already running; its window was brought to the front";
// Generous: a program start with an X server and the driver host on a busy machine is slow; the
// faults caught here are wrong exit statuses and missing messages, not slowness.
constexpr milliseconds kStartTimeout{60000};
constexpr milliseconds kStopTimeout{60000};

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "xo-run-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    const char* app_dir = getenv("XO_APP_DIR");
    const char* driver_dir = getenv("XO_DRIVER_DIR");
    const char* source_dir = getenv("XO_SOURCE_DIR");
    ASSERT_TRUE(app_dir != nullptr && driver_dir != nullptr && source_dir != nullptr)
        << "XO_APP_DIR, XO_DRIVER_DIR and XO_SOURCE_DIR name the program, driver and source "
           "folders";
    app_dir_ = app_dir;
    driver_dir_ = driver_dir;
    script_ = std::string(source_dir) + "/scripts/run.sh";
  }

  void TearDown() override {
    for (auto& run : runs_) {
      run->Signal(SIGTERM);
      run->WaitForExit(kStopTimeout);
    }
    runs_.clear();
    // devcon started a driver host for this platform root; it keeps running after the program,
    // as a loaded driver does, and is stopped through its root's lock, never by name.
    if (!driver_dir_.empty()) {
      ChildProcess quit(driver_dir_ + "/xo-idd-host", {"--quit"}, Environment(),
                        folder_ + "/quit.out");
      EXPECT_TRUE(ExitedWith(quit.WaitForExit(milliseconds(30000)), 0)) << quit.Output();
    }
    xvfb_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::map<std::string, std::optional<std::string>> Environment() const {
    return {{"XO_APP_DIR", app_dir_},
            {"XO_PLATFORM_ROOT", folder_ + "/root"},
            {"XO_CONFIG_DIR", folder_ + "/config"},
            {"XO_DATA_DIR", folder_ + "/data"},
            {"XO_REGISTRY_ROOT", std::nullopt},
            {"XO_SINGLEAPP_DIR", std::nullopt},
            {"XDG_RUNTIME_DIR", folder_},
            {"XO_DNSSD_DAEMON", "/bin/true"},
            {"XO_LOG_STDERR_LEVEL", "5"},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"XAUTHORITY", std::nullopt},
            {"DISPLAY", display_}};
  }

  // A private X server whose name the script gets as DISPLAY.
  bool UseOwnDisplay() {
    xvfb_ = std::make_unique<xo_test::Xvfb>();
    if (!xvfb_->ok()) return false;
    display_ = xvfb_->name();
    return true;
  }

  ChildProcess& Run() {
    const std::string out = folder_ + "/run" + std::to_string(runs_.size()) + ".out";
    runs_.push_back(std::make_unique<ChildProcess>("/bin/bash", std::vector<std::string>{script_},
                                                   Environment(), out));
    EXPECT_TRUE(runs_.back()->started());
    return *runs_.back();
  }

  std::string folder_;
  std::string app_dir_;
  std::string script_;
  std::string driver_dir_;
  std::unique_ptr<xo_test::Xvfb> xvfb_;
  std::optional<std::string> display_;  // none: the script starts its own X server
  std::vector<std::unique_ptr<ChildProcess>> runs_;
};

// A normal stop, by Ctrl-C or a TERM to the script (the pid this test started): the script hands
// it to the program, which saves and ends, and the script exits with the program's status, 0.
class NormalStop : public RunScript, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(NormalStop, ExitsWithTheProgramsStatus) {
  const auto [own_display, signal_number] = GetParam();
  if (own_display) {
    ASSERT_TRUE(UseOwnDisplay());
  }
  ChildProcess& run = Run();
  ASSERT_TRUE(run.WaitForOutput(kReady, kStartTimeout)) << run.Output();
  run.Signal(signal_number);
  const auto status = run.WaitForExit(kStopTimeout);
  EXPECT_TRUE(ExitedWith(status, 0)) << (status ? *status : -1) << "\n" << run.Output();
  EXPECT_NE(run.Output().find("bridge released"), std::string::npos) << run.Output();
}

INSTANTIATE_TEST_SUITE_P(DisplaysAndSignals, NormalStop,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(SIGTERM, SIGINT)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param) ? "OwnDisplay"
                                                                      : "NoDisplay") +
                                  (std::get<1>(test.param) == SIGTERM ? "Term" : "Int");
                         });

// A second start while the program runs brings the running window to the front, says so, and
// counts as a successful start; it leaves the running program's driver host alone (without a
// display it starts no X server of its own and takes no driver host over).
class SecondStart : public RunScript, public ::testing::WithParamInterface<bool> {
 protected:
  // The running driver host's pid, from the lock it holds in this test's platform root.
  std::string DriverHostPid() const {
    std::ifstream in(folder_ + "/root/control/iddhost.lock");
    std::string pid;
    in >> pid;
    return pid;
  }
};

TEST_P(SecondStart, HandsOverSaysSoAndExitsWithZero) {
  if (GetParam()) {
    ASSERT_TRUE(UseOwnDisplay());
  }
  ChildProcess& first = Run();
  ASSERT_TRUE(first.WaitForOutput(kReady, kStartTimeout)) << first.Output();
  const std::string host_pid = DriverHostPid();
  ASSERT_FALSE(host_pid.empty());
  ChildProcess& second = Run();
  const auto status = second.WaitForExit(kStopTimeout);
  EXPECT_TRUE(ExitedWith(status, 0)) << (status ? *status : -1) << "\n" << second.Output();
  EXPECT_NE(second.Output().find(kHandedOver), std::string::npos) << second.Output();
  EXPECT_TRUE(first.WaitForOutput("\"show\"", milliseconds(10000))) << first.Output();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(DriverHostPid(), host_pid);
  EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(host_pid)), 0), 0) << "the driver host still runs";
  first.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(first.WaitForExit(kStopTimeout), 0)) << first.Output();
}

INSTANTIATE_TEST_SUITE_P(Displays, SecondStart, ::testing::Bool(), [](const auto& test) {
  return std::string(test.param ? "OwnDisplay" : "NoDisplay");
});

}  // namespace
