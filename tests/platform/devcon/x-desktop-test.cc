// The virtual monitor as a real part of an X desktop: a private Xorg with the dummy video driver,
// the real driver package installed by devcon into the driver host, and a pipe client in the host
// program's place whose frames a real decoder reads. What an X client paints into the monitor's
// region is what the frames show; a still desktop sends nothing; the desktop gets its old shape
// back when the monitor goes, also after the driver host was killed. Under Xvfb, which cannot
// grow, the generated desktop is the fallback.
extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display-config.h"
#include "platform/display/display-registry.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "tests/support/driver-link/link-client.h"
#include "tests/support/xorg/xorg-server.h"
#include "tests/support/xvfb/display-hold.h"
#include "tests/support/xvfb/xvfb.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace {

namespace fs = std::filesystem;
using xo_test::RunQuiet;
using xo_test::WaitFor;

constexpr char kHardwareId[] = "Root\\XoVirtualMonitor";
// Decoded colours may differ from the painted ones by the coding noise.
constexpr int kTolerance = 10;

struct Rgb {
  int r, g, b;
  unsigned long Pixel() const { return (r << 16) | (g << 8) | b; }
  // The picture's colour space: BT.601, limited range.
  int Y() const { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
  int U() const { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
  int V() const { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }
};

constexpr Rgb kRed{200, 30, 30};
constexpr Rgb kBlue{20, 40, 220};
constexpr Rgb kGreen{30, 190, 60};
constexpr Rgb kGray{128, 128, 128};

// Whether the 8x8 block around (x, y) of the decoded picture has the colour.
bool BlockIs(const AVFrame* f, int x, int y, const Rgb& c) {
  int ys = 0, us = 0, vs = 0;
  for (int dy = -4; dy < 4; ++dy) {
    for (int dx = -4; dx < 4; ++dx) {
      const int px = x + dx, py = y + dy;
      ys += f->data[0][py * f->linesize[0] + px];
      us += f->data[1][(py / 2) * f->linesize[1] + px / 2];
      vs += f->data[2][(py / 2) * f->linesize[2] + px / 2];
    }
  }
  return std::abs(ys / 64 - c.Y()) <= kTolerance && std::abs(us / 64 - c.U()) <= kTolerance &&
         std::abs(vs / 64 - c.V()) <= kTolerance;
}

class XDesktopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { xorg_ = new xo_test::XorgServer(); }
  static void TearDownTestSuite() {
    delete xorg_;
    xorg_ = nullptr;
  }

  void SetUp() override {
    if (!xorg_->ok()) GTEST_SKIP() << "no X server that can grow: " << xorg_->why();
    Begin(xorg_->name());
  }

  void Begin(const std::string& x_display) {
    driver_dir_ = std::string(std::getenv("XO_APP_DIR")) + "/driver/x64";
    ASSERT_TRUE(fs::exists(driver_dir_ + "/XoVirtualMonitor.so"));
    char pattern[] = "/tmp/xo-x-desktop-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    x_display_ = x_display;
    setenv("XO_PLATFORM_ROOT", root_.c_str(), 1);
    setenv("DISPLAY", x_display.c_str(), 1);
    unsetenv("XO_IDD_SOURCE");
    unsetenv("XO_PRIMARY_DISPLAY_SIZE");
    dpy_ = XOpenDisplay(x_display.c_str());
    ASSERT_NE(dpy_, nullptr);
  }

  void TearDown() override {
    link_.reset();
    if (!root_.empty()) {
      RunQuiet({driver_dir_ + "/xo-idd-host", "--quit"});
      KillHost();
      fs::remove_all(root_);
    }
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    unsetenv("XO_IDD_SOURCE");
  }

  void KillHost() {
    if (!display::IsDriverHostRunning()) return;
    std::ifstream lock(root_ + "/control/iddhost.lock");
    pid_t pid = 0;
    if (!(lock >> pid) || pid <= 0) return;
    kill(pid, SIGKILL);
    // devcon's supervisor may start the next host at once: wait for this one to be gone.
    WaitFor([pid] { return kill(pid, 0) != 0 && errno == ESRCH; });
  }

  std::optional<display::VirtualDisplay> Registry() {
    auto displays = display::ReadRegistry();
    if (displays.empty()) return std::nullopt;
    return displays.front();
  }

  // Installs the driver and asks for a monitor; true once it is attached with the source.
  bool StartMonitor(uint32_t width, uint32_t height, const std::string& source) {
    if (RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                  driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}) != 0) {
      return false;
    }
    link_ = std::make_unique<xo_test::LinkClient>(root_);
    if (!link_->Connect() || !link_->CreateMonitor(width, height, 60)) return false;
    return WaitFor([&] { return Registry() && Registry()->attached; }, 20000) &&
           Registry()->source == source;
  }

  std::string Xrandr(const std::string& args) {
    return xo_test::CommandOutput("DISPLAY=" + x_display_ + " xrandr " + args + " 2>&1");
  }

  std::pair<unsigned, unsigned> ScreenSize() {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(dpy_, DefaultRootWindow(dpy_), &root, &x, &y, &w, &h, &border, &depth);
    return {w, h};
  }

  // When the X screen's configuration last changed.
  Time ConfigTime() {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, DefaultRootWindow(dpy_));
    const Time time = res != nullptr ? res->timestamp : 0;
    if (res != nullptr) XRRFreeScreenResources(res);
    return time;
  }

  // A window that the window manager leaves alone, filled with `color`.
  Window Paint(int x, int y, unsigned w, unsigned h, const Rgb& color) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = color.Pixel();
    Window window =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(dpy_, window);
    XSync(dpy_, False);
    windows_.push_back(window);
    return window;
  }
  void Fill(Window window, int x, int y, unsigned w, unsigned h, const Rgb& color) {
    GC gc = XCreateGC(dpy_, window, 0, nullptr);
    XSetForeground(dpy_, gc, color.Pixel());
    XFillRectangle(dpy_, window, gc, x, y, w, h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  void MovePointer(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
  }

  // Reads and decodes frames until a picture satisfies `check` (at most `timeout_ms`).
  bool FramesUntil(const std::function<bool(const AVFrame*)>& check, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = link_->NextFrame(1000);
      if (!frame) continue;
      const AVFrame* picture = decoder_.Decode(*frame);
      if (picture != nullptr && check(picture)) return true;
    }
    return false;
  }

  // An output that shows a picture, as X has it.
  struct Shown {
    std::string output;
    int x = 0, y = 0;
    int width = 0, height = 0;
    std::string mode;  // its mode's name
    bool primary = false;
    bool Virtual() const { return mode.rfind("XoVM-", 0) == 0; }
  };
  std::vector<Shown> ShownOutputs() {
    std::vector<Shown> shown;
    const Window root = DefaultRootWindow(dpy_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root);
    if (res == nullptr) return shown;
    const RROutput primary = XRRGetOutputPrimary(dpy_, root);
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* out = XRRGetOutputInfo(dpy_, res, res->outputs[i]);
      if (out == nullptr) continue;
      if (XRRCrtcInfo* crtc = out->crtc != 0 ? XRRGetCrtcInfo(dpy_, res, out->crtc) : nullptr) {
        if (crtc->mode != 0) {
          Shown s{out->name,
                  crtc->x,
                  crtc->y,
                  static_cast<int>(crtc->width),
                  static_cast<int>(crtc->height),
                  "",
                  res->outputs[i] == primary};
          for (int m = 0; m < res->nmode; ++m) {
            if (res->modes[m].id == crtc->mode) s.mode = res->modes[m].name;
          }
          shown.push_back(s);
        }
        XRRFreeCrtcInfo(crtc);
      }
      XRRFreeOutputInfo(out);
    }
    XRRFreeScreenResources(res);
    return shown;
  }
  // The virtual monitor's output, when one shows.
  std::optional<Shown> VirtualOutput() {
    for (const Shown& s : ShownOutputs()) {
      if (s.Virtual()) return s;
    }
    return std::nullopt;
  }
  // Whether the virtual output lies at (x, y), covers no other output and (with `must_touch`)
  // touches one of them.
  bool VirtualBesideAt(int x, int y, bool must_touch = true) {
    const auto v = VirtualOutput();
    if (!v || v->x != x || v->y != y) return false;
    bool touches = false;
    for (const Shown& o : ShownOutputs()) {
      if (o.Virtual()) continue;
      const bool rows = v->y < o.y + o.height && o.y < v->y + v->height;
      const bool columns = v->x < o.x + o.width && o.x < v->x + v->width;
      if (rows && columns) return false;
      if ((rows && (v->x == o.x + o.width || o.x == v->x + v->width)) ||
          (columns && (v->y == o.y + o.height || o.y == v->y + v->height))) {
        touches = true;
      }
    }
    return touches || !must_touch;
  }
  // Says hello as a phone of width x height would (the driver installed already); true once the
  // monitor is attached.
  bool Hello(uint32_t width, uint32_t height) {
    link_ = std::make_unique<xo_test::LinkClient>(root_);
    return link_->Connect() && link_->CreateMonitor(width, height, 60) &&
           WaitFor([&] { return Registry() && Registry()->attached; }, 20000);
  }
  // Bye: true once the monitor has left the X desktop.
  bool Bye() {
    link_.reset();
    return WaitFor([&] { return !VirtualOutput() && Xrandr("").find("XoVM") == std::string::npos; },
                   20000);
  }
  // Paints the virtual output's region in `color` and waits for the phone to decode it.
  bool PaintedRegionShows(const Rgb& color) {
    const auto v = VirtualOutput();
    if (!v) return false;
    Paint(v->x, v->y, static_cast<unsigned>(v->width), static_cast<unsigned>(v->height), color);
    const int w = v->width, h = v->height;
    return FramesUntil([&](const AVFrame* f) {
      return f->width == w && f->height == h && BlockIs(f, w / 2, h / 2, color) &&
             BlockIs(f, 8, 8, color) && BlockIs(f, w - 8, h - 8, color);
    });
  }
  // The registry's place of the virtual display (desktop coordinates: the primary at 0,0).
  std::pair<int, int> RegistryPlace() {
    using namespace win32;
    const std::string display_name = Registry()->name;
    const std::wstring name = L"\\\\.\\" + std::wstring(display_name.begin(), display_name.end());
    DEVMODEW mode;
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode)) return {-1, -1};
    return {mode.dmPosition.x, mode.dmPosition.y};
  }

  // The screen's size in millimetres, as a client that connects now is told (Xlib's copy in a
  // connection kept open follows only the events it takes).
  std::pair<int, int> ScreenMm() {
    Display* fresh = XOpenDisplay(x_display_.c_str());
    if (fresh == nullptr) return {-1, -1};
    const std::pair<int, int> mm{DisplayWidthMM(fresh, DefaultScreen(fresh)),
                                 DisplayHeightMM(fresh, DefaultScreen(fresh))};
    XCloseDisplay(fresh);
    return mm;
  }
  // Whether the screen is as large as its outputs need, and no larger.
  bool ScreenFitsOutputs() {
    int width = 64, height = 64;  // the dummy driver's least screen
    for (const Shown& s : ShownOutputs()) {
      width = std::max(width, s.x + s.width);
      height = std::max(height, s.y + s.height);
    }
    return ScreenSize() ==
           std::make_pair(static_cast<unsigned>(width), static_cast<unsigned>(height));
  }
  // Whether every column and every row of the screen is part of some output.
  bool NoBandOutsideOutputs() {
    const auto [width, height] = ScreenSize();
    std::vector<bool> columns(width), rows(height);
    for (const Shown& s : ShownOutputs()) {
      for (int x = std::max(0, s.x); x < std::min<int>(width, s.x + s.width); ++x)
        columns[x] = true;
      for (int y = std::max(0, s.y); y < std::min<int>(height, s.y + s.height); ++y) rows[y] = true;
    }
    return std::find(columns.begin(), columns.end(), false) == columns.end() &&
           std::find(rows.begin(), rows.end(), false) == rows.end();
  }
  std::optional<Shown> OutputNamed(const std::string& name) {
    for (const Shown& s : ShownOutputs()) {
      if (s.output == name) return s;
    }
    return std::nullopt;
  }

  static xo_test::XorgServer* xorg_;
  std::string driver_dir_, root_, x_display_;
  Display* dpy_ = nullptr;
  std::vector<Window> windows_;
  std::unique_ptr<xo_test::LinkClient> link_;
  xo_test::H264Decoder decoder_;
};

xo_test::XorgServer* XDesktopTest::xorg_ = nullptr;

TEST_F(XDesktopTest, TheMonitorShowsItsRegionOfTheDesktopAndOnlyWhenItChanges) {
  MovePointer(100, 100);  // on the primary, out of the way
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXOutput));
  // A monitor of its own, right of the 1920x1080 primary; the screen grew to hold it.
  const std::string monitors = Xrandr("--listmonitors");
  EXPECT_NE(monitors.find("Monitors: 2"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find(" 1280/"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find("x720/"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find("+1920+0"), std::string::npos) << monitors;
  EXPECT_EQ(ScreenSize(), std::make_pair(3200u, 1080u));

  // The host program resets the mode it already has when the first frame comes: the desktop is
  // left as it is (a new swap chain, but no switching of the output off and on).
  const Time configured = ConfigTime();
  {
    using namespace win32;
    const std::string display_name = Registry()->name;
    const std::wstring name = L"\\\\.\\" + std::wstring(display_name.begin(), display_name.end());
    DEVMODEW mode;
    mode.dmSize = sizeof(mode);
    ASSERT_TRUE(EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode));
    ASSERT_EQ(ChangeDisplaySettingsExW(name.c_str(), &mode, nullptr, CDS_UPDATEREGISTRY | CDS_RESET,
                                       nullptr),
              DISP_CHANGE_SUCCESSFUL);
  }
  EXPECT_EQ(ConfigTime(), configured);

  Window window = Paint(1920, 0, 1280, 720, kRed);
  ASSERT_TRUE(FramesUntil([](const AVFrame* f) {
    return f->width == 1280 && f->height == 720 && BlockIs(f, 640, 360, kRed);
  })) << "the painted region never showed";
  // A small change is seen too, the rest stays.
  Fill(window, 100, 100, 160, 120, kBlue);
  ASSERT_TRUE(FramesUntil([](const AVFrame* f) {
    return BlockIs(f, 180, 160, kBlue) && BlockIs(f, 640, 360, kRed) && BlockIs(f, 1000, 600, kRed);
  }));

  // A still desktop presents nothing: once the last frames are through, none come.
  ASSERT_TRUE(WaitFor([&] { return !link_->NextFrame(1500); }, 15000));
  EXPECT_FALSE(link_->NextFrame(2000)) << "a frame of a still desktop";
  // Painting brings frames back.
  Fill(window, 0, 0, 1280, 720, kGreen);
  ASSERT_TRUE(FramesUntil([](const AVFrame* f) { return BlockIs(f, 640, 360, kGreen); }));

  // The client goes: the monitor leaves the desktop, which gets its size back.
  link_.reset();
  EXPECT_TRUE(
      WaitFor([&] { return Xrandr("--listmonitors").find("Monitors: 1") != std::string::npos; }));
  EXPECT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(1920u, 1080u); }));
  EXPECT_EQ(Xrandr("").find("XoVM"), std::string::npos) << Xrandr("");
}

TEST_F(XDesktopTest, ATurnedMonitorIsAPortraitRegionTurnedIntoThePicture) {
  MovePointer(100, 100);
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXOutput));
  using namespace win32;
  const std::string display_name = Registry()->name;  // one copy: begin and end of the same string
  const std::wstring name = L"\\\\.\\" + std::wstring(display_name.begin(), display_name.end());
  DEVMODEW mode;
  mode.dmSize = sizeof(mode);
  ASSERT_TRUE(EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode));
  mode.dmDisplayOrientation = DMDO_90;
  mode.dmPelsWidth = 720;
  mode.dmPelsHeight = 1280;
  ASSERT_EQ(ChangeDisplaySettingsExW(name.c_str(), &mode, nullptr, CDS_UPDATEREGISTRY | CDS_RESET,
                                     nullptr),
            DISP_CHANGE_SUCCESSFUL);
  ASSERT_TRUE(WaitFor([&] { return Registry() && Registry()->current.orientation == DMDO_90; }));
  EXPECT_EQ(Registry()->current, (display::Mode{720, 1280, 60, DMDO_90}));
  // The desktop has a portrait monitor of the registry's size at the registry's place.
  ASSERT_TRUE(EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode));
  const std::string place = "+" + std::to_string(mode.dmPosition.x) + "+0";
  const std::string monitors = Xrandr("--listmonitors");
  EXPECT_NE(monitors.find(" 720/"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find("x1280/"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find(place), std::string::npos) << monitors << " " << place;
  EXPECT_EQ(ScreenSize(), std::make_pair(2640u, 1280u));

  // Its top half red, bottom half blue: turned by 90 degrees into the 1280x720 picture, the top
  // of the desktop is the picture's right.
  Paint(1920, 0, 720, 640, kRed);
  Paint(1920, 640, 720, 640, kBlue);
  EXPECT_TRUE(FramesUntil([](const AVFrame* f) {
    return f->width == 1280 && f->height == 720 && BlockIs(f, 960, 360, kRed) &&
           BlockIs(f, 320, 360, kBlue);
  }));
}

TEST_F(XDesktopTest, ThePointerIsDrawnWhereItIsAndLeavesNoTrace) {
  MovePointer(100, 100);
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXOutput));
  Paint(1920, 0, 1280, 720, kGray);
  ASSERT_TRUE(FramesUntil([](const AVFrame* f) { return BlockIs(f, 400, 300, kGray); }));
  // The X server's own pointer: dark and light pixels around its hot spot.
  auto pointer_at = [](const AVFrame* f, int x, int y) {
    int far_off = 0;
    for (int dy = -8; dy < 8; ++dy) {
      for (int dx = -8; dx < 8; ++dx) {
        if (std::abs(f->data[0][(y + dy) * f->linesize[0] + x + dx] - kGray.Y()) > 60) ++far_off;
      }
    }
    return far_off >= 10;
  };
  // Each frame shows the pointer where it is and nowhere it was (the surfaces take turns, so
  // every one of them is drawn again after the pointer has left it).
  const std::vector<std::pair<int, int>> places = {{400, 300},  {640, 300}, {880, 300},
                                                   {1120, 300}, {400, 560}, {640, 560}};
  for (std::size_t i = 0; i < places.size(); ++i) {
    MovePointer(1920 + places[i].first, places[i].second);
    EXPECT_TRUE(FramesUntil([&](const AVFrame* f) {
      if (!pointer_at(f, places[i].first, places[i].second)) return false;
      for (std::size_t j = 0; j < i; ++j) {
        if (pointer_at(f, places[j].first, places[j].second)) return false;
      }
      return BlockIs(f, 1000, 450, kGray);
    })) << "pointer at "
        << places[i].first << "," << places[i].second;
  }
  // Moved back to the primary: the monitor's picture is plain again.
  MovePointer(100, 100);
  EXPECT_TRUE(FramesUntil([&](const AVFrame* f) {
    for (const auto& [x, y] : places) {
      if (pointer_at(f, x, y)) return false;
    }
    return true;
  }));
}

TEST_F(XDesktopTest, ANewHostRemovesWhatAKilledOneLeft) {
  // Both ways of making the monitor: its own output, a monitor over the grown screen.
  for (const char* source : {display::kSourceXOutput, display::kSourceXMonitor}) {
    SCOPED_TRACE(source);
    setenv("XO_IDD_SOURCE", source, 1);
    ASSERT_TRUE(StartMonitor(1280, 720, source));
    EXPECT_NE(Xrandr("--listmonitors").find("+1920+0"), std::string::npos);
    if (std::string(source) == display::kSourceXMonitor) {
      EXPECT_NE(Xrandr("--listmonitors").find("XoVM-"), std::string::npos);
    }
    EXPECT_EQ(ScreenSize(), std::make_pair(3200u, 1080u));
    link_.reset();
    ASSERT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(1920u, 1080u); }));
    // Again, and this time the driver host dies mid-session.
    link_ = std::make_unique<xo_test::LinkClient>(root_);
    ASSERT_TRUE(link_->Connect() && link_->CreateMonitor(1280, 720, 60));
    ASSERT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(3200u, 1080u); }));
    KillHost();
    link_.reset();
    // The next driver host cleans up first: the one devcon's supervisor starts after the crash,
    // or the one devcon starts when it finds the saved node.
    unsetenv("XO_IDD_SOURCE");
    unsetenv("DISPLAY");  // the new host finds the display in what the old one kept
    EXPECT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "find", "=display", kHardwareId}), 0);
    setenv("DISPLAY", x_display_.c_str(), 1);
    EXPECT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(1920u, 1080u); }));
    EXPECT_NE(Xrandr("--listmonitors").find("Monitors: 1"), std::string::npos)
        << Xrandr("--listmonitors");
    EXPECT_EQ(Xrandr("").find("XoVM"), std::string::npos) << Xrandr("");
    RunQuiet({driver_dir_ + "/xo-idd-host", "--quit"});
    RunQuiet({driver_dir_ + "/devcon.exe", "remove", kHardwareId});
    RunQuiet({driver_dir_ + "/xo-idd-host", "--quit"});
  }
}

TEST_F(XDesktopTest, AMonitorOverAGrownScreenShowsItsRegion) {
  setenv("XO_IDD_SOURCE", display::kSourceXMonitor, 1);
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXMonitor));
  Paint(1920, 0, 1280, 720, kBlue);
  EXPECT_TRUE(FramesUntil([](const AVFrame* f) { return BlockIs(f, 640, 360, kBlue); }));
  link_.reset();
  EXPECT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(1920u, 1080u); }));
  EXPECT_EQ(Xrandr("--listmonitors").find("XoVM"), std::string::npos);
}

// A second real monitor, beside the primary or below it: the phone's monitor goes right of
// everything, top edge with the primary's, over nothing; the registry agrees; it shows what is
// painted there.
TEST_F(XDesktopTest, TheMonitorGoesRightOfEveryOtherMonitor) {
  MovePointer(100, 100);
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  const struct {
    const char* layout;
    int x, y;        // the second monitor's place, 1280x1024
    int expected_x;  // the phone's monitor's
    bool touches;    // whether it touches another monitor there
  } kCases[] = {
      {"beside the primary", 1920, 0, 3200, true},
      {"below the primary", 0, 1080, 1920, true},
      // Right of everything it touches nothing; it stays there all the same (not placed again
      // and again).
      {"below and right of the primary", 1920, 1080, 3200, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.layout);
    ASSERT_TRUE(
        xorg_->ShowOutput("DUMMY1", "second" + std::to_string(n++), 1280, 1024, c.x, c.y, false));
    ASSERT_TRUE(Hello(1280, 720));
    ASSERT_EQ(Registry()->source, display::kSourceXOutput);
    EXPECT_TRUE(WaitFor([&] { return VirtualBesideAt(c.expected_x, 0, c.touches); })) << Xrandr("");
    EXPECT_EQ(RegistryPlace(), std::make_pair(c.expected_x, 0));
    EXPECT_TRUE(PaintedRegionShows(n == 1 ? kRed : kBlue)) << "the painted region never showed";
    if (!c.touches) {
      // A change elsewhere in the layout leaves it where it is.
      ASSERT_TRUE(xorg_->Xrandr("--output DUMMY1 --pos " + std::to_string(c.x) + "x" +
                                std::to_string(c.y + 20)));
      EXPECT_TRUE(PaintedRegionShows(kGreen));
      EXPECT_TRUE(VirtualBesideAt(c.expected_x, 0, false)) << Xrandr("");
    }
    ASSERT_TRUE(Bye());
    ASSERT_TRUE(xorg_->Xrandr("--output DUMMY1 --off"));
  }
  std::ifstream log(root_ + "/iddcx/host.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("placed again"), std::string::npos) << text;
}

// The user changes the layout during a session: the monitor stays beside the others (placed again
// when a change makes it cover one or leave a gap), frames follow it, switched off it presents
// nothing, switched on again it shows its new place; after bye nothing is left and the screen is
// what the remaining outputs need.
TEST_F(XDesktopTest, TheMonitorFollowsTheLayout) {
  MovePointer(100, 100);
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXOutput));
  ASSERT_TRUE(WaitFor([&] { return VirtualBesideAt(1920, 0); }));
  const std::string output = VirtualOutput()->output;
  const std::string mode = VirtualOutput()->mode;
  const struct {
    const char* change;
    std::function<bool()> make;
    int expected_x, expected_y;
    Rgb color;
  } kSteps[] = {
      {"the primary smaller",
       [&] { return xorg_->ShowOutput("DUMMY0", "small", 1280, 1024, 0, 0, true); }, 1280, 0, kRed},
      {"the primary larger",
       [&] { return xorg_->ShowOutput("DUMMY0", "large", 2048, 1536, 0, 0, true); }, 2048, 0,
       kBlue},
      {"the monitor moved away",
       [&] { return xorg_->Xrandr("--output " + output + " --pos 3000x300"); }, 2048, 0, kGreen},
      {"the monitor moved over the primary",
       [&] { return xorg_->Xrandr("--output " + output + " --pos 1000x0"); }, 2048, 0, kRed},
      {"the monitor moved below the primary's right part, touching it",
       [&] { return xorg_->Xrandr("--output " + output + " --pos 700x1536"); }, 700, 1536, kBlue},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.change);
    ASSERT_TRUE(step.make());
    EXPECT_TRUE(WaitFor([&] { return VirtualBesideAt(step.expected_x, step.expected_y); }))
        << Xrandr("");
    // Placed again, it leaves no room behind: the screen is what the outputs need.
    EXPECT_TRUE(WaitFor([&] { return ScreenFitsOutputs(); }))
        << ScreenSize().first << "x" << ScreenSize().second << "\n"
        << Xrandr("");
    EXPECT_TRUE(PaintedRegionShows(step.color)) << "the frames did not follow";
  }

  // Switched off: no frames (the phone keeps its last one), also when its old place is painted.
  ASSERT_TRUE(xorg_->Xrandr("--output " + output + " --off"));
  ASSERT_TRUE(WaitFor([&] { return !VirtualOutput(); }));
  ASSERT_TRUE(WaitFor([&] { return !link_->NextFrame(1500); }, 15000));
  Paint(700, 1536, 1280, 720, kGray);
  EXPECT_FALSE(link_->NextFrame(2000)) << "a frame while the monitor is off";
  // Switched on at another place beside the primary: frames from there.
  ASSERT_TRUE(xorg_->Xrandr("--output " + output + " --mode " + mode + " --pos 2048x100"));
  EXPECT_TRUE(WaitFor([&] { return VirtualBesideAt(2048, 100); })) << Xrandr("");
  EXPECT_TRUE(PaintedRegionShows(kGreen)) << "no frames after it was switched on again";

  // Bye: nothing of it stays, the screen is the remaining primary's.
  ASSERT_TRUE(Bye());
  EXPECT_EQ(Xrandr("").find("XoVM"), std::string::npos) << Xrandr("");
  EXPECT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(2048u, 1536u); }))
      << ScreenSize().first << "x" << ScreenSize().second;
  std::ifstream log(root_ + "/iddcx/host.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("lost "), std::string::npos) << text;
}

// Many sessions and turns on the dummy driver: each gets an output of its own (the outputs lit
// before are taken again), none falls back to a monitor over a grown screen.
TEST_F(XDesktopTest, EverySessionAndEveryTurnGetsAnOutput) {
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    ASSERT_TRUE(Hello(1280, 720));
    ASSERT_EQ(Registry()->source, display::kSourceXOutput);
    ASSERT_TRUE(VirtualOutput()) << Xrandr("");
    ASSERT_TRUE(Bye());
  }
  ASSERT_TRUE(Hello(1280, 720));
  using namespace win32;
  const std::string display_name = Registry()->name;
  const std::wstring name = L"\\\\.\\" + std::wstring(display_name.begin(), display_name.end());
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("turn " + std::to_string(i));
    const bool portrait = i % 2 == 0;
    DEVMODEW mode;
    mode.dmSize = sizeof(mode);
    ASSERT_TRUE(EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode));
    mode.dmDisplayOrientation = portrait ? DMDO_90 : DMDO_DEFAULT;
    mode.dmPelsWidth = portrait ? 720 : 1280;
    mode.dmPelsHeight = portrait ? 1280 : 720;
    ASSERT_EQ(ChangeDisplaySettingsExW(name.c_str(), &mode, nullptr, CDS_UPDATEREGISTRY | CDS_RESET,
                                       nullptr),
              DISP_CHANGE_SUCCESSFUL);
    ASSERT_TRUE(WaitFor([&] {
      const auto v = VirtualOutput();
      return Registry() && Registry()->current.orientation == mode.dmDisplayOrientation && v &&
             v->width == static_cast<int>(mode.dmPelsWidth);
    })) << Xrandr("");
    EXPECT_EQ(Registry()->source, display::kSourceXOutput);
  }
}

// Two owners' driver hosts on one display (two state folders): one restarting after a crash cleans
// up its own leftovers and leaves the other's live monitor alone.
TEST_F(XDesktopTest, ADriverHostCleansUpOnlyItsOwn) {
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXOutput));
  ASSERT_TRUE(WaitFor([&] { return VirtualBesideAt(1920, 0); }));
  const std::string own_output = VirtualOutput()->output;

  // The other owner.
  char pattern[] = "/tmp/xo-x-desktop-test-other-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string other_root = pattern;
  setenv("XO_PLATFORM_ROOT", other_root.c_str(), 1);
  auto other_link = std::make_unique<xo_test::LinkClient>(other_root);
  const bool other_started = RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                                       driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}) == 0 &&
                             other_link->Connect() && other_link->CreateMonitor(1024, 768, 60) &&
                             WaitFor([&] { return Registry() && Registry()->attached; }, 20000);
  auto other_shown = [&] {
    for (const Shown& s : ShownOutputs()) {
      if (s.Virtual() && s.output != own_output && s.width == 1024) return true;
    }
    return false;
  };
  EXPECT_TRUE(other_started && other_shown()) << Xrandr("");

  // This owner's host dies and the next one starts: the other owner's monitor stays.
  setenv("XO_PLATFORM_ROOT", root_.c_str(), 1);
  KillHost();
  link_.reset();
  EXPECT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "find", "=display", kHardwareId}), 0);
  EXPECT_TRUE(WaitFor([&] {
    for (const Shown& s : ShownOutputs()) {
      if (s.output == own_output) return false;
    }
    return true;
  })) << Xrandr("");
  EXPECT_TRUE(other_shown()) << Xrandr("");
  EXPECT_NE(Xrandr("").find("XoVM-"), std::string::npos) << Xrandr("");

  other_link.reset();
  xo_test::CommandOutput("XO_PLATFORM_ROOT=" + other_root + " " + driver_dir_ +
                         "/xo-idd-host --quit");
  fs::remove_all(other_root);
}

// On the fallback path (a monitor declared over a grown screen) the user's layout changes never
// leave the monitor off the screen or over the primary: it is declared again right of it.
TEST_F(XDesktopTest, AMonitorOverAGrownScreenFollowsTheLayout) {
  MovePointer(100, 100);
  setenv("XO_IDD_SOURCE", display::kSourceXMonitor, 1);
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXMonitor));
  // The declared monitor's place, when it lies wholly on the screen.
  auto declared_at = [&]() -> std::optional<std::pair<int, int>> {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), False, &count);
    std::optional<std::pair<int, int>> place;
    const auto [screen_w, screen_h] = ScreenSize();
    for (int i = 0; i < count; ++i) {
      char* name = XGetAtomName(dpy_, monitors[i].name);
      if (name != nullptr && std::string(name).rfind("XoVM-", 0) == 0 &&
          monitors[i].x + monitors[i].width <= static_cast<int>(screen_w) &&
          monitors[i].y + monitors[i].height <= static_cast<int>(screen_h)) {
        place = std::make_pair(monitors[i].x, monitors[i].y);
      }
      if (name != nullptr) XFree(name);
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return place;
  };
  ASSERT_EQ(declared_at(), std::make_optional(std::make_pair(1920, 0)));
  const struct {
    const char* change;
    int width, height;
    Rgb color;
  } kSteps[] = {{"the primary smaller", 1280, 1024, kRed},
                {"the primary larger", 2048, 1536, kBlue}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.change);
    ASSERT_TRUE(xorg_->ShowOutput("DUMMY0", step.change, step.width, step.height, 0, 0, true));
    EXPECT_TRUE(WaitFor([&] {
      return declared_at() == std::make_optional(std::make_pair(step.width, 0));
    })) << Xrandr("--listmonitors");
    Paint(step.width, 0, 1280, 720, step.color);
    EXPECT_TRUE(FramesUntil([&](const AVFrame* f) { return BlockIs(f, 640, 360, step.color); }));
  }
  link_.reset();
  EXPECT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(2048u, 1536u); }));
  EXPECT_EQ(Xrandr("--listmonitors").find("XoVM"), std::string::npos);
}

// The screen's millimetres (so its dots per inch, which the next program to start sizes itself
// by) are what they were before a session, after one, after ten and after a driver host that died
// mid-session was replaced; millimetres the user set during a session are kept after it at the
// user's density.
TEST_F(XDesktopTest, TheScreenKeepsItsMillimetres) {
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  ASSERT_EQ(ScreenSize(), std::make_pair(1920u, 1080u));
  const std::pair<int, int> before = ScreenMm();
  ASSERT_GT(before.first, 0);
  // Equal to the millimetre's rounding.
  auto near = [](std::pair<int, int> a, std::pair<int, int> b) {
    return std::abs(a.first - b.first) <= 1 && std::abs(a.second - b.second) <= 1;
  };
  auto mm_text = [&] {
    const auto mm = ScreenMm();
    return std::to_string(mm.first) + "x" + std::to_string(mm.second) + " mm, before " +
           std::to_string(before.first) + "x" + std::to_string(before.second);
  };
  auto given_back = [&] {
    return WaitFor([&] { return ScreenSize() == std::make_pair(1920u, 1080u); });
  };

  // During a session the grown screen has the same density.
  ASSERT_TRUE(Hello(1280, 720));
  ASSERT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(3200u, 1080u); }));
  EXPECT_TRUE(near(ScreenMm(), {(3200 * before.first + 960) / 1920, before.second})) << mm_text();
  ASSERT_TRUE(Bye());
  ASSERT_TRUE(given_back());
  EXPECT_TRUE(near(ScreenMm(), before)) << "after one session: " << mm_text();

  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Hello(1280, 720));
    ASSERT_TRUE(Bye());
  }
  ASSERT_TRUE(given_back());
  EXPECT_TRUE(near(ScreenMm(), before)) << "after ten sessions: " << mm_text();

  // The driver host dies mid-session; the next one gives the screen back.
  ASSERT_TRUE(Hello(1280, 720));
  KillHost();
  link_.reset();
  EXPECT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "find", "=display", kHardwareId}), 0);
  ASSERT_TRUE(given_back());
  EXPECT_TRUE(near(ScreenMm(), before)) << "after a driver host restart: " << mm_text();

  // The user sets the millimetres during a session: that density is what the screen keeps, also
  // when only the width differs from the density kept until then (the second setting's 400 mm
  // high is what the first one's density gives at 3200x1080).
  const struct {
    const char* fbmm;
    std::pair<int, int> after;  // at 1920x1080
  } kSettings[] = {{"1600x400", {960, 400}}, {"2400x400", {1440, 400}}};
  for (const auto& setting : kSettings) {
    SCOPED_TRACE(std::string("--fbmm ") + setting.fbmm);
    ASSERT_TRUE(Hello(1280, 720));
    ASSERT_TRUE(WaitFor([&] { return ScreenSize() == std::make_pair(3200u, 1080u); }));
    ASSERT_TRUE(xorg_->Xrandr(std::string("--fbmm ") + setting.fbmm));
    ASSERT_TRUE(Bye());
    ASSERT_TRUE(given_back());
    EXPECT_TRUE(near(ScreenMm(), setting.after)) << mm_text();
  }
}

// Whatever gives the phone's output another mode, the driver host gives it the phone's again, at
// a place beside the others, and the phone's picture is that monitor's region.
TEST_F(XDesktopTest, ThePhonesMonitorKeepsThePhonesSize) {
  MovePointer(100, 100);
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXOutput));
  ASSERT_TRUE(WaitFor([&] { return VirtualBesideAt(1920, 0); }));
  const std::string output = VirtualOutput()->output;
  const std::string phone_mode = VirtualOutput()->mode;
  const struct {
    const char* change;
    std::string mode;  // empty: switched off, then on with --auto
    Rgb color;
    bool phone_mode_taken_off;  // while switched off (xrandr --delmode)
    std::string place;          // the user's own place first (xrandr arguments)
    int x;                      // where it stays (-1: anywhere beside the others)
  } kChanges[] = {
      // --auto gives it the output's preferred 1920x1080 at the origin, over the primary.
      {"switched off, then on with --auto", "", kRed, false, "", -1},
      {"switched off, its mode taken off, then on with --auto", "", kBlue, true, "", -1},
      {"another mode", "1024x768", kBlue, false, "", -1},
      {"another mode, larger", "1600x1200", kGreen, false, "", -1},
      // xrandr moves the primary right to make room at the screen's left edge.
      {"another mode at the user's place left of the primary", "1024x768", kRed, false,
       "--left-of DUMMY0", 0},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.change);
    if (!c.place.empty()) {
      ASSERT_TRUE(xorg_->Xrandr("--output " + output + " " + c.place));
      ASSERT_TRUE(WaitFor([&] { return VirtualBesideAt(c.x, 0); })) << Xrandr("");
    }
    if (c.mode.empty()) {
      ASSERT_TRUE(xorg_->Xrandr("--output " + output + " --off"));
      ASSERT_TRUE(WaitFor([&] { return !OutputNamed(output); }));
      if (c.phone_mode_taken_off) {
        ASSERT_TRUE(xorg_->Xrandr("--delmode " + output + " " + phone_mode));
      }
      // --auto lights only an output that X found connected when it last probed: the user's
      // look at the list (xrandr with no options probes) comes first.
      ASSERT_NE(Xrandr("").find(output + " connected"), std::string::npos) << Xrandr("");
      ASSERT_TRUE(xorg_->Xrandr("--output " + output + " --auto"));
    } else {
      ASSERT_TRUE(xorg_->Xrandr("--output " + output + " --mode " + c.mode));
    }
    // Within a second of the change.
    EXPECT_TRUE(WaitFor(
        [&] {
          const auto v = OutputNamed(output);
          return v && v->Virtual() && v->width == 1280 && v->height == 720 &&
                 VirtualBesideAt(v->x, v->y) && (c.x < 0 || v->x == c.x);
        },
        1000))
        << Xrandr("");
    EXPECT_TRUE(WaitFor([&] { return ScreenFitsOutputs(); })) << Xrandr("");
    EXPECT_TRUE(PaintedRegionShows(c.color)) << "the phone does not show its monitor";
  }
}

// The primary is switched off while the phone's monitor sits between it and another monitor
// (xrandr moves everything left); after the phone's departure (bye, or the next driver host's
// clean-up after a crash) no column or row of the screen lies outside every monitor. Room that
// the user left between monitors stays.
TEST_F(XDesktopTest, TheDepartedMonitorLeavesNoEmptyBand) {
  MovePointer(100, 100);
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  std::string other;
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "a new driver host after a crash" : "bye");
    ASSERT_TRUE(Hello(1280, 720));
    ASSERT_TRUE(WaitFor([&] { return VirtualBesideAt(1920, 0); })) << Xrandr("");
    if (other.empty()) {
      other = VirtualOutput()->output == "DUMMY1" ? "DUMMY2" : "DUMMY1";
      ASSERT_TRUE(xorg_->ShowOutput(other, "right", 1280, 1024, 3200, 0, false));
    } else {
      ASSERT_TRUE(xorg_->Xrandr("--output " + other + " --mode right --pos 3200x0"));
    }
    ASSERT_TRUE(xorg_->Xrandr("--output DUMMY0 --off"));
    ASSERT_TRUE(WaitFor([&] { return VirtualBesideAt(0, 0); })) << Xrandr("");
    if (crash) {
      KillHost();
      link_.reset();
      EXPECT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "find", "=display", kHardwareId}), 0);
      ASSERT_TRUE(WaitFor([&] { return !VirtualOutput(); })) << Xrandr("");
    } else {
      ASSERT_TRUE(Bye());
    }
    EXPECT_TRUE(WaitFor([&] { return NoBandOutsideOutputs() && ScreenFitsOutputs(); }))
        << ScreenSize().first << "x" << ScreenSize().second << "\n"
        << Xrandr("");
    EXPECT_TRUE(OutputNamed(other) && OutputNamed(other)->x == 0) << Xrandr("");
    // The layout as it was.
    ASSERT_TRUE(xorg_->Xrandr("--output " + other +
                              " --off --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary"));
  }

  // The user's own room between the monitors is theirs: the phone's departure leaves it.
  ASSERT_TRUE(xorg_->Xrandr("--output " + other + " --mode right --pos 2000x0"));
  ASSERT_TRUE(Hello(1280, 720));
  ASSERT_TRUE(WaitFor([&] { return VirtualBesideAt(3280, 0); })) << Xrandr("");
  ASSERT_TRUE(Bye());
  EXPECT_TRUE(WaitFor([&] { return ScreenFitsOutputs(); })) << Xrandr("");
  EXPECT_TRUE(OutputNamed(other) && OutputNamed(other)->x == 2000) << Xrandr("");
  EXPECT_TRUE(OutputNamed("DUMMY0") && OutputNamed("DUMMY0")->x == 0) << Xrandr("");
}

// The user made the phone's monitor the primary: after bye the flag goes back to the output that
// had it, also when that one is not at the screen's origin.
TEST_F(XDesktopTest, ThePrimaryGoesBackToTheOutputThatHadIt) {
  MovePointer(100, 100);
  ASSERT_TRUE(xorg_->ShowOutput("DUMMY1", "old-primary", 1280, 1024, 1920, 0, true));
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXOutput));
  ASSERT_TRUE(WaitFor([&] { return VirtualBesideAt(3200, 0); })) << Xrandr("");
  ASSERT_TRUE(xorg_->Xrandr("--output " + VirtualOutput()->output + " --primary"));
  ASSERT_TRUE(WaitFor([&] { return VirtualOutput() && VirtualOutput()->primary; }));
  ASSERT_TRUE(Bye());
  EXPECT_TRUE(WaitFor([&] { return OutputNamed("DUMMY1") && OutputNamed("DUMMY1")->primary; }))
      << Xrandr("");
  EXPECT_FALSE(OutputNamed("DUMMY0")->primary);
}

// The X server goes away (a log-out, a crash) and the user's next session comes up on another
// server with an authority file at a new path: the driver host lives on, gives the lost display up
// at once, and follows the session that the host program hands over through devcon at its start.
class XSessionTest : public XDesktopTest {
 protected:
  // Departure and quitting take well under a second once X is gone; the rest is room for a loaded
  // machine (a hang never ends).
  static constexpr int kPromptMs = 5000;

  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override {
    server_ = std::make_unique<xo_test::XorgServer>(true);
    if (!server_->ok()) GTEST_SKIP() << "no X server that can grow: " << server_->why();
    setenv("XAUTHORITY", server_->authority().c_str(), 1);
    Begin(server_->name());
  }
  void TearDown() override {
    XDesktopTest::TearDown();
    dpy_ = nullptr;
    unsetenv("XAUTHORITY");
  }

  // Lets go of the server before it dies (Xlib would end this process on a lost connection).
  void LeaveServer() {
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    windows_.clear();
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  // Comes to `next` as the host program of the user's next session does: devcon runs with the
  // session's DISPLAY and XAUTHORITY.
  void EnterServer(const xo_test::XorgServer& next) {
    setenv("DISPLAY", next.name().c_str(), 1);
    setenv("XAUTHORITY", next.authority().c_str(), 1);
    x_display_ = next.name();
    dpy_ = XOpenDisplay(next.name().c_str());
    ASSERT_NE(dpy_, nullptr);
    EXPECT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "find", "=display", kHardwareId}), 0);
  }
  static int MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  }

  std::unique_ptr<xo_test::XorgServer> server_;
};

TEST_F(XSessionTest, TheHostOutlivesItsXServerAndFollowsTheNextSession) {
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceXOutput));
  ASSERT_TRUE(PaintedRegionShows(kRed));

  // The server dies mid-session; then the phone says bye: the monitor departs at once.
  LeaveServer();
  const int number = server_->number();
  server_->Kill();
  // The number stays taken until this test starts the next session's server on it.
  auto hold = std::make_unique<xo_test::DisplayHold>(number);
  const auto bye = std::chrono::steady_clock::now();
  link_.reset();
  EXPECT_TRUE(WaitFor([&] { return Registry() && !Registry()->attached; }, kPromptMs))
      << "the departure waits on the lost X connection";
  EXPECT_LT(MsSince(bye), kPromptMs);

  // The next session: a new server at the same display number, its authority at a new path (at
  // another number if a server starting beside this one took that one as it was let go).
  hold.reset();
  server_ = std::make_unique<xo_test::XorgServer>(true, number);
  if (!server_->ok()) server_ = std::make_unique<xo_test::XorgServer>(true);
  ASSERT_TRUE(server_->ok()) << server_->why();
  EnterServer(*server_);
  ASSERT_TRUE(Hello(1280, 720));
  EXPECT_EQ(Registry()->source, display::kSourceXOutput);
  EXPECT_TRUE(PaintedRegionShows(kGreen)) << "the new desktop never showed";
  ASSERT_TRUE(Bye());

  // And one at another display number (started while the old one still runs, so it gets one).
  auto next = std::make_unique<xo_test::XorgServer>(true);
  ASSERT_TRUE(next->ok()) << next->why();
  ASSERT_NE(next->number(), server_->number());
  LeaveServer();
  server_ = std::move(next);
  EnterServer(*server_);
  ASSERT_TRUE(Hello(1280, 720));
  EXPECT_EQ(Registry()->source, display::kSourceXOutput);
  EXPECT_TRUE(PaintedRegionShows(kBlue)) << "the desktop at another display number never showed";

  // The host crashes: the one its supervisor starts again stays with this session, not the one
  // the supervisor was started in.
  link_.reset();
  KillHost();
  ASSERT_TRUE(WaitFor([] { return display::IsDriverHostRunning(); }, 10000));
  ASSERT_TRUE(Hello(1280, 720));
  EXPECT_EQ(Registry()->source, display::kSourceXOutput);
  EXPECT_TRUE(PaintedRegionShows(kGray)) << "the restarted host went back to an old session";

  // The server dies with the monitor shown: stopping the host does not wait on it.
  LeaveServer();
  server_->Kill();
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(RunQuiet({driver_dir_ + "/xo-idd-host", "--quit"}), 0);
  EXPECT_LT(MsSince(quit), kPromptMs) << "--quit waits on the lost X connection";
  EXPECT_FALSE(display::IsDriverHostRunning());
}

// Xvfb cannot grow: the monitor shows the generated, stamped desktop, and says so.
class XvfbFallbackTest : public XDesktopTest {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    Begin(xvfb_.name());
  }
  xo_test::Xvfb xvfb_{"1920x1080x24"};
};

TEST_F(XvfbFallbackTest, TheMonitorShowsTheGeneratedDesktop) {
  ASSERT_TRUE(StartMonitor(1280, 720, display::kSourceGenerated));
  EXPECT_TRUE(FramesUntil([](const AVFrame* f) {
    return framestamp::ReadFrameStampLuma(f->data[0], f->linesize[0], f->width, f->height)
        .has_value();
  }));
  std::ifstream log(root_ + "/iddcx/host.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("the virtual monitor shows a generated desktop"), std::string::npos) << text;
}

}  // namespace
