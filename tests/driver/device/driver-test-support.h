#pragma once

// Shared set-up of the driver's in-process tests: a private XO_PLATFORM_ROOT for the whole
// binary (set before any platform object exists, removed at exit), and a fixture that adds and
// starts one device of the driver through the fake framework and removes it afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/iddcx/iddcx.h"
#include "tests/driver/device/fake-framework.h"
#include "tests/driver/device/test-host.h"

namespace xo::test {

const std::string& PlatformRootForTests();

// Fills a BGRA picture with moving content and the frame stamp of `frame_number`.
void DrawStampedPicture(uint8_t* bgra, int pitch, int width, int height, uint32_t frame_number);

class DriverDeviceTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connects a host and asks for a monitor; waits until its swap chain is assigned.
  void ConnectHostWithMonitor(TestHost* host, uint32_t width, uint32_t height,
                              uint32_t refresh = 60);
  // Presents stamped frames (numbered from *next) until a notice arrives; the frame's bytes.
  std::optional<std::vector<uint8_t>> PresentUntilPublished(TestHost* host, uint32_t* next,
                                                            int timeout_ms = 5000);

  FakeFramework& fw() { return FakeFramework::Instance(); }

  WDFDEVICE device_ = nullptr;
};

}  // namespace xo::test
