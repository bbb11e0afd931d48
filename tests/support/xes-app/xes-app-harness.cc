/*
 * Sets up the process environment for a Qt test binary in the constructor, before any Qt object
 * exists, so the application built later by Start() finds its paths, platform and D-Bus addresses
 * inside a fresh temporary root. Start() creates the application through a factory, drops its
 * queued start-up call and applies the options; RunTests() runs every registered test and then
 * destroys the application through Stop().
 */
#include "tests/support/xes-app/xes-app-harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEvent>
#include <cerrno>
#include <cstring>

#include "UI/resources/ui-resources.h"

namespace xes_app_test {

XesAppHarness::XesAppHarness() : XesAppHarness(Options()) {}

XesAppHarness::XesAppHarness(const Options& options) : options_(options) {
  // The third argument 1 overwrites any value inherited from the calling shell, so a developer's
  // own settings cannot reach the test.
  setenv("XO_PLATFORM_ROOT", root_.path().toUtf8().constData(), 1);
  setenv("XO_CONFIG_DIR", (root_.path() + "/config").toUtf8().constData(), 1);
  // A runtime folder of the process's own: what the program keeps there (the thumbnail file) is
  // never shared with a test running beside it. Made as a login session's is, mode 0700.
  const QString runtime = root_.path() + "/runtime";
  // A folder that already exists counts as success; any other failure records a non-fatal test
  // failure and leaves XDG_RUNTIME_DIR unset.
  if (::mkdir(runtime.toUtf8().constData(), 0700) == 0 || errno == EEXIST) {
    setenv("XDG_RUNTIME_DIR", runtime.toUtf8().constData(), 1);
  } else {
    ADD_FAILURE() << "cannot make " << runtime.toStdString() << ": " << std::strerror(errno);
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (options_.default_font_dpi && qEnvironmentVariableIsEmpty("QT_FONT_DPI")) {
    setenv("QT_FONT_DPI", "96", 1);
  }
  unsetenv("DISPLAY");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + system_bus_path()).toUtf8().constData(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS",
         ("unix:path=" + root_.path() + "/session-bus").toUtf8().constData(), 1);
}

XesAppHarness::~XesAppHarness() = default;

XESApp* XesAppHarness::Start(int& argc, char** argv) {
  return Start(argc, argv, [](int& app_argc, char** app_argv) {
    return std::make_unique<XESApp>(app_argc, app_argv);
  });
}

XESApp* XesAppHarness::Start(int& argc, char** argv, const AppFactory& make) {
  app_ = make(argc, argv);
  QCoreApplication::removePostedEvents(app_.get(), QEvent::MetaCall);
  app_->ask_before_connect_ = options_.ask_before_connect;
  if (options_.ui_resources) InitUiResources();
  return app_.get();
}

int XesAppHarness::RunTests() {
  const int result = RUN_ALL_TESTS();
  Stop();
  return result;
}

void XesAppHarness::Stop() { app_.reset(); }

}  // namespace xes_app_test
