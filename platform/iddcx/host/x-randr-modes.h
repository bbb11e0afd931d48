// The RandR modes the driver host makes for a virtual monitor (CVT reduced-blanking timings, as
// a monitor of that size and refresh would report) and how it finds them on the screen again.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <string>

namespace iddhost {

// `name` must outlive the result (the mode keeps a pointer to its characters).
XRRModeInfo CvtReducedBlanking(uint32_t w, uint32_t h, uint32_t hz, const std::string& name);
const XRRModeInfo* FindMode(const XRRScreenResources* res, RRMode id);
// Whether mode `id` is one the driver host made.
bool IsOwnMode(const XRRScreenResources* res, RRMode id);

}  // namespace iddhost
