#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/host/x-capture.h"
#include "tests/support/xorg/xorg-server.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// One private X server for all benchmarks, with a window over the whole 1080p screen to paint.
struct Desktop {
  xo_test::XorgServer server;
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  Desktop() {
    if (!server.ok()) return;
    display = XOpenDisplay(server.name().c_str());
    if (display == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x404040;
    window =
        XCreateWindow(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    gc = XCreateGC(display, window, 0, nullptr);
    XSync(display, False);
  }
  ~Desktop() {
    if (display != nullptr) XCloseDisplay(display);
  }
  bool ok() const { return display != nullptr; }
  void Fill(int x, int y, int w, int h, unsigned long color) {
    XSetForeground(display, gc, color);
    XFillRectangle(display, window, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(display, False);
  }
};

Desktop* g_desktop = nullptr;

// The reference: copying one frame of the same size, row by row.
void BM_CopyFrame(benchmark::State& state) {
  std::vector<uint8_t> source(static_cast<size_t>(kWidth) * kHeight * 4, 0x55);
  ID3D11Texture2D* surface = iddhost::CreateSurfaceTexture(kWidth, kHeight);
  const iddhost::TextureBits bits = iddhost::GetTextureBits(surface);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(bits.data + static_cast<size_t>(y) * bits.pitch,
                  source.data() + static_cast<size_t>(y) * kWidth * 4, kWidth * 4);
    }
    benchmark::DoNotOptimize(bits.data);
  }
  surface->Release();
}
BENCHMARK(BM_CopyFrame)->Unit(benchmark::kMillisecond);

// One full XShmGetImage of the 1080p region: what reading a whole frame costs.
void BM_FullShmGetImage(benchmark::State& state) {
  Display* dpy = XOpenDisplay(g_desktop->server.name().c_str());
  const int screen = DefaultScreen(dpy);
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(dpy, DefaultVisual(dpy, screen),
                                  static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap,
                                  nullptr, &info, kWidth, kHeight);
  info.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(dpy, &info);
  XSync(dpy, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), image, 0, 0, AllPlanes)) {
      state.SkipWithError("XShmGetImage failed");
      break;
    }
    benchmark::DoNotOptimize(image->data);
  }
  XShmDetach(dpy, &info);
  XSync(dpy, False);
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(info.shmaddr);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_FullShmGetImage)->Unit(benchmark::kMillisecond);

// From a change on the desktop to the composed surface, as the present thread does it: the
// damage report arrives, the changed part is read and copied into the surface that is drawn next
// (the swap chain's three surfaces take turns). range(0): the change's width and height in pixels
// (1920x1080: everything changes; 12x20: a typed letter).
void BM_ChangeToSurface(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  iddhost::XCapture capture(g_desktop->server.name(), iddhost::XRegion{0, 0, kWidth, kHeight});
  if (!capture.Open()) {
    state.SkipWithError("no capture");
    return;
  }
  ID3D11Texture2D* surfaces[3];
  for (auto& s : surfaces) s = iddhost::CreateSurfaceTexture(kWidth, kHeight);
  // Every surface drawn once: from here on only changes are copied.
  for (int slot = 0; slot < 3; ++slot) {
    capture.TakeChanges();
    capture.Compose(iddhost::GetTextureBits(surfaces[slot]), slot, 0);
  }
  const uint64_t read_before = capture.pixels_read();
  const uint64_t copied_before = capture.pixels_copied();
  int slot = 0;
  unsigned long color = 0x102030;
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    color ^= 0x5F3F1F;
    if (w >= kWidth) {
      g_desktop->Fill(0, 0, w, h, color);
    } else {
      g_desktop->Fill(100 + static_cast<int>(frames % 50) * 12, 200, w, h, color);
    }
    state.ResumeTiming();
    // The damage report is on its way: wait for it, take it, compose.
    while (!capture.TakeChanges()) capture.Wait(1000);
    capture.Compose(iddhost::GetTextureBits(surfaces[slot]), slot, 0);
    slot = (slot + 1) % 3;
    ++frames;
  }
  const double full = static_cast<double>(kWidth) * kHeight;
  if (frames > 0) {
    state.counters["read_share"] = static_cast<double>(capture.pixels_read() - read_before) /
                                   static_cast<double>(frames) / full;
    state.counters["copied_share"] = static_cast<double>(capture.pixels_copied() - copied_before) /
                                     static_cast<double>(frames) / full;
  }
  for (auto& s : surfaces) s->Release();
}
BENCHMARK(BM_ChangeToSurface)
    ->Args({kWidth, kHeight})
    ->Args({12, 20})
    ->Unit(benchmark::kMillisecond);

// A still desktop with the pointer at rest: the present thread waits on its capture and nothing
// should wake it, whatever watches the pointer. Each iteration waits 50 ms as the present thread
// does; the wake-ups and changes it saw per second are counters (0 is right), and the CPU time is
// what the waiting cost.
void BM_StillDesktop(benchmark::State& state) {
  iddhost::XCapture capture(g_desktop->server.name(), iddhost::XRegion{0, 0, kWidth, kHeight});
  if (!capture.Open()) {
    state.SkipWithError("no capture");
    return;
  }
  capture.TakeChanges();
  double wake_ups = 0;
  double changes = 0;
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
      if (!capture.Wait(static_cast<int>(left))) break;
      if (std::chrono::steady_clock::now() >= end) break;  // timed out
      ++wake_ups;
      if (capture.TakeChanges()) ++changes;
    }
  }
  state.counters["wake_ups_per_s"] = benchmark::Counter(wake_ups, benchmark::Counter::kIsRate);
  state.counters["changes_per_s"] = benchmark::Counter(changes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StillDesktop)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Prints the capture stage's costs as ratios, so they mean something on any machine.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Desktop desktop;
  if (!desktop.ok()) {
    std::printf("x-capture: skipped, no private Xorg: %s\n", desktop.server.why().c_str());
    return 0;
  }
  g_desktop = &desktop;
  class RatioReporter final : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& run : runs) {
        const double t = run.GetAdjustedRealTime();
        const std::string name = run.benchmark_name();
        if (name.rfind("BM_CopyFrame", 0) == 0) copy_ = t;
        if (name.rfind("BM_FullShmGetImage", 0) == 0 && copy_ > 0) {
          std::printf("full 1080p XShmGetImage: %.2fx a plain frame copy (goal: within 2x)\n",
                      t / copy_);
        }
        if (name.rfind("BM_ChangeToSurface", 0) == 0) {
          if (full_change_ == 0) {
            full_change_ = t;
            if (copy_ > 0) {
              std::printf("a full-screen change to the surface: %.2fx a plain frame copy\n",
                          t / copy_);
            }
          } else {
            std::printf("a typed letter to the surface: %.3fx a full-screen change\n",
                        t / full_change_);
          }
        }
      }
    }

   private:
    double copy_ = 0;
    double full_change_ = 0;
  };
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("machine load (1 min): %.2f\n", load[0]);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_desktop = nullptr;
  return 0;
}
