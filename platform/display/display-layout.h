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

// `earlier_widths`: desktop widths of the attached virtual displays that come before it.
inline DesktopPoint PlaceVirtualDisplay(uint32_t primary_width,
                                        const std::vector<uint32_t>& earlier_widths) {
  int64_t x = primary_width;
  for (uint32_t w : earlier_widths) x += w;
  if (x > INT32_MAX) x = INT32_MAX;
  return {static_cast<int32_t>(x), 0};
}

}  // namespace display
