#pragma once

#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "UI/winsock-guard.h"
#include "UI/xes-app.h"
#include "tests/support/qt-pump/qt-pump.h"

namespace xes_app_test {

// One XESApp for a whole test binary: it is the process's Qt application. The constructor sets the
// environment every such test needs (a fresh XO_PLATFORM_ROOT with XO_CONFIG_DIR under it, the
// offscreen platform, no DISPLAY, and system and session D-Bus addresses inside the root where
// nothing listens, so the DNS-SD client and Qt never reach this machine's buses or its
// avahi-daemon); a test adds its own variables between the constructor and Start(). GUI thread
// only.
class XesAppHarness final {
 public:
  struct Options {
    // QT_FONT_DPI=96 unless the environment (a DPI variant of the test) already sets one.
    bool default_font_dpi = true;
    // Registers the pictures and style sheets of UI/resources once the application exists.
    bool ui_resources = true;
    // The question before a session: off, so that a client's hello starts its session at once as
    // the tests of the session expect; the tests of the question turn it on themselves.
    bool ask_before_connect = false;
  };

  XesAppHarness();
  explicit XesAppHarness(const Options& options);
  ~XesAppHarness();
  XesAppHarness(const XesAppHarness&) = delete;
  XesAppHarness& operator=(const XesAppHarness&) = delete;

  // The temporary platform root; it lives as long as the harness.
  QString root() const { return root_.path(); }
  // Where the application looks for the system bus: a socket path under root(), absent unless a
  // test listens there.
  QString system_bus_path() const { return root_.path() + "/system-bus"; }

  // Creates the application object and drops its queued Initialize: the start-up work (driver
  // install, DNS-SD service check) is not what these tests are about and must not touch this
  // machine.
  XESApp* Start(int& argc, char** argv);
  // The same with the object `make` returns: a test's own kind of XESApp (one that watches the
  // calls its server makes, say).
  using AppFactory = std::function<std::unique_ptr<XESApp>(int& argc, char** argv)>;
  XESApp* Start(int& argc, char** argv, const AppFactory& make);

  // RUN_ALL_TESTS, then Stop() (before the test's own teardown).
  int RunTests();
  // Destroys the application object.
  void Stop();

 private:
  // The process runs the application object as the program's main does: with SIGPIPE ignored. Its
  // X connections (Xlib writes without MSG_NOSIGNAL) and sockets meet peers that a test stops or
  // ends, and a write to one that went must fail on that connection, not end the test binary.
  WinsockGuard winsock_;
  Options options_;
  QTemporaryDir root_;
  std::unique_ptr<XESApp> app_;
};

// The event pump of the Qt tests, under the names these tests use.
using qt_pump::PumpFor;
using qt_pump::PumpMode;
using qt_pump::PumpUntil;

}  // namespace xes_app_test
