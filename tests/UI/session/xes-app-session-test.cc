// The application object's session logic, in-process: one XESApp for the whole binary (it is the
// process's Qt application), a fake driver for the driver link and the real stream server with the
// reference client.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QMetaObject>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "UI/main-window.h"
#include "UI/xes-app-names.h"
#include "UI/xes-app.h"
#include "core/media-server/protocol/xosp-message.h"
#include "driver/link/driver-link.h"
#include "tests/support/fake-driver/fake-driver.h"
#include "tests/support/xes-app/xes-app-harness.h"
#include "tools/xosp-client/xosp-client.h"

namespace {

XESApp* g_app = nullptr;
xes_app_test::XesAppHarness* g_harness = nullptr;

using xes_app_test::PumpFor;
using xes_app_test::PumpUntil;

xo_test::Bytes CreateCommand(uint32_t w, uint32_t h, uint32_t fps) {
  const auto e = xo::EncodeCreateMonitorCommand(xo::MakeCreateMonitorCommand(w, h, fps));
  return xo_test::Bytes(e.begin(), e.end());
}

TEST(XESAppTest, NamesInvokedByNameResolve) {
  const char* signatures[] = {"Initialize()",
                              "ClientConnectedCallBack(QString,int,int,int)",
                              "ClientDisconnectedCallBack()",
                              "Rotate(int)",
                              "ShowFatalErrorMsg(QString)",
                              "ShowUpdateMobileAppDialog()"};
  for (const char* signature : signatures) {
    EXPECT_GE(g_app->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature)), 0)
        << signature;
  }
  MainWindow window;
  EXPECT_GE(window.metaObject()->indexOfMethod(QByteArray(xes_app_names::kGetAppPublicList) + "()"),
            0);
}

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
  for (const Case& c : cases) {
    EXPECT_EQ(g_app->On_Device_ClientConnected("phone", c.query, c.width, c.height, 30), c.accepted)
        << c.query << " " << c.width << "x" << c.height;
  }
  // The accepted hello queued a session; let it run and end it again.
  PumpFor(50);
  QMetaObject::invokeMethod(g_app, xes_app_names::kClientDisconnectedCallBack,
                            Qt::DirectConnection);
}

// The monitor is asked for at the client's size rounded down to multiples of 8, and a size that
// rounds to nothing still goes to the driver (which refuses it) while the session stays.
TEST(XESAppTest, SessionAsksTheDriverForTheRoundedSize) {
  struct Case {
    int width;
    int height;
    int fps;
    uint32_t sent_width;
    uint32_t sent_height;
  };
  const Case cases[] = {
      {1080, 2340, 60, 1080, 2336}, {1085, 720, 30, 1080, 720}, {5, 720, 30, 0, 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    xo_test::FakeDriver driver;
    QMetaObject::invokeMethod(g_app, xes_app_names::kClientConnectedCallBack, Qt::DirectConnection,
                              Q_ARG(QString, "phone"), Q_ARG(int, c.width), Q_ARG(int, c.height),
                              Q_ARG(int, c.fps));
    EXPECT_TRUE(g_app->connected());
    ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }));
    EXPECT_EQ(driver.messages()[0],
              CreateCommand(c.sent_width, c.sent_height, static_cast<uint32_t>(c.fps)));
    QMetaObject::invokeMethod(g_app, xes_app_names::kClientDisconnectedCallBack,
                              Qt::DirectConnection);
    EXPECT_FALSE(g_app->connected());
    EXPECT_TRUE(g_app->has_server());
    // The session's link went with the session: the driver sees its pipe close.
    EXPECT_TRUE(xo_test::WaitFor([&] { return !driver.open(); }));
  }
}

// A delayed close only closes the client it was started for: when that client leaves by itself
// and another arrives within the second, the newcomer stays.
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

// A second client's hello that the old server takes after a departure and before the restart:
// the restart drops that client, so its queued hello must not make a session (a monitor, audio,
// the announcement withdrawn) that no departure will ever end.
TEST(XESAppTest, HelloRacingADepartureMakesNoSession) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(g_app->has_server());
  const quint16 old_port = g_app->server_port();
  xosp_client::XoSPClient first;
  ASSERT_TRUE(first.ConnectCommand("127.0.0.1", old_port));
  ASSERT_TRUE(first.Hello("first", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));

  // No events are handled meanwhile: the departure is queued first, then the second hello.
  ASSERT_TRUE(first.SendRequest(media_server::kBye));
  ASSERT_TRUE(first.WaitCommandClosed(5000));
  xosp_client::XoSPClient second;
  ASSERT_TRUE(second.ConnectCommand("127.0.0.1", old_port));
  ASSERT_TRUE(second.Hello("second", 640, 480, 30));
  // Answered after the hello's callback has returned.
  ASSERT_TRUE(second.SendRequest(media_server::kEcho));
  Json::Value echo;
  ASSERT_EQ(second.ReadMessage(5000, &echo), xosp_client::ReadStatus::kOk);

  // The departure's restart replaces the server, which drops the second client.
  ASSERT_TRUE(PumpUntil([&] { return second.WaitCommandClosed(1); }));
  PumpFor(200);
  EXPECT_FALSE(g_app->connected()) << "a session on a server that is gone";

  xosp_client::XoSPClient third;
  ASSERT_TRUE(third.ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(third.Hello("third", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));
  third.SendRequest(media_server::kBye);
  EXPECT_TRUE(PumpUntil([] { return !g_app->connected(); }));
}

// The announcement goes to the harness's own system bus, never to this machine's D-Bus and
// avahi-daemon: a listener on the harness's bus path sees the DNS-SD client knock.
TEST(XESAppTest, AnnouncementNeverReachesTheMachinesBus) {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  const std::string path = g_harness->system_bus_path().toStdString();
  ASSERT_EQ(std::string(address), "unix:path=" + path);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The client waits for the bus's answer on this thread: every knock is taken and the
  // connection closed on another one, so each registration fails at once.
  std::atomic<bool> knocked{false};
  std::atomic<bool> done{false};
  std::thread bus([&] {
    while (!done) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      knocked = true;
      ::close(peer);
    }
  });
  g_app->SetBroadcast(true);
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  done = true;
  bus.join();
  ::close(listener);
  ::unlink(path.c_str());
  EXPECT_TRUE(knocked) << "the DNS-SD client went to another bus";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  xes_app_test::XesAppHarness::Options options;
  options.default_font_dpi = false;
  options.ui_resources = false;
  xes_app_test::XesAppHarness harness(options);
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  g_harness = &harness;
  g_app = harness.Start(argc, argv);
  return harness.RunTests();
}
