// devcon.exe and the driver host as the host program meets them: separate processes, a private
// platform root, the fake driver installed from a package folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display-config.h"
#include "platform/display/display-registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kHardwareId[] = "Root\\XoVirtualMonitor";

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;  // only when asked for
};

// Runs a program with its arguments apart and collects its standard output (and its standard
// error through the file `err_file`, when one is named).
RunResult RunProgram(const std::vector<std::string>& args, const std::string& err_file = "") {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (!err_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  RunResult run;
  if (rc != 0) {
    close(pipe_fds[0]);
    return run;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
    run.out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!err_file.empty()) {
    std::ifstream in(err_file);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
  }
  return run;
}

// The supervisors and driver hosts of the platform root `root` that run (zombies have ended):
// what ps lists under those names, then each one's environment.
std::vector<std::string> RunningOfRoot(const std::string& root) {
  std::vector<std::string> found;
  FILE* ps = popen("ps -eo pid=,stat=,comm=", "r");
  if (ps == nullptr) return {"ps did not run"};
  char line[512];
  while (std::fgets(line, sizeof(line), ps) != nullptr) {
    std::istringstream fields(line);
    long pid = 0;
    std::string stat, command;
    if (!(fields >> pid >> stat >> command) || stat[0] == 'Z') continue;
    if (command != "xo-idd-host" && command != "devcon.exe") continue;
    std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable == "XO_PLATFORM_ROOT=" + root) found.push_back(line);
    }
  }
  pclose(ps);
  return found;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The host's own test for a found device: digits, then " matching device(s) found".
bool HostSeesDevice(const std::string& out) {
  const std::string words = " matching device(s) found";
  for (std::size_t at = out.find(words); at != std::string::npos; at = out.find(words, at + 1)) {
    if (at > 0 && out[at - 1] >= '0' && out[at - 1] <= '9') return true;
  }
  return false;
}

class DevconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/xo-devcon-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XO_PLATFORM_ROOT", (root_ + "/root").c_str(), 1);
    setenv("XO_PRIMARY_DISPLAY_SIZE", "1280x800", 1);
    const char* driver_dir = std::getenv("XO_DRIVER_DIR");
    ASSERT_NE(driver_dir, nullptr);
    devcon_ = std::string(driver_dir) + "/devcon.exe";
    // A driver package folder (with a space in its path): the INF and the fake driver under
    // the library name the INF gives.
    package_ = root_ + "/driver package";
    fs::create_directories(package_);
    fs::copy_file(XO_PACKAGE_INF, package_ + "/XoVirtualMonitor.inf");
    fs::copy_file(XO_FAKE_DRIVER_PATH, package_ + "/XoVirtualMonitor.so");
    inf_ = package_ + "/XoVirtualMonitor.inf";
  }

  void TearDown() override {
    StopHost();
    fs::remove_all(root_);
  }

  void StopHost() {
    if (!display::IsDriverHostRunning()) return;
    display::ControlRequest("quit", 5000);
    if (!WaitFor([] { return !display::IsDriverHostRunning(); })) {
      std::ifstream lock(root_ + "/root/control/iddhost.lock");
      pid_t pid = 0;
      if (lock >> pid && pid > 0) kill(pid, SIGKILL);
      WaitFor([] { return !display::IsDriverHostRunning(); });
    }
  }

  RunResult Devcon(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {devcon_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  std::string root_, devcon_, package_, inf_;
};

TEST_F(DevconTest, InstallFindRemovePrintTheLinesTheHostMatches) {
  RunResult find = Devcon({"find", "=display", kHardwareId});
  EXPECT_EQ(find.exit_code, 0);
  EXPECT_TRUE(Contains(find.out, "No matching devices found."));
  EXPECT_FALSE(HostSeesDevice(find.out));
  EXPECT_FALSE(display::IsDriverHostRunning());  // nothing installed: no host started

  RunResult install = Devcon({"/r", "install", inf_, kHardwareId});
  EXPECT_EQ(install.exit_code, 0);
  EXPECT_TRUE(Contains(install.out, "Drivers installed successfully")) << install.out;
  EXPECT_TRUE(display::IsDriverHostRunning());

  find = Devcon({"find", "=display", kHardwareId});
  EXPECT_TRUE(HostSeesDevice(find.out)) << find.out;
  EXPECT_TRUE(Contains(find.out, "ROOT\\DISPLAY\\0000"));
  EXPECT_TRUE(Contains(find.out, "1 matching device(s) found."));
  EXPECT_TRUE(HostSeesDevice(Devcon({"find", "=display", "ROOT\\XOVIRTUALMONITOR"}).out));
  EXPECT_FALSE(HostSeesDevice(Devcon({"find", "=net", kHardwareId}).out));
  EXPECT_FALSE(HostSeesDevice(Devcon({"find", "=display", "Root\\Other"}).out));

  RunResult remove = Devcon({"remove", kHardwareId});
  EXPECT_EQ(remove.exit_code, 0);
  EXPECT_TRUE(Contains(remove.out, "ROOT\\DISPLAY\\0000")) << remove.out;
  EXPECT_TRUE(Contains(remove.out, "1 device(s) were removed.")) << remove.out;
  EXPECT_FALSE(HostSeesDevice(Devcon({"find", "=display", kHardwareId}).out));
  EXPECT_TRUE(Contains(Devcon({"remove", kHardwareId}).out, "No devices were removed."));
}

TEST_F(DevconTest, TheRegistryListsTheInstalledDisplayAndStoresAModeBeforeAnyMonitor) {
  ASSERT_EQ(Devcon({"/r", "install", inf_, kHardwareId}).exit_code, 0);
  using namespace win32;
  DISPLAY_DEVICEW device;
  device.cb = sizeof(device);
  ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 0, &device, 0));
  EXPECT_TRUE(device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE);
  DEVMODEW mode;
  mode.dmSize = sizeof(mode);
  ASSERT_TRUE(EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1280u);
  EXPECT_EQ(mode.dmPelsHeight, 800u);

  device = DISPLAY_DEVICEW{};
  device.cb = sizeof(device);
  ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 1, &device, 0));
  EXPECT_NE(std::wstring(device.DeviceID).find(L"XoVirtualMonitor"), std::wstring::npos);
  EXPECT_EQ(std::wstring(device.DeviceName), L"\\\\.\\DISPLAY2");
  EXPECT_FALSE(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 2, &device, 0));

  // Not attached: a zero current mode, a default stored one.
  mode = DEVMODEW{};
  mode.dmSize = sizeof(mode);
  ASSERT_TRUE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 0u);
  ASSERT_TRUE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY2", ENUM_REGISTRY_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1920u);

  // The host program's first step: store the client's size in the registry.
  DisplayChangeSubscription changes;
  ASSERT_TRUE(changes.valid());
  mode.dmDisplayOrientation = DMDO_DEFAULT;
  mode.dmPelsWidth = 1080;
  mode.dmPelsHeight = 2400;
  EXPECT_EQ(
      ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY2", &mode, nullptr, CDS_UPDATEREGISTRY, nullptr),
      DISP_CHANGE_SUCCESSFUL);
  EXPECT_TRUE(WaitFor([&] { return changes.ConsumeChanges(); }));
  DEVMODEW stored;
  stored.dmSize = sizeof(stored);
  ASSERT_TRUE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY2", ENUM_REGISTRY_SETTINGS, &stored));
  EXPECT_EQ(stored.dmPelsWidth, 1080u);
  EXPECT_EQ(stored.dmPelsHeight, 2400u);
  // A dynamic change of a display without a monitor fails; the primary is not ours to change.
  EXPECT_EQ(ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY2", &mode, nullptr, CDS_RESET, nullptr),
            DISP_CHANGE_FAILED);
  EXPECT_EQ(
      ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY1", &mode, nullptr, CDS_UPDATEREGISTRY, nullptr),
      DISP_CHANGE_FAILED);
  EXPECT_EQ(
      ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY7", &mode, nullptr, CDS_UPDATEREGISTRY, nullptr),
      DISP_CHANGE_BADPARAM);

  // The installed node and its stored mode survive a restart of the driver host; devcon's find
  // brings the host back.
  StopHost();
  EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 1, &device, 0));  // no host: no virtual display
  EXPECT_TRUE(HostSeesDevice(Devcon({"find", "=display", kHardwareId}).out));
  ASSERT_TRUE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY2", ENUM_REGISTRY_SETTINGS, &stored));
  EXPECT_EQ(stored.dmPelsWidth, 1080u);
}

TEST_F(DevconTest, InstallRefusesAPackageThatDoesNotServeTheIdOrLacksItsLibrary) {
  RunResult wrong_id = Devcon({"/r", "install", inf_, "Root\\SomethingElse"});
  EXPECT_EQ(wrong_id.exit_code, 2);
  EXPECT_FALSE(Contains(wrong_id.out, "Drivers installed successfully"));
  fs::remove(package_ + "/XoVirtualMonitor.so");
  RunResult no_library = Devcon({"/r", "install", inf_, kHardwareId});
  EXPECT_EQ(no_library.exit_code, 2);
  EXPECT_FALSE(Contains(no_library.out, "Drivers installed successfully"));
  RunResult no_inf = Devcon({"/r", "install", package_ + "/missing.inf", kHardwareId});
  EXPECT_EQ(no_inf.exit_code, 2);
  EXPECT_EQ(Devcon({"bogus"}).exit_code, 3);
}

// The ways the README gives to stop what runs beside the program, each after an install that
// started the driver host and its supervisor: afterwards nothing of this root runs, the device is
// gone, and looking for it starts nothing again. The host program's removal switch works without
// any display and prints devcon's result, no debug text.
TEST_F(DevconTest, TheReadmeStopCommandsLeaveNothingRunning) {
  const std::string driver_dir = std::getenv("XO_DRIVER_DIR");
  const std::string program = std::string(std::getenv("XO_APP_DIR")) + "/XoExtendScreen";
  const std::string root = root_ + "/root";
  // The program's own folders, and no display of any kind.
  setenv("XO_CONFIG_DIR", (root_ + "/config").c_str(), 1);
  setenv("XO_DATA_DIR", (root_ + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> commands;
  };
  const Case cases[] = {
      {"xo-idd-host --quit, then devcon remove",
       {{driver_dir + "/xo-idd-host", "--quit"},
        {driver_dir + "/devcon.exe", "remove", "=display", "Root\\XoVirtualMonitor"}}},
      {"devcon remove alone", {{driver_dir + "/devcon.exe", "remove", "=display", kHardwareId}}},
      {"XoExtendScreen --uninstall", {{program, "--uninstall"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Devcon({"/r", "install", inf_, kHardwareId}).exit_code, 0);
    ASSERT_GE(RunningOfRoot(root).size(), 2u) << "no supervisor and driver host to stop";
    // The supervisor names itself as the driver host's, not as the devcon command that started
    // it (which would look like a devcon that hangs).
    EXPECT_EQ(Lines(RunningOfRoot(root)).find("devcon.exe"), std::string::npos)
        << Lines(RunningOfRoot(root));
    RunResult last;
    for (const auto& command : c.commands) {
      last = RunProgram(command, root_ + "/stderr");
      EXPECT_EQ(last.exit_code, 0) << command[0] << "\n" << last.out << last.err;
    }
    EXPECT_TRUE(Contains(last.out, "1 device(s) were removed.")) << last.out;
    for (const std::string& text : {last.out, last.err}) {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("out", 0), 0u) << line;
        EXPECT_NE(line.rfind("err", 0), 0u) << line;
      }
    }
    EXPECT_EQ(Lines(RunningOfRoot(root)), "");
    EXPECT_TRUE(Contains(Devcon({"find", "=display", kHardwareId}).out, "No matching devices"));
    EXPECT_EQ(Lines(RunningOfRoot(root)), "") << "looking for the removed device started a host";
  }
}

// A saved device (the driver host stopped, the device kept) is removed from the saved list alone:
// no driver host starts for it, not even for the moment of the removal.
TEST_F(DevconTest, RemovingASavedDeviceStartsNoDriverHost) {
  const std::string host = std::string(std::getenv("XO_DRIVER_DIR")) + "/xo-idd-host";
  const std::string log = root_ + "/root/iddcx/host.log";
  auto read_log = [&] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_EQ(Devcon({"/r", "install", inf_, kHardwareId}).exit_code, 0);
  ASSERT_EQ(RunProgram({host, "--quit"}).exit_code, 0);
  ASSERT_FALSE(display::IsDriverHostRunning());
  const std::string before = read_log();
  ASSERT_NE(before.find("serving"), std::string::npos) << "the log shows no start: " << before;

  const RunResult remove = Devcon({"remove", "=display", kHardwareId});
  EXPECT_EQ(remove.exit_code, 0);
  EXPECT_TRUE(Contains(remove.out, "1 device(s) were removed.")) << remove.out;
  EXPECT_EQ(read_log(), before) << "a driver host or its supervisor was started";
  EXPECT_FALSE(display::IsDriverHostRunning());
}

}  // namespace
