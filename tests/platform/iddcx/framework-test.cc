#include "platform/iddcx/host/framework.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/display/display-registry.h"
#include "platform/iddcx/host/d3d-shim.h"
#include "tests/platform/iddcx/fake-driver.h"

namespace iddhost {
namespace {

constexpr char kHardwareId[] = "Root\\XoVirtualMonitor";
constexpr uint32_t kUpdateRegistry = 0x1;
constexpr uint32_t kTest = 0x2;
constexpr uint32_t kReset = 0x40000000u;

bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Index of the first trace entry named `event` at or after `from`; -1 when none.
int Find(const std::vector<TraceEntry>& trace, const std::string& event, int from = 0) {
  for (int i = std::max(from, 0); i < static_cast<int>(trace.size()); ++i) {
    if (trace[static_cast<size_t>(i)].event == event) return i;
  }
  return -1;
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/xo-iddcx-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XO_PLATFORM_ROOT", root_.c_str(), 1);
    Framework::Instance().ClearTrace();
  }
  void TearDown() override {
    Framework::Instance().RemoveAllNodes();
    SetRenderAdapterLost(false);
    std::filesystem::remove_all(root_);
  }

  NodeInfo Install() {
    NodeInfo node = Framework::Instance().AddNode(kHardwareId, XO_FAKE_DRIVER_PATH);
    if (module_ == nullptr) {
      module_ = dlopen(XO_FAKE_DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
      create_ = reinterpret_cast<FakeCreateMonitorFn>(dlsym(module_, "FakeCreateMonitor"));
      close_ = reinterpret_cast<FakeCloseMonitorFn>(dlsym(module_, "FakeCloseMonitor"));
      delete_ = reinterpret_cast<FakeDeleteSwapChainFn>(dlsym(module_, "FakeDeleteSwapChain"));
      stats_ = reinterpret_cast<FakeGetStatsFn>(dlsym(module_, "FakeGetStats"));
      depart_on_commit_ =
          reinterpret_cast<FakeDepartOnNextCommitFn>(dlsym(module_, "FakeDepartOnNextCommit"));
    }
    return node;
  }
  FakeDriverStats Stats() {
    FakeDriverStats s;
    stats_(&s);
    return s;
  }
  std::optional<display::VirtualDisplay> Display(const std::string& name) {
    for (const auto& d : Framework::Instance().Displays()) {
      if (d.name == name) return d;
    }
    return std::nullopt;
  }
  // Waits until the driver reads back frames of `width` x `height` (surface) again.
  bool WaitForFrames(uint32_t width, uint32_t height) {
    const uint64_t before = Stats().frames;
    return WaitFor([&] {
      FakeDriverStats s = Stats();
      return s.frames > before + 3 && s.last_width == width && s.last_height == height;
    });
  }

  std::string root_;
  void* module_ = nullptr;
  FakeCreateMonitorFn create_ = nullptr;
  FakeCloseMonitorFn close_ = nullptr;
  FakeDeleteSwapChainFn delete_ = nullptr;
  FakeGetStatsFn stats_ = nullptr;
  FakeDepartOnNextCommitFn depart_on_commit_ = nullptr;
};

TEST_F(FrameworkTest, StartRunsEntryDeviceAddD0AndThenAdapterInitFinishedOnThePnpThread) {
  NodeInfo node = Install();
  ASSERT_TRUE(node.started);
  EXPECT_EQ(node.status, STATUS_SUCCESS);
  EXPECT_EQ(node.display_name.rfind("DISPLAY", 0), 0u);
  const auto trace = Framework::Instance().Trace();
  const int add = Find(trace, "DeviceAdd");
  const int d0 = Find(trace, "D0Entry");
  const int d0_return = Find(trace, "D0Entry.return");
  const int finished = Find(trace, "AdapterInitFinished");
  ASSERT_GE(add, 0);
  EXPECT_LT(add, d0);
  EXPECT_LT(d0, d0_return);
  EXPECT_LT(d0_return, finished);
  for (int i : {add, d0, finished}) EXPECT_EQ(trace[static_cast<size_t>(i)].thread_role, "idd-pnp");
  EXPECT_FALSE(Stats().init_finished_during_d0);
  // Listed, but not attached before any monitor exists.
  auto display = Display(node.display_name);
  ASSERT_TRUE(display);
  EXPECT_FALSE(display->attached);
  EXPECT_EQ(display->hardware_id, kHardwareId);
  EXPECT_EQ(display->description, "Fake Virtual Monitor");
  auto published = display::ReadRegistry();  // no host lock in this process: nothing believed
  EXPECT_TRUE(published.empty());
}

TEST_F(FrameworkTest, ASecondDeviceFailsAndTheFirstKeepsServing) {
  NodeInfo node = Install();
  ASSERT_TRUE(node.started);
  NodeInfo second = Install();
  EXPECT_FALSE(second.started);
  EXPECT_EQ(second.status, STATUS_UNSUCCESSFUL);
  ASSERT_EQ(create_(256, 144, 30), STATUS_SUCCESS);
  EXPECT_TRUE(WaitForFrames(256, 144));
}

TEST_F(FrameworkTest, ArrivalParsesOnTheCallingThreadAndBringsTheMonitorUpOnItsDisplayThread) {
  NodeInfo node = Install();
  ASSERT_TRUE(node.started);
  // The fake holds its mode lock across create and arrival, as a real driver does; parse takes
  // it too, so a framework that parsed elsewhere and waited would hang here.
  ASSERT_EQ(create_(320, 240, 30), STATUS_SUCCESS);
  FakeDriverStats s = Stats();
  EXPECT_TRUE(s.parse_on_creator_thread);
  EXPECT_GE(s.parse_count, 1);
  ASSERT_TRUE(WaitForFrames(320, 240));
  s = Stats();
  EXPECT_EQ(s.bad_stamps, 0);
  EXPECT_EQ(s.last_orientation, 0);
  const auto trace = Framework::Instance().Trace();
  const int arrival_return = Find(trace, "MonitorArrival.return");
  const int query = Find(trace, "QueryTargetModes");
  const int commit = Find(trace, "CommitModes");
  const int assign = Find(trace, "AssignSwapChain");
  ASSERT_GE(query, 0);
  EXPECT_LT(query, commit);
  EXPECT_LT(commit, assign);
  for (int i : {query, commit, assign}) {
    EXPECT_EQ(trace[static_cast<size_t>(i)].thread_role, "idd-display");
  }
  EXPECT_GE(arrival_return, 0);
  auto display = Display(node.display_name);
  ASSERT_TRUE(display);
  EXPECT_TRUE(display->attached);
  EXPECT_EQ(display->current, (display::Mode{320, 240, 30, 0}));
  ASSERT_EQ(display->modes.size(), 2u);
  EXPECT_EQ(display->modes[1], (display::Mode{256, 144, 30, 0}));
  // The active monitor's description is readable as a file.
  std::ifstream edid(root_ + "/display/" + node.display_name + "/edid", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(edid)), {});
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xFF);
  EXPECT_EQ(bytes[8], 0x42);
  // Frame numbers move on.
  const uint32_t first = Stats().last_frame;
  EXPECT_TRUE(WaitFor([&] { return Stats().last_frame > first; }));
}

TEST_F(FrameworkTest, DepartureReturnsOnlyAfterUnassignHasCompleted) {
  NodeInfo node = Install();
  ASSERT_TRUE(node.started);
  ASSERT_EQ(create_(256, 144, 30), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForFrames(256, 144));
  Framework::Instance().ClearTrace();
  ASSERT_EQ(close_(), STATUS_SUCCESS);
  // Returned: the worker has been stopped by unassign already.
  EXPECT_EQ(Stats().workers_running, 0);
  const auto trace = Framework::Instance().Trace();
  const int unassign_return = Find(trace, "UnassignSwapChain.return");
  const int departure_return = Find(trace, "MonitorDeparture.return");
  ASSERT_GE(unassign_return, 0);
  EXPECT_LT(unassign_return, departure_return);
  EXPECT_EQ(trace[static_cast<size_t>(Find(trace, "UnassignSwapChain"))].thread_role,
            "idd-display");
  auto display = Display(node.display_name);
  ASSERT_TRUE(display);
  EXPECT_FALSE(display->attached);
  EXPECT_EQ(display->current, display::Mode{});
  struct stat st {};
  EXPECT_NE(stat((root_ + "/display/" + node.display_name + "/edid").c_str(), &st), 0);
  // A new monitor after the old one departed.
  ASSERT_EQ(create_(320, 240, 30), STATUS_SUCCESS);
  EXPECT_TRUE(WaitForFrames(320, 240));
}

// Drivers may call any framework function from any callback: a departure from inside a commit on
// the monitor's display thread completes there, and the next monitor works.
TEST_F(FrameworkTest, AMonitorDepartedFromItsOwnDisplayThreadCallbackGoesCleanly) {
  NodeInfo node = Install();
  ASSERT_TRUE(node.started);
  depart_on_commit_();
  ASSERT_EQ(create_(256, 144, 30), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Stats().depart_on_commit_status == STATUS_SUCCESS; }));
  EXPECT_TRUE(WaitFor([&] {
    const auto trace = Framework::Instance().Trace();
    return Find(trace, "MonitorDeparture.return") >= 0;
  }));
  auto display = Display(node.display_name);
  ASSERT_TRUE(display);
  EXPECT_FALSE(display->attached);
  EXPECT_EQ(Framework::Instance().Stats(node.display_name).assignments, 0u);
  // Twice more, so a departed monitor whose thread was still winding down is reaped on the way.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(create_(320, 240, 30), STATUS_SUCCESS);
    EXPECT_TRUE(WaitForFrames(320, 240));
    ASSERT_EQ(close_(), STATUS_SUCCESS);
  }
}

// The driver host serves one monitor per phone session for as long as the PC runs: its trace of
// callbacks must not grow with every session.
TEST_F(FrameworkTest, TraceKeepsOnlyTheLatestEventsOverManyMonitors) {
  NodeInfo node = Install();
  ASSERT_TRUE(node.started);
  // Every monitor records at least its arrival and departure, each with its return.
  const std::size_t monitors = Framework::kMaxTraceEntries / 4 + 1;
  for (std::size_t i = 0; i < monitors; ++i) {
    ASSERT_EQ(create_(64, 64, 30), STATUS_SUCCESS);
    ASSERT_EQ(close_(), STATUS_SUCCESS);
  }
  const auto trace = Framework::Instance().Trace();
  EXPECT_EQ(trace.size(), Framework::kMaxTraceEntries);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().event, "MonitorDeparture.return");
}

TEST_F(FrameworkTest, RemovalTearsDownSwapChainsAndMonitorsBeforeTheDeviceAndCanBeRepeated) {
  NodeInfo node = Install();
  ASSERT_TRUE(node.started);
  ASSERT_EQ(create_(256, 144, 30), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForFrames(256, 144));
  const int device_cleanups = Stats().device_cleanups;
  Framework::Instance().ClearTrace();
  EXPECT_EQ(Framework::Instance().RemoveNodes("ROOT\\XOVIRTUALMONITOR"), 1);
  const auto trace = Framework::Instance().Trace();
  const int unassign = Find(trace, "UnassignSwapChain.return");
  const int monitor = Find(trace, "Cleanup.Monitor");
  const int device = Find(trace, "Cleanup.Device");
  ASSERT_GE(unassign, 0);
  ASSERT_GE(monitor, 0);
  EXPECT_LT(unassign, monitor);
  EXPECT_LT(monitor, device);
  EXPECT_EQ(Stats().device_cleanups, device_cleanups + 1);
  EXPECT_EQ(Stats().workers_running, 0);
  EXPECT_FALSE(Display(node.display_name));
  // The driver's monitor handle is dead now; its departure is refused, not a crash.
  EXPECT_EQ(close_(), STATUS_INVALID_PARAMETER);
  // Re-added in the same process: a new device, a new monitor.
  NodeInfo again = Install();
  ASSERT_TRUE(again.started);
  ASSERT_EQ(create_(256, 144, 30), STATUS_SUCCESS);
  EXPECT_TRUE(WaitForFrames(256, 144));
}

TEST_F(FrameworkTest, StoredModeWrittenBeforeTheMonitorIsUsedWhenItArrives) {
  NodeInfo node = Install();
  Framework& fw = Framework::Instance();
  // Without a monitor only a stored change is possible.
  EXPECT_EQ(fw.ChangeDisplayMode(node.display_name, {256, 144, 0, 0}, 0), -1);
  EXPECT_EQ(fw.ChangeDisplayMode(node.display_name, {256, 144, 0, 0}, kUpdateRegistry), 0);
  EXPECT_EQ(fw.ChangeDisplayMode("DISPLAY99", {256, 144, 0, 0}, kUpdateRegistry), -5);
  auto display = Display(node.display_name);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->registry.width, 256u);
  EXPECT_FALSE(display->attached);
  // The monitor offers 320x240 (preferred) and 256x144: the stored mode wins.
  ASSERT_EQ(create_(320, 240, 30), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForFrames(256, 144));
  EXPECT_EQ(Display(node.display_name)->current, (display::Mode{256, 144, 30, 0}));
}

TEST_F(FrameworkTest, ModeChangesAreCheckedRecommittedAndGetANewSwapChain) {
  NodeInfo node = Install();
  Framework& fw = Framework::Instance();
  ASSERT_EQ(create_(320, 240, 30), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForFrames(320, 240));
  const uint64_t assignments = fw.Stats(node.display_name).assignments;

  struct Case {
    display::Mode mode;
    uint32_t flags;
    int32_t result;
    uint32_t surface_w, surface_h;  // after the change
    display::Mode current;          // as the registry reports it
  };
  const Case cases[] = {
      // Not a target mode: refused, nothing changes.
      {{400, 300, 0, 0}, kUpdateRegistry | kReset, -2, 320, 240, {320, 240, 30, 0}},
      {{256, 144, 60, 0}, kUpdateRegistry | kReset, -2, 320, 240, {320, 240, 30, 0}},
      // A test only checks.
      {{256, 144, 0, 0}, kTest, 0, 320, 240, {320, 240, 30, 0}},
      {{256, 144, 30, 0}, kUpdateRegistry | kReset, 0, 256, 144, {256, 144, 30, 0}},
      // Turned by 90 and 270: the surface keeps the target mode's size, the desktop turns.
      {{240, 320, 0, 1}, kUpdateRegistry | kReset, 0, 320, 240, {240, 320, 30, 1}},
      {{240, 320, 0, 3}, kUpdateRegistry | kReset, 0, 320, 240, {240, 320, 30, 3}},
      {{320, 240, 0, 2}, kUpdateRegistry | kReset, 0, 320, 240, {320, 240, 30, 2}},
      {{320, 240, 0, 0}, kUpdateRegistry | kReset, 0, 320, 240, {320, 240, 30, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode.width) + "x" + std::to_string(c.mode.height) + " o" +
                 std::to_string(c.mode.orientation));
    EXPECT_EQ(fw.ChangeDisplayMode(node.display_name, c.mode, c.flags), c.result);
    auto stats = fw.Stats(node.display_name);
    EXPECT_EQ(stats.width, c.surface_w);
    EXPECT_EQ(stats.height, c.surface_h);
    EXPECT_EQ(Display(node.display_name)->current, c.current);
    if (c.result == 0 && !(c.flags & kTest)) {
      EXPECT_EQ(Display(node.display_name)->registry.orientation, c.mode.orientation);
      ASSERT_TRUE(WaitFor([&] {
        FakeDriverStats s = Stats();
        return s.last_width == c.surface_w &&
               s.last_orientation == static_cast<int>(c.current.orientation) * 90;
      }));
    }
  }
  // Every accepted change that was applied brought a new swap chain.
  EXPECT_EQ(fw.Stats(node.display_name).assignments, assignments + 5);
  // Same mode without the reset flag: nothing to do, no new swap chain.
  EXPECT_EQ(fw.ChangeDisplayMode(node.display_name, {320, 240, 0, 0}, kUpdateRegistry), 0);
  EXPECT_EQ(fw.Stats(node.display_name).assignments, assignments + 5);
}

// A power cycle: the swap chain goes, D0 exit and D0 entry run (the adapter is initialised
// again), and the monitor gets a new swap chain that delivers frames.
TEST_F(FrameworkTest, APowerCycleRunsD0EntryAgainAndFramesResume) {
  NodeInfo node = Install();
  Framework& fw = Framework::Instance();
  ASSERT_EQ(create_(256, 144, 30), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForFrames(256, 144));
  const FakeDriverStats before = Stats();
  const uint64_t assignments = fw.Stats(node.display_name).assignments;
  fw.ClearTrace();
  EXPECT_EQ(fw.PowerCycle(kHardwareId), 1);
  const FakeDriverStats after = Stats();
  EXPECT_EQ(after.d0_entries, before.d0_entries + 1);
  EXPECT_EQ(after.init_finished_count, before.init_finished_count + 1);
  EXPECT_EQ(fw.Stats(node.display_name).assignments, assignments + 1);
  const auto trace = fw.Trace();
  const int unassign = Find(trace, "UnassignSwapChain");
  const int d0 = Find(trace, "D0Entry");
  const int finished = Find(trace, "AdapterInitFinished");
  const int assign = Find(trace, "AssignSwapChain");
  ASSERT_GE(unassign, 0);
  EXPECT_LT(unassign, d0);
  EXPECT_LT(d0, finished);
  EXPECT_LT(finished, assign);
  EXPECT_TRUE(WaitForFrames(256, 144));
  EXPECT_EQ(fw.PowerCycle("Root\\NoSuchDevice"), 0);
}

TEST_F(FrameworkTest, ASwapChainTheDriverDeletesIsReplacedByANewAssignment) {
  NodeInfo node = Install();
  Framework& fw = Framework::Instance();
  ASSERT_EQ(create_(256, 144, 30), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForFrames(256, 144));
  const uint64_t assignments = fw.Stats(node.display_name).assignments;
  delete_();
  EXPECT_TRUE(WaitFor([&] { return fw.Stats(node.display_name).assignments > assignments; }));
  EXPECT_TRUE(WaitForFrames(256, 144));
  // A lost adapter: acquisition fails, the driver gives the swap chain back, device creation
  // fails on every reassignment until the adapter is back; then frames flow again.
  const uint64_t before_loss = fw.Stats(node.display_name).assignments;
  SetRenderAdapterLost(true);
  EXPECT_TRUE(WaitFor([&] { return fw.Stats(node.display_name).assignments >= before_loss + 2; }));
  SetRenderAdapterLost(false);
  EXPECT_TRUE(WaitForFrames(256, 144));
}

}  // namespace
}  // namespace iddhost
