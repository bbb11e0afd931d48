// The application object's session logic, in-process: one XESApp for the whole binary (it is the
// process's Qt application), a fake driver for the driver link, the real stream server with the
// reference client, a published virtual monitor for the display-change filter, and a stand-in
// DNS-SD library that records the announcements (no daemon is ever asked).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "UI/main-window.h"
#include "UI/xes-app-names.h"
#include "UI/xes-app.h"
#include "core/discovery/bonjour-server.h"
#include "core/media-server/protocol/xosp-message.h"
#include "driver/link/driver-link.h"
#include "platform/display/display-config.h"
#include "platform/display/display-registry.h"
#include "platform/kx/interface.h"
#include "tests/support/fake-dnssd/fake-dns-sd.h"
#include "tests/support/fake-driver/fake-driver.h"
#include "tests/support/virtual-monitor/virtual-monitor.h"
#include "tests/support/xes-app/xes-app-harness.h"
#include "tests/support/xorg/xorg-server.h"
#include "tools/xosp-client/xosp-client.h"

namespace {

XESApp* g_app = nullptr;

using xes_app_test::PumpFor;
using xes_app_test::PumpUntil;

xo_test::Bytes CreateCommand(uint32_t w, uint32_t h, uint32_t fps) {
  const auto e = xo::EncodeCreateMonitorCommand(xo::MakeCreateMonitorCommand(w, h, fps));
  return xo_test::Bytes(e.begin(), e.end());
}

// A client in session with the application object's current server.
std::unique_ptr<xosp_client::XoSPClient> StartSession(int width = 640, int height = 480,
                                                      int fps = 30) {
  auto client = std::make_unique<xosp_client::XoSPClient>();
  EXPECT_TRUE(client->ConnectCommand("127.0.0.1", g_app->server_port()));
  EXPECT_TRUE(client->Hello("phone", width, height, fps));
  EXPECT_TRUE(PumpUntil([] { return g_app->connected(); }));
  return client;
}

void EndSession(std::unique_ptr<xosp_client::XoSPClient> client) {
  client->SendRequest(2);
  EXPECT_TRUE(PumpUntil([] { return !g_app->connected(); }));
}

// Reads (pumping the GUI thread meanwhile) until the close notice has come; false at the deadline.
// A message is read only once its first bytes are there, and then whole: a read cut short would
// lose the framing.
bool ToldToClose(xosp_client::XoSPClient& client, int timeout_ms) {
  bool told = false;
  bool ended = false;
  PumpUntil(
      [&] {
        pollfd command{client.command_fd(), POLLIN, 0};
        while (!told && !ended && poll(&command, 1, 0) == 1) {
          Json::Value message;
          ended = client.ReadMessage(5000, &message) != xosp_client::ReadStatus::kOk;
          told = !ended && message["type"].asInt() == 3;
        }
        return told || ended;
      },
      timeout_ms);
  return told;
}

// Hello and the stream connection with the key: a phone that can receive pictures.
std::unique_ptr<xosp_client::XoSPClient> StreamingPhone(int width, int height) {
  auto client = std::make_unique<xosp_client::XoSPClient>();
  EXPECT_TRUE(client->ConnectCommand("127.0.0.1", g_app->server_port()));
  const auto hello = client->Hello("phone", width, height, 30);
  EXPECT_TRUE(hello.has_value());
  if (!hello) return client;
  EXPECT_TRUE(client->ConnectStream("127.0.0.1", hello->port));
  EXPECT_TRUE(client->PresentKey(hello->key));
  return client;
}

// Publishes frames until the phone has read one: its input acts only once it has its picture, and
// its stream may still be on its way when the first frame is.
bool ShowsAPicture(xo_test::FakeDriver& driver, xosp_client::XoSPClient& phone) {
  xosp_client::StreamPacket packet;
  bool picture = false;
  return PumpUntil([&] {
    if (driver.idle()) driver.Publish({0, 0, 0, 1, 0x65, 1, 2, 3}, 8);
    picture = picture ||
              (phone.ReadPacket(1, &packet) == xosp_client::ReadStatus::kOk && packet.type == 1);
    return picture;
  });
}

// A driver host that hangs (stopped, or stuck): its control socket takes connections and never
// answers, so every display change waits for its answer as long as the caller lets it.
class HungDriverHost final {
 public:
  HungDriverHost() {
    const auto dir = display::ControlDir();
    if (!dir) return;
    path_ = *dir + "/" + display::kControlSocket;
    unlink(path_.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
                     listen(fd_, 16) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  // The waiting callers see the connection reset.
  ~HungDriverHost() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  HungDriverHost(const HungDriverHost&) = delete;
  HungDriverHost& operator=(const HungDriverHost&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Posts a call to the GUI thread every 20 ms from a thread of its own and keeps the longest time
// one took to run.
class GuiThreadLatency final {
 public:
  GuiThreadLatency()
      : thread_([this] {
          while (!stop_) {
            const auto posted = std::chrono::steady_clock::now();
            auto ran = std::make_shared<std::atomic<bool>>(false);
            QMetaObject::invokeMethod(
                g_app, [ran] { *ran = true; }, Qt::QueuedConnection);
            while (!*ran && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - posted)
                                  .count();
            if (took > longest_) longest_ = took;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~GuiThreadLatency() { Stop(); }
  GuiThreadLatency(const GuiThreadLatency&) = delete;
  GuiThreadLatency& operator=(const GuiThreadLatency&) = delete;
  // The longest wait in ms, once the thread has ended.
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_{0};
  std::thread thread_;
};

// A listening socket on `port` of every address, as another program holding the port would have
// (the address may be reused, as the server's own may, so a port left in TIME_WAIT counts as
// free); -1 when the port is taken.
int HoldPort(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// RestartServer passes over command ports that are taken and announces the port it got. The
// announcement is off during a session; switched off then, it stays off after the session; switched
// on again, it announces the server that replaced the session's.
//
// It comes first in this file: a server that an earlier test left would free its port just before
// the new one is started and hand it on, so nothing would be skipped (under ctest every test runs
// in a process of its own anyway).
TEST(XESAppTest, ServerSkipsTakenPortsAndIsAnnouncedOnlyOutsideSessions) {
  ASSERT_FALSE(g_app->has_server());
  std::vector<std::pair<uint16_t, int>> held;
  for (uint32_t port = media_server::kCmdPortFirst;
       port <= media_server::kCmdPortLast && held.size() < 2; ++port) {
    const int fd = HoldPort(static_cast<uint16_t>(port));
    if (fd >= 0) held.emplace_back(static_cast<uint16_t>(port), fd);
  }
  ASSERT_EQ(held.size(), 2u);
  g_app->SetBroadcast(true);
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(g_app->has_server());
  const uint16_t port = g_app->server_port();
  for (const auto& taken : held) EXPECT_NE(port, taken.first);
  EXPECT_GE(port, media_server::kCmdPortFirst);
  EXPECT_LE(port, media_server::kCmdPortLast);
  using Live = std::vector<fake_dnssd::Announcement>;
  EXPECT_EQ(fake_dnssd::Live(), (Live{{kBonjourServiceType, port}}));
  for (const auto& taken : held) close(taken.second);

  // The announced port is the one a client reaches.
  auto client = StartSession();
  EXPECT_TRUE(fake_dnssd::Live().empty());
  g_app->SetBroadcast(false);
  EXPECT_TRUE(fake_dnssd::Live().empty());
  EndSession(std::move(client));
  ASSERT_TRUE(g_app->has_server());
  EXPECT_TRUE(fake_dnssd::Live().empty());
  g_app->SetBroadcast(true);
  EXPECT_EQ(fake_dnssd::Live(), (Live{{kBonjourServiceType, g_app->server_port()}}));
}

TEST(XESAppTest, NamesInvokedByNameResolve) {
  const char* signatures[] = {"Initialize()", "Rotate(int)", "ShowFatalErrorMsg(QString)",
                              "ShowUpdateMobileAppDialog()"};
  for (const char* signature : signatures) {
    EXPECT_GE(g_app->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature)), 0)
        << signature;
  }
  MainWindow window;
  EXPECT_GE(window.metaObject()->indexOfMethod(QByteArray(xes_app_names::kGetAppPublicList) + "()"),
            0);
}

// What a hello must have for the application to take it; one it takes waits for its session
// (the server never opens a session by itself, so a number the server does not know starts none).
TEST(XESAppTest, HelloTable) {
  struct Case {
    bool query;
    int width;
    int height;
    bool accepted;
  };
  const Case cases[] = {{true, 1280, 720, false},
                        {false, 0, 720, false},
                        {false, 1280, 0, false},
                        {false, -8, 720, false},
                        {false, 1, 1, true}};
  uint64_t session = 1000;
  for (const Case& c : cases) {
    EXPECT_EQ(g_app->On_Device_ClientConnected(++session, "phone", c.query, c.width, c.height, 30),
              c.accepted)
        << c.query << " " << c.width << "x" << c.height;
  }
  PumpFor(50);
  EXPECT_FALSE(g_app->connected());
}

// The monitor is asked for at the client's size rounded down to multiples of 8.
TEST(XESAppTest, SessionAsksTheDriverForTheRoundedSize) {
  struct Case {
    int width;
    int height;
    int fps;
    uint32_t sent_width;
    uint32_t sent_height;
  };
  const Case cases[] = {
      {1080, 2340, 60, 1080, 2336}, {1085, 720, 30, 1080, 720}, {3847, 2160, 30, 3840, 2160}};
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  const uint64_t server = g_app->server_generation();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    xo_test::FakeDriver driver;
    auto client = StartSession(c.width, c.height, c.fps);
    ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }));
    EXPECT_EQ(driver.messages()[0],
              CreateCommand(c.sent_width, c.sent_height, static_cast<uint32_t>(c.fps)));
    EndSession(std::move(client));
    // The server stays for the next client.
    EXPECT_TRUE(g_app->has_server());
    EXPECT_EQ(g_app->server_generation(), server);
    // The session's link went with the session: the driver sees its pipe close.
    EXPECT_TRUE(xo_test::WaitFor([&] { return !driver.open(); }));
  }
}

// A size the driver makes no monitor of (rounded to 0, past its largest mode, or with a side no
// surface has, which would leave the monitor at another size) is refused at once with the close
// notice, nothing is asked of the driver, and the next phone of a size it makes gets its pictures.
TEST(XESAppTest, ASizeTheDriverDoesNotMakeIsRefusedAtOnce) {
  struct Case {
    int width;
    int height;
  };
  const Case cases[] = {{4, 4},       {7, 1080},    {1080, 7},    {100000, 100000},
                        {3848, 2160}, {1036800, 8}, {8, 1036800}, {32768, 253}};
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    xo_test::FakeDriver driver;
    ASSERT_TRUE(driver.section_ok());
    xosp_client::XoSPClient refused;
    ASSERT_TRUE(refused.ConnectCommand("127.0.0.1", g_app->server_port()));
    ASSERT_TRUE(refused.Hello("phone", c.width, c.height, 30));
    EXPECT_TRUE(ToldToClose(refused, 2000)) << "no close notice";
    EXPECT_TRUE(PumpUntil([] { return !g_app->connected(); }));
    EXPECT_TRUE(driver.messages().empty());

    auto next = StreamingPhone(640, 480);
    ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));
    ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }));
    EXPECT_EQ(driver.messages()[0], CreateCommand(640, 480, 30));
    EXPECT_TRUE(ShowsAPicture(driver, *next)) << "the next phone got no picture";
    EndSession(std::move(next));
  }
}

// A phone whose monitor shows frames keeps it for as long as it stays: the bound on a monitor that
// does not come never cuts a session whose monitor came. Frames are shown for 20 s.
TEST(XESAppTest, ASessionShowingFramesFor20SecondsKeepsItsMonitor) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  xo_test::FakeDriver driver;
  ASSERT_TRUE(driver.section_ok());
  auto phone = StreamingPhone(640, 480);
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));
  ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int pictures = 0;
  bool told = false;
  bool ended = false;
  PumpUntil(
      [&] {
        if (driver.idle()) driver.Publish({0, 0, 0, 1, 0x65, 1, 2, 3}, 8);
        xosp_client::StreamPacket packet;
        while (phone->ReadPacket(1, &packet) == xosp_client::ReadStatus::kOk) ++pictures;
        pollfd command{phone->command_fd(), POLLIN, 0};
        while (!told && !ended && poll(&command, 1, 0) == 1) {
          Json::Value message;
          ended = phone->ReadMessage(5000, &message) != xosp_client::ReadStatus::kOk;
          told = !ended && message["type"].asInt() == 3;
        }
        return told || ended || !g_app->connected() || std::chrono::steady_clock::now() >= until;
      },
      40000);
  EXPECT_TRUE(g_app->connected()) << "the session ended while its monitor showed";
  EXPECT_FALSE(told) << "the phone was told to close";
  EXPECT_FALSE(ended) << "the phone's command connection ended";
  EXPECT_GT(pictures, 100);
  EndSession(std::move(phone));
}

// The driver host hangs as a phone says hello: the window thread runs its queue all the while,
// and the phone hears within 15 s that no monitor comes.
TEST(XESAppTest, AHungDriverHostHoldsUpNeitherTheWindowNorThePhone) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(1280, 720));
  {
    HungDriverHost hung;
    ASSERT_TRUE(hung.ok());
    GuiThreadLatency latency;
    xosp_client::XoSPClient phone;
    ASSERT_TRUE(phone.ConnectCommand("127.0.0.1", g_app->server_port()));
    const auto hello_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone.Hello("phone", 640, 480, 30));
    EXPECT_TRUE(ToldToClose(phone, 20000)) << "no close notice";
    EXPECT_LT(std::chrono::steady_clock::now() - hello_at, std::chrono::seconds(15));
    EXPECT_LT(latency.Stop(), 200) << "the window thread waited on the driver host";
    EXPECT_TRUE(PumpUntil([] { return !g_app->connected(); }));
  }
  ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(0, 0));
}

// The disconnect button closes the session it was pressed for: when that client leaves by itself
// and another arrives at once, the newcomer stays.
TEST(XESAppTest, CloseTimerNeverClosesALaterClient) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(g_app->has_server());

  xosp_client::XoSPClient first;
  ASSERT_TRUE(first.ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(first.Hello("first", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));

  g_app->CloseClient(0);
  Json::Value notice;
  ASSERT_EQ(first.ReadMessage(2000, &notice), xosp_client::ReadStatus::kOk);
  ASSERT_TRUE(first.SendRequest(2));  // bye before the timer fires
  ASSERT_TRUE(PumpUntil([] { return !g_app->connected(); }));

  xosp_client::XoSPClient second;
  ASSERT_TRUE(second.ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(second.Hello("second", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));
  PumpFor(1500);
  EXPECT_TRUE(g_app->connected());
  EXPECT_FALSE(second.WaitCommandClosed(100)) << "the first client's close reached the second";
  second.SendRequest(2);
  PumpUntil([] { return !g_app->connected(); });
}

// The display-change filter as the display layer feeds it. The first sighting of the session's
// monitor is only stored, an unchanged mode sends nothing, a changed one (size or angle) one
// notice, and a monitor that is gone, or is not the one the session asked for, starts it over.
// Other messages and event types pass by.
TEST(XESAppTest, DisplayChangeFilterTellsTheClientOfEachNewMode) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(g_app->has_server());
  auto client = StartSession(1280, 720);
  const char* const generic = xes_app_names::kWindowsGenericMsg;
  struct Step {
    const char* what;
    int width;  // 0: no virtual display, -1: one without its monitor
    int height;
    uint32_t orientation;
    const char* event_type;
    uint32_t message;
    bool notice;
    int angle;
    int asked_width = 1280;  // the first target mode: the size the monitor was asked for
    int asked_height = 720;
  };
  const uint32_t change = win32::WM_DISPLAYCHANGE;
  const Step steps[] = {
      {"no monitor", 0, 0, 0, generic, change, false, 0},
      {"first sighting", 1280, 720, 0, generic, change, false, 0},
      {"unchanged", 1280, 720, 0, xes_app_names::kWindowsDispatcherMsg, change, false, 0},
      {"turned", 720, 1280, 0, xes_app_names::kWindowsDispatcherMsg, change, true, 0},
      {"unchanged again", 720, 1280, 0, generic, change, false, 0},
      {"rotated", 720, 1280, win32::DMDO_90, generic, change, true, 90},
      {"another event type", 1920, 1080, 0, "xcb_generic_event_t", change, false, 0},
      {"another message", 1920, 1080, 0, generic, change + 1, false, 0},
      {"then the change", 1920, 1080, 0, generic, change, true, 0},
      {"monitor removed, the display still installed", -1, 0, 0, generic, change, false, 0},
      {"back: a first sighting again", 1280, 720, 0, generic, change, false, 0},
      {"monitor gone", 0, 0, 0, generic, change, false, 0},
      {"back again: a first sighting again", 1280, 720, 0, generic, change, false, 0},
      {"changed after it", 1920, 1080, 0, generic, change, true, 0},
      {"another session's monitor", 600, 800, win32::DMDO_90, generic, change, false, 0, 800, 600},
      {"this one's again: a first sighting", 1280, 720, 0, generic, change, false, 0},
      {"another's as large", 1920, 1080, 0, generic, change, false, 0, 1920, 1080},
      {"this one's, as it was", 1280, 720, 0, generic, change, false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.width < 0 ? virtual_monitor::PublishVirtualDisplayWithoutMonitor()
                               : virtual_monitor::PublishVirtualMonitor(
                                     step.width, step.height, step.orientation, step.asked_width,
                                     step.asked_height));
    DisplayChangeMessage message{step.message};
    EXPECT_FALSE(g_app->nativeEventFilter(QByteArray(step.event_type), &message, nullptr));
    Json::Value notice;
    if (step.notice) {
      ASSERT_EQ(client->ReadMessage(2000, &notice), xosp_client::ReadStatus::kOk);
      EXPECT_EQ(notice, media_server::MakeScreenInfoNotice(step.width, step.height, step.angle));
    } else {
      EXPECT_EQ(client->ReadMessage(200, &notice), xosp_client::ReadStatus::kTimeout);
    }
  }
  ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(0, 0));
  EndSession(std::move(client));
}

// A mode seen during one session is not carried to the next: the next phone's own monitor is a
// first sighting, not a change, and a change seen once no session has a monitor reaches nobody.
TEST(XESAppTest, DisplayChangeFilterKeepsEachModeToItsSession) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  DisplayChangeMessage message{win32::WM_DISPLAYCHANGE};
  const QByteArray generic(xes_app_names::kWindowsGenericMsg);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto first = StartSession(1280, 720);
    ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(1280, 720));
    g_app->nativeEventFilter(generic, &message, nullptr);
    EndSession(std::move(first));
    // The first session's monitor is still listed (its removal is on its way) when the filter
    // looks with no session open.
    ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(720, 1280, win32::DMDO_90));
    g_app->nativeEventFilter(generic, &message, nullptr);

    auto second = StartSession(640, 480);
    ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(640, 480));
    g_app->nativeEventFilter(generic, &message, nullptr);
    // A reading that still shows the first session's turned monitor (a notice read late, or its
    // removal not yet written) is not the second's to hear of.
    ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(720, 1280, win32::DMDO_90));
    g_app->nativeEventFilter(generic, &message, nullptr);
    ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(640, 480));
    g_app->nativeEventFilter(generic, &message, nullptr);
    Json::Value notice;
    EXPECT_EQ(second->ReadMessage(300, &notice), xosp_client::ReadStatus::kTimeout)
        << notice.toStyledString();
    EndSession(std::move(second));
  }
  ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(0, 0));
}

// Runs `run` with the process's standard error going to a file; what was written there.
std::string CaptureStderr(const std::function<void()>& run) {
  std::fflush(stderr);
  char path[] = "/tmp/xes-app-stderr-XXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(2);
  if (file < 0 || saved < 0) {
    ADD_FAILURE() << "cannot capture stderr";
    run();
    return std::string();
  }
  dup2(file, 2);
  run();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The driver self-test (on a pool thread, as at start-up): without a driver it probes three
// times, stores "device_invalid" true and shows the warning; with a driver it stores false and
// shows nothing. While no driver host serves (its supervisor gave up) it gives no verdict: nothing
// stored, no warning, and the program keeps running.
TEST(XESAppTest, DriverSelfTestStoresItsVerdict) {
  struct Case {
    const char* what;
    bool driver;
    bool host_given_up;
    const char* stored;
    size_t failed_probes;
    bool warning;
  };
  const Case cases[] = {{"no driver", false, false, "1", 3, true},
                        {"driver", true, false, "0", 0, false},
                        {"supervisor gave up", false, true, "", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CD->config->remove("device_invalid");
    ASSERT_TRUE(display::MarkDriverHostFailed(c.host_given_up, "ended too often\n"));
    std::unique_ptr<xo_test::FakeDriver> driver;
    if (c.driver) driver = std::make_unique<xo_test::FakeDriver>();
    const std::string err = CaptureStderr([] {
      std::thread probe([] { g_app->RunDriverSelfTest(); });
      probe.join();
    });
    EXPECT_EQ(Count(err, "Could not open pipe"), c.failed_probes) << err;
    EXPECT_EQ(CD->config->get("device_invalid"), c.stored);

    // The warning is queued to the GUI thread; it is a modal box, closed here once it is up.
    QString title;
    QString text;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      title = box->windowTitle();
      text = box->text();
      box->accept();
    });
    poll.start(10);
    if (c.warning) {
      ASSERT_TRUE(PumpUntil([&] { return !text.isEmpty(); }));
      EXPECT_EQ(title, QStringLiteral("警告"));
      EXPECT_EQ(text, QStringLiteral("很抱歉，您的设备系统不支持使用扩展屏"));
    } else {
      PumpFor(300);
      EXPECT_TRUE(text.isEmpty()) << text.toStdString();
    }
  }
  ASSERT_TRUE(display::MarkDriverHostFailed(false));
}

// The server stays after a departure: a second client whose hello it takes right after the
// first client's bye (queued behind that departure) gets its session, and its own departure ends
// it.
TEST(XESAppTest, HelloRightAfterADepartureGetsItsSession) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(g_app->has_server());
  const uint64_t server = g_app->server_generation();
  xosp_client::XoSPClient first;
  ASSERT_TRUE(first.ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(first.Hello("first", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));

  // No events are handled meanwhile: the departure is queued first, then the second hello.
  ASSERT_TRUE(first.SendRequest(media_server::kBye));
  ASSERT_TRUE(first.WaitCommandClosed(5000));
  xosp_client::XoSPClient second;
  ASSERT_TRUE(second.ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(second.Hello("second", 640, 480, 30));
  // Answered after the hello's callback has returned.
  ASSERT_TRUE(second.SendRequest(media_server::kEcho));
  Json::Value echo;
  ASSERT_EQ(second.ReadMessage(5000, &echo), xosp_client::ReadStatus::kOk);

  const uint64_t departures = g_app->departures();
  ASSERT_TRUE(PumpUntil([&] { return g_app->departures() != departures; }));
  EXPECT_TRUE(PumpUntil([] { return g_app->connected(); })) << "the second client was dropped";
  EXPECT_FALSE(second.WaitCommandClosed(100));
  EXPECT_EQ(g_app->server_generation(), server);

  second.SendRequest(media_server::kBye);
  EXPECT_TRUE(PumpUntil([] { return !g_app->connected(); }));
  EXPECT_FALSE(g_app->has_monitor());
  EXPECT_FALSE(g_app->has_audio_source());
}

// The bound on what a stopped X server may delay besides the input: the phone's departure
// waited 14 s and a new hello got no reply at all; both are to be prompt.
constexpr int kPromptMs = 5000;

Json::Value Input(const char* action, double x = 0, double y = 0) {
  Json::Value data;
  data["action"] = action;
  data["x"] = x;
  data["y"] = y;
  data["wheel"] = 120;
  return data;
}

// Reads `count` replies; false when one is missing at the deadline.
bool ReadReplies(xosp_client::XoSPClient& client, int count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int i = 0; i < count; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    Json::Value reply;
    if (left <= 0 ||
        client.ReadMessage(static_cast<int>(left), &reply) != xosp_client::ReadStatus::kOk) {
      return false;
    }
  }
  return true;
}

// The X server stopped (SIGSTOP) in the middle of a session with input flowing: the phone's
// input and its bye are answered, the session ends, and a new phone's hello gets its reply and
// its session, all promptly and with X still stopped. Once X goes on, the new phone's input
// reaches it again.
TEST(XESAppTest, StoppedXServerDelaysNothingButTheInput) {
  xo_test::XorgServer xorg;
  if (!xorg.ok()) GTEST_SKIP() << "no private X server: " << xorg.why();
  struct Resume {
    xo_test::XorgServer& xorg;
    ~Resume() { xorg.Resume(); }
  } resume{xorg};
  setenv("DISPLAY", xorg.name().c_str(), 1);
  // One pipe instance a driver, as the real one: each phone's monitor has a driver of its own.
  auto driver = std::make_unique<xo_test::FakeDriver>();
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(g_app->has_server());

  auto first_phone = StreamingPhone(640, 480);
  xosp_client::XoSPClient& first = *first_phone;
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, kPromptMs));
  ASSERT_TRUE(ShowsAPicture(*driver, first));
  // Input reaches X: the pointer moves.
  ASSERT_TRUE(xorg.WarpPointer(100, 100));
  ASSERT_TRUE(first.SendRequest(media_server::kInput, Input("mouse_move", 100, 0)));
  ASSERT_TRUE(ReadReplies(first, 1, kPromptMs));
  ASSERT_TRUE(PumpUntil([&] { return xorg.Pointer().first > 100; }, kPromptMs));

  ASSERT_TRUE(xorg.Pause());
  const auto stopped = std::chrono::steady_clock::now();
  int sent = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(first.SendRequest(media_server::kInput, Input("mouse_move", 1, 1)));
    ++sent;
    if (i % 20 == 0) {
      ASSERT_TRUE(first.SendRequest(media_server::kInput, Input("mouse_left_press")));
      ASSERT_TRUE(first.SendRequest(media_server::kInput, Input("mouse_left_release")));
      ASSERT_TRUE(first.SendRequest(media_server::kInput, Input("mouse_wheel")));
      sent += 3;
    }
  }
  ASSERT_TRUE(first.SendRequest(media_server::kBye));
  EXPECT_TRUE(ReadReplies(first, sent + 1, kPromptMs)) << "input or bye unanswered";
  EXPECT_TRUE(first.WaitCommandClosed(kPromptMs));
  ASSERT_TRUE(PumpUntil([] { return !g_app->connected(); }, kPromptMs));
  driver.reset();
  driver = std::make_unique<xo_test::FakeDriver>();

  xosp_client::XoSPClient second;
  ASSERT_TRUE(PumpUntil([&] { return second.ConnectCommand("127.0.0.1", g_app->server_port()); },
                        kPromptMs));
  const auto second_hello = second.Hello("second", 640, 480, 30, false, kPromptMs);
  ASSERT_TRUE(second_hello.has_value());
  ASSERT_TRUE(second.ConnectStream("127.0.0.1", second_hello->port));
  ASSERT_TRUE(second.PresentKey(second_hello->key));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, kPromptMs));
  ASSERT_TRUE(ShowsAPicture(*driver, second));
  ASSERT_TRUE(second.SendRequest(media_server::kInput, Input("mouse_move", 1, 1)));
  EXPECT_TRUE(ReadReplies(second, 1, kPromptMs));
  // All of it while X was stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(3 * kPromptMs));

  ASSERT_TRUE(xorg.Resume());
  ASSERT_TRUE(xorg.WarpPointer(100, 100));
  const int before = xorg.Pointer().first;
  ASSERT_TRUE(second.SendRequest(media_server::kInput, Input("mouse_move", 100, 0)));
  EXPECT_TRUE(PumpUntil([&] { return xorg.Pointer().first > before; }, 10000))
      << "the new phone's input no longer reaches X";
  second.SendRequest(media_server::kBye);
  EXPECT_TRUE(PumpUntil([] { return !g_app->connected(); }, kPromptMs));
  unsetenv("DISPLAY");
}

// While no driver host serves (its supervisor gave up on one that kept ending), a device's hello
// gets the close notice at once and nothing is made for it; once a host serves again, the next
// hello starts its session.
TEST(XESAppTest, AHelloWhileNoDriverHostServesGetsTheCloseNotice) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(g_app->has_server());
  ASSERT_TRUE(display::MarkDriverHostFailed(true, "ended too often\n"));
  xosp_client::XoSPClient refused;
  ASSERT_TRUE(refused.ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(refused.Hello("phone", 640, 480, 30));
  bool told = false;
  EXPECT_TRUE(PumpUntil([&] {
    Json::Value message;
    while (!told && refused.ReadMessage(10, &message) == xosp_client::ReadStatus::kOk) {
      told = message["type"].asInt() == 3;
    }
    return told;
  })) << "no close notice";
  EXPECT_TRUE(PumpUntil([&] { return refused.WaitCommandClosed(10); }));
  EXPECT_FALSE(g_app->connected());
  EXPECT_FALSE(g_app->has_monitor());

  ASSERT_TRUE(display::MarkDriverHostFailed(false));
  auto client = StartSession();
  EXPECT_TRUE(g_app->connected());
  EndSession(std::move(client));
}

// The supervisor gives up on the driver host during a session (the display change that its mark
// brings): the phone in session is told at once rather than after its monitor's bound.
TEST(XESAppTest, ThePhoneInSessionIsToldAtOnceWhenTheSupervisorGivesUp) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  auto client = StartSession();
  ASSERT_TRUE(display::MarkDriverHostFailed(true, "ended too often\n"));
  DisplayChangeMessage message{win32::WM_DISPLAYCHANGE};
  g_app->nativeEventFilter(QByteArray(xes_app_names::kWindowsGenericMsg), &message, nullptr);
  EXPECT_TRUE(ToldToClose(*client, 2000)) << "the phone in session was not told";
  EXPECT_TRUE(PumpUntil([] { return !g_app->connected(); }));
  ASSERT_TRUE(display::MarkDriverHostFailed(false));
  g_app->nativeEventFilter(QByteArray(xes_app_names::kWindowsGenericMsg), &message, nullptr);
}

// A private X server that lives until the process ends, after the application object. The
// application keeps the connections it opened to the display it was given (its input's) for as
// long as it lives, so a test's X server that went before it would end the process through Xlib,
// whatever the test checked.
xo_test::XorgServer& ServerForTheRestOfTheProcess() {
  static xo_test::XorgServer server;
  return server;
}

// A stop, asked for as a termination signal asks (a call queued to the GUI thread from another
// thread) right after a phone's session started, while the driver host hangs and, with a display,
// the X server is stopped under the session's input: the phone in session and the one that waits
// both get the close notice at once. Last in this file: the stop ends the application's event
// loop.
TEST(XESAppTest, AStopTellsEveryDeviceAtOnce) {
  for (const bool with_display : {false, true}) {
    SCOPED_TRACE(with_display ? "X server stopped" : "no display");
    xo_test::XorgServer* xorg = nullptr;
    if (with_display) {
      xorg = &ServerForTheRestOfTheProcess();
      if (!xorg->ok()) {
        std::printf("no private X server (%s): the case with a display is left out\n",
                    xorg->why().c_str());
        continue;
      }
      setenv("DISPLAY", xorg->name().c_str(), 1);
    }
    QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
    ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(1280, 720));
    {
      HungDriverHost hung;
      ASSERT_TRUE(hung.ok());
      // Whatever ends the case, the X server goes on: the application's connections to it must
      // not be left hanging for the rest of the process.
      struct Resume {
        xo_test::XorgServer* xorg;
        ~Resume() {
          if (xorg != nullptr) xorg->Resume();
        }
      } resume{xorg};
      xosp_client::XoSPClient open;
      ASSERT_TRUE(open.ConnectCommand("127.0.0.1", g_app->server_port()));
      ASSERT_TRUE(open.Hello("open", 640, 480, 30));
      if (xorg != nullptr) {
        // The session's input has reached X before X stops.
        ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));
        ASSERT_TRUE(open.SendRequest(media_server::kInput, Input("mouse_move", 1, 1)));
        ASSERT_TRUE(ReadReplies(open, 1, kPromptMs));
        ASSERT_TRUE(xorg->Pause());
        ASSERT_TRUE(open.SendRequest(media_server::kInput, Input("mouse_move", 1, 1)));
      }
      xosp_client::XoSPClient waiting;
      // From an address of its own: a newer hello from the same address would take the other's
      // place.
      waiting.SetLocalAddress("127.0.0.2");
      ASSERT_TRUE(waiting.ConnectCommand("127.0.0.1", g_app->server_port()));
      ASSERT_TRUE(waiting.Hello("waiting", 640, 480, 30));
      // Both hellos are queued to the GUI thread before the stop: the session's monitor is asked
      // for just before the stop is.
      std::thread([] {
        QMetaObject::invokeMethod(
            g_app, [] { g_app->CloseProgram(); }, Qt::QueuedConnection);
      }).join();
      const auto asked_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(ToldToClose(open, 5000)) << "the phone in session was not told";
      EXPECT_TRUE(ToldToClose(waiting, 5000)) << "the waiting phone was not told";
      EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::seconds(2));
      if (xorg != nullptr) {
        ASSERT_TRUE(xorg->Resume());
      }
      EXPECT_TRUE(PumpUntil([] { return !g_app->connected(); }, 20000));
    }
    ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(0, 0));
    unsetenv("DISPLAY");
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  xes_app_test::XesAppHarness::Options options;
  options.default_font_dpi = false;
  options.ui_resources = false;
  xes_app_test::XesAppHarness harness(options);
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  setenv("XO_DATA_DIR", (harness.root() + "/data").toUtf8().constData(), 1);
  setenv("XO_PRIMARY_DISPLAY_SIZE", "1920x1080", 1);
  if (!fake_dnssd::Install() || !virtual_monitor::HoldDriverHostLock()) return 1;
  g_app = harness.Start(argc, argv);
  kx::InitBridge(argc, argv);
  const int result = harness.RunTests();
  kx::UninitBridge();
  return result;
}
