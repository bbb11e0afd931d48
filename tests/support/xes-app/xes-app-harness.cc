#include "tests/support/xes-app/xes-app-harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QEvent>
#include <chrono>
#include <thread>

#include "UI/resources/ui-resources.h"

namespace xes_app_test {

XesAppHarness::XesAppHarness() : XesAppHarness(Options()) {}

XesAppHarness::XesAppHarness(const Options& options) : options_(options) {
  setenv("XO_PLATFORM_ROOT", root_.path().toUtf8().constData(), 1);
  setenv("XO_CONFIG_DIR", (root_.path() + "/config").toUtf8().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (options_.default_font_dpi && qEnvironmentVariableIsEmpty("QT_FONT_DPI")) {
    setenv("QT_FONT_DPI", "96", 1);
  }
  unsetenv("DISPLAY");
}

XesAppHarness::~XesAppHarness() = default;

XESApp* XesAppHarness::Start(int& argc, char** argv) {
  app_ = std::make_unique<XESApp>(argc, argv);
  QCoreApplication::removePostedEvents(app_.get(), QEvent::MetaCall);
  if (options_.ui_resources) InitUiResources();
  return app_.get();
}

int XesAppHarness::RunTests() {
  const int result = RUN_ALL_TESTS();
  app_.reset();
  return result;
}

bool PumpUntil(const std::function<bool()>& done, int timeout_ms, PumpMode mode) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (mode == PumpMode::kWithDeferredDeletes) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void PumpFor(int ms, PumpMode mode) {
  PumpUntil([] { return false; }, ms, mode);
}

}  // namespace xes_app_test
