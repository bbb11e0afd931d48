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
#include "driver/link/driver-link.h"
#include "driver/monitor-edid.h"
#include "platform/display/display-registry.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "platform/win32/file-mapping.h"
#include "platform/win32/pipe.h"
#include "tests/driver/device/test-host.h"
#include "tests/driver/worker/h264-test-decoder.h"

extern char** environ;

namespace xo::test {
namespace {

constexpr char kPipePath[] = "\\\\.\\pipe\\XoVirtualMonitorDriver";
constexpr char kHardwareId[] = "Root\\XoVirtualMonitor";
constexpr char kSectionName[] = "Global\\XoVirtualMonitorDriver";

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

// Waits until our display is listed without a monitor.
bool WaitUntilDetached() {
  return WaitUntil(
      [] {
        auto d = OurDisplay();
        return d && !d->attached;
      },
      5000);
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
    // The failures the tests inject.
    setenv("XO_IDD_TEST_HOOKS", "1", 1);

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

  // The next published frame and its stamp.
  struct Published {
    std::vector<uint8_t> bytes;
    DecodedPicture picture;
    std::optional<framestamp::FrameStamp> stamp;
  };
  std::optional<Published> NextPublished(TestHost* host, H264TestDecoder* decoder,
                                         int timeout_ms = 5000) {
    auto size = host->ReadNotice(timeout_ms);
    if (!size) return std::nullopt;
    Published p;
    auto frame = host->ReadFrame(*size);
    if (!frame || !decoder->Decode(frame->data(), frame->size(), &p.picture)) return std::nullopt;
    p.bytes = std::move(*frame);
    p.stamp = framestamp::ReadFrameStampLuma(p.picture.luma.data(), p.picture.width,
                                             p.picture.width, p.picture.height);
    return p;
  }

  // The driver host's counters of the display's active swap chain.
  struct Stats {
    uint64_t assignments = 0;
    uint64_t acquired = 0;
  };
  static Stats ReadStats(const std::string& display_name) {
    Stats stats;
    auto answer = display::ControlRequest("stats " + display_name, 2000);
    if (!answer || answer->empty()) return stats;
    const auto words = display::SplitWords(answer->front());
    if (words.size() < 4) return stats;
    stats.assignments = display::ParseUint(words[1]).value_or(0);
    stats.acquired = display::ParseUint(words[3]).value_or(0);
    return stats;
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
  // The section exists, at its full size.
  win32::UniqueHandle section(win32::OpenFileMapping(win32::FILE_MAP_READ, kSectionName));
  ASSERT_TRUE(section);
  uint64_t size = 0;
  ASSERT_TRUE(win32::GetFileMappingSize(section.get(), &size));
  EXPECT_EQ(size, kFrameSectionSize);
}

TEST_F(DriverInHostTest, TheMonitorOffersTheClientsSizeAndASecondModeAndIsReplacedByTheNext) {
  TestHost host;
  ConnectWithMonitor(&host, 1080, 1920, 200);
  auto display = OurDisplay();
  ASSERT_TRUE(display.has_value());
  ASSERT_EQ(display->modes.size(), 2u);
  EXPECT_EQ(display->modes[0], (display::Mode{1080, 1920, 60, 0}));
  EXPECT_EQ(display->modes[1], (display::Mode{720, 1280, 60, 0}));
  const uint64_t assignments = ReadStats(display->name).assignments;

  // A second command on the same connection replaces the monitor.
  ASSERT_TRUE(host.SendCreateMonitor(1920, 1080, 10));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto d = OurDisplay();
        return d && d->attached && d->modes.size() == 2 && d->modes[0].width == 1920 &&
               ReadStats(d->name).assignments > assignments;
      },
      5000));
  display = OurDisplay();
  EXPECT_EQ(display->modes[0], (display::Mode{1920, 1080, 30, 0}));
  EXPECT_EQ(display->modes[1], (display::Mode{1280, 720, 30, 0}));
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
  EXPECT_TRUE(WaitUntilDetached());
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 30);
  H264TestDecoder decoder;
  auto picture = NextPicture(&host, &decoder);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 640);
}

// A power cycle of the device (as around the PC's sleep): the driver's swap chain goes, its D0
// entry runs again, and the connected host gets video again, starting with a key frame.
TEST_F(DriverInHostTest, APowerCycleIsSurvivedAndVideoResumes) {
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 30);
  H264TestDecoder decoder;
  auto before = NextPicture(&host, &decoder);
  ASSERT_TRUE(before.has_value());
  auto answer = display::ControlRequest(std::string("power-cycle ") + kHardwareId, 10000);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->empty());
  EXPECT_EQ(answer->front(), "ok 1");
  ASSERT_TRUE(host.SendFrameConsumed());
  for (int frame = 0; frame < 3; ++frame) {
    auto picture = NextPicture(&host, &decoder);
    ASSERT_TRUE(picture.has_value()) << "frame " << frame << " after the power cycle";
    if (frame == 0) {
      EXPECT_TRUE(picture->key_frame);
    }
    EXPECT_EQ(picture->width, 640);
    EXPECT_TRUE(framestamp::ReadFrameStampLuma(picture->luma.data(), picture->width, picture->width,
                                               picture->height)
                    .has_value());
    ASSERT_TRUE(host.SendFrameConsumed());
  }
  auto display = OurDisplay();
  ASSERT_TRUE(display.has_value());
  EXPECT_TRUE(display->attached);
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
  // Remove every node (the driver host, left with nothing to serve, ends), then install again
  // (devcon starts a new one).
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
  // A driver host (devcon starts a new one, the last node having ended the old) serves a new
  // node.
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
  EXPECT_TRUE(WaitUntilDetached());
}

// ---- The swap-chain worker inside the driver ----

TEST_F(DriverInHostTest, PublishedFramesAreAnnexBBaselineKeyFramesWithTheStamp) {
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 60);
  H264TestDecoder decoder;
  ASSERT_TRUE(decoder.ok());
  auto published = NextPublished(&host, &decoder);
  ASSERT_TRUE(published.has_value());
  // Annex B, parameter sets first.
  const auto& bytes = published->bytes;
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2] == 1 ? bytes[3] & 0x1F : bytes[4] & 0x1F, 7);
  EXPECT_EQ(published->picture.width, 640);
  EXPECT_EQ(published->picture.height, 480);
  EXPECT_TRUE(published->picture.key_frame);
  EXPECT_EQ(published->picture.profile & 0xFF, 66);  // baseline (the constrained flag aside)
  EXPECT_TRUE(published->stamp.has_value());
}

TEST_F(DriverInHostTest, WidthIsCutToMultipleOfEightAndHeightToEven) {
  struct Case {
    uint32_t width, height;
    int expected_width, expected_height;
  };
  const Case cases[] = {{1366, 768, 1360, 768}, {1080, 1919, 1080, 1918}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    TestHost host;
    ConnectWithMonitor(&host, c.width, c.height, 30);
    H264TestDecoder decoder;
    auto published = NextPublished(&host, &decoder);
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->picture.width, c.expected_width);
    EXPECT_EQ(published->picture.height, c.expected_height);
    host.Close();
    ASSERT_TRUE(WaitUntilDetached());
  }
}

TEST_F(DriverInHostTest, ASizeChangePublishesAKeyFrameAndASecondMonitorStartsWithOne) {
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 30);
  H264TestDecoder decoder;
  ASSERT_TRUE(NextPublished(&host, &decoder).has_value());
  ASSERT_TRUE(host.SendFrameConsumed());
  auto same = NextPublished(&host, &decoder);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->picture.key_frame);

  // The display changes to its other mode: the encoder restarts with an IDR picture. (Frames of
  // the old size may still come first.)
  auto display = OurDisplay();
  ASSERT_TRUE(display.has_value());
  std::optional<display::Mode> other;
  for (const auto& m : display->modes) {
    if (m.width != 640) other = m;
  }
  ASSERT_TRUE(other.has_value());
  auto answer =
      display::ControlRequest("change-mode " + display->name + " " + std::to_string(other->width) +
                                  " " + std::to_string(other->height) + " 30 0 1",
                              5000);
  ASSERT_TRUE(answer && !answer->empty());
  EXPECT_EQ(answer->front(), "result 0");
  std::optional<Published> changed;
  for (int i = 0; i < 5 && !(changed && changed->picture.width == static_cast<int>(other->width));
       ++i) {
    ASSERT_TRUE(host.SendFrameConsumed());
    changed = NextPublished(&host, &decoder);
    ASSERT_TRUE(changed.has_value());
  }
  EXPECT_EQ(changed->picture.width, static_cast<int>(other->width & ~7u));
  EXPECT_TRUE(changed->picture.key_frame);

  // A second create command on the same connection replaces the monitor: its first frame is a
  // key frame that a fresh decoder can start from. (A frame of the old monitor, which a fresh
  // decoder cannot start from, may come first.)
  ASSERT_TRUE(host.SendCreateMonitor(640, 480, 30));
  H264TestDecoder fresh;
  std::optional<Published> again;
  for (int i = 0; i < 5 && !(again && again->picture.key_frame); ++i) {
    ASSERT_TRUE(host.SendFrameConsumed());
    again = NextPublished(&host, &fresh);
  }
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->picture.key_frame);
  EXPECT_TRUE(again->stamp.has_value());
}

TEST_F(DriverInHostTest, AClosedHostEndsTheWorkerPromptlyWhileFramesKeepComing) {
  TestHost host;
  ConnectWithMonitor(&host, 320, 240, 60);
  H264TestDecoder decoder;
  ASSERT_TRUE(NextPublished(&host, &decoder).has_value());
  const auto start = std::chrono::steady_clock::now();
  host.Close();
  ASSERT_TRUE(WaitUntilDetached());
  // The worker looks at its stop between frames that keep arriving; the bound leaves room for a
  // loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

// A failure in any step of the worker's capture loses at most the frame that met it, and frames
// keep coming: a lost swap chain is replaced by the driver host (a new staging texture and, for a
// new swap chain, a new device are made then).
TEST_F(DriverInHostTest, InjectedFailuresLoseAtMostAFrameAndNeverStall) {
  const std::vector<std::vector<std::string>> cases = {{"map"},
                                                       {"surface-query"},
                                                       {"acquire"},
                                                       {"acquire", "create-texture"},
                                                       {"acquire", "create-device"}};
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 60);
  const std::string name = OurDisplay()->name;
  H264TestDecoder decoder;
  ASSERT_TRUE(NextPublished(&host, &decoder).has_value());
  for (const auto& kinds : cases) {
    SCOPED_TRACE(kinds.back());
    const Stats before = ReadStats(name);
    for (const auto& kind : kinds) {
      ASSERT_EQ(display::ControlRequest("inject-failure " + kind + " 1", 2000)
                    .value_or(std::vector<std::string>{}),
                std::vector<std::string>{"ok"});
    }
    bool key_frame = false;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(host.SendFrameConsumed());
      auto published = NextPublished(&host, &decoder);
      ASSERT_TRUE(published.has_value()) << "frame " << i << " after the failure";
      EXPECT_TRUE(published->stamp.has_value());
      key_frame = key_frame || published->picture.key_frame;
    }
    if (kinds.front() == "acquire") {
      // A new swap chain, a new worker: its stream starts with a key frame.
      EXPECT_GT(ReadStats(name).assignments, before.assignments);
      EXPECT_TRUE(key_frame);
    }
  }
}

// ---- The device and its pipe server ----

TEST_F(DriverInHostTest, CallbacksRunInTheFrameworksOrderOnItsThreads) {
  const auto events = [] {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& line :
         display::ControlRequest("trace", 2000).value_or(std::vector<std::string>{})) {
      const auto words = display::SplitWords(line);
      if (words.size() == 3 && words[1].find('.') == std::string::npos) {
        list.emplace_back(words[1], words[2]);
      }
    }
    return list;
  };
  const auto names = [](const std::vector<std::pair<std::string, std::string>>& list) {
    std::vector<std::string> out;
    for (const auto& [name, role] : list) {
      if (out.empty() || out.back() != name) out.push_back(name);
    }
    return out;
  };
  const auto start = events();
  EXPECT_EQ(names(start), (std::vector<std::string>{"DriverEntry", "DeviceAdd", "D0Entry",
                                                    "AdapterInitFinished"}));
  for (const auto& [name, role] : start) EXPECT_EQ(role, "idd-pnp") << name;

  TestHost host;
  ConnectWithMonitor(&host, 1280, 720, 60);
  const auto all = events();
  const std::vector<std::string> expected = {
      "DriverEntry",         "DeviceAdd",      "D0Entry",
      "AdapterInitFinished", "MonitorArrival", "ParseMonitorDescription",
      "QueryTargetModes",    "CommitModes",    "AssignSwapChain"};
  EXPECT_EQ(names(all), expected);
  for (const auto& [name, role] : all) {
    // Arrival and parsing on the driver's IO thread; the monitor's work on its display thread.
    if (name == "MonitorArrival" || name == "ParseMonitorDescription") {
      EXPECT_EQ(role, "-") << name;
    }
    if (name == "QueryTargetModes" || name == "AssignSwapChain") {
      EXPECT_EQ(role, "idd-display") << name;
    }
  }
}

TEST_F(DriverInHostTest, MalformedCommandsCloseThePipeAndAddNoMonitor) {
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
  const std::string name = OurDisplay()->name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHost host;
    ASSERT_TRUE(host.Connect(5000));
    ASSERT_TRUE(host.SendPayload(c.payload));
    EXPECT_TRUE(host.WaitClosedByDriver(5000));
  }
  // A length prefix of 0 (seen once more bytes follow it) or with the top bit set closes it too.
  const std::vector<uint8_t> bad_prefixes[] = {
      {0, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0},
      {0x80, 0, 0, 4, 2, 0, 0, 0},
  };
  for (const auto& bytes : bad_prefixes) {
    TestHost host;
    ASSERT_TRUE(host.Connect(5000));
    ASSERT_TRUE(host.SendRaw(bytes));
    EXPECT_TRUE(host.WaitClosedByDriver(5000));
  }
  // A create command that arrives in the same write as a refused command is not carried out: the
  // connection was closed by the first.
  {
    TestHost host;
    ASSERT_TRUE(host.Connect(5000));
    std::vector<uint8_t> bytes = FramePayload(LittleEndianFields({3}));
    const std::vector<uint8_t> create =
        FramePayload(LittleEndianFields({1, 640, 480, 640 * 480, 60}));
    bytes.insert(bytes.end(), create.begin(), create.end());
    ASSERT_TRUE(host.SendRaw(bytes));
    EXPECT_TRUE(host.WaitClosedByDriver(5000));
  }
  EXPECT_FALSE(OurDisplay()->attached);
  EXPECT_EQ(ReadStats(name).assignments, 0u);
  // The driver still serves the next host.
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 60);
}

// While a host is served a second one cannot connect, and its attempt disturbs nothing: the first
// keeps its monitor and its frames. Once the first has gone, the next host is served.
TEST_F(DriverInHostTest, OneHostAtATime) {
  TestHost first;
  ConnectWithMonitor(&first, 640, 480, 60);
  TestHost second;
  EXPECT_FALSE(second.Connect(100));
  auto display = OurDisplay();
  ASSERT_TRUE(display.has_value());
  EXPECT_TRUE(display->attached);
  ASSERT_TRUE(first.SendFrameConsumed());
  EXPECT_TRUE(first.ReadNotice(5000).has_value());
  first.Close();
  ASSERT_TRUE(WaitUntilDetached());
  TestHost third;
  ConnectWithMonitor(&third, 800, 600, 60);
  ASSERT_TRUE(third.SendFrameConsumed());
  EXPECT_TRUE(third.ReadNotice(5000).has_value());
}

TEST_F(DriverInHostTest, FrameConsumedBeforeAnyFrameOnlyKeepsTheHostReady) {
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 60);
  ASSERT_TRUE(host.SendFrameConsumed());
  ASSERT_TRUE(host.SendFrameConsumed());
  ASSERT_TRUE(host.ReadNotice(5000).has_value());
  // Exactly one notice per published frame, though frames keep coming: nothing more until the
  // host consumes it.
  EXPECT_FALSE(host.ReadNotice(200).has_value());
  ASSERT_TRUE(host.SendFrameConsumed());
  EXPECT_TRUE(host.ReadNotice(5000).has_value());
  EXPECT_FALSE(host.ReadNotice(200).has_value());
}

TEST_F(DriverInHostTest, ASectionNameHeldByAnotherObjectRefusesEveryCreateCommand) {
  win32::UniqueHandle squatter(win32::CreateFileMapping(kSectionName, win32::PAGE_READWRITE, 4096));
  ASSERT_TRUE(squatter);
  for (int i = 0; i < 2; ++i) {
    TestHost host;
    ASSERT_TRUE(host.Connect(5000));
    ASSERT_TRUE(host.SendCreateMonitor(640, 480, 60));
    EXPECT_TRUE(host.WaitClosedByDriver(5000));
  }
  EXPECT_FALSE(OurDisplay()->attached);
  squatter.reset();
  TestHost host;
  ConnectWithMonitor(&host, 640, 480, 60);
}

}  // namespace
}  // namespace xo::test
