#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display/display-registry.h"
#include "platform/display/x-desktop-names.h"
#include "platform/display/x-errors.h"
#include "platform/display/x-lock.h"
#include "platform/iddcx/host/x-desktop.h"
#include "platform/iddcx/host/x-randr-modes.h"

// How the driver host takes off the X screen what it made: one monitor's entry, the leftovers of
// an earlier run, and the screen's grown size.

namespace iddhost {
namespace {

// The output at the root's origin, else the first active one: who gets the primary flag back when
// it was on an output the driver host switches off and the output before is not known.
RROutput FallbackPrimary(Display* dpy, XRRScreenResources* res, RROutput leaving) {
  RROutput first = 0;
  for (int i = 0; i < res->noutput; ++i) {
    if (res->outputs[i] == leaving) continue;
    XRROutputInfo* output = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (output == nullptr) continue;
    if (output->crtc != 0 && !display::IsOwnXOutput(dpy, res->outputs[i])) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, output->crtc)) {
        if (crtc->mode != 0) {
          if (first == 0) first = res->outputs[i];
          if (crtc->x == 0 && crtc->y == 0) first = res->outputs[i];
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
  }
  return first;
}

// Takes the driver host's output out: the primary flag back to `before` (or the output at the
// origin), switched off, no longer marked as showing a monitor (it stays marked as lit once).
void SwitchOffOutput(Display* dpy, XRRScreenResources* res, RROutput output, RRCrtc crtc,
                     RROutput before) {
  const Window root = DefaultRootWindow(dpy);
  if (XRRGetOutputPrimary(dpy, root) == output) {
    if (before == 0 || before == output) before = FallbackPrimary(dpy, res, output);
    XRRSetOutputPrimary(dpy, root, before);
  }
  if (crtc != 0) XRRSetCrtcConfig(dpy, res, crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
  const Atom owner = XInternAtom(dpy, display::kXOwnerProperty, True);
  if (owner != None) XRRDeleteOutputProperty(dpy, output, owner);
}

}  // namespace

void XDesktop::CleanUpLocked() {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  Display* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  int removed = 0;
  std::vector<XRegion> gone;  // where the monitors that were still shown were
  // Only what this owner's driver host made: another's (another user, another state folder) is
  // alive and stays.
  if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* output = XRRGetOutputInfo(dpy, res, res->outputs[i]);
      if (output == nullptr) continue;
      bool own_mode = false;
      if (output->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, output->crtc)) {
          own_mode = crtc->mode != 0 && IsOwnMode(res, crtc->mode);
          if (own_mode) gone.push_back(XRegion{crtc->x, crtc->y, crtc->width, crtc->height});
          XRRFreeCrtcInfo(crtc);
        }
      }
      if (own_mode || display::IsOwnXOutput(dpy, res->outputs[i])) {
        SwitchOffOutput(dpy, res, res->outputs[i], own_mode ? output->crtc : 0, 0);
        ++removed;
      }
      for (int m = 0; m < output->nmode; ++m) {
        if (IsOwnMode(res, output->modes[m]))
          XRRDeleteOutputMode(dpy, res->outputs[i], output->modes[m]);
      }
      XRRFreeOutputInfo(output);
    }
    for (int i = 0; i < res->nmode; ++i) {
      if (display::IsOwnXDesktopName(res->modes[i].name)) {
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
        if (display::IsOwnXDesktopName(name)) {
          XRRDeleteMonitor(dpy, root, monitors[i].name);
          ++removed;
        }
        if (name != nullptr) XFree(name);
      }
      XRRFreeMonitors(monitors);
    }
  }
  display::SyncXErrors(dpy);
  for (const XRegion& region : gone) CloseGapLocked(region);
  if (removed > 0) {
    std::fprintf(stderr, "xo-idd-host: removed %d leftovers of an earlier run from %s\n", removed,
                 display_name_.c_str());
  }
  RestoreScreenLocked(removed == 0);
}

std::optional<XRegion> XDesktop::HideLocked(const Entry& entry) {
  Display* dpy = static_cast<Display*>(display_);
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (dpy == nullptr || display::IsXConnectionLost(dpy)) return std::nullopt;
  const Window root = DefaultRootWindow(dpy);
  std::optional<XRegion> was;
  if (entry.kind == display::kSourceXOutput) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
      // The user may have moved it to another CRTC: the one it has now is switched off.
      RRCrtc crtc = 0;
      if (XRROutputInfo* output = XRRGetOutputInfo(dpy, res, entry.output)) {
        crtc = output->crtc;
        XRRFreeOutputInfo(output);
      }
      if (XRRCrtcInfo* info = crtc != 0 ? XRRGetCrtcInfo(dpy, res, crtc) : nullptr) {
        if (info->mode != 0) was = XRegion{info->x, info->y, info->width, info->height};
        XRRFreeCrtcInfo(info);
      }
      SwitchOffOutput(dpy, res, entry.output, crtc, entry.primary_before);
      XRRFreeScreenResources(res);
    }
    if (entry.mode != 0) {
      XRRDeleteOutputMode(dpy, entry.output, entry.mode);
      XRRDestroyMode(dpy, entry.mode);
    }
  } else if (entry.kind == display::kSourceXMonitor && entry.monitor != 0) {
    XRRDeleteMonitor(dpy, root, entry.monitor);
    was = entry.region;
  }
  display::SyncXErrors(dpy);
  return was;
}

namespace {

// The parts of [gone_from, gone_to) that lie in no span and left of the last one's start: the
// room at the start or between the spans that only the departed monitor filled (room at the end
// goes with the screen's fitting).
std::vector<std::pair<int64_t, int64_t>> RoomLeft(std::vector<std::pair<int64_t, int64_t>> spans,
                                                  int64_t gone_from, int64_t gone_to) {
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int64_t, int64_t>> room;
  int64_t covered_to = 0;
  for (const auto& [from, to] : spans) {
    if (from > covered_to) {
      const int64_t a = std::max(covered_to, gone_from), b = std::min(from, gone_to);
      if (a < b) room.emplace_back(a, b);
    }
    covered_to = std::max(covered_to, to);
  }
  return room;
}

// How far a monitor that starts at `at` moves back: the room before it.
int64_t ShiftAt(const std::vector<std::pair<int64_t, int64_t>>& room, int64_t at) {
  int64_t shift = 0;
  for (const auto& [from, to] : room) {
    if (to <= at) shift += to - from;
  }
  return shift;
}

}  // namespace

void XDesktop::CloseGapLocked(const XRegion& gone) {
  Display* dpy = static_cast<Display*>(display_);
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (dpy == nullptr || display::IsXConnectionLost(dpy)) return;
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (res == nullptr) return;
  // What still shows: the active CRTCs and the monitors declared without outputs.
  std::vector<XRRCrtcInfo*> crtcs;
  std::vector<RRCrtc> crtc_ids;
  for (int i = 0; i < res->ncrtc; ++i) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(dpy, res, res->crtcs[i]);
    if (info == nullptr) continue;
    if (info->mode == 0) {
      XRRFreeCrtcInfo(info);
      continue;
    }
    crtcs.push_back(info);
    crtc_ids.push_back(res->crtcs[i]);
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, False, &count);
  std::vector<std::pair<int64_t, int64_t>> columns, rows;
  for (const XRRCrtcInfo* c : crtcs) {
    columns.emplace_back(c->x, int64_t{c->x} + c->width);
    rows.emplace_back(c->y, int64_t{c->y} + c->height);
  }
  for (int i = 0; i < count; ++i) {
    if (monitors[i].noutput != 0) continue;
    columns.emplace_back(monitors[i].x, int64_t{monitors[i].x} + monitors[i].width);
    rows.emplace_back(monitors[i].y, int64_t{monitors[i].y} + monitors[i].height);
  }
  const auto room_x = RoomLeft(columns, gone.x, int64_t{gone.x} + gone.width);
  const auto room_y = RoomLeft(rows, gone.y, int64_t{gone.y} + gone.height);
  if ((!room_x.empty() || !room_y.empty()) && !columns.empty()) {
    // Each moves back by the room before it, so the rest of the layout keeps its shape; every new
    // place lies within the screen as it is.
    for (std::size_t i = 0; i < crtcs.size(); ++i) {
      XRRCrtcInfo* c = crtcs[i];
      const int64_t dx = ShiftAt(room_x, c->x), dy = ShiftAt(room_y, c->y);
      if (dx == 0 && dy == 0) continue;
      XRRSetCrtcConfig(dpy, res, crtc_ids[i], CurrentTime, static_cast<int>(c->x - dx),
                       static_cast<int>(c->y - dy), c->mode, c->rotation, c->outputs, c->noutput);
    }
    for (int i = 0; i < count; ++i) {
      if (monitors[i].noutput != 0) continue;
      const int64_t dx = ShiftAt(room_x, monitors[i].x), dy = ShiftAt(room_y, monitors[i].y);
      if (dx == 0 && dy == 0) continue;
      XRRMonitorInfo moved = monitors[i];
      moved.x = static_cast<int>(moved.x - dx);
      moved.y = static_cast<int>(moved.y - dy);
      XRRDeleteMonitor(dpy, root, moved.name);
      XRRSetMonitor(dpy, root, &moved);
      for (auto& [name, entry] : entries_) {
        if (entry.kind == display::kSourceXMonitor && entry.monitor == moved.name) {
          entry.region.x = moved.x;
          entry.region.y = moved.y;
        }
      }
    }
    if (display::SyncXErrors(dpy) != 0) {
      std::fprintf(stderr, "xo-idd-host: cannot close the room the monitor left on %s\n",
                   display_name_.c_str());
    }
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  for (XRRCrtcInfo* c : crtcs) XRRFreeCrtcInfo(c);
  XRRFreeScreenResources(res);
}

void XDesktop::FitScreenLocked() {
  Display* dpy = static_cast<Display*>(display_);
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (dpy == nullptr || display::IsXConnectionLost(dpy)) return;
  const Window root = DefaultRootWindow(dpy);
  // What the active outputs and the declared monitors need.
  int width = 0, height = 0;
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
  int count = 0;
  if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count)) {
    for (int i = 0; i < count; ++i) {
      if (monitors[i].noutput != 0) continue;
      width = std::max(width, monitors[i].x + monitors[i].width);
      height = std::max(height, monitors[i].y + monitors[i].height);
    }
    XRRFreeMonitors(monitors);
  }
  if (width <= 0 || height <= 0) return;  // nothing shown: leave the screen as it is
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (XRRGetScreenSizeRange(dpy, root, &min_w, &min_h, &max_w, &max_h)) {
    width = std::max(width, min_w);
    height = std::max(height, min_h);
  }
  int cur_w = 0, cur_h = 0;
  if (!RootSizeLocked(&cur_w, &cur_h)) return;
  if (width == cur_w && height == cur_h) return;
  if (!SetScreenSizeLocked(width, height)) {
    std::fprintf(stderr, "xo-idd-host: cannot fit %s to %dx%d\n", display_name_.c_str(), width,
                 height);
  }
}

void XDesktop::RestoreScreenLocked(bool grown_only) {
  Display* dpy = static_cast<Display*>(display_);
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (dpy == nullptr || display::IsXConnectionLost(dpy)) return;
  if (grown_only && !state_.has_screen) return;
  // What the remaining outputs need, not the size saved when it grew: the user may have changed
  // the layout since.
  FitScreenLocked();
  state_.has_screen = false;
  SaveState();
}

}  // namespace iddhost
