/*
 * Sets up and tears down the driver inside the test process. PlatformRootForTests makes one
 * temporary platform root and exports it before main. LoadDriver binds the linked driver entry to
 * the host framework once. DriverDeviceTest installs one device node per test and removes it
 * afterwards, clearing each injected failure kind it lists. WaitFor, DrawStampedPicture and
 * ToModeSeen are standalone helpers that tests use to poll, to fill BGRA frames and to read the
 * modes the driver reported.
 */
#include "tests/driver/device/driver-test-support.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/stamp/frame-stamp.h"

// The driver's entry, from the framework binding linked into this binary.
extern "C" NTSTATUS FxDriverEntryUm(const IddCxFrameworkFunctions* framework,
                                    PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path);

namespace xo::test {
namespace {

constexpr char kHardwareId[] = "Root\\XoVirtualMonitor";
constexpr char kBuiltInLibrary[] = "/built-in/XoVirtualMonitor.so";

// Runs at exit; errors are ignored, so a root that is already gone or cannot be removed does not
// fail the run.
void RemovePlatformRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(PlatformRootForTests(), ignored);
}

// Before main, so no platform object ever sees another root.
const bool kRootSet = [] {
  // Calling it here creates the directory and sets XO_PLATFORM_ROOT during static initialization,
  // and the atexit handler is registered only after that, so it removes the same path.
  PlatformRootForTests();
  std::atexit(RemovePlatformRoot);
  return true;
}();

}  // namespace

const std::string& PlatformRootForTests() {
  // Built once, on the first call, as a thread-safe static; mkdtemp replaces the six X characters
  // in place with a unique suffix. If mkdtemp fails, a fixed path is used instead, and setenv
  // overwrites any inherited value.
  static const std::string root = [] {
    char pattern[] = "/tmp/xo-driver-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string path = made != nullptr ? made : "/tmp/xo-driver-test";
    setenv("XO_PLATFORM_ROOT", path.c_str(), 1);
    return path;
  }();
  return root;
}

bool LoadDriver() {
  // The node is added only to run the driver's entry and a first start, then removed at once, so
  // tests begin without it; later calls return the first result.
  static const bool loaded = [] {
    iddhost::Framework::RegisterBuiltInDriver(kBuiltInLibrary, &FxDriverEntryUm);
    iddhost::Framework& framework = iddhost::Framework::Instance();
    const iddhost::NodeInfo node = framework.AddNode(kHardwareId, kBuiltInLibrary);
    framework.RemoveNodes(kHardwareId);
    return node.started;
  }();
  return loaded;
}

// Polls every 5 ms and checks once more after the deadline, so a timeout of 0 still evaluates the
// predicate once.
bool WaitFor(const std::function<bool()>& predicate, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

void DrawStampedPicture(uint8_t* bgra, int pitch, int width, int height, uint32_t frame_number) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * pitch;
    for (int x = 0; x < width; ++x) {
      // Each byte wraps modulo 256: for frame 100, the blue byte at x = 10 is (10 + 300) & 0xFF =
      // 54. Alpha is always 255, and the stamp is drawn over the picture last.
      row[4 * x + 0] = static_cast<uint8_t>(x + frame_number * 3);
      row[4 * x + 1] = static_cast<uint8_t>(y + frame_number);
      row[4 * x + 2] = static_cast<uint8_t>((x ^ y) & 0x7F);
      row[4 * x + 3] = 255;
    }
  }
  framestamp::DrawFrameStamp(bgra, pitch, width, height, frame_number,
                             framestamp::MonotonicMicros());
}

ModeSeen ToModeSeen(const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& s) {
  ModeSeen m;
  m.width = s.activeSize.cx;
  m.height = s.activeSize.cy;
  // Integer division truncates, so 60000/1001 gives 59; a zero denominator yields 0 instead of
  // dividing.
  m.refresh = s.vSyncFreq.Denominator != 0 ? s.vSyncFreq.Numerator / s.vSyncFreq.Denominator : 0;
  m.vsync_divider = s.AdditionalSignalInfo.vSyncFreqDivider;
  m.pixel_rate = s.pixelRate;
  m.hsync = s.hSyncFreq.Numerator;
  return m;
}

void DriverDeviceTest::SetUp() {
  ASSERT_TRUE(kRootSet);
  ASSERT_TRUE(LoadDriver());
  // Nothing is presented unless a test presents it.
  fw().SetManualPresents(true);
  // Adds a fresh node for each test; a failed start prints its status in hex.
  const iddhost::NodeInfo node = fw().AddNode(kHardwareId, kBuiltInLibrary);
  ASSERT_TRUE(node.started) << std::hex << node.status;
  device_ = fw().DeviceHandle(node.instance_id);
  display_ = node.display_name;
  ASSERT_NE(device_, nullptr);
}

void DriverDeviceTest::TearDown() {
  fw().RemoveNodes(kHardwareId);
  fw().SetManualPresents(false);
  device_ = nullptr;
  // Resetting each listed kind to 0 keeps one test's injected failures from reaching the next
  // test.
  for (auto kind : {iddhost::InjectedFailure::kCreateDevice,
                    iddhost::InjectedFailure::kCreateTexture, iddhost::InjectedFailure::kMap,
                    iddhost::InjectedFailure::kSurfaceQuery, iddhost::InjectedFailure::kAcquire}) {
    iddhost::InjectFailures(kind, 0);
  }
}

std::optional<iddhost::Framework::MonitorReport> DriverDeviceTest::ActiveMonitor() {
  for (auto& report : fw().Monitors(display_)) {
    // Returns the first report for this node's display that has arrived.
    if (report.arrived) return report;
  }
  return std::nullopt;
}

void DriverDeviceTest::ConnectHostWithMonitor(TestHost* host, uint32_t width, uint32_t height,
                                              uint32_t refresh) {
  ASSERT_TRUE(host->Connect(5000));
  ASSERT_TRUE(host->SendCreateMonitor(width, height, refresh));
  ASSERT_TRUE(WaitFor(
      [&] {
        // Waits for a swap chain assignment, not just arrival, so frames presented after this
        // returns have a chain to go to.
        auto monitor = ActiveMonitor();
        return monitor && monitor->swap_chains_assigned >= 1;
      },
      5000));
}

}  // namespace xo::test
