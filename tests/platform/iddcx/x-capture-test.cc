// The X source's capture on its own, pixel for pixel, in a private Xvfb (it offers MIT-SHM,
// DAMAGE and XFIXES like a desktop's server): the monitor's region turned into the surface in all
// four orientations, with MIT-SHM and with XGetImage; a small change reaches every surface (also
// one in the last column and row), and a still desktop reports no change. The host's X connections
// keep apart: an error on one (a capture reading a region the screen no longer holds) is not seen
// by another's request, and a connection whose server went away still gives its socket back.
#include "platform/iddcx/host/x-capture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

#include "platform/display/display-registry.h"
#include "platform/display/x-errors.h"
#include "platform/display/x-lock.h"
#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/host/x-desktop.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "tests/support/xvfb/xvfb.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

constexpr int kX = 300, kY = 200, kW = 64, kH = 48;  // the region on the screen
// The region's quadrants.
constexpr unsigned long kColors[4] = {0xC03020, 0x20C030, 0x2030C0, 0xE0E0E0};

class XCaptureTest : public testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    dpy_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(dpy_, nullptr);
    // The pointer stays away from the region.
    XWarpPointer(dpy_, 0, DefaultRootWindow(dpy_), 0, 0, 0, 0, 5, 5);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), kX, kY, kW, kH, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(dpy_, window_);
    gc_ = XCreateGC(dpy_, window_, 0, nullptr);
    for (int q = 0; q < 4; ++q)
      Fill((q % 2) * kW / 2, (q / 2) * kH / 2, kW / 2, kH / 2, kColors[q]);
  }
  void TearDown() override {
    if (dpy_ == nullptr) return;
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  void Fill(int x, int y, int w, int h, unsigned long color) {
    XSetForeground(dpy_, gc_, color);
    XFillRectangle(dpy_, window_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy_, False);
  }
  // The colour the surface has where the region's pixel (x, y) lands.
  static unsigned long At(const iddhost::TextureBits& bits, int orientation, int x, int y) {
    const framestamp::Point p = framestamp::DesktopToSurface(
        orientation, x, y, static_cast<int>(bits.width), static_cast<int>(bits.height));
    const auto* row = reinterpret_cast<const uint32_t*>(bits.data + p.y * bits.pitch);
    return row[p.x] & 0xFFFFFF;
  }
  // Waits until the capture reports a change (damage arrives asynchronously).
  static bool ChangeSeen(iddhost::XCapture& capture) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (capture.TakeChanges()) return true;
      capture.Wait(100);
    }
    return false;
  }

  xo_test::Xvfb xvfb_{"1024x768x24"};
  Display* dpy_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
};

TEST_P(XCaptureTest, TheRegionLandsTurnedInEachSurfaceAndOnlyChangesAreSeen) {
  const auto [orientation, shared_memory] = GetParam();
  const bool turned = orientation == 90 || orientation == 270;
  iddhost::XCapture capture(xvfb_.name(), iddhost::XRegion{kX, kY, kW, kH}, shared_memory);
  ASSERT_TRUE(capture.Open());
  ID3D11Texture2D* surfaces[3];
  for (auto& s : surfaces) s = iddhost::CreateSurfaceTexture(turned ? kH : kW, turned ? kW : kH);
  auto bits = [&](int slot) { return iddhost::GetTextureBits(surfaces[slot]); };

  capture.TakeChanges();
  for (int slot = 0; slot < 3; ++slot) {
    ASSERT_EQ(capture.Compose(bits(slot), slot, orientation), iddhost::XCapture::Composed::kDrawn);
    for (int q = 0; q < 4; ++q) {
      const int x = (q % 2) * kW / 2 + kW / 4, y = (q / 2) * kH / 2 + kH / 4;
      EXPECT_EQ(At(bits(slot), orientation, x, y), kColors[q]) << "slot " << slot << " q " << q;
    }
    // The corners too: nothing is off by a row or a column.
    EXPECT_EQ(At(bits(slot), orientation, 0, 0), kColors[0]);
    EXPECT_EQ(At(bits(slot), orientation, kW - 1, kH - 1), kColors[3]);
  }

  // A small change: seen, and drawn into every surface when its turn comes; the rest stays.
  Fill(10, 10, 4, 3, 0x101010);
  ASSERT_TRUE(ChangeSeen(capture));
  const uint64_t read_before = capture.pixels_read();
  for (int slot = 0; slot < 3; ++slot) {
    ASSERT_EQ(capture.Compose(bits(slot), slot, orientation), iddhost::XCapture::Composed::kDrawn);
    EXPECT_EQ(At(bits(slot), orientation, 11, 11), 0x101010u) << "slot " << slot;
    EXPECT_EQ(At(bits(slot), orientation, 20, 20), kColors[0]) << "slot " << slot;
  }
  EXPECT_EQ(capture.pixels_read() - read_before, 12u) << "more than the change was read";

  // Small changes in the right-most column and the bottom row: not clipped off by one.
  Fill(kW - 1, 5, 1, 3, 0x404040);
  Fill(5, kH - 1, 3, 1, 0x505050);
  ASSERT_TRUE(ChangeSeen(capture));
  for (int slot = 0; slot < 3; ++slot) {
    ASSERT_EQ(capture.Compose(bits(slot), slot, orientation), iddhost::XCapture::Composed::kDrawn);
    EXPECT_EQ(At(bits(slot), orientation, kW - 1, 6), 0x404040u) << "slot " << slot;
    EXPECT_EQ(At(bits(slot), orientation, 6, kH - 1), 0x505050u) << "slot " << slot;
    EXPECT_EQ(At(bits(slot), orientation, kW - 2, 6), kColors[1]) << "slot " << slot;
  }

  // A change outside the region and a still desktop: nothing to present.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x777777;
  Window outside =
      XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 50, 50, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(dpy_, outside);
  XSync(dpy_, False);
  capture.Wait(300);
  EXPECT_FALSE(capture.TakeChanges());
  capture.Wait(300);
  EXPECT_FALSE(capture.TakeChanges());
  for (auto& s : surfaces) s->Release();
}

// The pointer is put somewhere else by a program (a warp: xdotool, a window manager focusing a
// window), which no device reports as motion: the next frame draws it where it went, and the place
// it left shows what lies under it again.
TEST_P(XCaptureTest, AWarpedPointerIsDrawnWhereItWent) {
  const auto [orientation, shared_memory] = GetParam();
  const bool turned = orientation == 90 || orientation == 270;
  iddhost::XCapture capture(xvfb_.name(), iddhost::XRegion{kX, kY, kW, kH}, shared_memory);
  ASSERT_TRUE(capture.Open());
  ID3D11Texture2D* surface = iddhost::CreateSurfaceTexture(turned ? kH : kW, turned ? kW : kH);
  const iddhost::TextureBits bits = iddhost::GetTextureBits(surface);
  capture.TakeChanges();
  ASSERT_EQ(capture.Compose(bits, 0, orientation), iddhost::XCapture::Composed::kDrawn);
  // Pixels of the quadrant around (x, y) that are not the quadrant's own colour: the pointer's.
  auto pointer_pixels = [&](int q) {
    int count = 0;
    for (int y = (q / 2) * kH / 2; y < (q / 2 + 1) * kH / 2; ++y) {
      for (int x = (q % 2) * kW / 2; x < (q % 2 + 1) * kW / 2; ++x) {
        if (At(bits, orientation, x, y) != kColors[q]) ++count;
      }
    }
    return count;
  };
  ASSERT_EQ(pointer_pixels(0), 0);

  const struct {
    int quadrant;
    int left;  // the quadrant the pointer left, shown whole again
    // The window under the pointer takes motion events itself, as a toolkit's windows do: none
    // then reaches the root.
    bool window_takes_motion;
  } warps[] = {{0, 3, false}, {3, 0, false}, {0, 3, true}, {3, 0, true}};
  for (const auto& warp : warps) {
    SCOPED_TRACE("warped into quadrant " + std::to_string(warp.quadrant) +
                 (warp.window_takes_motion ? ", over a window that takes motion" : ""));
    if (warp.window_takes_motion) {
      unsigned char events[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(events, XI_Motion);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(events)), events};
      XISelectEvents(dpy_, window_, &mask, 1);
    }
    const int x = (warp.quadrant % 2) * kW / 2 + kW / 4, y = (warp.quadrant / 2) * kH / 2 + kH / 4;
    XWarpPointer(dpy_, 0, DefaultRootWindow(dpy_), 0, 0, 0, 0, kX + x, kY + y);
    XSync(dpy_, False);
    ASSERT_TRUE(ChangeSeen(capture)) << "the warp was not seen";
    ASSERT_EQ(capture.Compose(bits, 0, orientation), iddhost::XCapture::Composed::kDrawn);
    EXPECT_GT(pointer_pixels(warp.quadrant), 0) << "no pointer where it went";
    EXPECT_EQ(pointer_pixels(warp.left), 0) << "the pointer stayed where it was";
  }
  surface->Release();
}

INSTANTIATE_TEST_SUITE_P(OrientationsAndReads, XCaptureTest,
                         testing::Combine(testing::Values(0, 90, 180, 270),
                                          testing::Values(true, false)));

// The process's open descriptors (the listing's own not counted); -1 when they cannot be listed.
int OpenDescriptors() {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/self/fd", error);
  if (error) return -1;
  return static_cast<int>(std::distance(begin(fds), end(fds))) - 1;
}

TEST(XConnectionsTest, AnErrorOnOneConnectionIsThatConnectionsAlone) {
  xo_test::Xvfb xvfb("1024x768x24");
  ASSERT_TRUE(xvfb.ok());
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  Display* first = XOpenDisplay(xvfb.name().c_str());
  Display* second = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  display::WatchXErrors(first);
  display::WatchXErrors(second);

  // A capture whose region runs past the screen's edge (the screen shrank under it): its reads
  // fail on its own connection, which must leave the others' requests alone.
  iddhost::XCapture capture(xvfb.name(), iddhost::XRegion{1000, 700, 64, 48});
  ASSERT_TRUE(capture.Open());
  ID3D11Texture2D* surface = iddhost::CreateSurfaceTexture(64, 48);
  capture.TakeChanges();
  capture.Compose(iddhost::GetTextureBits(surface), 0, 0);
  surface->Release();
  EXPECT_EQ(display::SyncXErrors(second), 0)
      << "the capture's error was seen on another connection";

  // An image of a window that does not exist: the error is the first connection's, and only its.
  XImage* image = XGetImage(first, static_cast<Window>(0x1FFFFFF), 0, 0, 1, 1, AllPlanes, ZPixmap);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(display::SyncXErrors(second), 0) << "another connection's error was seen";
  EXPECT_EQ(display::SyncXErrors(first), BadDrawable);
  EXPECT_EQ(display::SyncXErrors(first), 0) << "an error is reported once";

  for (Display* dpy : {first, second}) display::CloseXDisplay(dpy);
}

// A capture and the desktop at work at once on one server, the capture's reads failing: each
// connection's errors stay its own, and (under ThreadSanitizer) the shared record is never touched
// without its lock.
TEST(XConnectionsTest, ACaptureAndTheDesktopAtOnceKeepTheirErrorsApart) {
  const char* old_display = std::getenv("DISPLAY");
  const std::string saved_display = old_display != nullptr ? old_display : "";
  xo_test::Xvfb xvfb("1024x768x24");
  ASSERT_TRUE(xvfb.ok());
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  iddhost::XDesktop& desktop = iddhost::XDesktop::Instance();
  desktop.Start();
  std::atomic<bool> done{false};
  std::atomic<int> composed{0};
  std::thread present([&] {
    iddhost::XCapture capture(xvfb.name(), iddhost::XRegion{1000, 700, 64, 48});
    if (!capture.Open()) return;
    ID3D11Texture2D* surface = iddhost::CreateSurfaceTexture(64, 48);
    while (!done.load()) {
      capture.TakeChanges();
      capture.Compose(iddhost::GetTextureBits(surface), 0, 0);
      composed++;
    }
    surface->Release();
  });
  Display* other = nullptr;
  {
    std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
    other = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(other, nullptr);
    display::WatchXErrors(other);
  }
  for (int i = 0; i < 20 || composed.load() < 20; ++i) {
    // Xvfb cannot grow: the desktop tries, and falls back to the generated desktop.
    EXPECT_EQ(desktop.Show("\\\\.\\DISPLAY2", 800, 600, 60).kind, display::kSourceGenerated);
    desktop.Hide("\\\\.\\DISPLAY2");
    EXPECT_EQ(display::SyncXErrors(other), 0) << "another connection's error was seen";
    if (i > 2000) break;
  }
  done = true;
  present.join();
  EXPECT_GE(composed.load(), 20);
  desktop.Stop();
  display::CloseXDisplay(other);
  if (old_display != nullptr) {
    setenv("DISPLAY", saved_display.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// As in the driver host, the capture meets the loss on its present thread and is destroyed on
// another (the monitor's display thread): that must neither wait for ever on the connection nor
// keep its socket.
TEST(XConnectionsTest, ACaptureWhoseServerWentAwayIsDestroyedOnAnotherThreadAtOnce) {
  // As in the driver host: a write to a server that is gone fails instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  auto xvfb = std::make_unique<xo_test::Xvfb>("1024x768x24");
  ASSERT_TRUE(xvfb->ok());
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  auto capture =
      std::make_unique<iddhost::XCapture>(xvfb->name(), iddhost::XRegion{300, 200, kW, kH});
  ASSERT_TRUE(capture->Open());
  ID3D11Texture2D* surface = iddhost::CreateSurfaceTexture(kW, kH);
  const iddhost::TextureBits bits = iddhost::GetTextureBits(surface);
  capture->TakeChanges();
  ASSERT_EQ(capture->Compose(bits, 0, 0), iddhost::XCapture::Composed::kDrawn);
  EXPECT_GT(OpenDescriptors(), before);

  xvfb.reset();  // the server ends (killed, and waited for)
  // The present thread lives on while the capture is destroyed, as in the host (a thread's id can
  // be handed to the next thread once it ended).
  std::atomic<bool> lost{false};
  std::atomic<bool> finish{false};
  std::thread present([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool met = false;
    while (!met && std::chrono::steady_clock::now() < deadline) {
      capture->Wait(100);
      capture->TakeChanges();
      met = capture->Compose(bits, 0, 0) == iddhost::XCapture::Composed::kLost;
    }
    lost = met;
    while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const auto noticed_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!lost && std::chrono::steady_clock::now() < noticed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!lost) {
    finish = true;
    present.join();
  }
  ASSERT_TRUE(lost) << "the capture did not notice that its server went away";
  // Destroyed on a thread other than the one that met the loss, within a second (a stuck
  // destruction is left behind, so the test fails instead of hanging).
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::thread([destroyed, owned = capture.release()] {
    delete owned;
    *destroyed = true;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!*destroyed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  finish = true;
  present.join();
  surface->Release();
  ASSERT_TRUE(*destroyed) << "destroying the capture waits on its lost connection";
  EXPECT_EQ(OpenDescriptors(), before) << "the lost connection's socket was kept";
}

// The desktop's own connection: the server goes away, the next Show finds the connection lost,
// and Stop gives its socket back. Show opens the display by its name again at once: the test
// holds the dead server's number, so that finds nobody rather than another test's server.
TEST(XConnectionsTest, TheDesktopWhoseServerWentAwayGivesItsSocketBack) {
  signal(SIGPIPE, SIG_IGN);
  const char* old_display = std::getenv("DISPLAY");
  const std::string saved_display = old_display != nullptr ? old_display : "";
  iddhost::XDesktop& desktop = iddhost::XDesktop::Instance();
  auto xvfb = std::make_unique<xo_test::Xvfb>("1024x768x24");
  ASSERT_TRUE(xvfb->ok());
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  setenv("DISPLAY", xvfb->name().c_str(), 1);
  desktop.Start();
  EXPECT_GT(OpenDescriptors(), before) << "the desktop did not connect";
  const std::string name = xvfb->name();
  ASSERT_TRUE(xvfb->KillHoldingName());
  // A server started now (as by a test running beside this one) gets another number.
  xo_test::Xvfb next("640x480x24");
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next.name(), name) << "the dead server's number was given away";
  EXPECT_EQ(desktop.Show("\\\\.\\DISPLAY2", 800, 600, 60).kind, display::kSourceGenerated);
  desktop.Stop();
  // One descriptor more: the socket that holds the dead server's number.
  EXPECT_EQ(OpenDescriptors(), before + 1) << "the lost connection's socket was kept";
  if (old_display != nullptr) {
    setenv("DISPLAY", saved_display.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
