// How often devcon's supervisor starts a driver host again that keeps ending, as the OS restarts a
// crashed driver host process: after a pause that doubles with each restart, at most
// kMaxRestartsPerWindow times within kRestartWindow; the next end within it is one too many.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace devcon {

inline constexpr std::chrono::milliseconds kFirstRestartDelay{250};
inline constexpr int kMaxRestartsPerWindow = 4;
inline constexpr std::chrono::seconds kRestartWindow{60};

// The restarts of one supervisor's hosts. The caller says when each end happened, so the rule
// holds on whatever clock it is given.
class RestartLimit final {
 public:
  using Clock = std::chrono::steady_clock;

  // The host ended at `now`: the pause before it starts again (the restart then counts from the
  // pause's end), or nullopt when this end is one too many for the window.
  std::optional<std::chrono::milliseconds> PauseAfterEnd(Clock::time_point now);
  // The restarts within the window before the last end.
  int restarts_in_window() const { return static_cast<int>(restarts_.size()); }

 private:
  std::deque<Clock::time_point> restarts_;
};

}  // namespace devcon
