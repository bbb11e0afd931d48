/*
 * Turns the two pacing rules into times: EarliestPresent only reads state, and Presented must be
 * called for each frame actually shown so that both the bucket and the one-second window count it.
 */
#include "platform/iddcx/host/frame-pacer.h"

#include <algorithm>

namespace iddhost {
namespace {

constexpr FramePacer::Clock::duration kSecond =
    std::chrono::duration_cast<FramePacer::Clock::duration>(std::chrono::seconds(1));

// One second divided by `per_second`, rounded up, so a second never holds one more.
FramePacer::Clock::duration PeriodOf(uint32_t per_second) {
  // A zero rate counts as one, so the period is a whole second; for example, 1000 ticks over 3
  // rounds up to 334.
  const FramePacer::Clock::rep n = per_second == 0 ? 1 : per_second;
  return FramePacer::Clock::duration((kSecond.count() + n - 1) / n);
}

}  // namespace

FramePacer::FramePacer(uint32_t refresh_hz)
    : most_per_second_(std::max<uint32_t>(refresh_hz, 1) + 1),
      period_(PeriodOf(refresh_hz)),
      token_period_(PeriodOf(most_per_second_)) {}

FramePacer::Clock::time_point FramePacer::EarliestPresent(Clock::time_point seen) const {
  if (!presented_any_) return seen;
  Clock::time_point at = seen;
  const Clock::time_point token = theoretical_arrival_ - (kBurst - 1) * token_period_;
  if (seen < token) at = std::max(token, last_frames_.back() + period_ / 2);
  if (last_frames_.size() == most_per_second_) at = std::max(at, last_frames_.front() + kSecond);
  return at;
}

void FramePacer::Presented(Clock::time_point when) {
  // Clamping to `when` means an idle stretch cannot bank more tokens than the bucket holds.
  theoretical_arrival_ =
      (presented_any_ ? std::max(theoretical_arrival_, when) : when) + token_period_;
  presented_any_ = true;
  last_frames_.push_back(when);
  if (last_frames_.size() > most_per_second_) last_frames_.pop_front();
}

}  // namespace iddhost
