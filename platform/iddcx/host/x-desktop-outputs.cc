#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/display/display-registry.h"
#include "platform/display/x-desktop-names.h"
#include "platform/display/x-errors.h"
#include "platform/display/x-lock.h"
#include "platform/iddcx/host/x-desktop.h"
#include "platform/iddcx/host/x-randr-modes.h"

// How the driver host makes a virtual monitor on the X screen: on a free RandR output, else as a
// RandR 1.5 monitor over a grown screen.

namespace iddhost {
namespace {

// The display number of "DISPLAY2": "2".
std::string DisplayNumber(const std::string& name) {
  std::size_t at = name.find_first_of("0123456789");
  return at == std::string::npos ? name : name.substr(at);
}

// `pixels` at the density of `ref_pixels` over `ref_mm`, to the nearest millimetre.
int Millimetres(int64_t pixels, int ref_pixels, int ref_mm) {
  // Without a density known: 96 dots per inch.
  if (ref_pixels <= 0 || ref_mm <= 0) return std::max<int>(1, static_cast<int>(pixels * 254 / 960));
  return std::max(1,
                  static_cast<int>((pixels * ref_mm * 2 + ref_pixels) / (int64_t{ref_pixels} * 2)));
}

}  // namespace

bool XDesktop::ScreenNowLocked(int* width, int* height, int* mm_width, int* mm_height) {
  Display* dpy = static_cast<Display*>(display_);
  // Every change made before this round trip has its event queued by its end.
  if (display::SyncXErrors(dpy) != 0 && display::IsXConnectionLost(dpy)) return false;
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    XRRUpdateConfiguration(&event);
  }
  if (!RootSizeLocked(width, height)) return false;
  const int screen = DefaultScreen(dpy);
  *mm_width = DisplayWidthMM(dpy, screen);
  *mm_height = DisplayHeightMM(dpy, screen);
  return true;
}

bool XDesktop::SetScreenSizeLocked(int width, int height) {
  Display* dpy = static_cast<Display*>(display_);
  int cur_w = 0, cur_h = 0, mm_w = 0, mm_h = 0;
  if (!ScreenNowLocked(&cur_w, &cur_h, &mm_w, &mm_h)) return false;
  if (!state_.has_screen) {
    state_.has_screen = true;
    state_.width = cur_w;
    state_.height = cur_h;
    state_.mm_width = mm_w;
    state_.mm_height = mm_h;
    SaveState();
  } else {
    // Millimetres that the kept density does not give (beyond rounding, and xrandr's own
    // rounding when it resizes the screen itself) were set by the user: theirs hold from now on.
    auto near = [](int a, int b) { return std::abs(a - b) <= std::max(1, b / 200); };
    if (!near(mm_w, Millimetres(cur_w, state_.width, state_.mm_width)) ||
        !near(mm_h, Millimetres(cur_h, state_.height, state_.mm_height))) {
      state_.width = cur_w;
      state_.height = cur_h;
      state_.mm_width = mm_w;
      state_.mm_height = mm_h;
      SaveState();
    }
  }
  XRRSetScreenSize(dpy, DefaultRootWindow(dpy), width, height,
                   Millimetres(width, state_.width, state_.mm_width),
                   Millimetres(height, state_.height, state_.mm_height));
  return display::SyncXErrors(dpy) == 0;
}

bool XDesktop::GrowScreenLocked(const XRegion& region) {
  Display* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  int cur_w = 0, cur_h = 0;
  if (!RootSizeLocked(&cur_w, &cur_h)) return false;
  const int64_t need_w = std::max<int64_t>(cur_w, int64_t{region.x} + region.width);
  const int64_t need_h = std::max<int64_t>(cur_h, int64_t{region.y} + region.height);
  if (region.x < 0 || region.y < 0) return false;
  if (need_w == cur_w && need_h == cur_h) return true;
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (!XRRGetScreenSizeRange(dpy, root, &min_w, &min_h, &max_w, &max_h) || need_w > max_w ||
      need_h > max_h) {
    return false;
  }
  return SetScreenSizeLocked(static_cast<int>(need_w), static_cast<int>(need_h));
}

namespace {

struct Candidate {
  RROutput output = 0;
  RRCrtc crtc = 0;
  bool physical = false;
  bool lit_before = false;
  int index = 0;
};

std::string AtomProperty(Display* dpy, RROutput output, const char* name, Atom type_wanted) {
  const Atom property = XInternAtom(dpy, name, True);
  if (property == None) return "";
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XRRGetOutputProperty(dpy, output, property, 0, 64, False, False, type_wanted, &type, &format,
                           &count, &after, &data) == Success &&
      data != nullptr && type == type_wanted) {
    if (type == XA_ATOM && format == 32 && count > 0) {
      if (char* atom_name = XGetAtomName(dpy, reinterpret_cast<Atom*>(data)[0])) {
        value = atom_name;
        XFree(atom_name);
      }
    } else if (type == XA_STRING && format == 8) {
      value.assign(reinterpret_cast<const char*>(data), count);
    }
  }
  if (data != nullptr) XFree(data);
  return value;
}

void SetTag(Display* dpy, RROutput output, const char* name) {
  const std::string tag = display::XOwnerTag();
  XRRChangeOutputProperty(dpy, output, XInternAtom(dpy, name, False), XA_STRING, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(tag.data()),
                          static_cast<int>(tag.size()));
}

}  // namespace

bool XDesktop::ShowOnOutputLocked(const std::string& name, uint32_t width, uint32_t height,
                                  uint32_t hz, const XRegion& region, Entry* entry) {
  Display* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (res == nullptr) return false;
  std::set<RRCrtc> taken;
  for (const auto& [other, e] : entries_) taken.insert(e.crtc);
  // Free outputs: switched off, with a free CRTC, and nothing plugged in, or lit by a driver host
  // before (the dummy driver reports those connected for good). Those without a physical
  // connector first, so a real monitor plugged in later finds its connector free; among them the
  // ones lit before, so each session does not use up another output.
  std::vector<Candidate> candidates;
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (info == nullptr) continue;
    Candidate c;
    c.output = res->outputs[i];
    c.index = i;
    c.lit_before = !AtomProperty(dpy, c.output, display::kXLitProperty, XA_STRING).empty();
    if (info->crtc == 0 && (info->connection != RR_Connected || c.lit_before)) {
      for (int k = 0; k < info->ncrtc && c.crtc == 0; ++k) {
        if (taken.count(info->crtcs[k]) != 0) continue;
        XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, info->crtcs[k]);
        if (ci != nullptr && ci->mode == 0 && ci->noutput == 0) c.crtc = info->crtcs[k];
        if (ci != nullptr) XRRFreeCrtcInfo(ci);
      }
      const std::string output_name(info->name, static_cast<size_t>(info->nameLen));
      c.physical = !display::IsVirtualConnector(
          output_name, AtomProperty(dpy, c.output, RR_PROPERTY_CONNECTOR_TYPE, XA_ATOM));
      if (c.crtc != 0) candidates.push_back(c);
    }
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  if (candidates.empty()) return false;
  const Candidate chosen = *std::min_element(candidates.begin(), candidates.end(),
                                             [](const Candidate& a, const Candidate& b) {
                                               if (a.physical != b.physical) return !a.physical;
                                               if (a.lit_before != b.lit_before)
                                                 return a.lit_before;
                                               return a.index < b.index;
                                             });
  RROutput output = chosen.output;
  const RRCrtc crtc = chosen.crtc;

  const uint32_t refresh = hz == 0 ? 60 : hz;
  const std::string mode_name = display::XOwnNamePrefix() + std::to_string(width) + "x" +
                                std::to_string(height) + "@" + std::to_string(refresh) + "-" +
                                DisplayNumber(name);
  XRRModeInfo info = CvtReducedBlanking(width, height, refresh, mode_name);
  display::SyncXErrors(dpy);
  const RRMode mode = XRRCreateMode(dpy, root, &info);
  if (display::SyncXErrors(dpy) != 0 || mode == 0) return false;
  XRRAddOutputMode(dpy, output, mode);
  bool ok = display::SyncXErrors(dpy) == 0 && GrowScreenLocked(region);
  if (ok) {
    // Marked before it lights up, so no reader ever sees it lit without knowing it is ours.
    SetTag(dpy, output, display::kXOwnerProperty);
    SetTag(dpy, output, display::kXLitProperty);
    res = XRRGetScreenResourcesCurrent(dpy, root);
    ok = res != nullptr && XRRSetCrtcConfig(dpy, res, crtc, CurrentTime, region.x, region.y, mode,
                                            RR_Rotate_0, &output, 1) == RRSetConfigSuccess;
    if (res != nullptr) XRRFreeScreenResources(res);
    ok = display::SyncXErrors(dpy) == 0 && ok;
  }
  entry->output = output;
  entry->crtc = crtc;
  entry->mode = mode;
  if (!ok) {
    Entry undo = *entry;
    undo.kind = display::kSourceXOutput;
    HideLocked(undo);
    *entry = Entry{};
    entry->region = region;
  }
  return ok;
}

bool XDesktop::DeclareMonitorLocked(const Entry& entry) {
  Display* dpy = static_cast<Display*>(display_);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, 0);
  if (monitor == nullptr) return false;
  monitor->name = entry.monitor;
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = entry.region.x;
  monitor->y = entry.region.y;
  monitor->width = static_cast<int>(entry.region.width);
  monitor->height = static_cast<int>(entry.region.height);
  // At 96 dots per inch.
  monitor->mwidth = static_cast<int>(entry.region.width * 254 / 960);
  monitor->mheight = static_cast<int>(entry.region.height * 254 / 960);
  // The server refuses to replace a monitor by its name (BadValue): the old one goes first (its
  // absence, when there is none yet, is no error worth reporting).
  display::SyncXErrors(dpy);
  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), entry.monitor);
  display::SyncXErrors(dpy);
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), monitor);
  XRRFreeMonitors(monitor);
  return display::SyncXErrors(dpy) == 0;
}

bool XDesktop::ShowAsMonitorLocked(const std::string& name, const XRegion& region, Entry* entry) {
  Display* dpy = static_cast<Display*>(display_);
  int major = 0, minor = 0;
  if (!XRRQueryVersion(dpy, &major, &minor) || (major == 1 && minor < 5)) return false;
  if (!GrowScreenLocked(region)) return false;
  const std::string monitor_name = display::XOwnNamePrefix() + DisplayNumber(name);
  entry->monitor = XInternAtom(dpy, monitor_name.c_str(), False);
  entry->region = region;
  if (DeclareMonitorLocked(*entry)) return true;
  entry->monitor = 0;
  return false;
}

}  // namespace iddhost
