// The driver's device, monitor life cycle and pipe server, driven through the fake framework with
// a host on the real pipe.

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

constexpr char kPipePath[] = "\\\\.\\pipe\\XoVirtualMonitorDriver";
constexpr char kSectionName[] = "Global\\XoVirtualMonitorDriver";

std::vector<std::string> WithoutRoles(const std::vector<std::string>& calls) {
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.substr(0, c.find('@')));
  return names;
}

std::string RoleOf(const std::vector<std::string>& calls, const std::string& name) {
  for (const auto& c : calls) {
    if (c.substr(0, c.find('@')) == name) return c.substr(c.find('@') + 1);
  }
  return "";
}

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

using DeviceTest = DriverDeviceTest;

TEST_F(DeviceTest, CallbackOrderAndNoMonitorBeforeAnyHost) {
  // Device add, D0 entry and the end of adapter initialisation, on the PnP thread, in order.
  const auto start = fw().Calls();
  EXPECT_EQ(WithoutRoles(start),
            (std::vector<std::string>{"DeviceAdd", "D0Entry", "AdapterInitFinished"}));
  for (const auto& c : start) EXPECT_EQ(c.substr(c.find('@') + 1), "pnp") << c;

  // No monitor, but a pipe instance waiting for the host.
  EXPECT_TRUE(fw().WaitFor([] { return win32::WaitNamedPipe(kPipePath, 10); }, 3000));
  EXPECT_EQ(fw().ActiveMonitor(), nullptr);

  TestHost host;
  ConnectHostWithMonitor(&host, 1280, 720);
  const auto calls = fw().Calls();
  const std::vector<std::string> expected = {
      "DeviceAdd",        "D0Entry",     "AdapterInitFinished", "ParseMonitorDescription",
      "QueryTargetModes", "CommitModes", "AssignSwapChain"};
  EXPECT_EQ(WithoutRoles(calls), expected);
  // Parse runs inside arrival, on the driver's IO thread; the rest on the display thread.
  EXPECT_EQ(RoleOf(calls, "ParseMonitorDescription"), "other");
  EXPECT_EQ(RoleOf(calls, "QueryTargetModes"), "display");
  EXPECT_EQ(RoleOf(calls, "AssignSwapChain"), "display");
}

TEST_F(DeviceTest, SecondDeviceAddFailsAndTheFirstKeepsServing) {
  WDFDEVICE second = nullptr;
  EXPECT_EQ(fw().AddDevice(&second), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second, nullptr);

  TestHost host;
  ConnectHostWithMonitor(&host, 800, 600);
  uint32_t next = 1;
  EXPECT_TRUE(PresentUntilPublished(&host, &next).has_value());
}

TEST_F(DeviceTest, RemoveAndAddAgainInOneProcess) {
  {
    TestHost host;
    ConnectHostWithMonitor(&host, 640, 480);
  }
  fw().RemoveDevice(device_);
  device_ = nullptr;
  ASSERT_EQ(fw().AddDevice(&device_), STATUS_SUCCESS);
  ASSERT_TRUE(NT_SUCCESS(fw().StartDevice(device_)));

  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
  uint32_t next = 1;
  EXPECT_TRUE(PresentUntilPublished(&host, &next).has_value());
}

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

TEST_F(DeviceTest, LostHostRemovesTheMonitorAndTheDriverListensAgain) {
  {
    TestHost host;
    ConnectHostWithMonitor(&host, 640, 480);
    uint32_t next = 1;
    ASSERT_TRUE(PresentUntilPublished(&host, &next).has_value());
  }  // the host goes away without a word
  ASSERT_TRUE(fw().WaitFor([&] { return fw().ActiveMonitor() == nullptr; }, 3000));

  // The next host connects to a fresh instance; nothing of the old session reaches it before it
  // asks for a monitor.
  TestHost host;
  ASSERT_TRUE(host.Connect(3000));
  EXPECT_FALSE(host.ReadNotice(200).has_value());
  EXPECT_EQ(fw().ActiveMonitor(), nullptr);
  ASSERT_TRUE(host.SendCreateMonitor(800, 600, 60));
  ASSERT_TRUE(fw().WaitFor([&] { return fw().ActiveMonitor() != nullptr; }, 3000));
  uint32_t next = 100;
  EXPECT_TRUE(PresentUntilPublished(&host, &next).has_value());
}

TEST_F(DeviceTest, MalformedCommandsCloseThePipeAndAddNoMonitor) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
  };
  auto three = LittleEndianFields({2});
  three.pop_back();
  auto twenty_one = LittleEndianFields({1, 640, 480, 640 * 480, 60});
  twenty_one.push_back(0);
  const Case cases[] = {
      {"width 0", LittleEndianFields({1, 0, 480, 0, 60})},
      {"height 0", LittleEndianFields({1, 640, 0, 0, 60})},
      {"count differs", LittleEndianFields({1, 640, 480, 640 * 480 + 1, 60})},
      {"too many pixels", LittleEndianFields({1, 8294401, 1, 8294401, 60})},
      {"32-bit product wraps", LittleEndianFields({1, 65536, 65537, 65536, 60})},
      {"type 1 with 4 bytes", LittleEndianFields({1})},
      {"type 2 with 20 bytes", LittleEndianFields({2, 0, 0, 0, 0})},
      {"3 bytes", three},
      {"21 bytes", twenty_one},
      {"unknown type", LittleEndianFields({3})},
  };
  const int created = fw().MonitorsCreated();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHost host;
    ASSERT_TRUE(host.Connect(3000));
    ASSERT_TRUE(host.SendPayload(c.payload));
    EXPECT_TRUE(host.WaitClosedByDriver(3000));
  }
  EXPECT_EQ(fw().MonitorsCreated(), created);
  EXPECT_EQ(fw().ActiveMonitor(), nullptr);

  // A length prefix of 0 (seen once more bytes follow it) or with the top bit set closes it too,
  // and the driver still serves the next host.
  const std::vector<uint8_t> bad_prefixes[] = {
      {0, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0},
      {0x80, 0, 0, 4, 2, 0, 0, 0},
  };
  for (const auto& bytes : bad_prefixes) {
    TestHost host;
    ASSERT_TRUE(host.Connect(3000));
    ASSERT_TRUE(host.SendRaw(bytes));
    EXPECT_TRUE(host.WaitClosedByDriver(3000));
  }
  EXPECT_EQ(fw().MonitorsCreated(), created);
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
}

// A create command that arrives in the same write as a refused command is not carried out: the
// connection was closed by the first.
TEST_F(DeviceTest, NothingBehindARefusedCommandIsCarriedOut) {
  const int created = fw().MonitorsCreated();
  TestHost host;
  ASSERT_TRUE(host.Connect(3000));
  std::vector<uint8_t> bytes = FramePayload(LittleEndianFields({3}));
  const std::vector<uint8_t> create =
      FramePayload(LittleEndianFields({1, 640, 480, 640 * 480, 60}));
  bytes.insert(bytes.end(), create.begin(), create.end());
  ASSERT_TRUE(host.SendRaw(bytes));
  EXPECT_TRUE(host.WaitClosedByDriver(3000));
  EXPECT_EQ(fw().MonitorsCreated(), created);
  EXPECT_EQ(fw().ActiveMonitor(), nullptr);
}

// While a host is served a second one cannot connect, and its attempt disturbs nothing: the first
// keeps its monitor and its frames. Once the first has gone, the next host is served.
TEST_F(DeviceTest, OneHostAtATime) {
  TestHost first;
  ConnectHostWithMonitor(&first, 640, 480);
  const int created = fw().MonitorsCreated();
  const IDDCX_MONITOR monitor = fw().ActiveMonitor();
  TestHost second;
  EXPECT_FALSE(second.Connect(100));
  EXPECT_EQ(fw().MonitorsCreated(), created);
  EXPECT_EQ(fw().ActiveMonitor(), monitor);
  uint32_t next = 1;
  EXPECT_TRUE(PresentUntilPublished(&first, &next).has_value());
  first.Close();
  TestHost third;
  ConnectHostWithMonitor(&third, 800, 600);
  EXPECT_EQ(fw().MonitorsCreated(), created + 1);
}

TEST_F(DeviceTest, FrameConsumedBeforeAnyFrameOnlyKeepsTheHostReady) {
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
  ASSERT_TRUE(host.SendFrameConsumed());
  ASSERT_TRUE(host.SendFrameConsumed());
  uint32_t next = 1;
  auto frame = PresentUntilPublished(&host, &next);
  ASSERT_TRUE(frame.has_value());
  // Exactly one notice per published frame: nothing more until the host consumes it.
  fw().Present([](uint8_t* bgra, int pitch, int width, int height) {
    DrawStampedPicture(bgra, pitch, width, height, 1000);
  });
  EXPECT_FALSE(host.ReadNotice(150).has_value());
  ASSERT_TRUE(host.SendFrameConsumed());
  EXPECT_TRUE(host.ReadNotice(3000).has_value());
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

TEST_F(DeviceTest, ASectionNameHeldByAnotherObjectRefusesEveryCreateCommand) {
  win32::UniqueHandle squatter(win32::CreateFileMapping(kSectionName, win32::PAGE_READWRITE, 4096));
  ASSERT_TRUE(squatter);
  for (int i = 0; i < 2; ++i) {
    TestHost host;
    ASSERT_TRUE(host.Connect(3000));
    ASSERT_TRUE(host.SendCreateMonitor(640, 480, 60));
    EXPECT_TRUE(host.WaitClosedByDriver(3000));
  }
  EXPECT_EQ(fw().ActiveMonitor(), nullptr);
  squatter.reset();
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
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
