/*
 * Turns one host payload into a HostCommand. The length is bounded first, and the create decoder
 * is tried before the consumed one. A create request survives only if its size checks out, and its
 * refresh rate is clamped.
 */
#include "driver/host-command.h"

#include <algorithm>

#include "driver/link/driver-link.h"

namespace xo {

uint32_t ClampRefreshRate(uint32_t refresh_rate) {
  return std::min(std::max(refresh_rate, kMinRefreshRate), kMaxRefreshRate);
}

bool IsAcceptableMonitorSize(uint32_t width, uint32_t height, uint32_t pixel_count) {
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and match a
  // pixel_count of 0.
  return IsMonitorSizeMade(width, height) && uint64_t{width} * uint64_t{height} == pixel_count;
}

HostCommand ParseHostCommand(const void* data, int len) {
  HostCommand command;
  if (data == nullptr || len < 4 || len > 20) return command;
  const auto size = static_cast<std::size_t>(len);
  if (const auto create = DecodeCreateMonitorCommand(data, size)) {
    if (!IsAcceptableMonitorSize(create->width, create->height, create->pixel_count)) {
      return command;
    }
    command.kind = HostCommandKind::kCreate;
    command.monitor = {create->width, create->height, ClampRefreshRate(create->refresh_rate)};
  } else if (DecodeFrameConsumedCommand(data, size)) {
    command.kind = HostCommandKind::kConsumed;
  }
  return command;
}

}  // namespace xo
