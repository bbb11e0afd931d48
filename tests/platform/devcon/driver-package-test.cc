// The real driver package as the host program meets it: devcon installs it into the driver host,
// a pipe client asks for a monitor, the frames in the section decode to the compositor's stamped
// pictures, the display registry follows the monitor, and a rotation turns the picture.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display-config.h"
#include "platform/display/display-registry.h"
#include "platform/iddcx/stamp/frame-stamp.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kHardwareId[] = "Root\\XoVirtualMonitor";

int RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A minimal host side of the driver link: framed records over the pipe's socket, the section
// read as a file.
class LinkClient {
 public:
  explicit LinkClient(const std::string& root) : root_(root) {}
  ~LinkClient() { Close(); }

  bool Connect() {
    const std::string path = root_ + "/pipe/XoVirtualMonitorDriver";
    return WaitFor([&] {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      // The pipe layer admits a client with one byte ('A') ahead of any pipe data.
      char admitted = 0;
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          recv(fd_, &admitted, 1, 0) == 1 && admitted == 'A') {
        return true;
      }
      close(fd_);
      fd_ = -1;
      return false;
    });
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame = {0, 0, 0, static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }
  bool CreateMonitor(uint32_t width, uint32_t height, uint32_t fps) {
    std::vector<uint8_t> payload;
    for (uint32_t v : {1u, width, height, width * height, fps}) PutLe32(&payload, v);
    return Send(payload);
  }
  // Waits for a frame-ready notice, reads the frame from the section, answers consumed.
  std::optional<std::vector<uint8_t>> NextFrame() {
    uint8_t notice[8];
    std::size_t got = 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (got < sizeof(notice)) {
      ssize_t n = recv(fd_, notice + got, sizeof(notice) - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    if (notice[3] != 4) return std::nullopt;
    const uint32_t size =
        static_cast<uint32_t>(notice[4] | (notice[5] << 8) | (notice[6] << 16) | (notice[7] << 24));
    std::ifstream section(root_ + "/global/XoVirtualMonitorDriver", std::ios::binary);
    std::vector<uint8_t> frame(size);
    if (!section.read(reinterpret_cast<char*>(frame.data()), size)) return std::nullopt;
    std::vector<uint8_t> consumed;
    PutLe32(&consumed, 2);
    if (!Send(consumed)) return std::nullopt;
    return frame;
  }

 private:
  std::string root_;
  int fd_ = -1;
};

class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  // Decodes one access unit; the stamp of the picture it yields, if any.
  std::optional<framestamp::FrameStamp> Decode(std::vector<uint8_t> data, int* width, int* height) {
    data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = data.data();
    packet_->size = static_cast<int>(data.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(context_, packet_) < 0) return std::nullopt;
    if (avcodec_receive_frame(context_, frame_) < 0) return std::nullopt;
    *width = frame_->width;
    *height = frame_->height;
    return framestamp::ReadFrameStampLuma(frame_->data[0], frame_->linesize[0], frame_->width,
                                          frame_->height);
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

class DriverPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* driver_dir = std::getenv("XO_DRIVER_DIR");
    ASSERT_NE(driver_dir, nullptr);
    driver_dir_ = driver_dir;
    if (!fs::exists(driver_dir_ + "/XoVirtualMonitor.so")) GTEST_SKIP() << "driver not built";
    char pattern[] = "/tmp/xo-package-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XO_PLATFORM_ROOT", root_.c_str(), 1);
    setenv("XO_PRIMARY_DISPLAY_SIZE", "1280x800", 1);
  }
  void TearDown() override {
    if (root_.empty()) return;
    RunQuiet({driver_dir_ + "/xo-idd-host", "--quit"});
    if (display::IsDriverHostRunning()) {
      std::ifstream lock(root_ + "/control/iddhost.lock");
      pid_t pid = 0;
      if (lock >> pid && pid > 0) kill(pid, SIGKILL);
    }
    fs::remove_all(root_);
  }
  // The running driver host's pid (from its lock), or 0.
  pid_t HostPid() {
    if (!display::IsDriverHostRunning()) return 0;
    std::ifstream lock(root_ + "/control/iddhost.lock");
    pid_t pid = 0;
    return lock >> pid ? pid : 0;
  }
  // Kills the driver host with SIGKILL; waits for a host with another pid (restarted) and returns
  // its pid, or 0 when none came within `timeout_ms`.
  pid_t KillHostAndWaitForAnother(int timeout_ms) {
    const pid_t old = HostPid();
    if (old == 0 || kill(old, SIGKILL) != 0) return 0;
    pid_t now = 0;
    WaitFor(
        [&] {
          now = HostPid();
          return now != 0 && now != old &&
                 display::ControlRequest("ping", 500).value_or(std::vector<std::string>{}) ==
                     std::vector<std::string>{"ok"};
        },
        timeout_ms);
    return now != old ? now : 0;
  }
  std::optional<display::VirtualDisplay> Display() {
    auto displays = display::ReadRegistry();
    if (displays.empty()) return std::nullopt;
    return displays.front();
  }

  std::string driver_dir_, root_;
};

TEST_F(DriverPackageTest, AMonitorOfTheClientsSizeStreamsStampedFramesAndTurns) {
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  // Before any host: the display is listed, not attached.
  ASSERT_TRUE(Display());
  EXPECT_FALSE(Display()->attached);

  LinkClient link(root_);
  ASSERT_TRUE(link.Connect());
  ASSERT_TRUE(link.CreateMonitor(640, 480, 30));
  Decoder decoder;
  uint32_t last_frame = 0;
  int decoded = 0;
  for (int i = 0; i < 6; ++i) {
    auto frame = link.NextFrame();
    ASSERT_TRUE(frame);
    int w = 0, h = 0;
    auto stamp = decoder.Decode(*frame, &w, &h);
    if (!stamp) continue;
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(stamp->orientation, 0);
    EXPECT_GT(stamp->frame_number, last_frame);
    EXPECT_LE(stamp->timestamp_us, framestamp::MonotonicMicros());
    last_frame = stamp->frame_number;
    ++decoded;
  }
  EXPECT_GE(decoded, 3);
  ASSERT_TRUE(WaitFor([&] { return Display() && Display()->attached; }));
  EXPECT_EQ(Display()->current, (display::Mode{640, 480, 30, 0}));

  // The active monitor's EDID passes a real EDID checker.
  const std::string edid = root_ + "/display/" + Display()->name + "/edid";
  ASSERT_TRUE(fs::exists(edid));
  if (fs::exists("/usr/bin/edid-decode")) {
    EXPECT_EQ(RunQuiet({"/usr/bin/edid-decode", "--check", edid}), 0);
  }

  // The host program's rotation: 90 degrees keeps the 640x480 surface and turns the picture.
  using namespace win32;
  const std::wstring name =
      L"\\\\.\\" + std::wstring(Display()->name.begin(), Display()->name.end());
  DEVMODEW mode;
  mode.dmSize = sizeof(mode);
  ASSERT_TRUE(EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode));
  mode.dmDisplayOrientation = DMDO_90;
  mode.dmPelsWidth = 480;
  mode.dmPelsHeight = 640;
  EXPECT_EQ(ChangeDisplaySettingsExW(name.c_str(), &mode, nullptr, CDS_UPDATEREGISTRY | CDS_RESET,
                                     nullptr),
            DISP_CHANGE_SUCCESSFUL);
  ASSERT_TRUE(EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 480u);
  EXPECT_EQ(mode.dmPelsHeight, 640u);
  EXPECT_EQ(mode.dmDisplayOrientation, DMDO_90);
  bool turned = false;
  for (int i = 0; i < 20 && !turned; ++i) {
    auto frame = link.NextFrame();
    ASSERT_TRUE(frame);
    int w = 0, h = 0;
    auto stamp = decoder.Decode(*frame, &w, &h);
    turned = stamp && stamp->orientation == 90 && w == 640 && h == 480;
  }
  EXPECT_TRUE(turned);

  // The client goes: the monitor departs, the display is detached and its EDID gone.
  link.Close();
  EXPECT_TRUE(WaitFor([&] { return Display() && !Display()->attached; }));
  EXPECT_FALSE(fs::exists(edid));
}

// A driver host killed in the middle of a session is started again with the installed device, by
// itself: the next client gets video with no devcon call. A clean stop is not undone.
TEST_F(DriverPackageTest, AKilledDriverHostComesBackWithTheDeviceAndTheNextClientGetsVideo) {
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  LinkClient first(root_);
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(first.CreateMonitor(320, 240, 30));
  ASSERT_TRUE(first.NextFrame());

  ASSERT_NE(KillHostAndWaitForAnother(10000), 0) << "the driver host was not restarted";
  first.Close();
  LinkClient next(root_);
  ASSERT_TRUE(next.Connect());
  ASSERT_TRUE(next.CreateMonitor(320, 240, 30));
  Decoder decoder;
  int decoded = 0;
  for (int i = 0; i < 4; ++i) {
    auto frame = next.NextFrame();
    ASSERT_TRUE(frame);
    int w = 0, h = 0;
    if (decoder.Decode(*frame, &w, &h)) ++decoded;
  }
  EXPECT_GE(decoded, 2);
  next.Close();

  // A clean stop (--quit) stays a stop, past the time a restart would take.
  ASSERT_EQ(RunQuiet({driver_dir_ + "/xo-idd-host", "--quit"}), 0);
  EXPECT_FALSE(display::IsDriverHostRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(display::IsDriverHostRunning());
}

// A host that keeps dying is restarted a few times within a minute, then left down.
TEST_F(DriverPackageTest, RestartsOfAHostThatKeepsDyingAreLimited) {
  ASSERT_EQ(RunQuiet({driver_dir_ + "/devcon.exe", "/r", "install",
                      driver_dir_ + "/XoVirtualMonitor.inf", kHardwareId}),
            0);
  for (int restart = 0; restart < 4; ++restart) {
    ASSERT_NE(KillHostAndWaitForAnother(10000), 0) << "restart " << restart;
  }
  EXPECT_EQ(KillHostAndWaitForAnother(3000), 0);
  EXPECT_FALSE(display::IsDriverHostRunning());
}

}  // namespace
