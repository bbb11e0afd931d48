#pragma once

// Shared set-up of the driver's in-process tests: the driver linked into the test binary runs on
// the driver host's framework in this process (its failure injection and test reports included);
// a private XO_PLATFORM_ROOT for the whole binary (set before any platform object exists, removed
// at exit); and a fixture that installs one device node of the driver and removes it afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/iddcx/host/framework.h"
#include "platform/iddcx/iddcx.h"
#include "tests/driver/device/test-host.h"

namespace xo::test {

const std::string& PlatformRootForTests();

// Binds the driver of this binary to the framework (once; a device node is installed and removed
// for it). True when its entry succeeded.
bool LoadDriver();

// Waits until `predicate` holds (checked every 5 ms).
bool WaitFor(const std::function<bool()>& predicate, int timeout_ms);

// Fills a BGRA picture with moving content and the frame stamp of `frame_number`.
void DrawStampedPicture(uint8_t* bgra, int pitch, int width, int height, uint32_t frame_number);

// A mode as the driver described it.
struct ModeSeen {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 0;
  uint32_t vsync_divider = 0;
  uint64_t pixel_rate = 0;
  uint32_t hsync = 0;
};
ModeSeen ToModeSeen(const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& signal);

class DriverDeviceTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  iddhost::Framework& fw() { return iddhost::Framework::Instance(); }
  // The node's arrived monitor, if any.
  std::optional<iddhost::Framework::MonitorReport> ActiveMonitor();

  // Connects a host and asks for a monitor; waits until its swap chain is assigned.
  void ConnectHostWithMonitor(TestHost* host, uint32_t width, uint32_t height,
                              uint32_t refresh = 60);

  WDFDEVICE device_ = nullptr;
  std::string display_;
};

}  // namespace xo::test
