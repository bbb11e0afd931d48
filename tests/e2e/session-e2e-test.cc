// The whole system as a user runs it: the driver host and the host program as separate
// processes, a private X display, sound server and DNS-SD daemon, and the reference client as the
// phone. Run under tests/support/netns/avahi-netns.sh so that the announcement stays inside the
// test's own network namespace.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/iddcx/stamp/frame-stamp.h"
#include "tests/driver/worker/h264-test-decoder.h"
#include "tests/support/driver-link/link-client.h"
#include "tests/support/pulse/pulse-server.h"
#include "tests/support/xorg/xorg-server.h"
#include "tests/support/xvfb/xvfb.h"
#include "tools/xosp-client/xosp-client.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string AppDir() {
  const char* dir = std::getenv("XO_APP_DIR");
  return dir != nullptr ? dir : "";
}

std::string DriverDir() {
  const char* dir = std::getenv("XO_DRIVER_DIR");
  return dir != nullptr ? dir : "";
}

void QueryPointer(Display* display, int* x, int* y) {
  Window root = 0;
  Window child = 0;
  int wx = 0;
  int wy = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, x, y, &wx, &wy, &mask);
}

// The host program as a child process whose standard output the test reads.
class HostProcess final {
 public:
  bool Start(const std::vector<std::string>& env) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      const std::string program = AppDir() + "/XoExtendScreen";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    return pid_ > 0;
  }
  ~HostProcess() { Stop(); }

  // Reads the host's output until `pattern` matches; the match, or nothing at the deadline.
  std::optional<std::smatch> WaitFor(const std::regex& pattern, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::smatch match;
      if (std::regex_search(seen_, match, pattern)) {
        matched_ = seen_;
        seen_ = match.suffix();
        return std::regex_search(matched_, match, pattern) ? std::optional<std::smatch>(match)
                                                           : std::nullopt;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[1024];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) return std::nullopt;
      seen_.append(buffer, static_cast<size_t>(n));
    }
  }

  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
  std::string matched_;
};

struct Received {
  int video_packets = 0;
  int audio_packets = 0;
  int audio_rate = 0;
  int audio_channels = 0;
  std::vector<xo::test::DecodedPicture> pictures;
  std::vector<framestamp::FrameStamp> stamps;
  std::vector<Json::Value> notices;
};

// Reads the stream and the command notices for `duration_ms`. A packet or message is read only
// once its first bytes are there, and then whole (a read cut short would lose the framing).
void Receive(xosp_client::XoSPClient& client, xo::test::H264TestDecoder& decoder, int duration_ms,
             Received* got, const std::function<bool(const Received&)>& enough = nullptr) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(duration_ms);
  while (Clock::now() < deadline && !(enough && enough(*got))) {
    pollfd fds[2] = {{client.stream_fd(), POLLIN, 0}, {client.command_fd(), POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      xosp_client::StreamPacket packet;
      if (client.ReadPacket(5000, &packet) != xosp_client::ReadStatus::kOk) return;
      if (packet.type == 1) {
        ++got->video_packets;
        xo::test::DecodedPicture picture;
        if (decoder.Decode(reinterpret_cast<const uint8_t*>(packet.payload.data()),
                           packet.payload.size(), &picture)) {
          if (auto stamp = framestamp::ReadFrameStampLuma(picture.luma.data(), picture.width,
                                                          picture.width, picture.height)) {
            got->stamps.push_back(*stamp);
          }
          got->pictures.push_back(std::move(picture));
        }
      } else if (packet.type == 2) {
        ++got->audio_packets;
        got->audio_rate = static_cast<int>(packet.Expand(1));
        got->audio_channels = static_cast<int>(packet.Expand(2));
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      Json::Value message;
      if (client.ReadMessage(5000, &message) != xosp_client::ReadStatus::kOk) return;
      got->notices.push_back(message);
    }
  }
}

// Reads the command connection on until `enough` holds, the connection ends or `deadline`: the
// stream's end may be read before the close notice, which ends Receive's reading of both.
void ReadNoticesUntil(xosp_client::XoSPClient& client, Clock::time_point deadline, Received* got,
                      const std::function<bool(const Received&)>& enough) {
  Json::Value message;
  while (!enough(*got)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 ||
        client.ReadMessage(static_cast<int>(left), &message) != xosp_client::ReadStatus::kOk) {
      return;
    }
    got->notices.push_back(message);
  }
}

// The screen notices among `notices` that a phone of width x height must not get: one of 0x0, or
// of a monitor that is not its own (its size, upright or turned).
std::vector<std::string> ForeignScreenNotices(const std::vector<Json::Value>& notices, int width,
                                              int height) {
  std::vector<std::string> foreign;
  for (const Json::Value& notice : notices) {
    if (notice["type"].asInt() != 1002) continue;
    const int w = notice["data"]["width"].asInt();
    const int h = notice["data"]["height"].asInt();
    if ((w == width && h == height) || (w == height && h == width)) continue;
    foreign.push_back(notice.toStyledString());
  }
  return foreign;
}

class SessionE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("XO_AVAHI_SKIP")) {
      GTEST_SKIP() << "no private DNS-SD namespace: " << why;
    }
    ASSERT_FALSE(XDisplay().empty());
    ASSERT_TRUE(pulse_.ok());
    char root[] = "/tmp/xo-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    dir_ = root;
    // Not a first run: no update notice (a modal window nobody would close) and no self-test.
    // Nobody answers the question before a session here: it is off unless the test is about it.
    mkdir((dir_ + "/config").c_str(), 0700);
    std::ofstream(dir_ + "/config/settings.json")
        << R"({"1.1.0":"0","device_invalid":"0","broadcast_servre":"1","device_name":"E2E PC",)"
        << R"("ask_before_connect":")" << (ask_before_connect_ ? "1" : "0") << R"("})";
    env_ = {"XO_PLATFORM_ROOT=" + dir_ + "/root",
            "XO_CONFIG_DIR=" + dir_ + "/config",
            "DISPLAY=" + XDisplay(),
            "QT_QPA_PLATFORM=offscreen",
            "PULSE_SERVER=" + pulse_.server(),
            "XDG_RUNTIME_DIR=" + dir_,
            "XO_DATA_DIR=" + dir_ + "/data"};
    env_.insert(env_.end(), extra_env_.begin(), extra_env_.end());
    ASSERT_TRUE(host_.Start(env_));
    const auto listening = host_.WaitFor(std::regex("listening on [^:]*:(\\d+)"), 30000);
    ASSERT_TRUE(listening) << "the host never listened";
    port_ = static_cast<uint16_t>(std::stoi((*listening)[1].str()));
  }

  void TearDown() override {
    host_.Stop();
    if (!dir_.empty()) {
      xo_test::CommandOutput("XO_PLATFORM_ROOT=" + dir_ + "/root " + DriverDir() +
                             "/xo-idd-host --quit");
      xo_test::CommandOutput("rm -rf '" + dir_ + "'");
    }
  }

  // The session's X display.
  virtual std::string XDisplay() { return xvfb_.ok() ? xvfb_.name() : ""; }

  bool Announced() {
    const std::string browse =
        xo_test::CommandOutput("avahi-browse -rpt _xoextendscreen._tcp 2>/dev/null");
    return browse.find("=;") != std::string::npos &&
           browse.find(";" + std::to_string(port_) + ";") != std::string::npos;
  }
  bool WaitAnnounced() {
    for (int i = 0; i < 50; ++i) {
      if (Announced()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Hello, then the stream connection with the key.
  void Connect(xosp_client::XoSPClient& client, const char* name, int width, int height) {
    ASSERT_NO_FATAL_FAILURE(Hello(client, name, width, height, /*refused_at_once=*/false));
  }
  // The same for a phone the host refuses at once: the notice comes on the command connection,
  // and the stream's port may have gone before the phone gets to it.
  void ConnectRefused(xosp_client::XoSPClient& client, const char* name, int width, int height) {
    ASSERT_NO_FATAL_FAILURE(Hello(client, name, width, height, /*refused_at_once=*/true));
  }
  void Hello(xosp_client::XoSPClient& client, const char* name, int width, int height,
             bool refused_at_once) {
    ASSERT_TRUE(client.ConnectCommand("127.0.0.1", port_));
    const auto hello = client.Hello(name, width, height, 30);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->status, 0);
    const bool streams = client.ConnectStream("127.0.0.1", static_cast<uint16_t>(hello->port)) &&
                         client.PresentKey(hello->key);
    ASSERT_TRUE(streams || refused_at_once) << "no stream connection with the key";
  }

  // A 1280x720 phone's hello and stream, then what it receives until `enough` holds or for
  // `timeout_ms`; *took from the hello to then.
  void PhoneReceives(xosp_client::XoSPClient& client, int timeout_ms,
                     const std::function<bool(const Received&)>& enough, Received* got,
                     Clock::duration* took) {
    ASSERT_NO_FATAL_FAILURE(Connect(client, "e2e phone", 1280, 720));
    const auto hello_at = Clock::now();
    xo::test::H264TestDecoder decoder;
    ASSERT_TRUE(decoder.ok());
    Receive(client, decoder, timeout_ms, got, enough);
    ReadNoticesUntil(client, hello_at + std::chrono::milliseconds(timeout_ms), got, enough);
    *took = Clock::now() - hello_at;
  }

  // Puts the X pointer at 500,500 and sends a move of 10,10 (normalised steps of 10 each).
  Display* MovePointerFrom500(xosp_client::XoSPClient& client) {
    Display* display = XOpenDisplay(xvfb_.name().c_str());
    if (display == nullptr) return nullptr;
    XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 500, 500);
    XSync(display, False);
    Json::Value move;
    move["action"] = "mouse_move";
    move["x"] = 10.0;
    move["y"] = 10.0;
    EXPECT_TRUE(client.SendRequest(3, move));
    return display;
  }

  xo_test::Xvfb xvfb_{"1920x1080x24"};
  xo_test::PulseServer pulse_{"xotest", 44100};
  bool ask_before_connect_ = false;
  std::vector<std::string> extra_env_;  // for the host program, besides the fixture's own
  std::string dir_;
  std::vector<std::string> env_;
  HostProcess host_;
  uint16_t port_ = 0;
};

TEST_F(SessionE2ETest, ThePhoneSeesTheVirtualMonitor) {
  // Serving: the PC is announced on its command port.
  ASSERT_TRUE(WaitAnnounced()) << "not announced";

  xosp_client::XoSPClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client, "e2e phone", 1280, 720));

  // Video: decodes at 1280x720 with increasing frame stamps; audio at 48000 Hz stereo while a
  // tone plays.
  xo::test::H264TestDecoder decoder;
  ASSERT_TRUE(decoder.ok());
  // The first picture can take seconds on a loaded machine (the monitor is made, the encoder
  // starts): read for at least 3 s, and on until enough has arrived.
  Received first;
  std::thread tone([&] { pulse_.PlayTone("xotest", 44100, 1000.0, 2.0); });
  const auto first_from = Clock::now();
  Receive(client, decoder, 20000, &first, [&](const Received& r) {
    return Clock::now() - first_from >= std::chrono::seconds(3) && r.pictures.size() > 10 &&
           r.stamps.size() > 10 && r.audio_packets > 10;
  });
  tone.join();
  ASSERT_GT(first.pictures.size(), 10u);
  EXPECT_EQ(first.pictures.back().width, 1280);
  EXPECT_EQ(first.pictures.back().height, 720);
  ASSERT_GT(first.stamps.size(), 10u);
  // Composition times only grow (the frame numbers restart when the first frame's mode reset
  // gives the monitor a new swap chain).
  for (size_t i = 1; i < first.stamps.size(); ++i) {
    EXPECT_GT(first.stamps[i].timestamp_us, first.stamps[i - 1].timestamp_us);
  }
  EXPECT_GT(first.audio_packets, 10);
  EXPECT_EQ(first.audio_rate, 48000);
  EXPECT_EQ(first.audio_channels, 2);
  EXPECT_FALSE(Announced()) << "announced during a session";

  // Input: a move moves the X pointer.
  Display* display = MovePointerFrom500(client);
  ASSERT_NE(display, nullptr);
  int x = 0;
  int y = 0;
  for (int i = 0; i < 100; ++i) {
    QueryPointer(display, &x, &y);
    if (x != 500) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(display);
  EXPECT_EQ(x, 503);  // 100 normalised steps of 1920 pixels
  EXPECT_EQ(y, 502);  // 100 normalised steps of 1080 pixels

  // Rotation: the screen-info notice has width and height swapped, and the picture turns.
  Json::Value rotate;
  rotate["angle"] = 90;
  ASSERT_TRUE(client.SendRequest(1000, rotate));
  // Frames composed before the turn may still be on their way on a busy machine: read until a
  // turned picture and the notice have arrived (or the time is up).
  Received rotated;
  Receive(client, decoder, 20000, &rotated, [](const Received& r) {
    bool notice = false;
    for (const Json::Value& n : r.notices) notice = notice || n["type"].asInt() == 1002;
    return notice && !r.stamps.empty() && r.stamps.back().orientation == 90;
  });
  bool swapped = false;
  for (const Json::Value& notice : rotated.notices) {
    if (notice["type"].asInt() == 1002 && notice["data"]["angle"].asInt() == 90) {
      EXPECT_EQ(notice["data"]["width"].asInt(), 720);
      EXPECT_EQ(notice["data"]["height"].asInt(), 1280);
      swapped = true;
    }
  }
  EXPECT_TRUE(swapped) << "no screen-info notice for the rotation";
  ASSERT_FALSE(rotated.stamps.empty());
  EXPECT_EQ(rotated.stamps.back().orientation, 90);

  // Bye: the session ends and the PC is announced again.
  ASSERT_TRUE(client.SendRequest(2));
  EXPECT_TRUE(client.WaitCommandClosed(5000));
  ASSERT_TRUE(host_.WaitFor(std::regex("listening on [^:]*:(\\d+)"), 10000));
  ASSERT_TRUE(WaitAnnounced()) << "not announced again after the session";

  // A second client gets video too.
  xosp_client::XoSPClient second;
  ASSERT_NO_FATAL_FAILURE(Connect(second, "second phone", 1024, 768));
  xo::test::H264TestDecoder decoder2;
  Received again;
  const auto again_from = Clock::now();
  Receive(second, decoder2, 20000, &again, [&](const Received& r) {
    return Clock::now() - again_from >= std::chrono::milliseconds(2500) && r.pictures.size() > 5;
  });
  ASSERT_GT(again.pictures.size(), 5u);
  EXPECT_EQ(again.pictures.back().width, 1024);
  EXPECT_EQ(again.pictures.back().height, 768);
  second.SendRequest(2);
}

// The same system on an X desktop that can grow (a private Xorg with the dummy video driver): the
// phone sees what X shows in the virtual monitor's region, right of the primary, and the monitor
// leaves the desktop with the phone.
class XDesktopE2ETest : public SessionE2ETest {
 protected:
  void SetUp() override {
    if (!xorg_.ok()) GTEST_SKIP() << "no X server that can grow: " << xorg_.why();
    SessionE2ETest::SetUp();
  }
  std::string XDisplay() override { return xorg_.ok() ? xorg_.name() : ""; }
  std::string Xrandr(const std::string& args) {
    return xo_test::CommandOutput("DISPLAY=" + xorg_.name() + " xrandr " + args + " 2>&1");
  }
  // Waits for the phone's 1280x720 monitor right of the 1920x1080 primary.
  void WaitForMonitor() {
    auto shown = [&] {
      const std::string monitors = Xrandr("--listmonitors");
      return monitors.find("Monitors: 2") != std::string::npos &&
             monitors.find(" 1280/") != std::string::npos &&
             monitors.find("x720/") != std::string::npos &&
             monitors.find("+1920+0") != std::string::npos;
    };
    for (int i = 0; i < 300 && !shown(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(shown()) << Xrandr("--listmonitors");
  }

  xo_test::XorgServer xorg_;
};

TEST_F(XDesktopE2ETest, ThePhoneSeesTheDesktopRegionOfItsMonitor) {
  xosp_client::XoSPClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client, "e2e phone", 1280, 720));

  ASSERT_NO_FATAL_FAILURE(WaitForMonitor());

  // What an X client paints there is what the phone decodes: dark, then light.
  Display* display = XOpenDisplay(xorg_.name().c_str());
  ASSERT_NE(display, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x1E1E1E;
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), 1920, 0, 1280, 720, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  xo::test::H264TestDecoder decoder;
  ASSERT_TRUE(decoder.ok());
  // Luma of the middle of the last picture, within the coding noise of `expected`.
  auto shows = [](const Received& r, int expected) {
    if (r.pictures.empty()) return false;
    const xo::test::DecodedPicture& p = r.pictures.back();
    if (p.width != 1280 || p.height != 720) return false;
    return std::abs(p.luma[360 * 1280 + 640] - expected) <= 12 &&
           std::abs(p.luma[100 * 1280 + 100] - expected) <= 12;
  };
  constexpr int kDarkLuma = 42;    // 0x1E1E1E in BT.601 limited range
  constexpr int kLightLuma = 205;  // 0xDCDCDC
  Received dark;
  Receive(client, decoder, 20000, &dark, [&](const Received& r) { return shows(r, kDarkLuma); });
  ASSERT_TRUE(shows(dark, kDarkLuma));
  XSetWindowBackground(display, window, 0xDCDCDC);
  XClearWindow(display, window);
  XSync(display, False);
  Received light;
  Receive(client, decoder, 20000, &light, [&](const Received& r) { return shows(r, kLightLuma); });
  EXPECT_TRUE(shows(light, kLightLuma));
  XDestroyWindow(display, window);
  XCloseDisplay(display);

  // Bye: the monitor leaves the desktop, which gets its size back.
  ASSERT_TRUE(client.SendRequest(2));
  EXPECT_TRUE(client.WaitCommandClosed(5000));
  for (int i = 0; i < 200 && Xrandr("--listmonitors").find("Monitors: 1") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(Xrandr("--listmonitors").find("Monitors: 1"), std::string::npos);
  EXPECT_NE(Xrandr("").find("current 1920 x 1080"), std::string::npos) << Xrandr("");
}

// The phone as a touchpad on that desktop: its moves carry the pointer past the primary's right
// edge onto its monitor, it sees the pointer drawn where X has it, and its click lands on the
// window there.
TEST_F(XDesktopE2ETest, ThePhoneMovesThePointerOntoItsMonitorAndClicksThere) {
  xosp_client::XoSPClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client, "e2e phone", 1280, 720));
  ASSERT_NO_FATAL_FAILURE(WaitForMonitor());

  // A light window over the monitor and a target window in it whose pointer is a solid black
  // 16x16 square with its hot spot at the top left corner: nothing coding noise could imitate.
  constexpr int kTargetX = 2560;  // root coordinates; 640,300 on the monitor
  constexpr int kTargetY = 300;
  Display* display = XOpenDisplay(xorg_.name().c_str());
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0xDCDCDC;
  const Window backdrop =
      XCreateWindow(display, root, 1920, 0, 1280, 720, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  const Window target =
      XCreateWindow(display, backdrop, kTargetX - 1920 - 100, kTargetY - 100, 200, 200, 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  const Pixmap shape = XCreatePixmap(display, root, 16, 16, 1);
  const GC gc = XCreateGC(display, shape, 0, nullptr);
  XSetForeground(display, gc, 1);
  XFillRectangle(display, shape, gc, 0, 0, 16, 16);
  XColor black{};
  const Cursor cursor = XCreatePixmapCursor(display, shape, shape, &black, &black, 0, 0);
  XDefineCursor(display, target, cursor);
  XSelectInput(display, target, ButtonPressMask | ButtonReleaseMask);
  XMapSubwindows(display, backdrop);
  XMapRaised(display, backdrop);
  // The pointer starts on the primary, 120 pixels left of its right edge.
  XWarpPointer(display, 0, root, 0, 0, 0, 0, 1800, kTargetY);
  XSync(display, False);

  // Mean luma of the 8x8 block at x,y of the last picture; -1 without a whole picture there.
  auto luma = [](const Received& r, int x, int y) {
    if (r.pictures.empty()) return -1;
    const xo::test::DecodedPicture& p = r.pictures.back();
    if (p.width != 1280 || p.height != 720 || x < 0 || y < 0 || x + 8 > 1280 || y + 8 > 720) {
      return -1;
    }
    int sum = 0;
    for (int j = 0; j < 8; ++j) {
      for (int i = 0; i < 8; ++i) sum += p.luma[static_cast<size_t>(y + j) * 1280 + x + i];
    }
    return sum / 64;
  };
  auto near = [](int value, int expected) {
    return value >= 0 && std::abs(value - expected) <= 16;
  };
  constexpr int kLightLuma = 205;  // 0xDCDCDC in BT.601 limited range
  constexpr int kBlackLuma = 16;
  xo::test::H264TestDecoder decoder;
  ASSERT_TRUE(decoder.ok());
  Received before;
  Receive(client, decoder, 20000, &before, [&](const Received& r) {
    return near(luma(r, kTargetX - 1920 - 4, kTargetY - 4), kLightLuma);
  });
  ASSERT_TRUE(near(luma(before, kTargetX - 1920 - 4, kTargetY - 4), kLightLuma))
      << "the target window never showed";

  // Four touchpad moves of 6485 normalised steps of the primary's width (190 pixels) each.
  for (int i = 0; i < 4; ++i) {
    Json::Value move;
    move["action"] = "mouse_move";
    move["x"] = 648.5;
    move["y"] = 0.0;
    ASSERT_TRUE(client.SendRequest(3, move));
  }
  // Only the last move ends this near the target; the stream is read meanwhile.
  int x = 0;
  int y = 0;
  Received moving;
  Receive(client, decoder, 20000, &moving, [&](const Received&) {
    QueryPointer(display, &x, &y);
    return std::abs(x - kTargetX) <= 8 && std::abs(y - kTargetY) <= 2;
  });
  EXPECT_NEAR(x, kTargetX, 8);
  EXPECT_NEAR(y, kTargetY, 2);
  ASSERT_TRUE(x >= 1920 && x < 1920 + 1280 && y >= 0 && y < 720)
      << "the pointer is not on the monitor: " << x << "," << y;

  // The phone sees the black square at the pointer, and the window around it.
  const int cx = x - 1920;
  const int cy = y;
  auto pointer_drawn = [&](const Received& r) {
    return near(luma(r, cx + 4, cy + 4), kBlackLuma) &&
           near(luma(r, cx - 14, cy + 4), kLightLuma) &&
           near(luma(r, cx + 22, cy + 4), kLightLuma) && near(luma(r, cx + 4, cy + 22), kLightLuma);
  };
  // The picture that shows it may have come while the move was read: the screen is still from
  // then on, and no later picture would come.
  Received drawn;
  if (!moving.pictures.empty()) drawn.pictures.push_back(moving.pictures.back());
  Receive(client, decoder, 20000, &drawn, pointer_drawn);
  EXPECT_TRUE(pointer_drawn(drawn))
      << "pointer " << luma(drawn, cx + 4, cy + 4) << ", left of it "
      << luma(drawn, cx - 14, cy + 4) << ", right " << luma(drawn, cx + 22, cy + 4) << ", below "
      << luma(drawn, cx + 4, cy + 22);

  // A left click, as the client sends one: the target gets both halves where the pointer is.
  for (const char* action : {"mouse_left_press", "mouse_left_release"}) {
    Json::Value click;
    click["action"] = action;
    click["x"] = 0.0;
    click["y"] = 0.0;
    ASSERT_TRUE(client.SendRequest(3, click));
  }
  std::optional<XButtonEvent> press;
  std::optional<XButtonEvent> release;
  Received clicking;
  Receive(client, decoder, 20000, &clicking, [&](const Received&) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ButtonPress) press = event.xbutton;
      if (event.type == ButtonRelease) release = event.xbutton;
    }
    return press && release;
  });
  ASSERT_TRUE(press) << "the click never reached the window on the monitor";
  EXPECT_EQ(press->window, target);
  EXPECT_EQ(press->button, 1u);
  EXPECT_EQ(press->x_root, x);
  EXPECT_EQ(press->y_root, y);
  EXPECT_EQ(press->x, x - (kTargetX - 100));
  EXPECT_EQ(press->y, y - (kTargetY - 100));
  ASSERT_TRUE(release) << "the button was never released";
  EXPECT_EQ(release->window, target);
  EXPECT_EQ(release->button, 1u);

  XFreeCursor(display, cursor);
  XFreeGC(display, gc);
  XFreePixmap(display, shape);
  XDestroyWindow(display, backdrop);
  XCloseDisplay(display);
  ASSERT_TRUE(client.SendRequest(2));
  EXPECT_TRUE(client.WaitCommandClosed(5000));
}

// The user makes the phone's monitor the primary: the pointer still goes where the finger goes (a
// move to the right moves it right, not elsewhere), and after bye the desktop has a primary again,
// the monitor that had the flag before.
TEST_F(XDesktopE2ETest, ThePhonesMonitorMadePrimaryStillMovesWhereTheFingerGoes) {
  xosp_client::XoSPClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client, "e2e phone", 1280, 720));
  ASSERT_NO_FATAL_FAILURE(WaitForMonitor());
  // The phone's input acts once it has its picture.
  xo::test::H264TestDecoder decoder;
  ASSERT_TRUE(decoder.ok());
  Received first;
  Receive(client, decoder, 20000, &first, [](const Received& r) { return r.video_packets >= 1; });
  ASSERT_GE(first.video_packets, 1) << "no picture came";
  Display* display = XOpenDisplay(xorg_.name().c_str());
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  // The phone's output: the one at +1920+0; the primary before: DUMMY0.
  std::string phone_output;
  const RROutput primary_before = XRRGetOutputPrimary(display, root);
  if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, root)) {
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* out = XRRGetOutputInfo(display, res, res->outputs[i]);
      if (out == nullptr) continue;
      if (XRRCrtcInfo* crtc = out->crtc != 0 ? XRRGetCrtcInfo(display, res, out->crtc) : nullptr) {
        if (crtc->mode != 0 && crtc->x == 1920 && crtc->y == 0) phone_output = out->name;
        XRRFreeCrtcInfo(crtc);
      }
      XRRFreeOutputInfo(out);
    }
    XRRFreeScreenResources(res);
  }
  ASSERT_FALSE(phone_output.empty()) << Xrandr("");
  ASSERT_TRUE(xorg_.Xrandr("--output " + phone_output + " --primary"));
  ASSERT_NE(XRRGetOutputPrimary(display, root), primary_before);

  // From the middle of the primary, moves to the right only (normalised steps of 10).
  XWarpPointer(display, 0, root, 0, 0, 0, 0, 500, 500);
  XSync(display, False);
  int x = 500, y = 500;
  for (int i = 0; i < 3; ++i) {
    Json::Value move;
    move["action"] = "mouse_move";
    move["x"] = 10.0;
    move["y"] = 0.0;
    ASSERT_TRUE(client.SendRequest(3, move));
    const int before_x = x;
    for (int wait = 0; wait < 100; ++wait) {
      QueryPointer(display, &x, &y);
      if (x != before_x || y != 500) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(x, before_x) << "move " << i;
    EXPECT_EQ(y, 500) << "move " << i;
  }

  // Bye: the flag is back on the monitor that had it.
  ASSERT_TRUE(client.SendRequest(2));
  EXPECT_TRUE(client.WaitCommandClosed(5000));
  for (int i = 0; i < 200 && Xrandr("--listmonitors").find("Monitors: 1") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(XRRGetOutputPrimary(display, root), primary_before) << Xrandr("");
  XCloseDisplay(display);
}

// Ten hand-overs with the question off: the device in session leaves while another waits, and the
// waiting one is let in. Each phone (a size of its own) gets the pictures of its own monitor, and
// never a screen notice of 0x0 or of another session's monitor.
TEST_F(SessionE2ETest, HandOversSendNoScreenNoticeOfAnotherMonitor) {
  constexpr int kHandOvers = 10;
  const auto width_of = [](int phone) { return 640 + 64 * phone; };
  xo::test::H264TestDecoder decoder;
  ASSERT_TRUE(decoder.ok());
  auto open = std::make_unique<xosp_client::XoSPClient>();
  ASSERT_NO_FATAL_FAILURE(Connect(*open, "phone 0", width_of(0), 480));
  Received first;
  Receive(*open, decoder, 20000, &first, [](const Received& r) { return !r.pictures.empty(); });
  ASSERT_FALSE(first.pictures.empty());
  std::vector<Json::Value> open_notices = first.notices;
  for (int phone = 1; phone <= kHandOvers; ++phone) {
    SCOPED_TRACE("phone " + std::to_string(phone));
    auto next = std::make_unique<xosp_client::XoSPClient>();
    // Another address each time: a newer hello from a waiting device's address takes its place.
    next->SetLocalAddress(phone % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
    ASSERT_NO_FATAL_FAILURE(Connect(*next, "next phone", width_of(phone), 480));
    ASSERT_TRUE(open->SendRequest(2));
    Json::Value message;
    while (open->ReadMessage(5000, &message) == xosp_client::ReadStatus::kOk) {
      open_notices.push_back(message);
    }
    EXPECT_EQ(ForeignScreenNotices(open_notices, width_of(phone - 1), 480),
              std::vector<std::string>{});

    xo::test::H264TestDecoder next_decoder;
    Received got;
    Receive(*next, next_decoder, 20000, &got, [&](const Received& r) {
      return !r.pictures.empty() && r.pictures.back().width == width_of(phone);
    });
    ASSERT_FALSE(got.pictures.empty()) << "no picture after the hand-over";
    EXPECT_EQ(got.pictures.back().width, width_of(phone));
    open = std::move(next);
    open_notices = got.notices;
  }
  // A moment more for late notices of the last hand-over.
  Received last;
  Receive(*open, decoder, 1000, &last);
  open_notices.insert(open_notices.end(), last.notices.begin(), last.notices.end());
  EXPECT_EQ(ForeignScreenNotices(open_notices, width_of(kHandOvers), 480),
            std::vector<std::string>{});
  ASSERT_TRUE(open->SendRequest(2));
  EXPECT_TRUE(open->WaitCommandClosed(5000));
}

// The program as it is set up by default: a device waits for the person at the PC. Until someone
// answers, the client gets its hello reply and nothing else: no video, no audio, its input does
// not move the pointer, and the PC stays announced.
class AskingE2ETest : public SessionE2ETest {
 protected:
  AskingE2ETest() { ask_before_connect_ = true; }
};

TEST_F(AskingE2ETest, NothingHappensUntilSomeoneAnswers) {
  ASSERT_TRUE(WaitAnnounced()) << "not announced";

  xosp_client::XoSPClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client, "e2e phone", 1280, 720));

  Display* display = MovePointerFrom500(client);
  ASSERT_NE(display, nullptr);

  xo::test::H264TestDecoder decoder;
  Received waiting;
  std::thread tone([&] { pulse_.PlayTone("xotest", 44100, 1000.0, 2.0); });
  Receive(client, decoder, 3000, &waiting);
  tone.join();
  EXPECT_EQ(waiting.video_packets, 0);
  EXPECT_EQ(waiting.audio_packets, 0);
  // Nothing came: the input waits, unanswered, for the session the device has not been let into.
  EXPECT_TRUE(waiting.notices.empty());
  int x = 0;
  int y = 0;
  QueryPointer(display, &x, &y);
  XCloseDisplay(display);
  EXPECT_EQ(x, 500);
  EXPECT_EQ(y, 500);
  EXPECT_TRUE(Announced()) << "the announcement changed while asking";

  // The device leaves and says hello again from its address, as an app that retries does: it
  // takes back its place, so its new connection is kept (no close notice) and its stream is taken.
  ASSERT_TRUE(client.SendRequest(2));
  EXPECT_TRUE(client.WaitCommandClosed(5000));
  xosp_client::XoSPClient again;
  ASSERT_NO_FATAL_FAILURE(Connect(again, "e2e phone", 1280, 720));
  ASSERT_TRUE(again.SendRequest(-1));  // echo
  Json::Value reply;
  ASSERT_EQ(again.ReadMessage(5000, &reply), xosp_client::ReadStatus::kOk);
  EXPECT_EQ(reply["type"].asInt(), -1) << reply.toStyledString();
  EXPECT_FALSE(again.WaitCommandClosed(1000)) << "turned away after coming back";
}

// The pid recorded in a lock of a test's platform root (0: none).
pid_t LockPid(const std::string& dir, const std::string& lock) {
  std::ifstream in(dir + "/root/" + lock);
  pid_t pid = 0;
  return (in >> pid) ? pid : 0;
}
pid_t DriverHostPid(const std::string& dir) { return LockPid(dir, "control/iddhost.lock"); }
pid_t SupervisorPid(const std::string& dir) { return LockPid(dir, "iddcx/supervisor.lock"); }

// Whether a process has ended (a zombie has).
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.compare(paren + 2, 1, "Z") == 0;
}

// Kills the supervisor and the driver host of a test's platform root at once, as `killall -9
// xo-idd-host` does, and waits (10 s at most) until both have ended; the driver host's pid, or 0
// when either did not run or did not end.
pid_t KillEveryDriverHost(const std::string& dir) {
  const pid_t supervisor = SupervisorPid(dir);
  const pid_t host = DriverHostPid(dir);
  if (supervisor <= 0 || host <= 0) return 0;
  if (kill(supervisor, SIGKILL) != 0 || kill(host, SIGKILL) != 0) return 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!(Gone(supervisor) && Gone(host))) {
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return host;
}

// The phone turned its monitor, then the driver host crashed: the monitor comes back turned, on the
// generated desktop of a display that cannot grow (whose pictures carry their orientation).
class HostRestartOnGeneratedDesktopE2ETest : public SessionE2ETest {};

TEST_F(HostRestartOnGeneratedDesktopE2ETest, TheMonitorComesBackInItsRotation) {
  xosp_client::XoSPClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client, "e2e phone", 1280, 720));
  xo::test::H264TestDecoder decoder;
  ASSERT_TRUE(decoder.ok());
  Received upright;
  Receive(client, decoder, 20000, &upright, [](const Received& r) { return !r.stamps.empty(); });
  ASSERT_FALSE(upright.stamps.empty());
  Json::Value rotate;
  rotate["angle"] = 90;
  ASSERT_TRUE(client.SendRequest(1000, rotate));
  Received rotated;
  Receive(client, decoder, 20000, &rotated,
          [](const Received& r) { return !r.stamps.empty() && r.stamps.back().orientation == 90; });
  ASSERT_FALSE(rotated.stamps.empty());
  ASSERT_EQ(rotated.stamps.back().orientation, 90);

  const pid_t first = DriverHostPid(dir_);
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  Received meanwhile;
  Receive(client, decoder, 10000, &meanwhile, [&](const Received&) { return Gone(first); });
  ASSERT_TRUE(Gone(first));
  // What the stream server had queued before the crash is at most a few pictures; more than that
  // come from the host that came back (20 s: see the X desktop's case).
  Received after;
  Receive(client, decoder, 20000, &after, [](const Received& r) {
    return r.stamps.size() > 5 && r.stamps.back().orientation == 90;
  });
  ASSERT_GT(after.stamps.size(), 5u) << "no pictures after the restart";
  EXPECT_EQ(after.stamps.back().orientation, 90);
  // The phone stays turned throughout: no notice of an upright monitor in between.
  for (const Received* got : {&meanwhile, &after}) {
    for (const Json::Value& notice : got->notices) {
      if (notice["type"].asInt() == 1002) {
        EXPECT_NE(notice["data"]["angle"].asInt(), 0) << notice.toStyledString();
      }
    }
  }
  EXPECT_EQ(after.pictures.back().width, 1280);
  EXPECT_EQ(after.pictures.back().height, 720);
  EXPECT_NE(DriverHostPid(dir_), first);
  ASSERT_TRUE(client.SendRequest(2));
  EXPECT_TRUE(client.WaitCommandClosed(5000));
}

// Every driver host of the program killed at once (its supervisor too, as `killall -9 xo-idd-host`
// does): the next phone's hello makes the program start one again, and the phone gets its picture
// within 15 s.
TEST_F(HostRestartOnGeneratedDesktopE2ETest, APhoneAfterEveryDriverHostWasKilledGetsItsPicture) {
  const pid_t host = KillEveryDriverHost(dir_);
  ASSERT_GT(host, 0);

  xosp_client::XoSPClient client;
  Received got;
  Clock::duration took{};
  ASSERT_NO_FATAL_FAILURE(PhoneReceives(
      client, 15000, [](const Received& r) { return !r.pictures.empty(); }, &got, &took));
  EXPECT_FALSE(got.pictures.empty()) << "no picture; notices: " << got.notices.size();
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_GT(DriverHostPid(dir_), 0);
  EXPECT_NE(DriverHostPid(dir_), host);
  ASSERT_TRUE(client.SendRequest(2));
  EXPECT_TRUE(client.WaitCommandClosed(5000));
}

// The driver host hangs (SIGSTOP) before a phone says hello: the phone gets a picture (once the
// supervisor replaced the host) or the close notice within 15 s, never nothing.
TEST_F(HostRestartOnGeneratedDesktopE2ETest, APhoneWhileTheDriverHostHangsGetsAPictureOrIsTold) {
  const pid_t host = DriverHostPid(dir_);
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGSTOP), 0);
  struct Resume {
    pid_t host;
    ~Resume() { kill(host, SIGCONT); }
  } resume{host};
  const auto answered = [](const Received& r) {
    if (!r.pictures.empty()) return true;
    for (const Json::Value& notice : r.notices) {
      if (notice["type"].asInt() == 3) return true;
    }
    return false;
  };
  xosp_client::XoSPClient client;
  Received got;
  Clock::duration took{};
  ASSERT_NO_FATAL_FAILURE(PhoneReceives(client, 20000, answered, &got, &took));
  EXPECT_TRUE(answered(got)) << "neither a picture nor the close notice";
  EXPECT_LT(took, std::chrono::seconds(15));
}

// The driver host ends under a session: it crashed (kill -9), or it hung (SIGSTOP) and its
// supervisor killed it. The supervisor starts it again and the session's monitor comes back by
// itself, at the phone's size, with frames of the desktop; the phone's connection stays. A host
// that does not come back ends the session with the close notice instead of a frozen picture.
class HostRestartE2ETest : public XDesktopE2ETest {
 protected:
  HostRestartE2ETest() {
    // A hung host is killed after 4 s without an answer instead of 20 s.
    extra_env_.push_back("XO_IDD_UNANSWERED_LIMIT_MS=4000");
  }

  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    XDesktopE2ETest::TearDown();
  }

  // A session whose phone decodes a dark window over its monitor.
  void StartSession() {
    display_ = XOpenDisplay(xorg_.name().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(decoder_.ok());
    ASSERT_NO_FATAL_FAILURE(Connect(client_, "e2e phone", 1280, 720));
    ASSERT_NO_FATAL_FAILURE(WaitForMonitor());
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x1E1E1E;
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), 1920, 0, 1280, 720, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    Received dark;
    Receive(client_, decoder_, 20000, &dark,
            [&](const Received& r) { return Shows(r, kDarkLuma); });
    ASSERT_TRUE(Shows(dark, kDarkLuma)) << "the session never showed the window";
  }

  // Luma of the middle and a corner of the last picture, within the coding noise of `expected`.
  static bool Shows(const Received& r, int expected) {
    if (r.pictures.empty()) return false;
    const xo::test::DecodedPicture& p = r.pictures.back();
    if (p.width != 1280 || p.height != 720) return false;
    return std::abs(p.luma[360 * 1280 + 640] - expected) <= 12 &&
           std::abs(p.luma[100 * 1280 + 100] - expected) <= 12;
  }
  static bool ClosedByHost(const Received& r) {
    for (const Json::Value& n : r.notices) {
      if (n["type"].asInt() == 3) return true;
    }
    return false;
  }
  // Reads until the close notice has come, for at most `timeout_ms` in all: a reader that gave up
  // a few seconds after the stream's end would stop before a notice that comes later.
  void ReadUntilClosedByHost(xosp_client::XoSPClient& client, int timeout_ms, Received* got) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Receive(client, decoder_, timeout_ms, got, ClosedByHost);
    ReadNoticesUntil(client, deadline, got, ClosedByHost);
  }

  // Ends the driver host with `signal` mid-session; the monitor comes back and the phone decodes
  // what X shows there now.
  void ComesBackAfter(int signal) {
    ASSERT_NO_FATAL_FAILURE(StartSession());

    const pid_t first = DriverHostPid(dir_);
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, signal), 0);
    // A hung host is the supervisor's to find: within its 4 s limit and a ping period.
    Received meanwhile;
    Receive(client_, decoder_, 20000, &meanwhile, [&](const Received&) { return Gone(first); });
    ASSERT_TRUE(Gone(first)) << "the driver host was not ended";
    const auto gone_at = Clock::now();
    XSetWindowBackground(display_, window_, 0xDCDCDC);
    XClearWindow(display_, window_);
    XSync(display_, False);

    // A restart takes a second or two (the supervisor's pause, the host's start, the monitor
    // asked for again); 20 s leave room for a loaded machine.
    Received after;
    Receive(client_, decoder_, 20000, &after,
            [&](const Received& r) { return Shows(r, kLightLuma); });
    EXPECT_TRUE(Shows(after, kLightLuma))
        << "no picture of the desktop after the restart; pictures: " << after.pictures.size();
    EXPECT_LT(Clock::now() - gone_at, std::chrono::seconds(20));
    const pid_t second = DriverHostPid(dir_);
    EXPECT_NE(second, first);
    EXPECT_GT(second, 0);
    ASSERT_NO_FATAL_FAILURE(WaitForMonitor());
    EXPECT_FALSE(ClosedByHost(meanwhile) || ClosedByHost(after)) << "the phone was sent away";

    ASSERT_TRUE(client_.SendRequest(2));
    EXPECT_TRUE(client_.WaitCommandClosed(5000));
  }

  static constexpr int kDarkLuma = 42;    // 0x1E1E1E in BT.601 limited range
  static constexpr int kLightLuma = 205;  // 0xDCDCDC

  Display* display_ = nullptr;
  Window window_ = 0;
  xosp_client::XoSPClient client_;
  xo::test::H264TestDecoder decoder_;
};

TEST_F(HostRestartE2ETest, TheMonitorComesBackAfterTheDriverHostCrashed) {
  ComesBackAfter(SIGKILL);
}

TEST_F(HostRestartE2ETest, TheMonitorComesBackAfterTheDriverHostHung) { ComesBackAfter(SIGSTOP); }

// Nobody starts the driver host again (its supervisor is gone too): the phone is told, as when the
// host ends a session, and its connection closes; the host serves the next phone.
TEST_F(HostRestartE2ETest, ThePhoneIsToldWhenTheDriverHostDoesNotComeBack) {
  ASSERT_NO_FATAL_FAILURE(StartSession());
  ASSERT_GT(KillEveryDriverHost(dir_), 0);
  const auto killed_at = Clock::now();
  // A host that is coming back is waited for a while ("a few seconds"); one that does not come
  // back ends the session well within 40 s.
  Received after;
  ReadUntilClosedByHost(client_, 40000, &after);
  EXPECT_TRUE(ClosedByHost(after)) << "the phone was never told";
  EXPECT_GE(Clock::now() - killed_at, std::chrono::seconds(3));
  EXPECT_TRUE(client_.WaitCommandClosed(5000));
  ASSERT_TRUE(host_.WaitFor(std::regex("listening on [^:]*:(\\d+)"), 10000));
}

// The driver host keeps crashing under a session: after its fifth end within a minute its
// supervisor stops restarting it. What it added to X goes (the desktop is as before the session),
// the program says that no driver host serves, and a new phone's hello gets the close notice
// instead of a session that never shows anything. devcon looking for the device again brings a
// host back.
TEST_F(HostRestartE2ETest, ADriverHostThatKeepsCrashingLeavesTheDesktopAsItWasAndPhonesAreTold) {
  const std::string monitors_before = Xrandr("--listmonitors");
  const std::string screen_before = Xrandr("").substr(0, Xrandr("").find('\n'));
  ASSERT_NE(monitors_before.find("Monitors: 1"), std::string::npos) << monitors_before;
  ASSERT_NO_FATAL_FAILURE(StartSession());

  // Five ends within a minute, each of a host that serves the session: the phone decodes what X
  // shows on its monitor again before the host is killed. Until the supervisor gives up, the
  // phone is never sent away.
  pid_t host = DriverHostPid(dir_);
  // What the phone gets from the last end on. The close notice follows that end within
  // milliseconds, so it can arrive while the end itself is still being waited for: it is read into
  // the record it is looked for in.
  Received after;
  for (int end = 1; end <= 5; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    ASSERT_GT(host, 0);
    ASSERT_EQ(kill(host, SIGKILL), 0);
    Received meanwhile;
    Received* const ending = end == 5 ? &after : &meanwhile;
    Receive(client_, decoder_, 20000, ending, [&](const Received&) { return Gone(host); });
    ASSERT_TRUE(Gone(host));
    if (end == 5) break;
    const pid_t ended = host;
    // The supervisor's pauses add up to under 4 s; the rest is room for a loaded machine.
    Receive(client_, decoder_, 20000, &meanwhile, [&](const Received&) {
      host = DriverHostPid(dir_);
      return host != ended && host > 0 && !Gone(host);
    });
    ASSERT_NE(host, ended) << "the supervisor did not start the host again";
    const int luma = end % 2 == 1 ? kLightLuma : kDarkLuma;
    XSetWindowBackground(display_, window_, end % 2 == 1 ? 0xDCDCDC : 0x1E1E1E);
    XClearWindow(display_, window_);
    XSync(display_, False);
    Received back;
    Receive(client_, decoder_, 20000, &back, [&](const Received& r) { return Shows(r, luma); });
    ASSERT_TRUE(Shows(back, luma)) << "the restarted host never showed the session";
    ASSERT_FALSE(ClosedByHost(meanwhile) || ClosedByHost(back))
        << "the phone was sent away while its driver host was still restarted";
  }
  const auto last_end = Clock::now();

  // Within 20 s of the last end the desktop is as it was: no output lit for the phone, its modes
  // gone, the screen at its old size. The phone is read meanwhile, until its session ends, which
  // need not wait for the desktop: the desktop is waited for on to its own deadline.
  const auto restored = [&] { return Xrandr("--listmonitors") == monitors_before; };
  Receive(client_, decoder_, 20000, &after, [&](const Received&) { return restored(); });
  const auto waited_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_end).count();
  xo_test::WaitFor(restored, static_cast<int>(std::max<int64_t>(20000 - waited_ms, 0)));
  EXPECT_EQ(Xrandr("--listmonitors"), monitors_before);
  EXPECT_EQ(Xrandr("").find("XoVM"), std::string::npos) << Xrandr("");
  EXPECT_EQ(Xrandr("").substr(0, Xrandr("").find('\n')), screen_before);
  EXPECT_LT(Clock::now() - last_end, std::chrono::seconds(20));

  // The phone in the session is told that it ended.
  ReadUntilClosedByHost(client_, 40000, &after);
  EXPECT_TRUE(ClosedByHost(after)) << "the phone in the session was never told";
  ASSERT_TRUE(host_.WaitFor(std::regex("listening on [^:]*:(\\d+)"), 10000));

  // A new phone's hello is answered with the close notice within 10 s, and its connection ends.
  xosp_client::XoSPClient next;
  ASSERT_NO_FATAL_FAILURE(ConnectRefused(next, "next phone", 1280, 720));
  const auto hello_at = Clock::now();
  Received refused;
  ReadUntilClosedByHost(next, 10000, &refused);
  EXPECT_TRUE(ClosedByHost(refused)) << "the next phone's hello got no close notice";
  EXPECT_LT(Clock::now() - hello_at, std::chrono::seconds(10));
  EXPECT_TRUE(next.WaitCommandClosed(5000));
  std::ifstream log(dir_ + "/data/log/XoExtendScreen.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("no driver host serves"), std::string::npos) << text;

  // devcon looking for the device (as the program's next start does) brings a driver host back,
  // and the running program serves the next phone.
  xo_test::CommandOutput("XO_PLATFORM_ROOT=" + dir_ + "/root DISPLAY=" + xorg_.name() + " " +
                         DriverDir() + "/devcon.exe find =display 'Root\\XoVirtualMonitor'");
  xosp_client::XoSPClient served;
  ASSERT_NO_FATAL_FAILURE(Connect(served, "served phone", 1280, 720));
  ASSERT_NO_FATAL_FAILURE(WaitForMonitor());
  ASSERT_TRUE(served.SendRequest(2));
  EXPECT_TRUE(served.WaitCommandClosed(5000));
}

}  // namespace
