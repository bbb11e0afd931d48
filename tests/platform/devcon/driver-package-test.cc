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
    const std::string app = std::getenv("XO_APP_DIR");
    driver_dir_ = app + "/driver/x64";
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

}  // namespace
