// The loadable driver (XoVirtualMonitor.so) running inside the driver host (xo-idd-host),
// installed with devcon, with a host on the real pipe. Each test gets a private platform root, its
// own driver host (a child of the test, always stopped) and a fresh device node.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/device/device-manager.h"
#include "driver/monitor-edid.h"
#include "platform/display/display-registry.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "platform/win32/pipe.h"
#include "tests/driver/device/test-host.h"
#include "tests/driver/worker/h264-test-decoder.h"

extern char** environ;

namespace xo::test {
namespace {

constexpr char kPipePath[] = "\\\\.\\pipe\\XoVirtualMonitorDriver";
constexpr char kHardwareId[] = "Root\\XoVirtualMonitor";

std::string AppDir() {
  const char* dir = std::getenv("XO_APP_DIR");
  return dir != nullptr ? dir : "";
}

std::string DriverDir() {
  const char* dir = std::getenv("XO_DRIVER_DIR");
  return dir != nullptr ? dir : "";
}

bool WaitUntil(const std::function<bool()>& predicate, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// Runs devcon with arguments; its exit code (-1 when it could not run).
int RunDevcon(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {DriverDir() + "/devcon.exe"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<display::VirtualDisplay> OurDisplay() {
  for (const auto& d : display::ReadRegistry()) {
    if (d.hardware_id == kHardwareId) return d;
  }
  return std::nullopt;
}

class DriverInHostTest : public testing::Test {
 protected:
  void SetUp() override {
    if (AppDir().empty()) GTEST_SKIP() << "XO_APP_DIR is not set";
    char pattern[] = "/tmp/xo-driver-host-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    root_ = made;
    setenv("XO_PLATFORM_ROOT", root_.c_str(), 1);

    const std::string host = DriverDir() + "/xo-idd-host";
    char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&host_pid_, host.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(WaitUntil([] { return display::ControlRequest("ping", 200).has_value(); }, 5000));
    ASSERT_EQ(Install(), 0);
  }

  void TearDown() override {
    if (host_pid_ > 0) {
      display::ControlRequest("quit", 1000);
      int status = 0;
      const bool ended =
          WaitUntil([&] { return waitpid(host_pid_, &status, WNOHANG) == host_pid_; }, 5000);
      if (!ended) {
        kill(host_pid_, SIGKILL);
        waitpid(host_pid_, &status, 0);
      }
      EXPECT_TRUE(ended) << "the driver host did not quit";
    }
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

  int Install() {
    return RunDevcon({"/r", "install", DriverDir() + "/XoVirtualMonitor.inf", kHardwareId});
  }

  void ConnectWithMonitor(TestHost* host, uint32_t width, uint32_t height, uint32_t refresh) {
    ASSERT_TRUE(host->Connect(5000));
    ASSERT_TRUE(host->SendCreateMonitor(width, height, refresh));
    ASSERT_TRUE(WaitUntil(
        [] {
          auto d = OurDisplay();
          return d && d->attached;
        },
        5000));
  }

  // The next published frame, decoded.
  std::optional<DecodedPicture> NextPicture(TestHost* host, H264TestDecoder* decoder,
                                            int timeout_ms = 5000) {
    auto size = host->ReadNotice(timeout_ms);
    if (!size) return std::nullopt;
    auto frame = host->ReadFrame(*size);
    if (!frame) return std::nullopt;
    DecodedPicture picture;
    if (!decoder->Decode(frame->data(), frame->size(), &picture)) return std::nullopt;
    return picture;
  }

  std::string root_;
  pid_t host_pid_ = -1;
};

TEST_F(DriverInHostTest, LoadsAndListensWithoutAMonitorUntilAHostAsks) {
  auto display = OurDisplay();
  ASSERT_TRUE(display.has_value());
  EXPECT_FALSE(display->attached);
  EXPECT_TRUE(WaitUntil([] { return win32::WaitNamedPipe(kPipePath, 10); }, 5000));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/display/" + display->name + "/edid"));
}

TEST_F(DriverInHostTest, CreateCommandAddsMonitorAtTheClampedModeWithAConformingEdid) {
  TestHost host;
  ConnectWithMonitor(&host, 1280, 720, 200);
  auto display = OurDisplay();
  ASSERT_TRUE(display.has_value());
  EXPECT_EQ(display->current.width, 1280u);
  EXPECT_EQ(display->current.height, 720u);
  EXPECT_EQ(display->current.frequency, 60u);

  const std::string edid_path = root_ + "/display/" + display->name + "/edid";
  std::ifstream file(edid_path, std::ios::binary);
  const std::vector<uint8_t> edid((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  ASSERT_EQ(edid.size(), kMonitorEdid.size());
  EXPECT_TRUE(std::equal(edid.begin(), edid.end(), kMonitorEdid.begin()));
  if (std::system("command -v edid-decode >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("edid-decode --check " + edid_path + " >/dev/null 2>&1").c_str()), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "/global/XoVirtualMonitorDriver"));
}

TEST_F(DriverInHostTest, PublishesDecodableFramesAndHoldsBackWhileTheHostIsBusy) {
  TestHost host;
  ConnectWithMonitor(&host, 1366, 768, 60);
  H264TestDecoder decoder;
  auto first = NextPicture(&host, &decoder);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->key_frame);
  EXPECT_EQ(first->width, 1360);
  EXPECT_EQ(first->height, 768);
  auto first_stamp =
      framestamp::ReadFrameStampLuma(first->luma.data(), first->width, first->width, first->height);
  ASSERT_TRUE(first_stamp.has_value());

  // The host holds the frame for a while: nothing more is announced, though frames are composed.
  EXPECT_FALSE(host.ReadNotice(200).has_value());
  const uint64_t consumed_at = framestamp::MonotonicMicros();
  ASSERT_TRUE(host.SendFrameConsumed());
  auto next = NextPicture(&host, &decoder);
  ASSERT_TRUE(next.has_value());
  auto stamp =
      framestamp::ReadFrameStampLuma(next->luma.data(), next->width, next->width, next->height);
  ASSERT_TRUE(stamp.has_value());
  // Not the next frame after the first, but the newest one held when the host became ready:
  // frames composed in between were replaced, and it was composed around the command (the
  // bound leaves room for a worker thread that a busy machine wakes late).
  EXPECT_GT(stamp->frame_number, first_stamp->frame_number + 1);
  EXPECT_LT(stamp->timestamp_us, consumed_at + 1000000);
  EXPECT_GT(stamp->timestamp_us, first_stamp->timestamp_us + 150000);
}

TEST_F(DriverInHostTest, LostHostRemovesTheMonitorAndTheDriverListensAgain) {
  {
    TestHost host;
    ConnectWithMonitor(&host, 800, 600, 30);
  }
  EXPECT_TRUE(WaitUntil(
      [] {
        auto d = OurDisplay();
        return d && !d->attached;
      },
      5000));
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 30);
  H264TestDecoder decoder;
  auto picture = NextPicture(&host, &decoder);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 640);
}

TEST_F(DriverInHostTest, SecondDeviceFailsTheFirstServesAndRemoveThenAddWorks) {
  // A second node of the driver: its device add fails, the first device keeps serving.
  Install();
  auto devices = display::ControlRequest("list-devices", 2000);
  ASSERT_TRUE(devices.has_value());
  int started = 0;
  int refused = 0;
  for (const auto& line : *devices) {
    const auto words = display::SplitWords(line);
    ASSERT_EQ(words.size(), 6u) << line;
    if (words[4] == "1") ++started;
    if (words[4] == "0" && words[5].find("C0000001") != std::string::npos) ++refused;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 1);
  {
    TestHost host;
    ConnectWithMonitor(&host, 640, 480, 60);
    H264TestDecoder decoder;
    EXPECT_TRUE(NextPicture(&host, &decoder).has_value());
  }
  // Remove every node, then install again in the same driver host process.
  ASSERT_EQ(RunDevcon({"remove", kHardwareId}), 0);
  EXPECT_TRUE(WaitUntil([] { return !OurDisplay().has_value(); }, 5000));
  ASSERT_EQ(Install(), 0);
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 60);
  H264TestDecoder decoder;
  EXPECT_TRUE(NextPicture(&host, &decoder).has_value());
}

TEST_F(DriverInHostTest, RemovingTheDeviceWhileAHostIsConnectedEndsCleanly) {
  H264TestDecoder decoder;
  {
    TestHost host;
    ConnectWithMonitor(&host, 640, 480, 60);
    ASSERT_TRUE(NextPicture(&host, &decoder).has_value());
    ASSERT_TRUE(host.SendFrameConsumed());
    ASSERT_EQ(RunDevcon({"remove", kHardwareId}), 0);
    EXPECT_TRUE(host.WaitClosedByDriver(5000));
    EXPECT_FALSE(OurDisplay().has_value());
  }  // the host unmaps the section: its name is free again
  // The driver host is still alive and serves a new node.
  ASSERT_EQ(Install(), 0);
  TestHost again;
  ConnectWithMonitor(&again, 640, 480, 60);
  H264TestDecoder fresh;
  EXPECT_TRUE(NextPicture(&again, &fresh).has_value());
}

// The host program's own driver link against the driver: frames arrive, decode, and stop while
// the consumer is busy.
class RecordingCallback final : public DeviceCallback {
 public:
  bool IsBusy() override { return busy; }
  void OnFrame(const void* data, int size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mu_);
    frames_.emplace_back(bytes, bytes + size);
  }
  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  std::atomic<bool> busy{false};

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> frames_;
};

TEST_F(DriverInHostTest, TheHostsDriverLinkReceivesDecodableFrames) {
  RecordingCallback callback;
  std::unique_ptr<DeviceManager> link(CreateDeviceManager(1280, 720, 30, &callback));
  ASSERT_TRUE(link->Start());
  ASSERT_TRUE(WaitUntil([&] { return callback.frames().size() >= 3; }, 10000));

  callback.busy = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a frame may be on its way
  const size_t held = callback.frames().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(callback.frames().size(), held + 1);
  callback.busy = false;
  ASSERT_TRUE(WaitUntil([&] { return callback.frames().size() >= held + 3; }, 10000));
  link.reset();

  H264TestDecoder decoder;
  const auto frames = callback.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    DecodedPicture picture;
    ASSERT_TRUE(decoder.Decode(frames[i].data(), frames[i].size(), &picture)) << "frame " << i;
    EXPECT_EQ(picture.width, 1280);
    EXPECT_EQ(picture.height, 720);
    if (i == 0) {
      EXPECT_TRUE(picture.key_frame);
    }
  }
  // The link is gone: the driver removes the monitor.
  EXPECT_TRUE(WaitUntil(
      [] {
        auto d = OurDisplay();
        return d && !d->attached;
      },
      5000));
}

}  // namespace
}  // namespace xo::test
