#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace iddhost {

// When the next frame of a source that changes on its own time (the X desktop) may be presented:
// as soon as its change is seen while the source changes no faster than the refresh rate, and at
// the refresh rate when it changes faster.
//
// Two rules. A token bucket paces a fast painter evenly: it fills at one frame a second more than
// the refresh rate and holds kBurst frames; every frame takes a token, and with a token at hand a
// frame goes at once, so a painter at the refresh rate that is not in step with it (a little early
// one frame, late the next) is never held back. When the bucket is empty a frame waits for the
// next token, and half a period at least after the frame before, and the changes in between are
// gathered into it. Since the bucket fills a little faster than a painter at the refresh rate
// takes from it, a deficit that a burst of late paints left (a painter catching up after a stall)
// drains within a second or so instead of delaying every later frame. And a hard cap: at most the
// refresh rate + 1 frames in any second, so a frame waits for the oldest of the last refresh
// rate + 1 frames to be a second old; only a painter faster than the refresh rate meets it.
//
// Times are the caller's (a steady clock, or a fake one in tests). Not thread-safe: the present
// thread alone uses it.
class FramePacer final {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 2;

  explicit FramePacer(uint32_t refresh_hz);

  // The earliest time a frame whose change was seen at `seen` may be presented: `seen` itself
  // while a token is at hand and the last second holds no more than the refresh rate's frames.
  Clock::time_point EarliestPresent(Clock::time_point seen) const;
  // Notes a frame presented at `when`.
  void Presented(Clock::time_point when);

 private:
  const uint32_t most_per_second_;      // the refresh rate + 1
  const Clock::duration period_;        // of the refresh rate
  const Clock::duration token_period_;  // of the bucket's rate, rounded up
  bool presented_any_ = false;
  // When the bucket is full again if no frame comes before; a token is at hand from kBurst - 1
  // token periods before that on.
  Clock::time_point theoretical_arrival_{};
  std::deque<Clock::time_point> last_frames_;  // the latest most_per_second_ frames, oldest first
};

}  // namespace iddhost
