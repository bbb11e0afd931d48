// Where a virtual display sits on the desktop. Desktop coordinates have the primary display's
// top-left corner at (0, 0); a virtual display is placed right of everything the desktop shows,
// top edges aligned with the primary. The display registry's
// positions and the driver host's place on the X desktop both come from here, so the host program,
// the thumbnail and X agree.
#pragma once

#include <algorithm>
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

// A monitor's part of the desktop (or of the root window: the rules below hold in either).
struct DesktopRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Where a virtual display goes: right of everything `shown` (every other active output and
// monitor, the primary among them), its top edge aligned with the primary's, so it never covers a
// real monitor and the pointer can walk onto it from the right-most one.
inline DesktopPoint PlaceVirtualDisplay(const DesktopRect& primary,
                                        const std::vector<DesktopRect>& shown) {
  int64_t right = int64_t{primary.x} + primary.width;
  for (const DesktopRect& r : shown) right = std::max(right, int64_t{r.x} + r.width);
  return {static_cast<int32_t>(std::min<int64_t>(right, INT32_MAX)), primary.y};
}

// Whether a virtual display at `place` may stay there: it covers none of `others` and touches at
// least one of them along an edge (no gap the pointer cannot cross). With nothing else shown any
// place will do.
inline bool SitsBeside(const DesktopRect& place, const std::vector<DesktopRect>& others) {
  if (others.empty()) return true;
  bool touches = false;
  const int64_t l = place.x, t = place.y, r = l + place.width, b = t + place.height;
  for (const DesktopRect& o : others) {
    const int64_t ol = o.x, ot = o.y, or_ = ol + o.width, ob = ot + o.height;
    if (l < or_ && ol < r && t < ob && ot < b) return false;
    const bool rows = t < ob && ot < b, columns = l < or_ && ol < r;
    if ((rows && (l == or_ || r == ol)) || (columns && (t == ob || b == ot))) touches = true;
  }
  return touches;
}

}  // namespace display
