#pragma once

#include <cstdint>

namespace xo {

// The driver's reading of one host payload (the pipe framing has already been removed). Pure
// functions, so the checks can be tested without a pipe.

enum class HostCommandKind {
  kInvalid,  // the pipe is closed
  kCreate,   // a checked monitor request in `monitor`
  kConsumed,
};

struct MonitorRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 0;  // clamped to kMinRefreshRate..kMaxRefreshRate
};

struct HostCommand {
  HostCommandKind kind = HostCommandKind::kInvalid;
  MonitorRequest monitor;
};

// Clamps a requested refresh rate (read unsigned, so -1 is 4294967295) to 30..60 Hz.
uint32_t ClampRefreshRate(uint32_t refresh_rate);

// Accepts a monitor of width x height when the driver makes that size (IsMonitorSizeMade) and the
// exact product equals pixel_count.
bool IsAcceptableMonitorSize(uint32_t width, uint32_t height, uint32_t pixel_count);

// Type 1 with 20 bytes, or type 2 with 4 bytes; anything else (including any length outside
// 4..20) is kInvalid.
HostCommand ParseHostCommand(const void* data, int len);

}  // namespace xo
