#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ratio-reporting.h"
#include "core/input/input-injector.h"
#include "platform/display/x-desktop-names.h"
#include "tests/support/xorg/xorg-server.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

// One private X server for all benchmarks: a 1920x1080 primary and the phone's 1280x720 output,
// marked as the driver host marks it, right of it.
struct Desktop {
  xo_test::XorgServer server;
  Display* display = nullptr;
  Desktop() {
    if (!server.ok() || !server.ShowOutput("DUMMY0", "bench-1920x1080", 1920, 1080, 0, 0, true) ||
        !server.ShowOutput("DUMMY1", "XoVM-1280x720@60", 1280, 720, 1920, 0, false) ||
        !server.SetOutputProperty("DUMMY1", display::kXOwnerProperty, display::XOwnerTag())) {
      return;
    }
    display = XOpenDisplay(server.name().c_str());
  }
  ~Desktop() {
    if (display != nullptr) XCloseDisplay(display);
  }
  bool ok() const { return display != nullptr; }
};

Desktop* g_desktop = nullptr;

// Standard output goes nowhere while it lives: the injector writes the cursor's line for every
// action, and the benchmark's table must stay readable.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      close(null_fd);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  const int saved_;
};

// A tiny move back and forth, so the pointer stays put over the run.
double Step(int64_t i) { return i % 2 == 0 ? 0.1 : -0.1; }

// The reference: what any move needs, a pointer read and a synchronous motion.
void BM_BareMove(benchmark::State& state) {
  Display* display = g_desktop->display;
  const Window root = DefaultRootWindow(display);
  int64_t i = 0;
  for (auto _ : state) {
    Window r = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display, root, &r, &child, &x, &y, &wx, &wy, &mask);
    XTestFakeMotionEvent(display, -1, x + (i++ % 2 == 0 ? 1 : -1), y, CurrentTime);
    XSync(display, False);
  }
}
BENCHMARK(BM_BareMove)->Unit(benchmark::kMicrosecond);

// The injector's move; with state.range(0), another client changes the layout's notices (the
// phone's output property) before each move, so each reads the layout again.
void BM_InjectorMove(benchmark::State& state) {
  InputInjector injector(-1, input::CreateX11Backend(g_desktop->server.name().c_str()));
  const bool change = state.range(0) != 0;
  const QuietStdout quiet;
  int64_t i = 0;
  for (auto _ : state) {
    if (change) {
      state.PauseTiming();
      g_desktop->server.SetOutputProperty("DUMMY1", display::kXOwnerProperty, display::XOwnerTag());
      state.ResumeTiming();
    }
    injector.MouseAction(2, Step(i++), 0.0);
  }
}
BENCHMARK(BM_InjectorMove)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// Prints the move's cost as a ratio to the bare round trips, so it means something on any machine.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Desktop desktop;
  if (!desktop.ok()) {
    std::printf("input-injector: skipped, no private Xorg: %s\n", desktop.server.why().c_str());
    return 0;
  }
  g_desktop = &desktop;
  double bare = 0;
  xo_bench::RunReportingRatios([&bare](const std::string& name, double time) {
    if (name.rfind("BM_BareMove", 0) == 0) bare = time;
    if (bare <= 0) return;
    if (name == "BM_InjectorMove/0") {
      std::printf(
          "a move, layout unchanged: %.2fx the bare pointer read and motion (goal: within "
          "1.5x)\n",
          time / bare);
    }
    if (name == "BM_InjectorMove/1") {
      std::printf("a move right after a layout change: %.2fx the bare pointer read and motion\n",
                  time / bare);
    }
  });
  return 0;
}
