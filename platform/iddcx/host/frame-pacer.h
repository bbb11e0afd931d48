#pragma once

#include <chrono>
#include <cstdint>

namespace iddhost {

// When the next frame of a source that changes on its own time (the X desktop) may be presented:
// as soon as its change is seen while the source changes no faster than the refresh rate, and at
// the refresh rate when it changes faster.
//
// A token bucket that fills at the refresh rate and holds kBurst frames; every frame takes a
// token. With a token at hand a frame goes at once, so a painter at the refresh rate that is not
// in step with it (a little early one frame, late the next, or late once after a stall) is never
// held back, and no delay it ever met comes back. Only a painter faster than the refresh rate
// empties the bucket; its frames then wait for the next token, and half a period at least after
// the frame before, so the changes in between are gathered into one frame. Over any second at most
// the refresh rate + kBurst - 1 frames pass.
//
// Times are the caller's (a steady clock, or a fake one in tests). Not thread-safe: the present
// thread alone uses it.
class FramePacer final {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 2;

  explicit FramePacer(uint32_t refresh_hz);

  // The earliest time a frame whose change was seen at `seen` may be presented: `seen` itself
  // while a token is at hand.
  Clock::time_point EarliestPresent(Clock::time_point seen) const;
  // Takes the token of a frame presented at `when`.
  void Presented(Clock::time_point when);

 private:
  const Clock::duration period_;  // rounded up, so a second never holds one token more
  bool presented_any_ = false;
  // When the bucket is full again if no frame comes before; a token is at hand from kBurst - 1
  // periods before that on.
  Clock::time_point theoretical_arrival_{};
  Clock::time_point last_{};
};

}  // namespace iddhost
