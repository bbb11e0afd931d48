#include "driver/host-command.h"

#include <algorithm>
#include <cstring>

#include "driver/link/driver-link.h"

namespace xo {
namespace {

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

uint32_t ClampRefreshRate(uint32_t refresh_rate) {
  return std::min(std::max(refresh_rate, kMinRefreshRate), kMaxRefreshRate);
}

bool IsAcceptableMonitorSize(uint32_t width, uint32_t height, uint32_t pixel_count) {
  if (width == 0 || height == 0) return false;
  const uint64_t product = uint64_t{width} * uint64_t{height};
  return product == pixel_count && product <= kMaxMonitorPixels;
}

HostCommand ParseHostCommand(const void* data, int len) {
  HostCommand command;
  if (data == nullptr || len < 4 || len > 20) return command;
  const auto* p = static_cast<const uint8_t*>(data);
  const uint32_t type = ReadLe32(p);
  if (type == static_cast<uint32_t>(kCreateMonitor) && len == 20) {
    const uint32_t width = ReadLe32(p + 4);
    const uint32_t height = ReadLe32(p + 8);
    const uint32_t pixel_count = ReadLe32(p + 12);
    const uint32_t refresh_rate = ReadLe32(p + 16);
    if (!IsAcceptableMonitorSize(width, height, pixel_count)) return command;
    command.kind = HostCommandKind::kCreateMonitor;
    command.monitor = {width, height, ClampRefreshRate(refresh_rate)};
  } else if (type == static_cast<uint32_t>(kFrameConsumed) && len == 4) {
    command.kind = HostCommandKind::kFrameConsumed;
  }
  return command;
}

}  // namespace xo
