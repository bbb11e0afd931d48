/*
 * Polls a condition between short rounds of event processing until it holds or a steady-clock
 * deadline passes; PumpFor passes a condition that never holds, so it runs out the full time.
 */
#include "tests/support/qt-pump/qt-pump.h"

#include <QCoreApplication>
#include <QEvent>
#include <chrono>
#include <thread>

namespace qt_pump {

bool PumpUntil(const std::function<bool()>& done, int timeout_ms, PumpMode mode) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is checked before the deadline, so one that already holds returns true even with
  // a timeout of 0.
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // Each round processes events for at most 10 ms.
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

}  // namespace qt_pump
