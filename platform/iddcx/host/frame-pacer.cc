#include "platform/iddcx/host/frame-pacer.h"

#include <algorithm>

namespace iddhost {
namespace {

FramePacer::Clock::duration PeriodOf(uint32_t refresh_hz) {
  const auto second = std::chrono::duration_cast<FramePacer::Clock::duration>(
      std::chrono::seconds(1));
  const FramePacer::Clock::rep hz = refresh_hz == 0 ? 1 : refresh_hz;
  return FramePacer::Clock::duration((second.count() + hz - 1) / hz);
}

}  // namespace

FramePacer::FramePacer(uint32_t refresh_hz) : period_(PeriodOf(refresh_hz)) {}

FramePacer::Clock::time_point FramePacer::EarliestPresent(Clock::time_point seen) const {
  if (!presented_any_) return seen;
  const Clock::time_point token = theoretical_arrival_ - (kBurst - 1) * period_;
  if (seen >= token) return seen;
  return std::max(token, last_ + period_ / 2);
}

void FramePacer::Presented(Clock::time_point when) {
  theoretical_arrival_ =
      (presented_any_ ? std::max(theoretical_arrival_, when) : when) + period_;
  presented_any_ = true;
  last_ = when;
}

}  // namespace iddhost
