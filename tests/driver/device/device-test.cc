// The driver's device context seen from inside (its monitor's description and modes, the frame
// section, the ready state), on the driver host's framework with a host on the real pipe. The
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
  const auto state = ActiveMonitor();
  ASSERT_TRUE(state.has_value());

  ASSERT_EQ(state->monitor_modes.size(), 2u);
  const ModeSeen first = ToModeSeen(state->monitor_modes[0].MonitorVideoSignalInfo);
  EXPECT_EQ(first.width, 1080u);
  EXPECT_EQ(first.height, 1920u);
  EXPECT_EQ(first.refresh, 60u);
  EXPECT_EQ(first.vsync_divider, 0u);
  const ModeSeen second_mode = ToModeSeen(state->monitor_modes[1].MonitorVideoSignalInfo);
  EXPECT_EQ(second_mode.width, 720u);
  EXPECT_EQ(second_mode.height, 1280u);
  ASSERT_EQ(state->target_modes.size(), 2u);
  const ModeSeen target =
      ToModeSeen(state->target_modes[0].TargetVideoSignalInfo.targetVideoSignalInfo);
  EXPECT_EQ(target.pixel_rate, 1080ull * 1920ull * 60ull);
  EXPECT_EQ(target.hsync, 1920u * 60u);
  EXPECT_EQ(target.vsync_divider, 1u);
  EXPECT_EQ(ToModeSeen(state->target_modes[1].TargetVideoSignalInfo.targetVideoSignalInfo).width,
            720u);

  // The monitor describes itself with our EDID, which passes a conformity check.
  const std::vector<uint8_t>& description = state->description;
  ASSERT_EQ(description.size(), kMonitorEdid.size());
  EXPECT_TRUE(std::equal(description.begin(), description.end(), kMonitorEdid.begin()));
  if (std::system("command -v edid-decode >/dev/null 2>&1") == 0) {
    const std::string path = PlatformRootForTests() + "/monitor.edid";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(description.data()),
               static_cast<std::streamsize>(description.size()));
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
  ASSERT_TRUE(WaitFor(
      [&] {
        auto m = ActiveMonitor();
        return m && m->swap_chains_assigned >= 1 && !m->monitor_modes.empty() &&
               m->monitor_modes[0].MonitorVideoSignalInfo.activeSize.cx == 1920;
      },
      5000));
  const auto second = ActiveMonitor();
  ASSERT_TRUE(second.has_value());
  // The first is departed (or freed already: a departed monitor goes with the next creation).
  for (const auto& m : fw().Monitors(display_))
    EXPECT_TRUE(m.handle == second->handle || m.departed);
  EXPECT_FALSE(SameGuid(second->container, state->container));
  EXPECT_EQ(ToModeSeen(second->monitor_modes[0].MonitorVideoSignalInfo).refresh, 30u);
  EXPECT_EQ(ToModeSeen(second->monitor_modes[1].MonitorVideoSignalInfo).width, 1280u);
  EXPECT_EQ(ToModeSeen(second->monitor_modes[1].MonitorVideoSignalInfo).height, 720u);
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
  ASSERT_TRUE(WaitFor([&] { return !ActiveMonitor(); }, 5000));
  // Nothing may be written into the section for a host that is gone, nor announced to the next.
  ASSERT_TRUE(WaitFor([&] { return !context->IsReady(); }, 1000));
  EXPECT_FALSE(context->WriteFrame(frame.data(), static_cast<uint32_t>(frame.size())));

  TestHost host;
  ASSERT_TRUE(host.Connect(3000));
  EXPECT_FALSE(host.ReadNotice(100).has_value());
  ASSERT_TRUE(host.SendCreateMonitor(640, 480, 60));
  ASSERT_TRUE(WaitFor([&] { return context->IsReady(); }, 3000));
}

TEST_F(DeviceTest, FramesThatDoNotFitTheSectionAreNeverPublished) {
  IndirectDeviceContext* context = DeviceContextOf(device_);
  ASSERT_NE(context, nullptr);
  TestHost host;
  ASSERT_TRUE(host.Connect(3000));
  ASSERT_TRUE(host.SendCreateMonitor(640, 480, 60));
  ASSERT_TRUE(WaitFor([&] { return context->IsReady(); }, 3000));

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
