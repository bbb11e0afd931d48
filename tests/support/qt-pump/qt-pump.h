// Runs the GUI thread's event queue in tests that have no running event loop: until a condition
// holds (with a deadline), or for a while (for checks that something does NOT happen).
#pragma once

#include <functional>

namespace qt_pump {

enum class PumpMode {
  kEventsOnly,
  // Also runs deleteLater(): outside a running event loop it otherwise waits for ever.
  kWithDeferredDeletes,
};

// Runs the queue until `done` holds; false after `timeout_ms`.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000,
               PumpMode mode = PumpMode::kEventsOnly);

// Runs the queue for `ms`.
void PumpFor(int ms, PumpMode mode = PumpMode::kEventsOnly);

}  // namespace qt_pump
