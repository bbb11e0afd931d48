#include "core/input/input-injector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/log/logged-messages.h"
#include "tests/support/thread-state/thread-state.h"
#include "tests/support/xorg/xorg-server.h"
#include "tests/support/xvfb/xvfb.h"

// Xlib defines macros (None, Bool, Status) that clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

input::DisplayDevice MakeDisplay(int x, int y, int width, int height, bool attached = true) {
  input::DisplayDevice d;
  d.attached_to_desktop = attached;
  d.has_settings = true;
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  return d;
}

struct Injected {
  std::unique_ptr<InputInjector> injector;
  input::RecordingBackend* backend;
};

Injected MakeInjector(std::vector<input::DisplayDevice> displays, int index = -1) {
  auto backend = std::make_unique<input::RecordingBackend>();
  backend->displays = std::move(displays);
  input::RecordingBackend* raw = backend.get();
  return {std::make_unique<InputInjector>(index, std::move(backend)), raw};
}

struct ActionCase {
  const char* name;
  int cursor_x;
  int cursor_y;
  int action;
  double dx;
  double dy;
  bool sent;
  int x;
  int y;
  uint32_t flags;
};

// The injector's arithmetic and flags against a 1920x1080 primary display with a second display
// to its right.
TEST(InputInjectorTest, ActionTable) {
  const ActionCase cases[] = {
      {"left down at centre", 960, 540, 0, 0, 0, true, 32767, 32767, 0x8003},
      {"right down", 960, 540, 1, 0, 0, true, 32767, 32767, 0x8009},
      {"move from origin", 0, 0, 2, 1.5, -2.7, true, 15, -27, 0x8001},
      {"left up", 0, 0, 3, 0, 0, true, 0, 0, 0x8005},
      {"right up", 0, 0, 4, 0, 0, true, 0, 0, 0x8011},
      {"right of the primary", 2400, 100, 0, 0, 0, true, 81918, 6068, 0x8003},
      {"unknown action", 10, 10, 7, 0, 0, false, 0, 0, 0},
      {"huge delta saturates", 0, 0, 2, 1e300, -1e300, true, 10000000, -10000000, 0x8001},
      {"NaN delta is no move", 960, 540, 2, std::nan(""), std::numeric_limits<double>::infinity(),
       true, 32767, 32767, 0x8001},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Injected in = MakeInjector({MakeDisplay(0, 0, 1920, 1080), MakeDisplay(1920, 0, 1280, 720)});
    ASSERT_TRUE(in.injector->valid());
    in.backend->cursor_x = c.cursor_x;
    in.backend->cursor_y = c.cursor_y;
    testing::internal::CaptureStderr();
    in.injector->MouseAction(c.action, c.dx, c.dy);
    EXPECT_EQ(xo_test::LoggedMessages(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"[]cur_x:" + std::to_string(c.cursor_x) +
                                       ", cur_y:" + std::to_string(c.cursor_y)});
    ASSERT_EQ(in.backend->sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(in.backend->sent[0].dx, c.x);
      EXPECT_EQ(in.backend->sent[0].dy, c.y);
      EXPECT_EQ(in.backend->sent[0].flags, c.flags);
      EXPECT_EQ(in.backend->sent[0].mouse_data, 0);
    }
  }
}

TEST(InputInjectorTest, ValidityFromTheDisplayLayout) {
  struct Case {
    const char* name;
    std::vector<input::DisplayDevice> displays;
    int index;
    bool valid;
  };
  input::DisplayDevice unreadable = MakeDisplay(0, 0, 1920, 1080);
  unreadable.has_settings = false;
  const Case cases[] = {
      {"primary", {MakeDisplay(0, 0, 1920, 1080)}, -1, true},
      {"primary second in order",
       {MakeDisplay(1920, 0, 800, 600), MakeDisplay(0, 0, 1920, 1080)},
       -1,
       true},
      {"no display at the origin", {MakeDisplay(10, 0, 1920, 1080)}, -1, false},
      {"detached primary", {MakeDisplay(0, 0, 1920, 1080, false)}, -1, false},
      {"unreadable settings", {unreadable}, -1, false},
      {"own display has no size",
       {MakeDisplay(0, 0, 1920, 1080), MakeDisplay(1920, 0, 0, 0)},
       1,
       false},
      {"index past the end", {MakeDisplay(0, 0, 1920, 1080)}, 5, false},
      {"no displays", {}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Injected in = MakeInjector(c.displays, c.index);
    EXPECT_EQ(in.injector->valid(), c.valid);
    // Invalid: actions are ignored silently, the wheel still works.
    testing::internal::CaptureStderr();
    in.injector->MouseAction(0, 0, 0);
    const std::string out = testing::internal::GetCapturedStderr();
    in.injector->MouseWheel(-120);
    if (!c.valid) {
      EXPECT_EQ(out, "");
      ASSERT_EQ(in.backend->sent.size(), 1u);
    }
    EXPECT_EQ(in.backend->sent.back().flags, input::kMouseWheel);
    EXPECT_EQ(in.backend->sent.back().mouse_data, -120);
  }
}

// Each action is normalised over the primary's size in the layout read with its cursor: a layout
// change between two actions (a new mode for the primary, no primary for a moment) is followed at
// once, with nothing handed to the injector.
TEST(InputInjectorTest, EachActionNormalisesOverThePrimaryOfItsOwnReading) {
  Injected in = MakeInjector({MakeDisplay(0, 0, 1920, 1080), MakeDisplay(1920, 0, 1280, 720)});
  in.backend->cursor_x = 1280;
  in.backend->cursor_y = 720;
  const struct {
    const char* name;
    std::vector<input::DisplayDevice> displays;
    bool sent;
    int x;
    int y;
  } steps[] = {
      {"primary 1920x1080", {MakeDisplay(0, 0, 1920, 1080)}, true, 43690, 43690},
      {"primary 2560x1440", {MakeDisplay(0, 0, 2560, 1440)}, true, 32767, 32767},
      {"no primary at the moment", {MakeDisplay(10, 0, 1920, 1080)}, false, 0, 0},
      {"primary with no size", {MakeDisplay(0, 0, 0, 0)}, false, 0, 0},
      {"primary 1600x900",
       {MakeDisplay(1600, 0, 1280, 720), MakeDisplay(0, 0, 1600, 900)},
       true,
       52428,
       52428},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    in.backend->displays = step.displays;
    in.backend->sent.clear();
    testing::internal::CaptureStderr();
    in.injector->MouseAction(0, 0, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(in.backend->sent.size(), step.sent ? 1u : 0u);
    if (!step.sent) continue;
    EXPECT_EQ(in.backend->sent[0].dx, step.x);
    EXPECT_EQ(in.backend->sent[0].dy, step.y);
  }
}

TEST(InputInjectorTest, NormalisedPositionMapsBackToTheSamePixel) {
  for (int size : {640, 1080, 1366, 1920, 2560, 3840}) {
    for (int pixel = 0; pixel < size; ++pixel) {
      const NormalisedPoint p = NormaliseCursor(pixel, pixel, size, size);
      ASSERT_EQ(input::NormalisedToPixel(p.x, size), pixel) << "size " << size;
    }
  }
}

// A position off every display lands on the nearest pixel of the nearest display, so a move past an
// edge of the primary goes on into the display beside it and stops only at the desktop's edge.
TEST(InputInjectorTest, PositionsAreKeptOnTheDesktop) {
  const std::vector<input::DisplayDevice> displays = {
      MakeDisplay(0, 0, 1920, 1080), MakeDisplay(1920, 0, 1280, 720),
      MakeDisplay(-1024, 0, 1024, 768), MakeDisplay(0, 5000, 800, 600, /*attached=*/false)};
  const struct {
    const char* name;
    int x, y;
    int want_x, want_y;
  } cases[] = {
      {"on the primary", 100, 100, 100, 100},
      {"on the display to the right", 2000, 100, 2000, 100},
      {"on the display to the left", -1000, 700, -1000, 700},
      {"below the right display: its bottom row", 2500, 900, 2500, 719},
      {"past the desktop's right edge", 5000, 100, 3199, 100},
      {"past the left edge", -2000, 500, -1024, 500},
      {"above the primary", 100, -50, 100, 0},
      {"near a display that is not attached", 100, 5100, 100, 1079},
  };
  for (const auto& c : cases) {
    int x = c.x;
    int y = c.y;
    EXPECT_TRUE(input::ClampToDisplays(displays, &x, &y)) << c.name;
    EXPECT_EQ(x, c.want_x) << c.name;
    EXPECT_EQ(y, c.want_y) << c.name;
  }
  int x = 7;
  int y = 9;
  EXPECT_FALSE(input::ClampToDisplays({}, &x, &y));
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 9);
}

// Under a real X server: the pointer moves, clicks reach a window, and many clicks do not drift.
class XInputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    display_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  void PointerAt(int* x, int* y) {
    Window root = 0;
    Window child = 0;
    int wx = 0;
    int wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, x, y, &wx, &wy, &mask);
  }

  xo_test::Xvfb xvfb_{"1920x1080x24"};
  Display* display_ = nullptr;
};

TEST_F(XInputTest, PointerMovesAndClicksReachAWindowWithoutDrift) {
  InputInjector injector(-1, input::CreateX11Backend(xvfb_.name().c_str()));
  ASSERT_TRUE(injector.valid());
  EXPECT_EQ(injector.primary_width(), 1920);
  EXPECT_EQ(injector.primary_height(), 1080);

  const Window window =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1920, 1080, 0, 0, 0);
  XSelectInput(display_, window, ButtonPressMask | ButtonReleaseMask);
  XMapWindow(display_, window);
  XSync(display_, False);

  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 700, 400);
  XSync(display_, False);
  testing::internal::CaptureStderr();
  injector.MouseAction(2, 10.0, 5.0);  // 100 and 50 normalised steps
  int x = 0;
  int y = 0;
  PointerAt(&x, &y);
  // 700 px → 23893 (+100) → 702.8 → 703; 400 px → 24272 (+50) → 400.8 → 401
  EXPECT_EQ(x, 703);
  EXPECT_EQ(y, 401);

  for (int i = 0; i < 100; ++i) {
    injector.MouseAction(0, 0, 0);
    injector.MouseAction(3, 0, 0);
  }
  injector.MouseAction(1, 0, 0);
  injector.MouseAction(4, 0, 0);
  injector.MouseWheel(240);
  testing::internal::GetCapturedStderr();
  PointerAt(&x, &y);
  EXPECT_EQ(x, 703);
  EXPECT_EQ(y, 401);

  int left_presses = 0;
  int right_presses = 0;
  int wheel_up = 0;
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != ButtonPress) continue;
    if (event.xbutton.button == 1) ++left_presses;
    if (event.xbutton.button == 3) ++right_presses;
    if (event.xbutton.button == 4) ++wheel_up;
    EXPECT_EQ(event.xbutton.x_root, 703);
  }
  EXPECT_EQ(left_presses, 100);
  EXPECT_EQ(right_presses, 1);
  EXPECT_EQ(wheel_up, 2);
}

// A window at root position (x, y) that reports button presses.
Window MakeClickTarget(Display* display, int x, int y, int width, int height) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask;
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, window);
  // Mapped before anything another connection does (the test's pointer moves) reaches the server.
  XSync(display, False);
  return window;
}

// The root positions of the presses each window received.
std::vector<int> PressesOn(Display* display, Window window) {
  std::vector<int> x_roots;
  XSync(display, False);
  XEvent event;
  while (XCheckWindowEvent(display, window, ButtonPressMask, &event)) {
    x_roots.push_back(event.xbutton.x_root);
  }
  return x_roots;
}

// A desktop whose primary output is not at the root's origin, as X allows: a 1024x768 output at
// the root's origin, the 1920x1080 primary right of it, and the phone's monitor right of the
// primary. Desktop positions are relative to the primary; clicks must land on the pixel they name
// and a move past the primary's right edge must reach the monitor beside it.
TEST(XInputDesktopTest, PrimaryAwayFromTheRootOriginAndAMonitorBesideIt) {
  xo_test::XorgServer xorg;
  if (!xorg.ok()) GTEST_SKIP() << "no private X server with movable outputs: " << xorg.why();
  constexpr int kPrimaryX = 1024;
  constexpr int kMonitorX = kPrimaryX + 1920;
  ASSERT_TRUE(xorg.ShowOutput("DUMMY1", "test-1024x768", 1024, 768, 0, 0, false));
  ASSERT_TRUE(xorg.ShowOutput("DUMMY0", "test-1920x1080", 1920, 1080, kPrimaryX, 0, true));
  ASSERT_TRUE(xorg.ShowOutput("DUMMY2", "XoVM-1280x720@60", 1280, 720, kMonitorX, 0, false));

  Display* display = XOpenDisplay(xorg.name().c_str());
  ASSERT_NE(display, nullptr);
  InputInjector injector(-1, input::CreateX11Backend(xorg.name().c_str()));
  ASSERT_TRUE(injector.valid());
  EXPECT_EQ(injector.primary_width(), 1920);
  EXPECT_EQ(injector.primary_height(), 1080);
  EXPECT_EQ(injector.GetDisplayRect(injector.FindPrimaryDisplay()).width, 1920);

  const Window on_primary = MakeClickTarget(display, kPrimaryX + 600, 300, 200, 200);
  const Window on_monitor = MakeClickTarget(display, kMonitorX + 100, 100, 400, 400);
  auto pointer = [&] { return xorg.Pointer(); };

  // Desktop (700, 400) is root (1724, 400); 100 and 50 normalised steps move it by 3 and 1.
  ASSERT_TRUE(xorg.WarpPointer(kPrimaryX + 700, 400));
  testing::internal::CaptureStderr();
  injector.MouseAction(2, 10.0, 5.0);
  EXPECT_EQ(pointer(), std::make_pair(kPrimaryX + 703, 401));
  injector.MouseAction(0, 0, 0);
  injector.MouseAction(3, 0, 0);
  EXPECT_EQ(PressesOn(display, on_primary), std::vector<int>{kPrimaryX + 703});

  // From desktop (1900, 300), 8530 normalised steps to the right: desktop x 2150, on the monitor.
  ASSERT_TRUE(xorg.WarpPointer(kPrimaryX + 1900, 300));
  injector.MouseAction(2, 853.0, 0.0);
  EXPECT_EQ(pointer(), std::make_pair(kPrimaryX + 2150, 300));
  injector.MouseAction(0, 0, 0);
  injector.MouseAction(3, 0, 0);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(PressesOn(display, on_monitor), std::vector<int>{kPrimaryX + 2150});
  EXPECT_TRUE(PressesOn(display, on_primary).empty());
  // The cursor is read back in desktop coordinates.
  const std::vector<std::string> logged = xo_test::LoggedMessages(out);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[]cur_x:700, cur_y:400"), logged.end()) << out;
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[]cur_x:2150, cur_y:300"), logged.end())
      << out;
  XCloseDisplay(display);
}

// The client's move of one tenth of its unit is one normalised step of the primary: a move of
// `pixels` on a primary `primary_width` wide.
double MoveOf(int pixels, int primary_width) { return pixels * 65535.0 / 10.0 / primary_width; }

// The injector is made when the session starts; the primary's mode changes afterwards (smaller,
// larger, with the phone's monitor left where it was or placed beside the primary again, as the
// driver host does). A touch right after each change, with the pointer on the phone's monitor,
// moves the pointer by what it asked.
TEST(XInputDesktopTest, ATouchAfterThePrimarysModeChangedMovesByWhatItAsked) {
  xo_test::XorgServer xorg;
  if (!xorg.ok()) GTEST_SKIP() << "no private X server with movable outputs: " << xorg.why();
  ASSERT_TRUE(xorg.ShowOutput("DUMMY0", "test-1920x1080", 1920, 1080, 0, 0, true));
  ASSERT_TRUE(xorg.ShowOutput("DUMMY1", "XoVM-1280x720@60", 1280, 720, 1920, 0, false));
  InputInjector injector(-1, input::CreateX11Backend(xorg.name().c_str()));
  ASSERT_TRUE(injector.valid());

  const struct {
    const char* name;
    const char* mode;  // the primary's; made the first time it is named
    int width;
    int height;
    int phone_x;
  } steps[] = {
      {"smaller primary, the phone's monitor where it was", "test-1600x900", 1600, 900, 1920},
      {"smaller primary, the phone's monitor beside it", "test-1600x900", 1600, 900, 1600},
      {"larger primary, the phone's monitor over its right part", "test-2560x1440", 2560, 1440,
       1920},
      {"larger primary, the phone's monitor beside it", "test-2560x1440", 2560, 1440, 2560},
      {"the first mode again", "test-1920x1080", 1920, 1080, 1920},
  };
  std::set<std::string> made = {"test-1920x1080"};
  testing::internal::CaptureStderr();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (made.insert(step.mode).second) {
      ASSERT_TRUE(xorg.ShowOutput("DUMMY0", step.mode, step.width, step.height, 0, 0, true));
    } else {
      ASSERT_TRUE(xorg.Xrandr(std::string("--output DUMMY0 --mode ") + step.mode));
    }
    ASSERT_TRUE(xorg.Xrandr("--output DUMMY1 --pos " + std::to_string(step.phone_x) + "x0"));
    const int start_x = step.phone_x + 1000;  // right of the primary: on the phone's monitor only
    ASSERT_TRUE(xorg.WarpPointer(start_x, 300));
    ASSERT_EQ(xorg.Pointer(), std::make_pair(start_x, 300));
    injector.MouseAction(2, MoveOf(10, step.width), 0.0);
    const auto [x, y] = xorg.Pointer();
    EXPECT_NEAR(x, start_x + 10, 1);
    EXPECT_EQ(y, 300);
  }
  testing::internal::GetCapturedStderr();
}

// Declares a RandR monitor of the screen's full height at `x`, `width` wide: over `output` and
// primary when one is given (it then replaces the output's own monitor).
void DeclareMonitor(Display* display, const char* name, int x, int width, RROutput output) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, output != 0 ? 1 : 0);
  monitor->name = XInternAtom(display, name, False);
  monitor->primary = output != 0 ? True : False;
  monitor->automatic = False;
  monitor->x = x;
  monitor->y = 0;
  monitor->width = width;
  monitor->height = DisplayHeight(display, DefaultScreen(display));
  monitor->mwidth = width * 254 / 960;  // 96 dpi
  monitor->mheight = monitor->height * 254 / 960;
  if (output != 0) monitor->outputs[0] = output;
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  XFree(monitor);
}

// The layout changes as a touch is on its way (the phone's monitor comes beside the primary, which
// gives it room): the touch moves the pointer by what it asked over the new primary. The change is
// made while the server is held and the touch's reading waits for its answer, so the change's
// notices come in with that very reading.
TEST(XInputDesktopTest, ATouchRightAfterTheLayoutChangedUsesTheNewLayout) {
  xo_test::Xvfb xvfb("2560x1080x24");
  ASSERT_TRUE(xvfb.ok());
  Display* display = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  ASSERT_NE(resources, nullptr);
  ASSERT_GT(resources->noutput, 0);
  RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);

  InputInjector injector(-1, input::CreateX11Backend(xvfb.name().c_str()));
  ASSERT_TRUE(injector.valid());
  ASSERT_EQ(injector.primary_width(), 2560);
  XWarpPointer(display, 0, root, 0, 0, 0, 0, 2000, 300);
  XSync(display, False);

  XGrabServer(display);
  XSync(display, False);
  std::atomic<pid_t> toucher{0};
  testing::internal::CaptureStderr();
  std::thread touch([&] {
    toucher = xo_test::ThreadId();
    injector.MouseAction(2, MoveOf(10, 1920), 0.0);
  });
  // The touch's reading has left and waits for the held server.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    waiting = toucher != 0 && xo_test::StaysAsleep(toucher, 50);
  }
  EXPECT_TRUE(waiting) << "the touch never waited for the server";
  DeclareMonitor(display, "TEST-PRIMARY", 0, 1920, output);
  DeclareMonitor(display, "TEST-PHONE", 1920, 640, 0);
  XUngrabServer(display);
  XSync(display, False);
  touch.join();
  testing::internal::GetCapturedStderr();

  Window root_back = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  ASSERT_TRUE(XQueryPointer(display, root, &root_back, &child, &x, &y, &win_x, &win_y, &mask));
  EXPECT_EQ(injector.primary_width(), 1920);
  EXPECT_NEAR(x, 2010, 1) << "moved over a primary of another width";
  EXPECT_EQ(y, 300);
  XCloseDisplay(display);
}

}  // namespace
