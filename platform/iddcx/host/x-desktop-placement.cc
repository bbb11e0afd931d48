#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/display/display-layout.h"
#include "platform/display/display-registry.h"
#include "platform/display/x-desktop-names.h"
#include "platform/display/x-errors.h"
#include "platform/display/x-lock.h"
#include "platform/iddcx/host/x-desktop.h"

// Where on the X screen the driver host puts a virtual monitor, and keeping it there when the user
// changes the layout.

namespace iddhost {
namespace {

display::DesktopRect ToRect(const XRegion& r) { return {r.x, r.y, r.width, r.height}; }

std::vector<display::DesktopRect> ToRects(const std::vector<XRegion>& regions) {
  std::vector<display::DesktopRect> rects;
  for (const XRegion& r : regions) rects.push_back(ToRect(r));
  return rects;
}

}  // namespace

std::optional<XDesktop::Layout> XDesktop::LayoutLocked(const Entry* skip) {
  Display* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (res == nullptr) return std::nullopt;
  const RROutput primary = XRRGetOutputPrimary(dpy, root);
  // The outputs that show a picture, the primary chosen from them by the rule the display
  // registry and the input injector use (never one of the driver host's).
  Layout layout;
  std::vector<display::MonitorPlace> places;
  std::vector<XRegion> shown;
  for (int i = 0; i < res->noutput; ++i) {
    if (skip != nullptr && skip->output == res->outputs[i]) continue;
    XRROutputInfo* output = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (output == nullptr) continue;
    if (output->crtc != 0) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, output->crtc)) {
        if (crtc->mode != 0) {
          shown.push_back(XRegion{crtc->x, crtc->y, crtc->width, crtc->height});
          places.push_back({crtc->x, crtc->y, res->outputs[i] == primary,
                            display::IsOwnXOutput(dpy, res->outputs[i])});
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(res);
  const int picked = display::PickPrimary(places);
  if (picked >= 0) {
    layout.primary = shown[static_cast<size_t>(picked)];
  } else {
    int width = 0, height = 0;
    if (!RootSizeLocked(&width, &height)) return std::nullopt;
    layout.primary = XRegion{0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  }
  layout.others = shown;
  // Monitors declared without outputs (the driver hosts' over a grown screen, and any other
  // client's) take room too.
  int count = 0;
  if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count)) {
    for (int i = 0; i < count; ++i) {
      if (monitors[i].noutput != 0 || monitors[i].width <= 0 || monitors[i].height <= 0) continue;
      if (skip != nullptr && skip->monitor == monitors[i].name) continue;
      layout.others.push_back(XRegion{monitors[i].x, monitors[i].y,
                                      static_cast<uint32_t>(monitors[i].width),
                                      static_cast<uint32_t>(monitors[i].height)});
    }
    XRRFreeMonitors(monitors);
  }
  return layout;
}

bool XDesktop::RootSizeLocked(int* width, int* height) const {
  Display* dpy = static_cast<Display*>(display_);
  Window root = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth)) {
    return false;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

XRegion XDesktop::PlaceLocked(const Layout& layout, uint32_t width, uint32_t height) {
  const display::DesktopPoint place =
      display::PlaceVirtualDisplay(ToRect(layout.primary), ToRects(layout.others));
  return XRegion{place.x, place.y, width, height};
}

void XDesktop::FollowLayout() {
  std::lock_guard<std::mutex> lock(mu_);
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (display_ == nullptr) return;
  for (auto& [name, entry] : entries_) FollowEntryLocked(name, &entry);
}

void XDesktop::FollowEntryLocked(const std::string& name, Entry* entry) {
  Display* dpy = static_cast<Display*>(display_);
  if (display::IsXConnectionLost(dpy)) return;
  const Window root = DefaultRootWindow(dpy);
  // Where X has it now.
  std::optional<XRegion> now;
  RRMode mode = 0;
  Rotation rotation = RR_Rotate_0;
  RRCrtc crtc_id = 0;
  if (entry->kind == display::kSourceXOutput) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    if (res == nullptr) return;
    if (XRROutputInfo* output = XRRGetOutputInfo(dpy, res, entry->output)) {
      if (output->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, output->crtc)) {
          if (crtc->mode != 0) {
            now = XRegion{crtc->x, crtc->y, crtc->width, crtc->height};
            mode = crtc->mode;
            rotation = crtc->rotation;
            crtc_id = output->crtc;
          }
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(res);
  } else if (entry->kind == display::kSourceXMonitor) {
    // The declared monitor keeps its place; what may have changed is the screen under it.
    now = entry->region;
  }
  if (!now) return;  // switched off by the user: it stays off until the user switches it on
  // The phone's monitor has the phone's size: another mode given to its output (switched off and
  // on with --auto, a resolution picked in a settings dialog, a rotation) is replaced by its own
  // again, and a place beside the others is kept at that size.
  const bool other_mode =
      entry->kind == display::kSourceXOutput &&
      (now->width != entry->region.width || now->height != entry->region.height);
  if (other_mode) {
    now->width = entry->region.width;
    now->height = entry->region.height;
    mode = entry->mode;
    rotation = RR_Rotate_0;
  }
  const std::optional<Layout> layout = LayoutLocked(entry);
  if (!layout) return;
  int screen_w = 0, screen_h = 0;
  if (!RootSizeLocked(&screen_w, &screen_h)) return;
  const bool on_screen =
      entry->kind != display::kSourceXMonitor ||
      (int64_t{now->x} + now->width <= screen_w && int64_t{now->y} + now->height <= screen_h);
  const bool beside = on_screen && display::SitsBeside(ToRect(*now), ToRects(layout->others));
  if (beside && !other_mode) {
    entry->region = *now;
    return;
  }
  XRegion target = PlaceLocked(*layout, now->width, now->height);
  if (beside) target = *now;
  if (on_screen && !other_mode && target.x == now->x && target.y == now->y) {
    // Already where the rule puts it, though it touches nothing (the right-most monitor lies
    // below or above the primary's row): placing it there again would change nothing.
    entry->region = *now;
    return;
  }
  bool ok = GrowScreenLocked(target);
  if (ok && entry->kind == display::kSourceXOutput) {
    RROutput output = entry->output;
    // The user may have taken the mode off the output; adding one it has is no error.
    if (other_mode) XRRAddOutputMode(dpy, output, mode);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    ok = res != nullptr && XRRSetCrtcConfig(dpy, res, crtc_id, CurrentTime, target.x, target.y,
                                            mode, rotation, &output, 1) == RRSetConfigSuccess;
    if (res != nullptr) XRRFreeScreenResources(res);
    ok = display::SyncXErrors(dpy) == 0 && ok;
  } else if (ok) {
    entry->region = target;
    ok = DeclareMonitorLocked(*entry);
  }
  if (!ok) {
    std::fprintf(stderr, "xo-idd-host: cannot place %s beside the other monitors again\n",
                 name.c_str());
    return;
  }
  entry->region = target;
  FitScreenLocked();
  std::fprintf(stderr, "xo-idd-host: %s %s at %ux%u+%d+%d\n", name.c_str(),
               other_mode ? "given its own mode again" : "placed again", target.width,
               target.height, target.x, target.y);
}

}  // namespace iddhost
