/*
 * Stores each restart's start time (end plus pause) and drops those older than kRestartWindow;
 * each one still kept doubles the pause, so two kept give 250 ms × 4 = 1000 ms.
 */
#include "platform/devcon/restart-limit.h"

namespace devcon {

std::optional<std::chrono::milliseconds> RestartLimit::PauseAfterEnd(Clock::time_point now) {
  while (!restarts_.empty() && now - restarts_.front() > kRestartWindow) restarts_.pop_front();
  if (static_cast<int>(restarts_.size()) >= kMaxRestartsPerWindow) return std::nullopt;
  const std::chrono::milliseconds pause = kFirstRestartDelay * (1 << restarts_.size());
  restarts_.push_back(now + pause);
  return pause;
}

}  // namespace devcon
