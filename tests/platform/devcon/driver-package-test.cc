// The real driver package as the host program meets it: devcon installs it into the driver host,
// a pipe client asks for a monitor, the frames in the section decode to the compositor's stamped
// pictures, the display registry follows the monitor, and a rotation turns the picture.
extern "C" {
#include <libavutil/frame.h>
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display-config.h"
#include "platform/display/display-registry.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "tests/support/driver-link/link-client.h"

namespace {

namespace fs = std::filesystem;
using xo_test::RunQuiet;
using xo_test::WaitFor;

constexpr char kHardwareId[] = "Root\\XoVirtualMonitor";

// Decodes one access unit; the stamp of the picture it yields, if any.
std::optional<framestamp::FrameStamp> DecodeStamp(xo_test::H264Decoder& decoder,
                                                  std::vector<uint8_t> data, int* width,
                                                  int* height) {
  const AVFrame* frame = decoder.Decode(std::move(data));
  if (frame == nullptr) return std::nullopt;
  *width = frame->width;
  *height = frame->height;
  return framestamp::ReadFrameStampLuma(frame->data[0], frame->linesize[0], frame->width,
                                        frame->height);
}

class DriverPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* driver_dir = std::getenv("XO_DRIVER_DIR");
    ASSERT_NE(driver_dir, nullptr);
    driver_dir_ = driver_dir;
    if (!fs::exists(driver_dir_ + "/XoVirtualMonitor.so")) GTEST_SKIP() << "driver not built";
    char pattern[] = "/tmp/xo-package-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XO_PLATFORM_ROOT", root_.c_str(), 1);
    setenv("XO_PRIMARY_DISPLAY_SIZE", "1280x800", 1);
    // The stamps are read back: the generated desktop, whatever display the test runs under.
    setenv("XO_IDD_SOURCE", "generated", 1);
  }
  void TearDown() override {
    if (root_.empty()) return;
    RunQuiet({driver_dir_ + "/xo-idd-host", "--quit"});
    if (display::IsDriverHostRunning()) {
      std::ifstream lock(root_ + "/control/iddhost.lock");
      pid_t pid = 0;
      if (lock >> pid && pid > 0) kill(pid, SIGKILL);
    }
    fs::remove_all(root_);
  }
  // The running driver host's pid (from its lock), or 0.
  pid_t HostPid() {
    if (!display::IsDriverHostRunning()) return 0;
    std::ifstream lock(root_ + "/control/iddhost.lock");
    pid_t pid = 0;
    return lock >> pid ? pid : 0;
  }
  // Kills the driver host with SIGKILL; waits for a host with another pid (restarted) and returns
  // its pid, or 0 when none came within `timeout_ms`.
  pid_t KillHostAndWaitForAnother(int timeout_ms) {
    const pid_t old = HostPid();
    if (old == 0 || kill(old, SIGKILL) != 0) return 0;
    pid_t now = 0;
    WaitFor(
        [&] {
          now = HostPid();
          return now != 0 && now != old &&
                 display::ControlRequest("ping", 500).value_or(std::vector<std::string>{}) ==
                     std::vector<std::string>{"ok"};
        },
        timeout_ms);
    return now != old ? now : 0;
  }
  std::optional<display::VirtualDisplay> Display() {
    auto displays = display::ReadRegistry();
    if (displays.empty()) return std::nullopt;
    return displays.front();
  }

  std::string driver_dir_, root_;
};

TEST_F(DriverPackageTest, AMonitorOfTheClientsSizeStreamsStampedFramesAndTurns) {
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  // Before any host: the display is listed, not attached.
  ASSERT_TRUE(Display());
  EXPECT_FALSE(Display()->attached);

  xo_test::LinkClient link(root_);
  ASSERT_TRUE(link.Connect());
  ASSERT_TRUE(link.CreateMonitor(640, 480, 30));
  xo_test::H264Decoder decoder;
  uint32_t last_frame = 0;
  int decoded = 0;
  for (int i = 0; i < 6; ++i) {
    auto frame = link.NextFrame();
    ASSERT_TRUE(frame);
    int w = 0, h = 0;
    auto stamp = DecodeStamp(decoder, *frame, &w, &h);
    if (!stamp) continue;
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(stamp->orientation, 0);
    EXPECT_GT(stamp->frame_number, last_frame);
    EXPECT_LE(stamp->timestamp_us, framestamp::MonotonicMicros());
    last_frame = stamp->frame_number;
    ++decoded;
  }
  EXPECT_GE(decoded, 3);
  ASSERT_TRUE(WaitFor([&] { return Display() && Display()->attached; }));
  EXPECT_EQ(Display()->current, (display::Mode{640, 480, 30, 0}));

  // The active monitor's EDID passes a real EDID checker.
  const std::string edid = root_ + "/display/" + Display()->name + "/edid";
  ASSERT_TRUE(fs::exists(edid));
  if (fs::exists("/usr/bin/edid-decode")) {
    EXPECT_EQ(RunQuiet({"/usr/bin/edid-decode", "--check", edid}), 0);
  }

  // The host program's rotation: 90 degrees keeps the 640x480 surface and turns the picture.
  using namespace win32;
  const std::string display_name = Display()->name;  // one copy: begin and end of the same string
  const std::wstring name = L"\\\\.\\" + std::wstring(display_name.begin(), display_name.end());
  DEVMODEW mode;
  mode.dmSize = sizeof(mode);
  ASSERT_TRUE(EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode));
  mode.dmDisplayOrientation = DMDO_90;
  mode.dmPelsWidth = 480;
  mode.dmPelsHeight = 640;
  EXPECT_EQ(ChangeDisplaySettingsExW(name.c_str(), &mode, nullptr, CDS_UPDATEREGISTRY | CDS_RESET,
                                     nullptr),
            DISP_CHANGE_SUCCESSFUL);
  ASSERT_TRUE(EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 480u);
  EXPECT_EQ(mode.dmPelsHeight, 640u);
  EXPECT_EQ(mode.dmDisplayOrientation, DMDO_90);
  bool turned = false;
  for (int i = 0; i < 20 && !turned; ++i) {
    auto frame = link.NextFrame();
    ASSERT_TRUE(frame);
    int w = 0, h = 0;
    auto stamp = DecodeStamp(decoder, *frame, &w, &h);
    turned = stamp && stamp->orientation == 90 && w == 640 && h == 480;
  }
  EXPECT_TRUE(turned);

  // The client goes: the monitor departs, the display is detached and its EDID gone.
  link.Close();
  EXPECT_TRUE(WaitFor([&] { return Display() && !Display()->attached; }));
  EXPECT_FALSE(fs::exists(edid));
}

// A driver host killed in the middle of a session is started again with the installed device, by
// itself: the next client gets video with no devcon call. A clean stop is not undone.
TEST_F(DriverPackageTest, AKilledDriverHostComesBackWithTheDeviceAndTheNextClientGetsVideo) {
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  xo_test::LinkClient first(root_);
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(first.CreateMonitor(320, 240, 30));
  ASSERT_TRUE(first.NextFrame());

  ASSERT_NE(KillHostAndWaitForAnother(10000), 0) << "the driver host was not restarted";
  first.Close();
  xo_test::LinkClient next(root_);
  ASSERT_TRUE(next.Connect());
  ASSERT_TRUE(next.CreateMonitor(320, 240, 30));
  xo_test::H264Decoder decoder;
  int decoded = 0;
  for (int i = 0; i < 4; ++i) {
    auto frame = next.NextFrame();
    ASSERT_TRUE(frame);
    if (decoder.Decode(*frame) != nullptr) ++decoded;
  }
  EXPECT_GE(decoded, 2);
  next.Close();

  // A clean stop (--quit) stays a stop, past the time a restart would take.
  ASSERT_EQ(RunQuiet({driver_dir_ + "/xo-idd-host", "--quit"}), 0);
  EXPECT_FALSE(display::IsDriverHostRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(display::IsDriverHostRunning());
}

// A host that keeps dying is restarted a few times within a minute, then left down.
TEST_F(DriverPackageTest, RestartsOfAHostThatKeepsDyingAreLimited) {
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  for (int restart = 0; restart < 4; ++restart) {
    ASSERT_NE(KillHostAndWaitForAnother(10000), 0) << "restart " << restart;
  }
  EXPECT_EQ(KillHostAndWaitForAnother(3000), 0);
  EXPECT_FALSE(display::IsDriverHostRunning());
}

}  // namespace
