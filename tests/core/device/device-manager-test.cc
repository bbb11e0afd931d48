// The driver link against a fake driver built on the same pipe and mapping layer.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/device/device-manager-impl.h"
#include "driver/link/driver-link.h"
#include "platform/display/display-config.h"
#include "platform/win32/file-mapping.h"
#include "platform/win32/sync.h"
#include "tests/driver/link/test-pipe-ends.h"
#include "tests/support/fake-driver/fake-driver.h"
#include "tests/support/log/logged-messages.h"
#include "tests/support/thread-state/thread-state.h"

namespace {

using Clock = std::chrono::steady_clock;
using xo_test::Bytes;
using xo_test::FakeDriver;
using xo_test::WaitFor;

class Consumer final : public DeviceCallback {
 public:
  bool IsBusy() override { return busy; }
  void OnFrame(const void* data, int size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex);
    frames.emplace_back(bytes, bytes + size);
  }
  void OnMonitorLost() override { ++lost; }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  std::atomic<bool> busy{false};
  std::atomic<int> lost{0};
  std::mutex mutex;
  std::vector<Bytes> frames;
};

class DeviceManagerTest : public testing::Test {
 protected:
  // No driver host runs here, so no display is tagged: the display steps find nothing to change.
  void SetUp() override { setenv("XO_PRIMARY_DISPLAY_SIZE", "1920x1080", 1); }
  xo_test::TestRoot root_;
};

// Threads of this process: the link's pipe thread counts until it has ended.
size_t ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

Bytes CreateCommandBytes(uint32_t w, uint32_t h, uint32_t fps) {
  auto encoded = xo::EncodeCreateMonitorCommand(xo::MakeCreateMonitorCommand(w, h, fps));
  return Bytes(encoded.begin(), encoded.end());
}

TEST_F(DeviceManagerTest, CreatesTheMonitorHandsOverFramesAndAnswersEach) {
  FakeDriver driver;
  ASSERT_TRUE(driver.section_ok());
  Consumer consumer;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(1280, 720, 30, &consumer));
  ASSERT_TRUE(link->Start());
  ASSERT_TRUE(WaitFor([&] { return driver.messages().size() == 1; }));
  EXPECT_EQ(driver.messages()[0], CreateCommandBytes(1280, 720, 30));

  const Bytes first = {0, 0, 0, 1, 0x67, 1, 2, 3};
  driver.Publish(first, static_cast<uint32_t>(first.size()));
  ASSERT_TRUE(WaitFor([&] { return driver.messages().size() == 2; }));
  const Bytes second = {0, 0, 0, 1, 0x41, 9};
  driver.Publish(second, static_cast<uint32_t>(second.size()));
  ASSERT_TRUE(WaitFor([&] { return driver.messages().size() == 3; }));

  const auto consumed = xo::EncodeFrameConsumedCommand();
  EXPECT_EQ(driver.messages()[1], Bytes(consumed.begin(), consumed.end()));
  EXPECT_EQ(driver.messages()[2], Bytes(consumed.begin(), consumed.end()));
  ASSERT_EQ(consumer.count(), 2u);
  EXPECT_EQ(consumer.frames[0], first);
  EXPECT_EQ(consumer.frames[1], second);

  link.reset();  // closing the link closes the pipe
  EXPECT_TRUE(WaitFor([&] { return !driver.open(); }));
}

// Each bad notice closes the pipe without a frame being handed over.
TEST_F(DeviceManagerTest, BadNoticesCloseThePipe) {
  struct Case {
    const char* name;
    Bytes payload;
    uint64_t section_size;
  };
  auto notice = [](uint32_t size) {
    auto e = xo::EncodeFrameReadyNotice(xo::FrameReadyNotice{size});
    return Bytes(e.begin(), e.end());
  };
  const Case cases[] = {
      {"eight bytes", {8, 0, 0, 0, 0, 0, 0, 0}, xo::kFrameSectionSize},
      {"size 0", notice(0), xo::kFrameSectionSize},
      {"above the section constant", notice(xo::kFrameSectionSize + 1), xo::kFrameSectionSize},
      {"above the mapped section", notice(70000), 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver driver(c.section_size);
    Consumer consumer;
    std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 30, &consumer));
    link->Start();
    ASSERT_TRUE(WaitFor([&] { return driver.messages().size() == 1; }));
    driver.SendPayload(c.payload);
    EXPECT_TRUE(WaitFor([&] { return !driver.open(); })) << "pipe stayed open";
    EXPECT_EQ(consumer.count(), 0u);
    EXPECT_EQ(driver.messages().size(), 1u);  // no consumed command
  }
}

// A bad notice and a good one that arrive in one read: the link closes at the bad one and hands
// over nothing that was buffered behind it.
TEST_F(DeviceManagerTest, NothingBehindABadNoticeIsHandedOver) {
  auto notice = [](uint32_t size) {
    auto e = xo::EncodeFrameReadyNotice(xo::FrameReadyNotice{size});
    return Bytes(e.begin(), e.end());
  };
  FakeDriver driver(65536);
  ASSERT_TRUE(driver.section_ok());
  Consumer consumer;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 30, &consumer));
  link->Start();
  ASSERT_TRUE(WaitFor([&] { return driver.messages().size() == 1; }));
  // While the consumer is busy the link reads nothing, so both payloads wait in the pipe.
  consumer.busy = true;
  driver.SendPayload(notice(70000));  // beyond the mapped section
  driver.SendPayload(notice(8));
  ASSERT_TRUE(WaitFor([&] { return driver.idle(); }));
  consumer.busy = false;
  EXPECT_TRUE(WaitFor([&] { return !driver.open(); })) << "pipe stayed open";
  EXPECT_EQ(consumer.count(), 0u);
  EXPECT_EQ(driver.messages().size(), 1u);  // no consumed command
}

TEST_F(DeviceManagerTest, BusyConsumerHoldsTheDriverBackAndStopsPromptly) {
  FakeDriver driver;
  Consumer consumer;
  consumer.busy = true;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 30, &consumer));
  link->Start();
  ASSERT_TRUE(WaitFor([&] { return driver.messages().size() == 1; }));  // sent before any wait
  driver.Publish({1, 2, 3}, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(consumer.count(), 0u);
  EXPECT_EQ(driver.messages().size(), 1u);

  consumer.busy = false;
  ASSERT_TRUE(WaitFor([&] { return consumer.count() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return driver.messages().size() == 2; }));

  consumer.busy = true;
  const auto start = Clock::now();
  link.reset();
  // A link that waited for its consumer would never return; the bound leaves room for a thread
  // that a loaded machine wakes late.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

TEST_F(DeviceManagerTest, ConnectFailuresPrintTheirLines) {
  Consumer consumer;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 15, &consumer));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(link->Probe());  // no driver at all: fails at once
  EXPECT_EQ(xo_test::LoggedMessages(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"Could not open pipe: 10 ms wait timed out."});

  FakeDriver driver;
  EXPECT_TRUE(link->Probe());
  // The probe sent nothing, so the driver was not asked for a monitor.
  EXPECT_TRUE(driver.messages().empty());
}

TEST_F(DeviceManagerTest, BusyInstanceTimesOut) {
  FakeDriver driver;
  xo_test::RawPeer holder;
  ASSERT_TRUE(holder.Connect(xo::kPipeName));
  ASSERT_TRUE(WaitFor([&] { return driver.connected(); }));
  Consumer consumer;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 15, &consumer));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(link->Probe());
  EXPECT_EQ(xo_test::LoggedMessages(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"Could not open pipe: 10 ms wait timed out."});
}

// A client that arrives while the driver recreates its pipe still gets its monitor.
TEST_F(DeviceManagerTest, ConnectIsRetriedWhileTheDriverComesBack) {
  Consumer consumer;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(800, 600, 60, &consumer));
  testing::internal::CaptureStderr();
  link->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  FakeDriver driver;
  EXPECT_TRUE(WaitFor([&] { return driver.messages().size() == 1; }));
  const std::string err = testing::internal::GetCapturedStderr();
  // Reported once.
  EXPECT_EQ(xo_test::LoggedMessages(err),
            std::vector<std::string>{"Could not open pipe: 10 ms wait timed out."});
  EXPECT_EQ(driver.messages()[0], CreateCommandBytes(800, 600, 60));
}

TEST_F(DeviceManagerTest, DestroyingWhileRetryingReturnsPromptly) {
  Consumer consumer;
  testing::internal::CaptureStderr();
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(800, 600, 60, &consumer));
  link->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  link.reset();  // the stop event ends the retries at once
  // Waiting for the retries would take the rest of their period.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  testing::internal::GetCapturedStderr();
}

// The retries are bounded: a driver that appears after the link's thread gave up gets no monitor
// request from that link. A monitor that never showed is not the link's to report.
TEST_F(DeviceManagerTest, RetriesEndAfterTheirTime) {
  Consumer consumer;
  testing::internal::CaptureStderr();
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(800, 600, 60, &consumer));
  const size_t threads = ThreadCount();
  link->Start();
  // The retry period starts when the link's thread first runs, which a loaded machine delays:
  // wait for that thread to end rather than for the period measured from here.
  ASSERT_TRUE(WaitFor([&] { return ThreadCount() == threads; },
                      DeviceManagerImpl::kMonitorReturnMs + 10000));
  FakeDriver driver;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(driver.messages().empty());
  EXPECT_EQ(consumer.lost, 0);
  testing::internal::GetCapturedStderr();
}

// A driver that the link's monitor showed frames from goes away (its host crashed) and another
// takes its place: the link asks the new one for the same monitor, and frames flow again. The new
// driver can create the frame section only once the link has let the old one go.
TEST_F(DeviceManagerTest, AMonitorIsAskedForAgainWhenItsDriverComesBack) {
  Consumer consumer;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(1280, 720, 30, &consumer));
  testing::internal::CaptureStderr();
  {
    FakeDriver first;
    ASSERT_TRUE(first.section_ok());
    link->Start();
    ASSERT_TRUE(WaitFor([&] { return first.messages().size() == 1; }));
    first.Publish({0, 0, 0, 1, 0x65}, 5);
    ASSERT_TRUE(WaitFor([&] { return consumer.count() == 1; }));
  }  // the driver's end of the pipe and its section go
  std::unique_ptr<FakeDriver> second;
  ASSERT_TRUE(WaitFor(
      [&] {
        // The one tried before goes first: while it holds the pipe's name, a new one cannot
        // listen.
        second.reset();
        second = std::make_unique<FakeDriver>();
        return second->section_ok() && second->listening();
      },
      10000))
      << "the link kept the old frame section";
  ASSERT_TRUE(WaitFor([&] { return !second->messages().empty(); }, 10000));
  EXPECT_EQ(second->messages()[0], CreateCommandBytes(1280, 720, 30));
  second->Publish({0, 0, 0, 1, 0x41, 7}, 6);
  ASSERT_TRUE(WaitFor([&] { return consumer.count() == 2; }));
  EXPECT_EQ(consumer.frames[1], Bytes({0, 0, 0, 1, 0x41, 7}));
  ASSERT_TRUE(WaitFor([&] { return second->messages().size() == 2; }));
  EXPECT_EQ(consumer.lost, 0);
  testing::internal::GetCapturedStderr();
}

// A driver that never comes back: the link gives up after a bound and says so once, so the client
// can be told; it waits long enough for a supervisor to start a host again ("a few seconds").
// Destroying the link while it asks returns at once.
TEST_F(DeviceManagerTest, AMonitorThatDoesNotComeBackIsReportedOnce) {
  for (const bool destroy_while_asking : {false, true}) {
    SCOPED_TRACE(destroy_while_asking ? "destroyed while asking" : "left to give up");
    Consumer consumer;
    std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 30, &consumer));
    testing::internal::CaptureStderr();
    {
      FakeDriver driver;
      link->Start();
      ASSERT_TRUE(WaitFor([&] { return driver.messages().size() == 1; }));
      driver.Publish({1, 2, 3}, 3);
      ASSERT_TRUE(WaitFor([&] { return consumer.count() == 1; }));
    }
    const auto lost_at = Clock::now();
    if (destroy_while_asking) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto start = Clock::now();
      link.reset();
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
      EXPECT_EQ(consumer.lost, 0);
    } else {
      ASSERT_TRUE(WaitFor([&] { return consumer.lost > 0; }, 60000));
      EXPECT_GE(Clock::now() - lost_at, std::chrono::seconds(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(consumer.lost, 1);
    }
    testing::internal::GetCapturedStderr();
  }
}

// The driver goes away after the monitor was asked for and before its first frame (its host
// crashed, or was replaced for hanging), and another takes its place: the link asks the new one
// for the same monitor, and its frames flow.
TEST_F(DeviceManagerTest, AMonitorIsAskedForAgainWhenItsDriverEndsBeforeTheFirstFrame) {
  Consumer consumer;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 30, &consumer));
  testing::internal::CaptureStderr();
  {
    FakeDriver first;
    link->Start();
    ASSERT_TRUE(WaitFor([&] { return first.messages().size() == 1; }));
    first.ClosePipe();
    ASSERT_TRUE(WaitFor([&] { return !first.open(); }));
  }
  FakeDriver second;
  ASSERT_TRUE(second.section_ok());
  ASSERT_TRUE(WaitFor([&] { return second.messages().size() == 1; }, 5000));
  EXPECT_EQ(second.messages()[0], CreateCommandBytes(640, 480, 30));
  second.Publish({7, 8, 9}, 3);
  EXPECT_TRUE(WaitFor([&] { return consumer.count() == 1; }));
  EXPECT_EQ(consumer.lost, 0);
  link.reset();
  testing::internal::GetCapturedStderr();
}

// The link is told to stop just as its driver closes the pipe, and another driver host is ready by
// then: the stopped link neither connects to it nor asks it for a monitor (it would take the pipe
// from the next client's link).
TEST_F(DeviceManagerTest, AStoppedLinkWhosePipeClosesDoesNotConnectAgain) {
  // Holds the pipe thread on its first look at the consumer after `hold` is set: the pipe's close
  // has then been seen, and the stop is asked before the thread goes on. A look after that one
  // means the link served a new connection: it is held until the next driver has taken the
  // command, which a link that closes at once could otherwise take away before it was accepted.
  class HeldConsumer final : public DeviceCallback {
   public:
    bool IsBusy() override {
      pipe_thread = xo_test::ThreadId();
      if (went_on) {
        WaitFor([&] { return next != nullptr && !next.load()->messages().empty(); }, 5000);
      } else if (hold && !held.exchange(true)) {
        WaitFor([&] { return release.load(); }, 30000);
        went_on = true;
      }
      return false;
    }
    void OnFrame(const void*, int) override {}
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<bool> went_on{false};
    std::atomic<pid_t> pipe_thread{0};
    std::atomic<FakeDriver*> next{nullptr};
  };
  HeldConsumer consumer;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 30, &consumer));
  testing::internal::CaptureStderr();
  auto first = std::make_unique<FakeDriver>();
  link->Start();
  ASSERT_TRUE(WaitFor([&] { return first->messages().size() == 1; }));
  first->Publish({0, 0, 0, 1, 0x65}, 5);
  // The frame is answered and the pipe thread has gone back to its wait: nothing but the close
  // wakes it from here on.
  ASSERT_TRUE(WaitFor([&] { return first->messages().size() == 2 && first->idle(); }));
  ASSERT_TRUE(WaitFor([&] { return xo_test::StaysAsleep(consumer.pipe_thread, 50); }, 10000));
  consumer.hold = true;
  first->ClosePipe();
  ASSERT_TRUE(WaitFor([&] { return consumer.held.load(); }, 5000));
  first.reset();
  FakeDriver next;
  ASSERT_TRUE(next.listening());
  consumer.next = &next;

  std::atomic<pid_t> stopper_tid{0};
  std::thread stopper([&] {
    stopper_tid = xo_test::ThreadId();
    link.reset();
  });
  EXPECT_TRUE(
      WaitFor([&] { return stopper_tid != 0 && xo_test::StaysAsleep(stopper_tid, 50); }, 10000));
  consumer.release = true;
  stopper.join();
  // The link has ended: a connection or a command it made is seen within a few of the next
  // driver's rounds.
  const uint64_t round = next.rounds();
  ASSERT_TRUE(WaitFor([&] { return next.rounds() >= round + 5; }));
  EXPECT_FALSE(next.connected());
  EXPECT_TRUE(next.messages().empty());
  testing::internal::GetCapturedStderr();
}

TEST(RotationModeTest, Table) {
  struct Case {
    int degrees;
    uint32_t orientation;
    uint32_t width;
    uint32_t height;
  };
  const Case cases[] = {
      {0, win32::DMDO_DEFAULT, 1080, 1920},  {90, win32::DMDO_90, 1920, 1080},
      {180, win32::DMDO_180, 1080, 1920},    {270, win32::DMDO_270, 1920, 1080},
      {45, win32::DMDO_DEFAULT, 1080, 1920}, {-90, win32::DMDO_DEFAULT, 1080, 1920}};
  for (const Case& c : cases) {
    const RotatedMode mode = RotationMode(c.degrees, 1080, 1920);
    EXPECT_EQ(mode.orientation, c.orientation) << c.degrees;
    EXPECT_EQ(mode.width, c.width) << c.degrees;
    EXPECT_EQ(mode.height, c.height) << c.degrees;
  }
}

}  // namespace
