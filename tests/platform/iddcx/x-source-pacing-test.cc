// The X source's swap chain on a real X server (a private Xvfb): a client that paints the monitor's
// region faster than the refresh rate gets no more frames than the refresh rate allows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/display/display-registry.h"
#include "platform/iddcx/host/frame-pacer.h"
#include "platform/iddcx/host/swap-chain-runtime.h"
#include "tests/support/xvfb/xvfb.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>

namespace iddhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kX = 100, kY = 80, kW = 160, kH = 96;  // the monitor's region on the screen
constexpr uint32_t kRefreshHz = 60;
constexpr int kPainterHz = 120;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(XSourcePacingTest, APainterFasterThanTheRefreshRateIsHeldToIt) {
  xo_test::Xvfb xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok());
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);
  XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, 5, 5);  // away from the region
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window =
      XCreateWindow(dpy, DefaultRootWindow(dpy), kX, kY, kW, kH, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(dpy, window);
  GC gc = XCreateGC(dpy, window, 0, nullptr);
  XSync(dpy, False);

  SwapChainRuntime::Params params;
  params.width = kW;
  params.height = kH;
  params.refresh_hz = kRefreshHz;
  params.source.kind = display::kSourceXMonitor;
  params.source.display = xvfb.name();
  params.source.region = {kX, kY, kW, kH};
  SwapChainRuntime runtime(params, SwapChainRuntime::HostEventServices());
  ASSERT_TRUE(runtime.Start());
  ASSERT_TRUE(WaitUntil([&] { return runtime.frames_presented() > 0; }, std::chrono::seconds(10)));

  // Two seconds of a painter at twice the refresh rate; each paint reaches the server before the
  // next is due.
  const uint64_t before = runtime.frames_presented();
  const auto start = Clock::now();
  auto next = start;
  for (int paint = 0; paint < 2 * kPainterHz; ++paint) {
    XSetForeground(dpy, gc, paint % 2 == 0 ? 0xFFFFFF : 0x202020);
    XFillRectangle(dpy, window, gc, 0, 0, kW / 2, kH / 2);
    XSync(dpy, False);
    next += std::chrono::microseconds(1000000 / kPainterHz);
    std::this_thread::sleep_until(next);
  }
  const uint64_t frames = runtime.frames_presented() - before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  runtime.Stop();
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, window);
  XCloseDisplay(dpy);

  // At most the refresh rate + 1 frames in any second: over the whole run, that many a second and
  // the burst a rested pacer allows at once.
  EXPECT_LE(static_cast<double>(frames), (kRefreshHz + 1) * elapsed + FramePacer::kBurst)
      << frames << " frames in " << elapsed << " s";
  EXPECT_GT(frames, kRefreshHz / 2) << "the paints hardly reached the swap chain";
}

}  // namespace
}  // namespace iddhost
