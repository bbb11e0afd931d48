#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/display/display-config.h"
#include "platform/display/display-layout.h"
#include "platform/display/display-registry.h"
#include "platform/display/x-desktop-names.h"
#include "platform/input/input-backend.h"
#include "tests/support/xorg/xorg-server.h"
#include "tests/support/xvfb/xvfb.h"

namespace {

using namespace win32;

display::VirtualDisplay Virtual(const std::string& name, bool attached, display::Mode current) {
  display::VirtualDisplay d;
  d.name = name;
  d.instance_id = "ROOT\\DISPLAY\\000" + name.substr(7);
  d.hardware_id = "Root\\XoVirtualMonitor";
  d.description = "Xo Virtual Monitor Device";
  d.registry = {1080, 1920, 60, 1};
  d.attached = attached;
  if (attached) {
    d.current = current;
    d.modes = {{1920, 1080, 60, 0}, {1280, 720, 60, 0}};
    d.source = display::kSourceXOutput;
  }
  return d;
}

// A registry published as a running driver host would: the host lock held, the file written.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/xo-display-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XO_PLATFORM_ROOT", root_.c_str(), 1);
    setenv("XO_PRIMARY_DISPLAY_SIZE", "1600x900", 1);
    auto control = display::ControlDir();
    ASSERT_TRUE(control);
    lock_fd_ = open((*control + "/iddhost.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(lock_fd_, 0);
  }
  void TearDown() override {
    close(lock_fd_);
    std::filesystem::remove_all(root_);
  }
  void HostRuns(bool runs) { ASSERT_EQ(flock(lock_fd_, runs ? LOCK_EX : LOCK_UN), 0); }

  std::string root_;
  int lock_fd_ = -1;
};

TEST_F(DisplayTest, RegistryTextRoundTripsAndMalformedTextIsRefused) {
  std::vector<display::VirtualDisplay> displays = {Virtual("DISPLAY2", true, {1920, 1080, 60, 0}),
                                                   Virtual("DISPLAY3", false, {})};
  auto parsed = display::ParseRegistry(display::SerializeRegistry(displays));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].current, (display::Mode{1920, 1080, 60, 0}));
  EXPECT_EQ((*parsed)[0].modes.size(), 2u);
  EXPECT_EQ((*parsed)[0].source, display::kSourceXOutput);
  EXPECT_EQ((*parsed)[1].source, "");
  EXPECT_EQ((*parsed)[1].registry, (display::Mode{1080, 1920, 60, 1}));
  EXPECT_EQ((*parsed)[1].description, "Xo Virtual Monitor Device");
  const char* bad[] = {
      "display display2\nend\n",                    // lower-case name
      "display DISPLAY2\n",                         // no end
      "instance X\n",                               // outside a display
      "display DISPLAY2\nregistry 1 2 3\nend\n",    // short mode
      "display DISPLAY2\nregistry 1 2 3 4\nend\n",  // orientation out of range
      "display DISPLAY2\ncurrent 99999999999 1 1 0\nend\n",
      "display DISPLAY2\nattached 2\nend\n",
      "display DISPLAY2\nhardware a/b\nend\n",  // a path in an id
      "display DISPLAY2\nsurprise 1\nend\n",
      "display DISPLAY2\nsource x-screen\nend\n",  // no such source
      "display ../x\nend\n",
  };
  for (const char* text : bad) EXPECT_FALSE(display::ParseRegistry(text)) << text;
}

TEST_F(DisplayTest, EnumerationPlacesAttachedVirtualDisplaysRightOfThePrimary) {
  ASSERT_TRUE(display::WriteRegistry(
      {Virtual("DISPLAY2", false, {}), Virtual("DISPLAY3", true, {1080, 1920, 60, 1})}));
  DISPLAY_DEVICEW device;
  device.cb = sizeof(device);
  // Without a running host the published file is not believed.
  EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 1, &device, 0));
  HostRuns(true);
  ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 2, &device, 0));
  EXPECT_EQ(std::wstring(device.DeviceName), L"\\\\.\\DISPLAY3");
  EXPECT_EQ(std::wstring(device.DeviceID), L"Root\\XoVirtualMonitor");
  EXPECT_TRUE(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 3, &device, 0));
  DISPLAY_DEVICEW small;
  small.cb = 8;
  EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 0, &small, 0));

  DEVMODEW mode;
  mode.dmSize = sizeof(mode);
  ASSERT_TRUE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY3", ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1080u);
  EXPECT_EQ(mode.dmPelsHeight, 1920u);
  EXPECT_EQ(mode.dmDisplayOrientation, DMDO_90);
  EXPECT_EQ(mode.dmPosition.x, 1600);  // right of the primary; DISPLAY2 is not attached
  EXPECT_EQ(mode.dmPosition.y, 0);
  ASSERT_TRUE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY3", 1, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1280u);
  EXPECT_FALSE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY3", 2, &mode));
  EXPECT_FALSE(EnumDisplaySettingsW(L"\\\\.\\DISPLAY9", ENUM_CURRENT_SETTINGS, &mode));
  ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1600u);
  EXPECT_EQ(mode.dmPosition.x, 0);
  DEVMODEW short_mode;
  short_mode.dmSize = 4;
  EXPECT_FALSE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &short_mode));
  // A change with no host answering on the socket fails cleanly.
  EXPECT_EQ(
      ChangeDisplaySettingsExW(L"\\\\.\\DISPLAY3", &mode, nullptr, CDS_UPDATEREGISTRY, nullptr),
      DISP_CHANGE_FAILED);
  HostRuns(false);
}

TEST_F(DisplayTest, SubscribersAreToldOfEveryRewriteOfTheRegistry) {
  DisplayChangeSubscription changes;
  ASSERT_TRUE(changes.valid());
  EXPECT_FALSE(changes.ConsumeChanges());
  ASSERT_TRUE(display::WriteRegistry({Virtual("DISPLAY2", false, {})}));
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = changes.ConsumeChanges();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(changes.ConsumeChanges());  // consumed
  ASSERT_TRUE(display::WriteEdid("DISPLAY2", std::vector<uint8_t>(128, 1)));
  EXPECT_FALSE(changes.ConsumeChanges());  // other files are no display change
  EXPECT_FALSE(display::WriteEdid("../x", std::vector<uint8_t>(128, 1)));
}

// The primary is the X screen; without one, or while its server does not answer (stopped), the
// default, at once: a stopped server holds up no reader.
TEST_F(DisplayTest, ThePrimaryDisplayIsTheXScreenOrTheDefaultWithoutOne) {
  unsetenv("XO_PRIMARY_DISPLAY_SIZE");
  DEVMODEW mode;
  mode.dmSize = sizeof(mode);
  {
    xo_test::Xvfb xvfb("1366x768x24");
    ASSERT_TRUE(xvfb.ok());
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
    EXPECT_EQ(mode.dmPelsWidth, 1366u);
    EXPECT_EQ(mode.dmPelsHeight, 768u);
    EXPECT_EQ(mode.dmPosition.x, 0);

    ASSERT_EQ(kill(xvfb.pid(), SIGSTOP), 0);
    auto reading = std::async(std::launch::async, [&] {
      DEVMODEW stopped;
      stopped.dmSize = sizeof(stopped);
      return EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &stopped) ? stopped.dmPelsWidth
                                                                            : 0u;
    });
    const bool prompt = reading.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    ASSERT_EQ(kill(xvfb.pid(), SIGCONT), 0);
    EXPECT_TRUE(prompt) << "a stopped X server held up the reading";
    EXPECT_EQ(reading.get(), 1920u);
    ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
    EXPECT_EQ(mode.dmPelsWidth, 1366u);
  }
  unsetenv("DISPLAY");
  ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1920u);
  EXPECT_EQ(mode.dmPelsHeight, 1080u);
}

// In a session the driver link reads the primary display on its own thread while the GUI thread
// makes the input injector, each with its own X connection and XRandR: without one lock for the
// process this corrupted the heap within a few hundred rounds.
TEST_F(DisplayTest, PrimaryQueriesAndInputBackendsOnManyThreadsAtOnce) {
  unsetenv("XO_PRIMARY_DISPLAY_SIZE");
  xo_test::Xvfb xvfb("1280x720x24");
  ASSERT_TRUE(xvfb.ok());
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        if (t % 2 == 0) {
          DEVMODEW mode;
          mode.dmSize = sizeof(mode);
          if (!EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) ||
              mode.dmPelsWidth != 1280u) {
            ++failures;
          }
        } else {
          std::unique_ptr<input::InputBackend> backend = input::CreateX11Backend();
          if (backend == nullptr || backend->EnumDisplays().empty()) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  unsetenv("DISPLAY");
  EXPECT_EQ(failures.load(), 0);
}

// The X server goes away while display queries and input backends use it (a killed or crashed
// server): neither may end the process through Xlib's own handlers; a query cut short reports it
// and reads the default desktop, as without a display. Servers are killed until a kill lands
// inside a query (most do). Run in a child, whose exit status says whether it lived.
TEST_F(DisplayTest, AnXServerThatGoesAwayDuringAQueryEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsetenv("XO_PRIMARY_DISPLAY_SIZE");
  EXPECT_EXIT(
      {
        bool cut = false;
        for (int round = 0; round < 20 && !cut; ++round) {
          xo_test::Xvfb xvfb("1366x768x24");
          if (!xvfb.ok()) std::_Exit(3);
          setenv("DISPLAY", xvfb.name().c_str(), 1);
          std::atomic<int> read{0};
          std::atomic<bool> killed{false};
          std::atomic<bool> wrong{false};
          testing::internal::CaptureStderr();
          std::vector<std::thread> threads;
          for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
              for (;;) {
                const bool after = killed;
                if (t == 2) {
                  std::unique_ptr<input::InputBackend> backend = input::CreateX11Backend();
                  if (backend != nullptr) backend->EnumDisplays();
                  if (after) return;
                  continue;
                }
                DEVMODEW mode;
                mode.dmSize = sizeof(mode);
                const bool ok = EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode);
                ++read;
                // Once the server is gone, the reading is the default desktop.
                if (after) {
                  if (!ok || mode.dmPelsWidth != 1920u) wrong = true;
                  return;
                }
              }
            });
          }
          while (read < 20) std::this_thread::yield();
          if (!xvfb.KillHoldingName()) std::_Exit(4);
          killed = true;
          for (std::thread& thread : threads) thread.join();
          const std::string printed = testing::internal::GetCapturedStderr();
          std::fputs(printed.c_str(), stderr);
          if (wrong) std::_Exit(5);
          cut = printed.find("went away during a query") != std::string::npos;
        }
        std::_Exit(cut ? 0 : 6);
      },
      testing::ExitedWithCode(0), "went away during a query");
}

struct Listed {
  std::string name;
  bool virtual_display;
  int x, y, width, height;
  bool operator==(const Listed& o) const {
    return name == o.name && virtual_display == o.virtual_display && x == o.x && y == o.y &&
           width == o.width && height == o.height;
  }
};

void PrintTo(const Listed& l, std::ostream* os) {
  *os << l.name << (l.virtual_display ? " (virtual) " : " ") << l.width << "x" << l.height << "+"
      << l.x << "+" << l.y;
}

// Every attached display as the thumbnail sees it: device name, whether it is the phone's
// monitor (the driver's hardware id), desktop position and size.
std::vector<Listed> AttachedDisplays() {
  std::vector<Listed> listed;
  for (DWORD i = 0;; ++i) {
    DISPLAY_DEVICEW device;
    device.cb = sizeof(device);
    if (!EnumDisplayDevicesW(nullptr, i, &device, 0)) break;
    if ((device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) == 0) continue;
    DEVMODEW mode;
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode)) continue;
    std::string name;
    for (const wchar_t* c = device.DeviceName + 4; *c != L'\0'; ++c) {
      name.push_back(static_cast<char>(*c));
    }
    listed.push_back({name, std::wstring(device.DeviceID) == L"Root\\XoVirtualMonitor",
                      mode.dmPosition.x, mode.dmPosition.y, static_cast<int>(mode.dmPelsWidth),
                      static_cast<int>(mode.dmPelsHeight)});
  }
  return listed;
}

// Once the driver host has made the phone's monitor part of the X desktop (an output showing a
// mode of its own), X lists that monitor too: it must be counted once, as the virtual display,
// at the place X gives it. Here the primary is not at the root's origin and a real monitor lies
// between it and the phone's monitor; the real monitors are listed as well. X names that monitor
// after the output, and its mode is no sign either: the driver host's mark on the output is.
TEST_F(DisplayTest, TheDriversXMonitorIsListedOnceAsTheVirtualDisplayAtItsXPlace) {
  xo_test::XorgServer xorg;
  if (!xorg.ok()) GTEST_SKIP() << "no private X server with movable outputs: " << xorg.why();
  ASSERT_TRUE(xorg.ShowOutput("DUMMY1", "test-1024x768", 1024, 768, 0, 0, false));
  ASSERT_TRUE(xorg.ShowOutput("DUMMY0", "test-1920x1080", 1920, 1080, 1024, 0, true));
  ASSERT_TRUE(xorg.ShowOutput("DUMMY3", "test-800x600", 800, 600, 2944, 0, false));
  ASSERT_TRUE(xorg.ShowOutput("DUMMY2", "any-1280x720", 1280, 720, 3744, 0, false));
  unsetenv("XO_PRIMARY_DISPLAY_SIZE");
  setenv("DISPLAY", xorg.name().c_str(), 1);
  HostRuns(true);
  ASSERT_TRUE(xorg.SetOutputProperty("DUMMY2", display::kXOwnerProperty, display::XOwnerTag()));

  ASSERT_TRUE(display::WriteRegistry({Virtual("DISPLAY2", true, {1280, 720, 60, 0})}));
  const std::vector<Listed> expected = {
      {"DISPLAY1", false, 0, 0, 1920, 1080},
      {"DISPLAY2", true, 2720, 0, 1280, 720},
      {"X11-DUMMY1", false, -1024, 0, 1024, 768},
      {"X11-DUMMY3", false, 1920, 0, 800, 600},
  };
  EXPECT_EQ(AttachedDisplays(), expected);

  // Turned by 90 degrees: the registry reports the turned size and X shows a region of it (the
  // dummy driver cannot rotate, so the monitor gets an upright mode of that size).
  ASSERT_TRUE(xorg.ShowOutput("DUMMY2", "any-720x1280", 720, 1280, 3744, 0, false));
  ASSERT_TRUE(display::WriteRegistry({Virtual("DISPLAY2", true, {720, 1280, 60, 1})}));
  const std::vector<Listed> turned = AttachedDisplays();
  ASSERT_EQ(turned.size(), 4u);
  EXPECT_EQ(turned[1], (Listed{"DISPLAY2", true, 2720, 0, 720, 1280}));

  // Without the driver's monitor on X (its generated desktop), the place follows the rule: right
  // of everything shown.
  ASSERT_TRUE(xorg.Xrandr("--output DUMMY2 --off"));
  const std::vector<Listed> generated = AttachedDisplays();
  ASSERT_EQ(generated.size(), 4u);
  EXPECT_EQ(generated[1], (Listed{"DISPLAY2", true, 2720, 0, 720, 1280}));
  unsetenv("DISPLAY");
}

}  // namespace

// The one rule that picks the primary among the X desktop's monitors, for the registry, the input
// injector and the driver host's placement alike.
TEST(PickPrimaryTest, FlaggedThenAtTheOriginThenFirstNeverTheDrivers) {
  using display::MonitorPlace;
  struct Case {
    const char* what;
    std::vector<MonitorPlace> monitors;
    int expected;
  };
  const Case cases[] = {
      {"none", {}, -1},
      {"the flagged one, away from the origin", {{0, 0, false, false}, {1024, 0, true, false}}, 1},
      {"unflagged: the one at the origin, though listed second",
       {{1920, 0, false, false}, {0, 0, false, false}},
       1},
      {"unflagged and none at the origin: the first",
       {{10, 0, false, false}, {0, 5, false, false}},
       0},
      {"a flagged monitor of the driver host is passed over",
       {{1920, 0, true, true}, {0, 0, false, false}},
       1},
      {"the driver host's at the origin is passed over",
       {{0, 0, false, true}, {1280, 0, false, false}},
       1},
      {"only the driver host's", {{0, 0, true, true}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display::PickPrimary(c.monitors), c.expected);
  }
}

// Where a virtual display goes and when it may stay: right of everything shown, top edge with the
// primary; a place that covers another or lies apart from all is not kept.
TEST(VirtualPlaceTest, RightOfEverythingAndBesideTheOthers) {
  using display::DesktopRect;
  const DesktopRect primary{0, 0, 1920, 1080};
  struct PlaceCase {
    const char* what;
    DesktopRect primary;
    std::vector<DesktopRect> shown;
    display::DesktopPoint expected;
  };
  const PlaceCase places[] = {
      {"the primary alone", primary, {primary}, {1920, 0}},
      {"a monitor beside it", primary, {primary, {1920, 0, 1280, 1024}}, {3200, 0}},
      {"a monitor below it", primary, {primary, {0, 1080, 1280, 1024}}, {1920, 0}},
      {"a primary away from the origin", {1024, 200, 1920, 1080}, {{0, 0, 1024, 768}}, {2944, 200}},
  };
  for (const PlaceCase& c : places) {
    SCOPED_TRACE(c.what);
    const display::DesktopPoint got = display::PlaceVirtualDisplay(c.primary, c.shown);
    EXPECT_EQ(got.x, c.expected.x);
    EXPECT_EQ(got.y, c.expected.y);
  }
  struct BesideCase {
    const char* what;
    DesktopRect place;
    bool beside;
  };
  const BesideCase besides[] = {
      {"touching the right edge", {1920, 0, 1280, 720}, true},
      {"touching the bottom edge", {700, 1080, 1280, 720}, true},
      {"covering a column", {1919, 0, 1280, 720}, false},
      {"a column apart", {1921, 0, 1280, 720}, false},
      {"only a corner touching", {1920, 1080, 1280, 720}, false},
  };
  for (const BesideCase& c : besides) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display::SitsBeside(c.place, {primary}), c.beside);
  }
}

// Outputs without a physical connector are taken first.
TEST(VirtualConnectorTest, VirtualAndDummyOutputsAndThoseWithoutAConnectorType) {
  const struct {
    const char* name;
    const char* connector_type;
    bool is_virtual;
  } cases[] = {
      {"DUMMY5", "", true},           {"VIRTUAL1", "VIRTUAL", true}, {"HDMI-1", "HDMI", false},
      {"DP-2", "DisplayPort", false}, {"eDP-1", "Panel", false},     {"weird", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display::IsVirtualConnector(c.name, c.connector_type), c.is_virtual);
  }
}
