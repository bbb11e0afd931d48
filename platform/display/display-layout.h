// Where a virtual display sits on the desktop. Desktop coordinates have the primary display's
// top-left corner at (0, 0); a virtual display is placed right of the primary and of the virtual
// displays attached before it (in display order), top edges aligned. The display registry's
// positions and the driver host's place on the X desktop both come from here, so the host program,
// the thumbnail and X agree.
#pragma once

#include <cstdint>
#include <vector>

namespace display {

struct DesktopPoint {
  int32_t x = 0;
  int32_t y = 0;
};

// A monitor of the X desktop as far as choosing the primary goes: its place on the root window,
// whether X flags it primary, and whether the driver host made it (never the primary).
struct MonitorPlace {
  int32_t x = 0;
  int32_t y = 0;
  bool flagged = false;
  bool driver = false;
};

// The primary display among `monitors`: the flagged one, else the one at the root's origin, else
// the first; never one the driver host made. -1 when there is none. The display registry, the
// input injector and the driver host's placement all choose with this, so they agree on it.
inline int PickPrimary(const std::vector<MonitorPlace>& monitors) {
  const int count = static_cast<int>(monitors.size());
  for (int i = 0; i < count; ++i) {
    if (monitors[i].flagged && !monitors[i].driver) return i;
  }
  for (int i = 0; i < count; ++i) {
    if (!monitors[i].driver && monitors[i].x == 0 && monitors[i].y == 0) return i;
  }
  for (int i = 0; i < count; ++i) {
    if (!monitors[i].driver) return i;
  }
  return -1;
}

// `earlier_widths`: desktop widths of the attached virtual displays that come before it.
inline DesktopPoint PlaceVirtualDisplay(uint32_t primary_width,
                                        const std::vector<uint32_t>& earlier_widths) {
  int64_t x = primary_width;
  for (uint32_t w : earlier_widths) x += w;
  if (x > INT32_MAX) x = INT32_MAX;
  return {static_cast<int32_t>(x), 0};
}

}  // namespace display
