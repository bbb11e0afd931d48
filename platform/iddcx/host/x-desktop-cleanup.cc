#include "platform/iddcx/host/x-desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>

#include "platform/display/display-registry.h"
#include "platform/display/x-desktop-names.h"
#include "platform/display/x-lock.h"
#include "platform/iddcx/host/x-errors.h"
#include "platform/iddcx/host/x-randr-modes.h"

// How the driver host takes off the X screen what it made: one monitor's entry, the leftovers of
// an earlier run, and the screen's grown size.

namespace iddhost {

void XDesktop::CleanUpLocked() {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  Display* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  int removed = 0;
  if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
    for (int i = 0; i < res->ncrtc; ++i) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, res->crtcs[i]);
      if (crtc == nullptr) continue;
      if (crtc->mode != 0 && IsOwnMode(res, crtc->mode)) {
        XRRSetCrtcConfig(dpy, res, res->crtcs[i], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
        ++removed;
      }
      XRRFreeCrtcInfo(crtc);
    }
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* output = XRRGetOutputInfo(dpy, res, res->outputs[i]);
      if (output == nullptr) continue;
      for (int m = 0; m < output->nmode; ++m) {
        if (IsOwnMode(res, output->modes[m]))
          XRRDeleteOutputMode(dpy, res->outputs[i], output->modes[m]);
      }
      XRRFreeOutputInfo(output);
    }
    for (int i = 0; i < res->nmode; ++i) {
      if (display::IsXoDesktopName(res->modes[i].name)) {
        XRRDestroyMode(dpy, res->modes[i].id);
        ++removed;
      }
    }
    XRRFreeScreenResources(res);
  }
  int major = 0, minor = 0;
  XRRQueryVersion(dpy, &major, &minor);
  if (major > 1 || minor >= 5) {
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, False, &count)) {
      for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(dpy, monitors[i].name);
        if (display::IsXoDesktopName(name)) {
          XRRDeleteMonitor(dpy, root, monitors[i].name);
          ++removed;
        }
        if (name != nullptr) XFree(name);
      }
      XRRFreeMonitors(monitors);
    }
  }
  SyncXErrors(dpy);
  if (removed > 0) {
    std::fprintf(stderr, "xo-idd-host: removed %d leftovers of an earlier run from %s\n", removed,
                 display_name_.c_str());
  }
  RestoreScreenLocked();
}

void XDesktop::HideLocked(const Entry& entry) {
  Display* dpy = static_cast<Display*>(display_);
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (dpy == nullptr || IsXConnectionLost(dpy)) return;
  const Window root = DefaultRootWindow(dpy);
  if (entry.kind == display::kSourceXOutput) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
      XRRSetCrtcConfig(dpy, res, entry.crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
      XRRFreeScreenResources(res);
    }
    if (entry.mode != 0) {
      XRRDeleteOutputMode(dpy, entry.output, entry.mode);
      XRRDestroyMode(dpy, entry.mode);
    }
  } else if (entry.kind == display::kSourceXMonitor && entry.monitor != 0) {
    XRRDeleteMonitor(dpy, root, entry.monitor);
  }
  SyncXErrors(dpy);
}

void XDesktop::RestoreScreenLocked() {
  Display* dpy = static_cast<Display*>(display_);
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (!state_.has_screen || dpy == nullptr || IsXConnectionLost(dpy)) return;
  const Window root = DefaultRootWindow(dpy);
  // Never smaller than what the other outputs still show.
  int width = state_.width, height = state_.height;
  if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
    for (int i = 0; i < res->ncrtc; ++i) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, res->crtcs[i])) {
        if (crtc->mode != 0) {
          width = std::max(width, crtc->x + static_cast<int>(crtc->width));
          height = std::max(height, crtc->y + static_cast<int>(crtc->height));
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeScreenResources(res);
  }
  XRRSetScreenSize(dpy, root, width, height, std::max(state_.mm_width, 1),
                   std::max(state_.mm_height, 1));
  if (SyncXErrors(dpy) != 0) {
    std::fprintf(stderr, "xo-idd-host: cannot give %s its size %dx%d back\n", display_name_.c_str(),
                 width, height);
  }
  state_.has_screen = false;
  SaveState();
}

}  // namespace iddhost
