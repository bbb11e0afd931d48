/*
 * Polls `done` every 2 ms. A condition that already holds returns true at once, whatever the
 * timeout.
 */
#include "tests/support/fake-driver/fake-driver.h"

#include <chrono>

namespace xo_test {

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace xo_test
