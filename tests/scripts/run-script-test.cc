// scripts/run.sh as a user runs it, against the built program folder (XO_APP_DIR: no set-up and
// no build): its exit status after a normal stop, with a display of the caller's (a private Xvfb)
// and without one (the script then starts its own X server); Ctrl-C in a terminal (SIGINT to the
// whole process group, once or twice) and the window closed through the window system after a
// phone's session (the reference client); a second start while the program runs; a program that
// fails. Every process is stopped through a pid or process group this test started; the platform
// root, configuration, data and runtime folders are the test's own, so other tests are not
// disturbed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/platform/singleapp/child-process.h"
#include "tests/scripts/close-windows.h"
#include "tests/scripts/cpu-load.h"
#include "tests/support/xvfb/xvfb.h"

namespace {

using std::chrono::milliseconds;

// With the bridge's log on standard error: the program serves once its service module is loaded.
constexpr char kReady[] = "module loaded";
// Its start-up work on the GUI thread (the driver checks, the main window) is done, and the stream
// server listens.
constexpr char kServing[] = "listening on";
constexpr char kHandedOver[] =
    "XoExtendScreen: already running; its window was brought to the front";
// Generous: a program start with an X server and the driver host on a busy machine is slow; the
// faults caught here are wrong exit statuses and missing messages, not slowness.
constexpr milliseconds kStartTimeout{60000};
constexpr milliseconds kStopTimeout{60000};
constexpr char kTerminationRequested[] = "XoExtendScreen: termination requested, shutting down";

bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// The command port from the program's "XoExtendScreen: <name> listening on <address>:<port>".
std::optional<int> ListeningPort(const std::string& output) {
  static const std::regex kLine("listening on [^ \n]*:([0-9]+)");
  std::smatch match;
  if (!std::regex_search(output, match, kLine)) return std::nullopt;
  return std::stoi(match[1].str());
}

// The X server run.sh started without a display: "... started <server> ... on :N (pid P".
std::optional<pid_t> ScriptsXServer(const std::string& output) {
  static const std::regex kLine("started [A-Za-z]+ [^\n]*on :[0-9]+ \\(pid ([0-9]+)");
  std::smatch match;
  if (!std::regex_search(output, match, kLine)) return std::nullopt;
  return static_cast<pid_t>(std::stol(match[1].str()));
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a phone (the reference client) printed the close notice.
bool ToldToClose(const ChildProcess& phone) {
  return phone.Output().find("notice: {\"data\":{\"reason\":\"normal_close\"},\"type\":3") !=
         std::string::npos;
}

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
    if (tmux_used_) Tmux({"kill-server"});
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
      // What it stopped, or that nothing ran (the script stopped the driver host of its own X
      // server already).
      EXPECT_TRUE(quit.Output().find("xo-idd-host: stopped the driver host") != std::string::npos ||
                  quit.Output().find("xo-idd-host: no driver host ran") != std::string::npos)
          << quit.Output();
    }
    xvfb_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::map<std::string, std::optional<std::string>> Environment() const {
    auto environment = BaseEnvironment();
    for (const auto& [key, value] : extra_environment_) environment[key] = value;
    return environment;
  }

  std::map<std::string, std::optional<std::string>> BaseEnvironment() const {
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

  // group kOwn: the script leads a process group of its own, as a terminal's foreground job.
  ChildProcess& Run(ChildProcess::Group group = ChildProcess::Group::kInherit) {
    const std::string out = folder_ + "/run" + std::to_string(runs_.size()) + ".out";
    runs_.push_back(std::make_unique<ChildProcess>("/bin/bash", std::vector<std::string>{script_},
                                                   Environment(), out, group));
    EXPECT_TRUE(runs_.back()->started());
    return *runs_.back();
  }

  std::string SettingsFile() const { return folder_ + "/config/settings.json"; }

  // The settings of a known program with nothing of a first run open (no notice, no hint bubble,
  // no self-test) and no question before a session.
  void WriteKnownProgramSettings() const {
    WriteFile(SettingsFile(),
              "{\"1.1.0\": \"0\", \"device_invalid\": \"0\", \"cfg_first_open\": \"0\", "
              "\"ask_before_connect\": \"0\"}\n");
  }

  // A tmux command to a server of this test's own, on a socket in its folder; the server ends in
  // TearDown, through that socket.
  bool Tmux(const std::vector<std::string>& args) {
    tmux_used_ = true;
    std::vector<std::string> all{"tmux", "-S", folder_ + "/tmux"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess command("/usr/bin/env", all, Environment(), folder_ + "/tmux.out");
    return ExitedWith(command.WaitForExit(milliseconds(10000)), 0);
  }

  // A run in a group of its own, as a terminal's foreground job, of a known program with nothing
  // of a first run open (no notice, no hint bubble, no self-test) and no question before a
  // session; the device name is not stored yet: the program takes the default name and stores it
  // when it ends, as it does all its settings. Sets *port once the program serves.
  ChildProcess& RunServing(int* port) {
    WriteKnownProgramSettings();
    ChildProcess& run = Run(ChildProcess::Group::kOwn);
    EXPECT_TRUE(run.WaitForOutput(kServing, kStartTimeout)) << run.Output();
    *port = ListeningPort(run.Output()).value_or(0);
    EXPECT_NE(*port, 0) << run.Output();
    return run;
  }

  // A phone (the reference client) that says hello on `port` and waits for its session.
  std::unique_ptr<ChildProcess> StartPhone(int port, const std::string& from = "") const {
    std::vector<std::string> args{
        "--port", std::to_string(port), "--name", "phone",  "--size", "640x480", "--fps",
        "30",     "--duration",         "0",      "--wait", "60"};
    if (!from.empty()) args.insert(args.end(), {"--from", from});
    auto phone = std::make_unique<ChildProcess>(
        XOSP_CLIENT_PATH, args, Environment(),
        folder_ + "/phone" + (from.empty() ? "" : "-" + from) + ".out");
    EXPECT_TRUE(phone->started());
    return phone;
  }

  // The running driver host's pid, from the lock it holds in this test's platform root.
  std::string DriverHostPid() const {
    std::ifstream in(folder_ + "/root/control/iddhost.lock");
    std::string pid;
    in >> pid;
    return pid;
  }

  std::string folder_;
  std::string app_dir_;
  std::string script_;
  std::string driver_dir_;
  std::unique_ptr<xo_test::Xvfb> xvfb_;
  std::optional<std::string> display_;  // none: the script starts its own X server
  std::map<std::string, std::optional<std::string>> extra_environment_;
  std::vector<std::unique_ptr<ChildProcess>> runs_;
  bool tmux_used_ = false;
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
class SecondStart : public RunScript, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondStart, HandsOverSaysSoAndExitsWithZero) {
  if (GetParam()) {
    ASSERT_TRUE(UseOwnDisplay());
  }
  ChildProcess& first = Run();
  // The running instance answers a second start from its GUI thread, which the start-up work
  // (devcon, awaited there) can hold for seconds on a busy machine: only once that is done does
  // the 3 s hand-over apply.
  ASSERT_TRUE(first.WaitForOutput(kServing, kStartTimeout)) << first.Output();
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

// How the person at the terminal or the desktop ends the program while a phone is connected:
// Ctrl-C once or twice, SIGTERM to the script or to the program (`kill <pid>`), the window closed
// through the window system.
// The terminal closed: SIGHUP to the whole group, once or from one sender twice (a terminal that
// hangs its job up and then closes).
enum class Stop {
  kCtrlC,
  kCtrlCTwice,
  kTermToScript,
  kTermToProgram,
  kWindowClosed,
  kHangUp,
  kHangUpTwice
};

struct SessionStopCase {
  const char* name;
  bool own_display;  // else the script starts its own X server
  Stop stop;
};

void PrintTo(const SessionStopCase& c, std::ostream* out) { *out << c.name; }

// The host program of a run: the process of the run's group that runs the program file.
std::optional<pid_t> ProgramOfGroup(pid_t group, const std::string& program) {
  std::error_code error;
  const auto wanted = std::filesystem::canonical(program, error);
  if (error) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    std::error_code ignored;
    if (::getpgid(pid) == group &&
        std::filesystem::read_symlink(entry.path() / "exe", ignored) == wanted) {
      return pid;
    }
  }
  return std::nullopt;
}

// A phone's session (the reference client), then a stop the way a user does it: Ctrl-C in the
// terminal (SIGINT to the whole foreground group, which holds the script and the program; a second
// one while the program shuts down), or the window closed through the window system. The phone is
// told, the settings the program holds are saved, everything exits with 0, and nothing the run
// started is left (its process group, the X server and driver host the script started).
class StopAfterSession : public RunScript, public ::testing::WithParamInterface<SessionStopCase> {};

TEST_P(StopAfterSession, TellsThePhoneSavesAndLeavesNothing) {
  const SessionStopCase& c = GetParam();
  if (c.own_display) {
    ASSERT_TRUE(UseOwnDisplay());
  }
  int port = 0;
  ChildProcess& run = RunServing(&port);
  ASSERT_NE(port, 0);
  const std::optional<pid_t> x_server = ScriptsXServer(run.Output());
  EXPECT_EQ(x_server.has_value(), !c.own_display) << run.Output();
  ASSERT_TRUE(WaitUntil([&] { return !DriverHostPid().empty(); }, kStartTimeout));
  const pid_t driver_host = static_cast<pid_t>(std::stol(DriverHostPid()));

  const std::unique_ptr<ChildProcess> phone_process = StartPhone(port);
  ChildProcess& phone = *phone_process;
  ASSERT_TRUE(phone.WaitForOutput("session: started", kStartTimeout)) << phone.Output() << "\n"
                                                                      << run.Output();
  // Two more devices wait meanwhile, each from an address of its own.
  std::vector<std::unique_ptr<ChildProcess>> waiting;
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    waiting.push_back(StartPhone(port, address));
    ASSERT_TRUE(waiting.back()->WaitForOutput("waiting for the session", kStartTimeout))
        << waiting.back()->Output();
  }

  if (c.stop == Stop::kWindowClosed) {
    EXPECT_EQ(xo_test::CloseWindowsOfGroup(*display_, run.pid()), 1) << run.Output();
  } else if (c.stop == Stop::kTermToScript) {
    run.Signal(SIGTERM);
  } else if (c.stop == Stop::kHangUp || c.stop == Stop::kHangUpTwice) {
    run.SignalGroup(SIGHUP);
    if (c.stop == Stop::kHangUpTwice) {
      // Once the first has been taken: two signals sent together may arrive as one.
      ASSERT_TRUE(run.WaitForOutput("stop requested", kStopTimeout)) << run.Output();
      run.SignalGroup(SIGHUP);
    }
  } else if (c.stop == Stop::kTermToProgram) {
    const std::optional<pid_t> program = ProgramOfGroup(run.pid(), app_dir_ + "/XoExtendScreen");
    ASSERT_TRUE(program.has_value());
    ASSERT_EQ(::kill(*program, SIGTERM), 0);
  } else {
    run.SignalGroup(SIGINT);
    if (c.stop == Stop::kCtrlCTwice) {
      ASSERT_TRUE(run.WaitForOutput(kTerminationRequested, kStopTimeout)) << run.Output();
      run.SignalGroup(SIGINT);
    }
  }
  const auto status = run.WaitForExit(kStopTimeout);
  EXPECT_TRUE(ExitedWith(status, 0)) << (status ? *status : -1) << "\n" << run.Output();
  const std::string output = run.Output();
  EXPECT_EQ(output.find("X11 connection"), std::string::npos) << output;
  EXPECT_EQ(output.find("XIO"), std::string::npos) << output;
  // Only a second Ctrl-C is somebody asking again: every other stop ends the orderly way, not
  // through the emergency exit.
  if (c.stop != Stop::kCtrlCTwice) {
    EXPECT_EQ(output.find("asked again"), std::string::npos) << output;
    EXPECT_NE(output.find("bridge released"), std::string::npos) << output;
  }

  EXPECT_TRUE(ExitedWith(phone.WaitForExit(kStopTimeout), 0)) << phone.Output();
  EXPECT_NE(phone.Output().find("notice: {\"data\":{\"reason\":\"normal_close\"},\"type\":3"),
            std::string::npos)
      << phone.Output();
  for (auto& device : waiting) {
    EXPECT_TRUE(device->WaitForExit(kStopTimeout).has_value()) << device->Output();
    EXPECT_NE(device->Output().find("notice: {\"data\":{\"reason\":\"normal_close\"},\"type\":3"),
              std::string::npos)
        << device->Output();
  }

  const std::string settings = ReadFile(SettingsFile());
  EXPECT_NE(settings.find("\"device_name\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"broadcast_servre\" : \"1\""), std::string::npos) << settings;

  EXPECT_TRUE(WaitUntil([&] { return !run.GroupAlive(); }, milliseconds(10000)))
      << "a process of the run's group is left";
  if (c.stop != Stop::kWindowClosed && c.stop != Stop::kTermToProgram) {
    EXPECT_NE(output.find("run: stopped XoExtendScreen"), std::string::npos) << output;
  }
  if (x_server) {
    // The script says what it stopped.
    EXPECT_NE(output.find("xo-idd-host: stopped the driver host"), std::string::npos) << output;
    EXPECT_NE(output.find("run: stopped the X server"), std::string::npos) << output;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(*x_server); }, milliseconds(10000)))
        << "the script's X server is left";
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(driver_host); }, milliseconds(10000)))
        << "the driver host of the script's X server is left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    RunScriptStops, StopAfterSession,
    ::testing::Values(SessionStopCase{"OwnDisplayCtrlC", true, Stop::kCtrlC},
                      SessionStopCase{"OwnDisplayCtrlCTwice", true, Stop::kCtrlCTwice},
                      SessionStopCase{"NoDisplayCtrlC", false, Stop::kCtrlC},
                      SessionStopCase{"NoDisplayCtrlCTwice", false, Stop::kCtrlCTwice},
                      SessionStopCase{"NoDisplayTermToScript", false, Stop::kTermToScript},
                      SessionStopCase{"OwnDisplayTermToProgram", true, Stop::kTermToProgram},
                      SessionStopCase{"OwnDisplayWindowClosed", true, Stop::kWindowClosed},
                      SessionStopCase{"NoDisplayHangUp", false, Stop::kHangUp},
                      SessionStopCase{"OwnDisplayHangUp", true, Stop::kHangUp},
                      SessionStopCase{"NoDisplayHangUpTwice", false, Stop::kHangUpTwice}),
    [](const auto& test) { return std::string(test.param.name); });

// What the terminal shows of a phone's session: at the default level no debug line, neither the
// log's own nor a component's (the display settings the driver link reads and sets, Qt's debug
// messages); with XO_LOG_STDERR_LEVEL=5 both. The log file keeps them either way.
struct TerminalLevelCase {
  const char* name;
  std::optional<std::string> stderr_level;
  bool debug_shown;
};

void PrintTo(const TerminalLevelCase& c, std::ostream* out) { *out << c.name; }

class TerminalLevel : public RunScript, public ::testing::WithParamInterface<TerminalLevelCase> {};

TEST_P(TerminalLevel, ShowsDebugLinesOnlyWhenAskedFor) {
  const TerminalLevelCase& c = GetParam();
  ASSERT_TRUE(UseOwnDisplay());
  extra_environment_["XO_LOG_STDERR_LEVEL"] = c.stderr_level;
  int port = 0;
  ChildProcess& run = RunServing(&port);
  ASSERT_NE(port, 0);
  const std::unique_ptr<ChildProcess> phone = StartPhone(port);
  ASSERT_TRUE(phone->WaitForOutput("session: started", kStartTimeout)) << phone->Output();
  run.Signal(SIGTERM);
  ASSERT_TRUE(ExitedWith(run.WaitForExit(kStopTimeout), 0)) << run.Output();
  const std::string shown = run.Output();
  const std::string kept = ReadFile(folder_ + "/data/log/XoExtendScreen.log");
  // A debug line of the log, one a component printed by itself before, one Qt's qDebug wrote.
  for (const char* debug : {"[D][kx]", "ENUM_CURRENT_SETTINGS", "[startBonjour]"}) {
    EXPECT_EQ(shown.find(debug) != std::string::npos, c.debug_shown) << debug << "\n" << shown;
    EXPECT_NE(kept.find(debug), std::string::npos) << debug << "\n" << kept;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, TerminalLevel,
                         ::testing::Values(TerminalLevelCase{"Default", std::nullopt, false},
                                           TerminalLevelCase{"Debug", std::string("5"), true}),
                         [](const auto& test) { return std::string(test.param.name); });

// The terminal closed for real: run.sh runs as the foreground job of an interactive shell in a
// tmux window, a phone in session and another waiting, and the window is closed. The kernel hangs
// up the shell and the foreground job, and the shell hangs up its job again: the program must take
// all that as one stop and tell both phones, every time.
TEST_F(RunScript, ClosingTheTerminalTellsBothPhonesEveryTime) {
  constexpr int kRounds = 20;
  ASSERT_TRUE(UseOwnDisplay());
  WriteKnownProgramSettings();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string window = "run" + std::to_string(round);
    const std::string out = folder_ + "/" + window + ".out";
    ASSERT_TRUE(Tmux({"new-session", "-d", "-s", window, "-x", "120", "-y", "40",
                      "bash --norc --noprofile -i"}));
    ASSERT_TRUE(
        Tmux({"send-keys", "-t", window, "bash '" + script_ + "' >'" + out + "' 2>&1", "Enter"}));
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(out).find(kServing) != std::string::npos; }, kStartTimeout))
        << ReadFile(out);
    const int port = ListeningPort(ReadFile(out)).value_or(0);
    ASSERT_NE(port, 0) << ReadFile(out);
    const std::unique_ptr<ChildProcess> phone = StartPhone(port);
    ASSERT_TRUE(phone->WaitForOutput("session: started", kStartTimeout)) << phone->Output();
    const std::unique_ptr<ChildProcess> waiting = StartPhone(port, "127.0.0.2");
    ASSERT_TRUE(waiting->WaitForOutput("waiting for the session", kStartTimeout))
        << waiting->Output();

    ASSERT_TRUE(Tmux({"kill-session", "-t", window}));
    EXPECT_TRUE(phone->WaitForExit(kStopTimeout).has_value()) << phone->Output();
    EXPECT_TRUE(ToldToClose(*phone)) << phone->Output() << "\n" << ReadFile(out);
    EXPECT_TRUE(waiting->WaitForExit(kStopTimeout).has_value()) << waiting->Output();
    EXPECT_TRUE(ToldToClose(*waiting)) << waiting->Output() << "\n" << ReadFile(out);
    // The next round's program is the first again once this one has ended.
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(out).find("run: stopped XoExtendScreen") != std::string::npos; },
        kStopTimeout))
        << ReadFile(out);
  }
}

// The terminal closed for real while run.sh writes to it: the script runs in a tmux window's
// interactive shell with its output on the terminal, starts its own X server (no display), a phone
// has its session, and the window is closed. The kernel and the shell hang the job up, and every
// write the script makes afterwards fails. The program still ends the orderly way (its bridge is
// released: no emergency exit for a hang-up taken as asking again), the script's status is the
// program's, 0, and the temporary folder is as empty as before. The status comes from a shell
// between the terminal's shell and the script that outlives the hang-up (a trap, which the script
// does not inherit); what the terminal showed comes from tmux's copy of the pane.
TEST_F(RunScript, ClosingTheTerminalItWritesToEndsOrderlyWithZeroAndLeavesNoFiles) {
  constexpr int kRounds = 6;
  const std::string temporary = folder_ + "/tmp";
  std::filesystem::create_directories(temporary);
  extra_environment_["TMPDIR"] = temporary;
  // Without one, the program's runtime folder would be made in the temporary folder.
  extra_environment_["XDG_RUNTIME_DIR"] = std::nullopt;
  WriteKnownProgramSettings();
  const std::string log = folder_ + "/data/log/XoExtendScreen.log";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string window = "shown" + std::to_string(round);
    const std::string shown = folder_ + "/" + window + ".shown";
    const std::string status_file = folder_ + "/" + window + ".status";
    const std::size_t log_before = ReadFile(log).size();
    ASSERT_TRUE(Tmux({"new-session", "-d", "-s", window, "-x", "200", "-y", "50",
                      "bash --norc --noprofile -i"}));
    ASSERT_TRUE(Tmux({"pipe-pane", "-t", window, "cat >>'" + shown + "'"}));
    ASSERT_TRUE(Tmux({"send-keys", "-t", window,
                      "bash -c 'trap : HUP; bash \"$1\"; echo $? >\"$2\"' status '" + script_ +
                          "' '" + status_file + "'",
                      "Enter"}));
    ASSERT_TRUE(
        WaitUntil([&] { return ListeningPort(ReadFile(shown)).has_value(); }, kStartTimeout))
        << ReadFile(shown);
    const std::unique_ptr<ChildProcess> phone = StartPhone(*ListeningPort(ReadFile(shown)));
    ASSERT_TRUE(phone->WaitForOutput("session: started", kStartTimeout)) << phone->Output();

    ASSERT_TRUE(Tmux({"kill-session", "-t", window}));
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(status_file).empty(); }, kStopTimeout))
        << ReadFile(shown);
    EXPECT_EQ(ReadFile(status_file), "0\n") << ReadFile(shown);
    EXPECT_TRUE(phone->WaitForExit(kStopTimeout).has_value()) << phone->Output();
    EXPECT_TRUE(ToldToClose(*phone)) << phone->Output();
    const std::string logged = ReadFile(log).substr(log_before);
    EXPECT_NE(logged.find("bridge released"), std::string::npos)
        << "the program did not end the orderly way\n"
        << logged;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << left.front();
    for (const auto& name : left) std::filesystem::remove_all(temporary + "/" + name);
  }
}

// Ctrl-C before the program serves (the script starts an X server, looks for the driver, starts
// the program): the script still ends with 0, says what it stopped, and leaves nothing running.
TEST_F(RunScript, CtrlCDuringTheStartEndsWithZero) {
  ChildProcess& run = Run(ChildProcess::Group::kOwn);
  ASSERT_TRUE(run.WaitForOutput("run: no display; started", kStartTimeout)) << run.Output();
  run.SignalGroup(SIGINT);
  const auto status = run.WaitForExit(kStopTimeout);
  EXPECT_TRUE(ExitedWith(status, 0)) << (status ? *status : -1) << "\n" << run.Output();
  EXPECT_NE(run.Output().find("run: stopped"), std::string::npos) << run.Output();
  EXPECT_TRUE(WaitUntil([&] { return !run.GroupAlive(); }, milliseconds(10000)))
      << "a process of the run's group is left";
  const std::optional<pid_t> x_server = ScriptsXServer(run.Output());
  ASSERT_TRUE(x_server.has_value()) << run.Output();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(*x_server); }, milliseconds(10000)))
      << "the script's X server is left";
}

// A program folder that is none is reported before anything starts: no X server, no driver.
TEST_F(RunScript, AWrongProgramFolderIsReportedBeforeAnythingStarts) {
  app_dir_ = folder_ + "/no-such-folder";
  ChildProcess& run = Run();
  const auto status = run.WaitForExit(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << run.Output();
  EXPECT_FALSE(ExitedWith(status, 0)) << run.Output();
  EXPECT_NE(run.Output().find("no program folder"), std::string::npos) << run.Output();
  EXPECT_EQ(run.Output().find("started"), std::string::npos) << run.Output();
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/root/control")) << "the driver was looked for";
  driver_dir_.clear();
}

// A peer that stops answering (SIGSTOP) in the middle of a phone's session, the X server of the
// desktop or the driver host, then another phone's hello (it waits) and a TERM to the run's group,
// on a machine under load (the run held to two cores, which spinning processes keep busy): both
// phones get the close notice, and the script ends within the README's bound for a stop (5 s from
// the request), with exit status 0 and the settings of the run on disk. A second TERM while that
// stop is under way ends it at once, and only once the notices are written.
enum class StoppedPeer { kXServer, kDriverHost };

struct StoppedPeerCase {
  const char* name;
  StoppedPeer peer;
  // A second request: none, a TERM to the run's group once the first has been taken, or one
  // straight after the first from the same sender (a TERM and an INT to the program, which no
  // kernel merges into one).
  enum class Again { kNo, kOnceTaken, kAtOnce } again;
};

void PrintTo(const StoppedPeerCase& c, std::ostream* out) { *out << c.name; }

class StopWithAStoppedPeer : public RunScript,
                             public ::testing::WithParamInterface<StoppedPeerCase> {
 protected:
  void TearDown() override {
    if (stopped_ > 0) ::kill(stopped_, SIGCONT);
    RunScript::TearDown();
  }
  pid_t stopped_ = -1;
};

TEST_P(StopWithAStoppedPeer, TellsBothPhonesAndEndsWithinTheBound) {
  const StoppedPeerCase& c = GetParam();
  // The README: "the program ends within 5 s of the request". "At once" for a second request, with
  // room for a loaded machine.
  constexpr milliseconds kStopBound{5000};
  constexpr milliseconds kAtOnce{3000};
  ASSERT_TRUE(UseOwnDisplay());
  // The script, the program and the driver host it starts run on these cores only.
  const xo_test::CpuPinning pinning(2);
  int port = 0;
  ChildProcess& run = RunServing(&port);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(WaitUntil([&] { return !DriverHostPid().empty(); }, kStartTimeout));
  const std::unique_ptr<ChildProcess> phone_process = StartPhone(port);
  ChildProcess& phone = *phone_process;
  ASSERT_TRUE(phone.WaitForOutput("session: started", kStartTimeout)) << phone.Output() << "\n"
                                                                      << run.Output();
  const xo_test::CpuBurners load(16 * pinning.cores());
  ASSERT_TRUE(load.ok());

  stopped_ = c.peer == StoppedPeer::kXServer ? xvfb_->pid()
                                             : static_cast<pid_t>(std::stol(DriverHostPid()));
  ASSERT_EQ(::kill(stopped_, SIGSTOP), 0);
  const std::unique_ptr<ChildProcess> waiting_process = StartPhone(port, "127.0.0.2");
  ChildProcess& waiting = *waiting_process;
  ASSERT_TRUE(waiting.WaitForOutput("waiting for the session", kStartTimeout))
      << waiting.Output() << "\n"
      << run.Output();

  auto begin = std::chrono::steady_clock::now();
  if (c.again == StoppedPeerCase::Again::kAtOnce) {
    const std::optional<pid_t> program = ProgramOfGroup(run.pid(), app_dir_ + "/XoExtendScreen");
    ASSERT_TRUE(program.has_value());
    ASSERT_EQ(::kill(*program, SIGTERM), 0);
    ASSERT_EQ(::kill(*program, SIGINT), 0);
  } else {
    run.SignalGroup(SIGTERM);
  }
  if (c.again == StoppedPeerCase::Again::kOnceTaken) {
    // Once the first has been taken: two signals sent together may arrive as one.
    ASSERT_TRUE(run.WaitForOutput("stop requested", kStopBound)) << run.Output();
    run.SignalGroup(SIGTERM);
    begin = std::chrono::steady_clock::now();
  }
  const milliseconds bound = c.again != StoppedPeerCase::Again::kNo ? kAtOnce : kStopBound;
  const auto status = run.WaitForExit(bound + kStopTimeout);
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_LT(took, bound) << took.count() << " ms\n" << run.Output();
  EXPECT_TRUE(ExitedWith(status, 0)) << (status ? *status : -1) << "\n" << run.Output();
  EXPECT_TRUE(phone.WaitForExit(kStopTimeout).has_value()) << phone.Output();
  EXPECT_TRUE(ToldToClose(phone)) << phone.Output() << "\n" << run.Output();
  EXPECT_TRUE(waiting.WaitForExit(kStopTimeout).has_value()) << waiting.Output();
  EXPECT_TRUE(ToldToClose(waiting)) << waiting.Output() << "\n" << run.Output();
  const std::string settings = ReadFile(SettingsFile());
  EXPECT_NE(settings.find("\"device_name\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"broadcast_servre\" : \"1\""), std::string::npos) << settings;
  EXPECT_TRUE(WaitUntil([&] { return !run.GroupAlive(); }, milliseconds(10000)))
      << "a process of the run's group is left";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, StopWithAStoppedPeer,
    ::testing::Values(
        StoppedPeerCase{"XServer", StoppedPeer::kXServer, StoppedPeerCase::Again::kNo},
        StoppedPeerCase{"DriverHost", StoppedPeer::kDriverHost, StoppedPeerCase::Again::kNo},
        StoppedPeerCase{"XServerAskedTwice", StoppedPeer::kXServer,
                        StoppedPeerCase::Again::kOnceTaken},
        StoppedPeerCase{"XServerAskedTwiceAtOnce", StoppedPeer::kXServer,
                        StoppedPeerCase::Again::kAtOnce},
        StoppedPeerCase{"DriverHostAskedTwiceAtOnce", StoppedPeer::kDriverHost,
                        StoppedPeerCase::Again::kAtOnce}),
    [](const auto& test) { return std::string(test.param.name); });

// The script's status is the program's, whatever it is: a program that fails (or is killed)
// makes the script fail the same way. A stand-in program folder: the program only ends, devcon
// finds the device, the driver host has nothing to quit; Qt's offscreen platform, so no X server.
class FailingProgram : public RunScript, public ::testing::WithParamInterface<int> {};

TEST_P(FailingProgram, ScriptExitsWithItsStatus) {
  const int expected = GetParam();
  const std::string app = folder_ + "/app";
  const std::string ending = expected > 128 ? "kill -" + std::to_string(expected - 128) + " $$"
                                            : "exit " + std::to_string(expected);
  const std::vector<std::pair<std::string, std::string>> files = {
      {app + "/XoExtendScreen", "#!/bin/sh\n" + ending + "\n"},
      {app + "/driver/x64/devcon.exe", "#!/bin/sh\necho '1 matching device(s) found.'\n"},
      {app + "/driver/x64/xo-idd-host", "#!/bin/sh\nexit 0\n"}};
  for (const auto& [path, text] : files) {
    WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0) << path;
  }
  app_dir_ = app;
  extra_environment_["QT_QPA_PLATFORM"] = "offscreen";
  ChildProcess& run = Run();
  const auto status = run.WaitForExit(kStopTimeout);
  EXPECT_TRUE(ExitedWith(status, expected)) << (status ? *status : -1) << "\n" << run.Output();
  // The stand-in has no driver host to quit.
  driver_dir_.clear();
}

INSTANTIATE_TEST_SUITE_P(ProgramStatuses, FailingProgram, ::testing::Values(1, 3, 128 + SIGKILL),
                         [](const auto& test) { return "Status" + std::to_string(test.param); });

}  // namespace
