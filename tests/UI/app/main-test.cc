// Starts the real XoExtendScreen, copied with its service module into a program folder of the
// test's own, offscreen, with private configuration, log and runtime folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/platform/singleapp/child-process.h"

namespace {

using std::chrono::milliseconds;

constexpr char kReady[] = "module loaded";
constexpr char kReleased[] = "bridge released";

class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "xo-main-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    const char* app_dir = getenv("XO_APP_DIR");
    ASSERT_NE(app_dir, nullptr) << "XO_APP_DIR names the program folder";
    // A program folder of the test's own with the program and its service module, but without
    // the driver folder: these runs are about start-up and never start the driver host.
    const std::filesystem::path from(app_dir);
    const std::filesystem::path to = std::filesystem::path(folder_) / "app";
    std::filesystem::create_directories(to);
    for (const char* file : {"XoExtendScreen", "kxportal_vs.so", "libxo_kx.so"}) {
      std::filesystem::copy_file(from / file, to / file);
    }
    program_ = (to / "XoExtendScreen").string();
  }
  void TearDown() override {
    for (auto& child : children_) {
      child->Signal(SIGTERM);
      child->WaitForExit(milliseconds(5000));
    }
    children_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  ChildProcess& Start(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& extra_env = {}) {
    const std::string out = folder_ + "/out" + std::to_string(children_.size());
    std::map<std::string, std::optional<std::string>> env{
        {"XO_PLATFORM_ROOT", folder_ + "/root"},
        {"XO_CONFIG_DIR", ConfigFolder()},
        {"XO_DATA_DIR", folder_ + "/data"},
        {"XO_SINGLEAPP_DIR", std::nullopt},
        {"XDG_RUNTIME_DIR", folder_},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QT_FONT_DPI", "96"},
        {"XO_LOG_STDERR_LEVEL", "5"},
        {"XO_ASK_BEFORE_CONNECT", std::nullopt},
        // Nothing of the machine's own: no X display, and buses where nothing listens (no
        // announcement leaves the test).
        {"DISPLAY", std::nullopt},
        {"DBUS_SYSTEM_BUS_ADDRESS", NowhereBus("system")},
        {"DBUS_SESSION_BUS_ADDRESS", NowhereBus("session")}};
    for (const auto& [name, value] : extra_env) env[name] = value;
    children_.push_back(std::make_unique<ChildProcess>(program_, args, env, out));
    EXPECT_TRUE(children_.back()->started());
    return *children_.back();
  }

  ChildProcess& StartPrimary(const std::vector<std::string>& args = {},
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
    ChildProcess& primary = Start(args, env);
    EXPECT_TRUE(primary.WaitForOutput(kReady, milliseconds(10000))) << primary.Output();
    return primary;
  }

  std::string NowhereBus(const std::string& name) const {
    return "unix:path=" + folder_ + "/" + name + "-bus";
  }
  std::string ConfigFolder() const { return folder_ + "/config"; }
  bool ConfigWritten() const { return std::filesystem::exists(ConfigFolder() + "/settings.json"); }
  std::string SavedConfig() const {
    std::ifstream in(ConfigFolder() + "/settings.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string folder_;
  std::string program_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(HostProgram, SecondStartSendsShowAndExitsWithZero) {
  ChildProcess& primary = StartPrimary();
  const auto begin = std::chrono::steady_clock::now();
  ChildProcess& second = Start({});
  // Bounded generously: a program start on a busy machine is slow, and the fault this catches is
  // a second instance that keeps running.
  EXPECT_TRUE(ExitedWith(second.WaitForExit(milliseconds(8000)), 0)) << second.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(8000));
  EXPECT_TRUE(primary.WaitForOutput("\"show\"", milliseconds(3000))) << primary.Output();
  // Whoever started it learns where the program went.
  EXPECT_NE(second.Output().find("XoExtendScreen: already running; its window was brought to the "
                                 "front\n"),
            std::string::npos)
      << second.Output();
  // The second instance starts nothing of the program.
  EXPECT_EQ(second.Output().find(kReady), std::string::npos);
  EXPECT_FALSE(ConfigWritten());
}

// The running program holds the device: the removal is refused, says why and fails; the running
// program goes on untouched.
TEST_F(HostProgram, UninstallWhileRunningIsRefused) {
  ChildProcess& primary = StartPrimary();
  ChildProcess& second = Start({"--uninstall"});
  const auto status = second.WaitForExit(milliseconds(8000));
  ASSERT_TRUE(status.has_value()) << second.Output();
  EXPECT_FALSE(ExitedWith(status, 0)) << second.Output();
  EXPECT_NE(second.Output().find("cannot remove the virtual display while the program runs"),
            std::string::npos)
      << second.Output();
  EXPECT_EQ(second.Output().find(kReleased), std::string::npos);
  EXPECT_TRUE(primary.running());
}

// "--uninstall" alone: the exit status and the words say what devcon did (the stand-in devcon of
// the tests, told how to end), without touching the configuration or loading the service module.
struct UninstallCase {
  const char* name;
  const char* devcon_mode;  // none: no devcon in the program folder
  bool succeeds;
  const char* said;  // on the program's output
};

void PrintTo(const UninstallCase& c, std::ostream* out) { *out << c.name; }

class UninstallAlone : public HostProgram, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallAlone, ExitStatusAndWordsFollowDevcon) {
  const UninstallCase& c = GetParam();
  if (c.devcon_mode != nullptr) {
    const std::filesystem::path driver = std::filesystem::path(folder_) / "app/driver" /
                                         std::filesystem::path(getenv("XO_DRIVER_DIR")).filename();
    std::filesystem::create_directories(driver);
    std::filesystem::copy_file(XO_FAKE_DEVCON, driver / "devcon.exe");
    std::ofstream(driver / "mode") << c.devcon_mode;
  }
  ChildProcess& run = Start({"--uninstall"});
  // devcon is awaited at most 30 s.
  const auto status = run.WaitForExit(milliseconds(40000));
  ASSERT_TRUE(status.has_value()) << run.Output();
  EXPECT_EQ(ExitedWith(status, 0), c.succeeds) << run.Output();
  EXPECT_NE(run.Output().find(c.said), std::string::npos) << run.Output();
  EXPECT_EQ(run.Output().find(kReady), std::string::npos) << "the service module stays unloaded";
  EXPECT_NE(run.Output().find(kReleased), std::string::npos) << "the bridge is released at exit";
  EXPECT_FALSE(ConfigWritten());
}

INSTANTIATE_TEST_SUITE_P(
    Devcons, UninstallAlone,
    ::testing::Values(UninstallCase{"Removed", "removed", true, "1 device(s) were removed."},
                      UninstallCase{"DevconFails", "unknown", false, "devcon.exe failed."},
                      UninstallCase{"NoDevcon", nullptr, false, "devcon did not start"}),
    [](const auto& test) { return std::string(test.param.name); });

class NotTheSwitch : public HostProgram,
                     public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(NotTheSwitch, StartsNormally) {
  ChildProcess& run = StartPrimary(GetParam());
  EXPECT_TRUE(run.running());
}

INSTANTIATE_TEST_SUITE_P(Arguments, NotTheSwitch,
                         ::testing::Values(std::vector<std::string>{"--UNINSTALL"},
                                           std::vector<std::string>{"x", "--uninstall"},
                                           std::vector<std::string>{"--uninstall=1"}));

class TerminationSignal : public HostProgram, public ::testing::WithParamInterface<int> {};

TEST_P(TerminationSignal, EndsTheEventLoopNormally) {
  ChildProcess& primary = StartPrimary();
  primary.Signal(GetParam());
  const auto status = primary.WaitForExit(milliseconds(10000));
  EXPECT_TRUE(ExitedWith(status, 0)) << primary.Output();
  // The bridge's release ran at exit and the settings the program loaded at start are saved.
  EXPECT_NE(primary.Output().find(kReleased), std::string::npos) << primary.Output();
  ASSERT_TRUE(ConfigWritten());
  const std::string saved = SavedConfig();
  EXPECT_NE(saved.find("\"broadcast_servre\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"device_name\""), std::string::npos) << saved;
  // Asking before a device connects is on unless switched off, and stored as such.
  EXPECT_NE(saved.find("\"ask_before_connect\" : \"1\""), std::string::npos) << saved;
  // The instance is gone: the next start is a primary again.
  ChildProcess& next = StartPrimary();
  EXPECT_TRUE(next.running());
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// XO_ASK_BEFORE_CONNECT=0 turns the question off for one run (a display nobody watches); the
// stored setting stays as the user chose it.
TEST_F(HostProgram, RunWithoutTheQuestionKeepsTheStoredSetting) {
  std::filesystem::create_directories(ConfigFolder());
  std::ofstream(ConfigFolder() + "/settings.json") << R"({"ask_before_connect":"1"})";
  ChildProcess& run = StartPrimary({}, {{"XO_ASK_BEFORE_CONNECT", "0"}});
  run.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(run.WaitForExit(milliseconds(10000)), 0)) << run.Output();
  const std::string saved = SavedConfig();
  EXPECT_NE(saved.find("\"broadcast_servre\""), std::string::npos) << "settings never loaded";
  EXPECT_NE(saved.find("\"ask_before_connect\" : \"1\""), std::string::npos) << saved;
}

// No DNS-SD daemon runs: the program starts one and says so, on the terminal and in its log, with
// how to stop it. The daemon is a stand-in of the test's own (XO_DNSSD_DAEMON): it runs once
// "-D" has made its mark, and "--check" tells.
TEST_F(HostProgram, StartingTheDnsSdDaemonIsSaid) {
  const std::string daemon = folder_ + "/stand-in-daemon";
  const std::string mark = folder_ + "/daemon-runs";
  std::ofstream(daemon) << "#!/bin/sh\n"
                           "case \"$1\" in\n"
                           "  --check) test -e '"
                        << mark
                        << "' ;;\n"
                           "  -D) touch '"
                        << mark
                        << "' ;;\n"
                           "  -k) rm -f '"
                        << mark
                        << "' ;;\n"
                           "  *) exit 2 ;;\n"
                           "esac\n";
  ASSERT_EQ(::chmod(daemon.c_str(), 0700), 0);
  ChildProcess& run = StartPrimary({}, {{"XO_DNSSD_DAEMON", daemon}});
  constexpr char kSaid[] = "started the DNS-SD daemon (";
  EXPECT_TRUE(run.WaitForOutput(kSaid, milliseconds(20000))) << run.Output();
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_NE(run.Output().find("stop it with: " + daemon + " -k"), std::string::npos)
      << run.Output();
  std::ifstream log(folder_ + "/data/log/XoExtendScreen.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find(kSaid), std::string::npos) << logged;
}

TEST_F(HostProgram, CrashedInstanceDoesNotBlockTheNextStart) {
  ChildProcess& crashed = StartPrimary();
  crashed.Signal(SIGKILL);
  ASSERT_TRUE(crashed.WaitForExit(milliseconds(5000)));
  ChildProcess& next = StartPrimary();
  ChildProcess& second = Start({});
  EXPECT_TRUE(ExitedWith(second.WaitForExit(milliseconds(3500)), 0));
  EXPECT_TRUE(next.WaitForOutput("\"show\"", milliseconds(3000)));
}

}  // namespace
