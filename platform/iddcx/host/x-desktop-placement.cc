#include "platform/iddcx/host/x-desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <vector>

#include "platform/display/display-layout.h"
#include "platform/iddcx/host/x-randr-modes.h"

// Where on the X screen the driver host puts a virtual monitor.

namespace iddhost {

std::optional<XRegion> XDesktop::PrimaryLocked() {
  Display* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (res == nullptr) return std::nullopt;
  const RROutput primary = XRRGetOutputPrimary(dpy, root);
  // The outputs that show a picture, chosen from by the rule the display registry and the input
  // injector use.
  std::vector<XRegion> shown;
  std::vector<display::MonitorPlace> places;
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (output == nullptr) continue;
    if (output->crtc != 0) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, output->crtc)) {
        if (crtc->mode != 0) {
          shown.push_back(XRegion{crtc->x, crtc->y, crtc->width, crtc->height});
          places.push_back(
              {crtc->x, crtc->y, res->outputs[i] == primary, IsOwnMode(res, crtc->mode)});
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
  }
  std::optional<XRegion> found;
  if (const int picked = display::PickPrimary(places); picked >= 0) {
    found = shown[static_cast<size_t>(picked)];
  }
  XRRFreeScreenResources(res);
  if (!found) {
    const int screen = DefaultScreen(dpy);
    found = XRegion{0, 0, static_cast<uint32_t>(DisplayWidth(dpy, screen)),
                    static_cast<uint32_t>(DisplayHeight(dpy, screen))};
  }
  return found;
}

}  // namespace iddhost
