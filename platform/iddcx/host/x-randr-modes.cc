/*
 * Builds CVT reduced-blanking mode timings for a monitor's size and refresh, and finds modes in
 * screen resources by id, recognising the host's own by their tagged name.
 */
#include "platform/iddcx/host/x-randr-modes.h"

#include <algorithm>
#include <cmath>

#include "platform/display/x-desktop-names.h"

namespace iddhost {
namespace {

int VsyncLines(uint32_t w, uint32_t h) {
  // Matches the aspect ratio in either orientation by cross-multiplying, so 1080x1920 counts as
  // 16:9 just as 1920x1080 does.
  auto is = [&](uint32_t a, uint32_t b) { return w * b == h * a || h * b == w * a; };
  if (is(4, 3)) return 4;
  if (is(16, 9)) return 5;
  if (is(16, 10)) return 6;
  if (is(5, 4) || is(15, 9)) return 7;
  return 10;
}

}  // namespace

XRRModeInfo CvtReducedBlanking(uint32_t w, uint32_t h, uint32_t hz, const std::string& name) {
  constexpr double kMinVblankUs = 460.0;
  constexpr uint32_t kHBlank = 160, kHSync = 32, kHFrontPorch = 48;
  constexpr uint32_t kVFrontPorch = 3, kMinVBackPorch = 6;
  const uint32_t vsync = static_cast<uint32_t>(VsyncLines(w, h));
  // Example, 1920x1080 at 60 Hz: 5 sync lines; line_us = (16666.7 - 460) / 1080 ≈ 15.006; vblank =
  // 30 + 1 = 31, above the floor 3 + 5 + 6 = 14; vTotal is 1111 and hTotal is 2080.
  const double line_us = (1000000.0 / hz - kMinVblankUs) / h;
  uint32_t vblank = static_cast<uint32_t>(kMinVblankUs / line_us) + 1;
  vblank = std::max(vblank, kVFrontPorch + vsync + kMinVBackPorch);
  XRRModeInfo mode{};
  mode.width = w;
  mode.height = h;
  mode.hSyncStart = w + kHFrontPorch;
  mode.hSyncEnd = mode.hSyncStart + kHSync;
  mode.hTotal = w + kHBlank;
  mode.vSyncStart = h + kVFrontPorch;
  mode.vSyncEnd = mode.vSyncStart + vsync;
  mode.vTotal = h + vblank;
  const double clock = static_cast<double>(hz) * mode.hTotal * mode.vTotal;
  // The clock is rounded down to a 250 kHz step: 60 x 2080 x 1111 = 138652800 becomes 138500000,
  // so the real refresh comes out slightly below hz (about 59.93).
  mode.dotClock = static_cast<unsigned long>(std::floor(clock / 250000.0) * 250000.0);
  mode.modeFlags = RR_HSyncPositive | RR_VSyncNegative;
  mode.name = const_cast<char*>(name.c_str());
  mode.nameLength = static_cast<unsigned int>(name.size());
  return mode;
}

const XRRModeInfo* FindMode(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i) {
    if (res->modes[i].id == id) return &res->modes[i];
  }
  return nullptr;
}

bool IsOwnMode(const XRRScreenResources* res, RRMode id) {
  const XRRModeInfo* mode = FindMode(res, id);
  return mode != nullptr && display::IsOwnXDesktopName(mode->name);
}

}  // namespace iddhost
