#include "tests/driver/device/driver-test-support.h"

#include <stdlib.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>

#include "platform/iddcx/stamp/frame-stamp.h"
#include "platform/win32/sync.h"

namespace xo::test {
namespace {

void RemovePlatformRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(PlatformRootForTests(), ignored);
}

// Before main, so no platform object ever sees another root.
const bool kRootSet = [] {
  PlatformRootForTests();
  std::atexit(RemovePlatformRoot);
  return true;
}();

}  // namespace

const std::string& PlatformRootForTests() {
  static const std::string root = [] {
    char pattern[] = "/tmp/xo-driver-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string path = made != nullptr ? made : "/tmp/xo-driver-test";
    setenv("XO_PLATFORM_ROOT", path.c_str(), 1);
    return path;
  }();
  return root;
}

void DrawStampedPicture(uint8_t* bgra, int pitch, int width, int height, uint32_t frame_number) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * pitch;
    for (int x = 0; x < width; ++x) {
      row[4 * x + 0] = static_cast<uint8_t>(x + frame_number * 3);
      row[4 * x + 1] = static_cast<uint8_t>(y + frame_number);
      row[4 * x + 2] = static_cast<uint8_t>((x ^ y) & 0x7F);
      row[4 * x + 3] = 255;
    }
  }
  framestamp::DrawFrameStamp(bgra, pitch, width, height, frame_number,
                             framestamp::MonotonicMicros());
}

void DriverDeviceTest::SetUp() {
  ASSERT_TRUE(kRootSet);
  ASSERT_TRUE(NT_SUCCESS(fw().Load()));
  ASSERT_EQ(fw().AddDevice(&device_), STATUS_SUCCESS);
  ASSERT_TRUE(NT_SUCCESS(fw().StartDevice(device_)));
}

void DriverDeviceTest::TearDown() {
  if (device_ != nullptr) fw().RemoveDevice(device_);
  device_ = nullptr;
  fw().failures().create_device = 0;
  fw().failures().create_texture = 0;
  fw().failures().map = 0;
  fw().failures().acquire = 0;
  fw().failures().surface_query = 0;
  fw().ClearCalls();
}

void DriverDeviceTest::ConnectHostWithMonitor(TestHost* host, uint32_t width, uint32_t height,
                                              uint32_t refresh) {
  ASSERT_TRUE(host->Connect(3000));
  ASSERT_TRUE(host->SendCreateMonitor(width, height, refresh));
  ASSERT_TRUE(fw().WaitFor(
      [&] {
        IDDCX_MONITOR m = fw().ActiveMonitor();
        return m != nullptr && fw().MonitorState(m).swap_chains_assigned >= 1;
      },
      3000));
}

std::optional<std::vector<uint8_t>> DriverDeviceTest::PresentUntilPublished(TestHost* host,
                                                                            uint32_t* next,
                                                                            int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const uint32_t number = (*next)++;
    fw().Present([number](uint8_t* bgra, int pitch, int width, int height) {
      DrawStampedPicture(bgra, pitch, width, height, number);
    });
    if (std::optional<uint32_t> size = host->ReadNotice(30)) return host->ReadFrame(*size);
  }
  return std::nullopt;
}

}  // namespace xo::test
