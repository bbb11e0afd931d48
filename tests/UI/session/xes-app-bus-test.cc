// The application object's announcement, in-process with the real DNS-SD client library: the
// test harness gives it buses of its own, so it never reaches this machine's D-Bus or avahi-daemon.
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

#include "UI/xes-app.h"
#include "tests/support/xes-app/xes-app-harness.h"

namespace {

XESApp* g_app = nullptr;
xes_app_test::XesAppHarness* g_harness = nullptr;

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
