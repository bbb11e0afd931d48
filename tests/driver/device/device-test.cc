// The driver's device context seen from inside (its monitor's description and modes, the frame
// section, the ready state), driven through the fake framework with a host on the real pipe. The
// rest of the device and pipe-server behaviour is tested with the driver in the driver host
// (tests/driver/in-host).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "driver/driver-callbacks.h"
#include "driver/indirect-device-context.h"
#include "driver/link/driver-link.h"
#include "driver/monitor-edid.h"
#include "platform/win32/file-mapping.h"
#include "platform/win32/pipe.h"
#include "tests/driver/device/driver-test-support.h"

namespace xo::test {
namespace {

constexpr char kSectionName[] = "Global\\XoVirtualMonitorDriver";

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

using DeviceTest = DriverDeviceTest;

TEST_F(DeviceTest, CreateCommandAddsMonitorAtClampedModeAndTheSection) {
  TestHost host;
  ConnectHostWithMonitor(&host, 1080, 1920, 200);
  IDDCX_MONITOR monitor = fw().ActiveMonitor();
  const FakeMonitorState state = fw().MonitorState(monitor);

  ASSERT_EQ(state.monitor_modes.size(), 2u);
  EXPECT_EQ(state.monitor_modes[0].width, 1080u);
  EXPECT_EQ(state.monitor_modes[0].height, 1920u);
  EXPECT_EQ(state.monitor_modes[0].refresh, 60u);
  EXPECT_EQ(state.monitor_modes[0].vsync_divider, 0u);
  EXPECT_EQ(state.monitor_modes[1].width, 720u);
  EXPECT_EQ(state.monitor_modes[1].height, 1280u);
  ASSERT_EQ(state.target_modes.size(), 2u);
  EXPECT_EQ(state.target_modes[0].pixel_rate, 1080ull * 1920ull * 60ull);
  EXPECT_EQ(state.target_modes[0].hsync, 1920u * 60u);
  EXPECT_EQ(state.target_modes[0].vsync_divider, 1u);
  EXPECT_EQ(state.target_modes[1].width, 720u);

  // The monitor describes itself with our EDID, which passes a conformity check.
  ASSERT_EQ(state.description.size(), kMonitorEdid.size());
  EXPECT_TRUE(std::equal(state.description.begin(), state.description.end(), kMonitorEdid.begin()));
  if (std::system("command -v edid-decode >/dev/null 2>&1") == 0) {
    const std::string path = PlatformRootForTests() + "/monitor.edid";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(state.description.data()),
               static_cast<std::streamsize>(state.description.size()));
    EXPECT_EQ(std::system(("edid-decode --check " + path + " >/dev/null 2>&1").c_str()), 0);
  }

  // The section exists, at its full size.
  win32::UniqueHandle section(win32::OpenFileMapping(win32::FILE_MAP_READ, kSectionName));
  ASSERT_TRUE(section);
  uint64_t size = 0;
  ASSERT_TRUE(win32::GetFileMappingSize(section.get(), &size));
  EXPECT_EQ(size, 32768000u);

  // A second command on the same connection replaces the monitor, with a new container id.
  ASSERT_TRUE(host.SendCreateMonitor(1920, 1080, 10));
  ASSERT_TRUE(fw().WaitFor(
      [&] {
        IDDCX_MONITOR m = fw().ActiveMonitor();
        return m != nullptr && m != monitor && fw().MonitorState(m).swap_chains_assigned >= 1;
      },
      3000));
  const FakeMonitorState second = fw().MonitorState(fw().ActiveMonitor());
  EXPECT_TRUE(fw().MonitorState(monitor).departed);
  EXPECT_FALSE(SameGuid(second.container, state.container));
  EXPECT_EQ(second.monitor_modes[0].refresh, 30u);
  EXPECT_EQ(second.monitor_modes[1].width, 1280u);
  EXPECT_EQ(second.monitor_modes[1].height, 720u);
}

}  // namespace
}  // namespace xo::test

namespace xo::test {
namespace {

IndirectDeviceContext* DeviceContextOf(WDFDEVICE device) {
  IndirectDeviceContextWrapper* wrapper = WdfObjectGet_IndirectDeviceContextWrapper(device);
  return wrapper != nullptr ? wrapper->context_ : nullptr;
}

TEST_F(DeviceTest, ALostHostLeavesTheDriverNotReadyUntilTheNextCreateCommand) {
  IndirectDeviceContext* context = DeviceContextOf(device_);
  ASSERT_NE(context, nullptr);
  const std::vector<uint8_t> frame(100, 0x42);
  {
    TestHost host;
    ConnectHostWithMonitor(&host, 640, 480);
    EXPECT_TRUE(context->IsReady());  // the first frame needs no consumed command
  }
  ASSERT_TRUE(fw().WaitFor([&] { return fw().ActiveMonitor() == nullptr; }, 3000));
  // Nothing may be written into the section for a host that is gone, nor announced to the next.
  ASSERT_TRUE(fw().WaitFor([&] { return !context->IsReady(); }, 1000));
  EXPECT_FALSE(context->WriteFrame(frame.data(), static_cast<uint32_t>(frame.size())));

  TestHost host;
  ASSERT_TRUE(host.Connect(3000));
  EXPECT_FALSE(host.ReadNotice(100).has_value());
  ASSERT_TRUE(host.SendCreateMonitor(640, 480, 60));
  ASSERT_TRUE(fw().WaitFor([&] { return context->IsReady(); }, 3000));
}

TEST_F(DeviceTest, FramesThatDoNotFitTheSectionAreNeverPublished) {
  IndirectDeviceContext* context = DeviceContextOf(device_);
  ASSERT_NE(context, nullptr);
  TestHost host;
  ASSERT_TRUE(host.Connect(3000));
  ASSERT_TRUE(host.SendCreateMonitor(640, 480, 60));
  ASSERT_TRUE(fw().WaitFor([&] { return context->IsReady(); }, 3000));

  std::vector<uint8_t> too_big(kFrameSectionSize + 1, 0x11);
  EXPECT_FALSE(context->WriteFrame(too_big.data(), static_cast<uint32_t>(too_big.size())));
  EXPECT_FALSE(context->WriteFrame(too_big.data(), 0));
  EXPECT_TRUE(context->IsReady());  // still ready: the next frame is tried
  EXPECT_FALSE(host.ReadNotice(100).has_value());

  // A frame of exactly the section's size fits.
  too_big.pop_back();
  too_big[0] = 0x22;
  ASSERT_TRUE(context->WriteFrame(too_big.data(), static_cast<uint32_t>(too_big.size())));
  EXPECT_FALSE(context->IsReady());
  auto size = host.ReadNotice(3000);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, kFrameSectionSize);
  auto bytes = host.ReadFrame(16);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)[0], 0x22);
  // Not ready: a second frame leaves the section as it is.
  const std::vector<uint8_t> other(16, 0x33);
  EXPECT_FALSE(context->WriteFrame(other.data(), static_cast<uint32_t>(other.size())));
  EXPECT_EQ((*host.ReadFrame(16))[0], 0x22);
}

}  // namespace
}  // namespace xo::test
