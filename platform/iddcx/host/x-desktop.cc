#include "platform/iddcx/host/x-desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/display/display-layout.h"
#include "platform/display/display-registry.h"
#include "platform/display/x-desktop-names.h"
#include "platform/display/x-lock.h"
#include "platform/iddcx/host/x-errors.h"
#include "platform/win32/platform-root.h"

namespace iddhost {
namespace {

// ---- error handling (everything under display::XLock) ----

std::set<Display*>& LostDisplays() {
  static std::set<Display*> lost;
  return lost;
}

// The first error code of each connection since its last sync: one connection's error (a capture
// reading a region the screen no longer holds) must not fail another's request.
std::map<Display*, int>& FirstErrors() {
  static std::map<Display*, int> errors;
  return errors;
}

int RecordError(Display* display, XErrorEvent* event) {
  int& first = FirstErrors()[display];
  if (first == 0) first = event->error_code;
  return 0;
}

int QuietIoError(Display* /*display*/) { return 0; }

void MarkLost(Display* display, void* /*data*/) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  LostDisplays().insert(display);
}

// ---- the CVT reduced-blanking timings of a mode ----

int VsyncLines(uint32_t w, uint32_t h) {
  auto is = [&](uint32_t a, uint32_t b) { return w * b == h * a || h * b == w * a; };
  if (is(4, 3)) return 4;
  if (is(16, 9)) return 5;
  if (is(16, 10)) return 6;
  if (is(5, 4) || is(15, 9)) return 7;
  return 10;
}

XRRModeInfo CvtReducedBlanking(uint32_t w, uint32_t h, uint32_t hz, const std::string& name) {
  constexpr double kMinVblankUs = 460.0;
  constexpr uint32_t kHBlank = 160, kHSync = 32, kHFrontPorch = 48;
  constexpr uint32_t kVFrontPorch = 3, kMinVBackPorch = 6;
  const uint32_t vsync = static_cast<uint32_t>(VsyncLines(w, h));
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
  return mode != nullptr && display::IsXoDesktopName(mode->name);
}

std::optional<std::string> StateFile() {
  auto dir = win32::EnsurePlatformDir("iddcx");
  if (!dir) return std::nullopt;
  return *dir + "/x-desktop";
}

bool IsCleanValue(const std::string& text) {
  if (text.empty() || text.size() > 1024) return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

// The display number of "DISPLAY2": "2".
std::string DisplayNumber(const std::string& name) {
  std::size_t at = name.find_first_of("0123456789");
  return at == std::string::npos ? name : name.substr(at);
}

}  // namespace

void WatchXErrors(Display* display) {
  static bool installed = false;
  if (!installed) {
    XSetErrorHandler(RecordError);
    XSetIOErrorHandler(QuietIoError);
    installed = true;
  }
  XSetIOErrorExitHandler(display, MarkLost, nullptr);
}

int SyncXErrors(Display* display) {
  if (IsXConnectionLost(display)) return BadImplementation;
  XSync(display, False);
  int error = 0;
  if (auto it = FirstErrors().find(display); it != FirstErrors().end()) {
    error = it->second;
    FirstErrors().erase(it);
  }
  if (IsXConnectionLost(display)) return BadImplementation;
  return error;
}

bool IsXConnectionLost(Display* display) { return LostDisplays().count(display) != 0; }

void ForgetXDisplay(Display* display) {
  LostDisplays().erase(display);
  FirstErrors().erase(display);
}

XDesktop& XDesktop::Instance() {
  static XDesktop* desktop = new XDesktop();  // used by threads until the process ends
  return *desktop;
}

void XDesktop::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto path = StateFile()) {
    std::ifstream in(*path);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string key = line.substr(0, space);
      const std::string value = line.substr(space + 1);
      if (key == "display" && IsCleanValue(value)) state_.display = value;
      if (key == "xauthority" && IsCleanValue(value)) state_.xauthority = value;
      if (key == "screen") {
        std::istringstream numbers(value);
        SavedState s;
        if (numbers >> s.width >> s.height >> s.mm_width >> s.mm_height && s.width > 0 &&
            s.height > 0 && s.width <= 32767 && s.height <= 32767) {
          state_.has_screen = true;
          state_.width = s.width;
          state_.height = s.height;
          state_.mm_width = s.mm_width;
          state_.mm_height = s.mm_height;
        }
      }
    }
  }
  // The session handed over by devcon wins over the one recorded earlier.
  const char* env_display = std::getenv("DISPLAY");
  const char* env_auth = std::getenv("XAUTHORITY");
  if (env_display != nullptr && env_display[0] != '\0') {
    if (state_.display != env_display) state_.has_screen = false;  // another server
    state_.display = env_display;
    state_.xauthority = env_auth != nullptr ? env_auth : "";
  } else if (!state_.xauthority.empty()) {
    setenv("XAUTHORITY", state_.xauthority.c_str(), 1);
  }
  const char* forced = std::getenv("XO_IDD_SOURCE");
  if (forced != nullptr && std::string(forced) == display::kSourceGenerated) return;
  if (state_.display.empty() || !OpenLocked()) {
    SaveState();
    return;
  }
  CleanUpLocked();
  SaveState();
}

bool XDesktop::OpenLocked() {
  if (display_ != nullptr) return true;
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  Display* dpy = XOpenDisplay(state_.display.c_str());
  if (dpy == nullptr) return false;
  WatchXErrors(dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      major < 1 || (major == 1 && minor < 2)) {
    std::fprintf(stderr, "xo-idd-host: %s has no RandR 1.2\n", state_.display.c_str());
    XCloseDisplay(dpy);
    ForgetXDisplay(dpy);
    return false;
  }
  display_ = dpy;
  display_name_ = state_.display;
  return true;
}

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

FrameSourceInfo XDesktop::Show(const std::string& name, uint32_t width, uint32_t height,
                               uint32_t hz, const std::vector<uint32_t>& earlier_widths) {
  std::lock_guard<std::mutex> lock(mu_);
  FrameSourceInfo generated{display::kSourceGenerated, "", {}};
  const char* forced_text = std::getenv("XO_IDD_SOURCE");
  const std::string forced = forced_text != nullptr ? forced_text : "";
  if (forced == display::kSourceGenerated) return generated;
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (display_ != nullptr && IsXConnectionLost(static_cast<Display*>(display_))) {
    // The server went away (the session ended, a headless server was restarted): what was made
    // on it went with it. Xlib sends nothing more on a connection that had an I/O error, so
    // closing it only frees the socket and the structure.
    std::fprintf(stderr, "xo-idd-host: lost %s\n", display_name_.c_str());
    XCloseDisplay(static_cast<Display*>(display_));
    ForgetXDisplay(static_cast<Display*>(display_));
    display_ = nullptr;
    entries_.clear();
    state_.has_screen = false;
  }
  if (display_ == nullptr && !state_.display.empty() && OpenLocked()) CleanUpLocked();
  if (display_ == nullptr) {
    FallBackOnce("no X display");
    return generated;
  }
  const std::optional<XRegion> primary = PrimaryLocked();
  if (!primary) {
    FallBackOnce("the X display has no screen resources");
    return generated;
  }
  const display::DesktopPoint place = display::PlaceVirtualDisplay(primary->width, earlier_widths);
  const XRegion region{primary->x + place.x, primary->y + place.y, width, height};
  auto old = entries_.find(name);
  if (old != entries_.end()) {
    // The same mode at the same place (a reset that changes nothing): the desktop stays as it
    // is, so windows on the monitor are not moved about.
    const Entry& e = old->second;
    if (e.hz == hz && e.region.x == region.x && e.region.y == region.y && e.region.width == width &&
        e.region.height == height) {
      return FrameSourceInfo{e.kind, display_name_, e.region};
    }
    HideLocked(old->second);
    entries_.erase(old);
    if (entries_.empty()) RestoreScreenLocked();
  }
  Entry entry;
  entry.region = region;
  if (forced != display::kSourceXMonitor &&
      ShowOnOutputLocked(name, width, height, hz, region, &entry)) {
    entry.kind = display::kSourceXOutput;
  } else if (ShowAsMonitorLocked(name, region, &entry)) {
    entry.kind = display::kSourceXMonitor;
  } else {
    FallBackOnce("the X display cannot grow to hold the virtual monitor");
    if (entries_.empty()) RestoreScreenLocked();
    return generated;
  }
  entry.hz = hz;
  entries_[name] = entry;
  std::fprintf(stderr, "xo-idd-host: %s shows %ux%u+%d+%d of %s (%s)\n", name.c_str(), width,
               height, region.x, region.y, display_name_.c_str(), entry.kind.c_str());
  return FrameSourceInfo{entry.kind, display_name_, region};
}

bool XDesktop::GrowScreenLocked(const XRegion& region) {
  Display* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  Window ignored_root = 0;
  int x = 0, y = 0;
  unsigned int cur_w = 0, cur_h = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy, root, &ignored_root, &x, &y, &cur_w, &cur_h, &border, &depth)) {
    return false;
  }
  const int64_t need_w = std::max<int64_t>(cur_w, int64_t{region.x} + region.width);
  const int64_t need_h = std::max<int64_t>(cur_h, int64_t{region.y} + region.height);
  if (region.x < 0 || region.y < 0) return false;
  if (need_w == cur_w && need_h == cur_h) return true;
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (!XRRGetScreenSizeRange(dpy, root, &min_w, &min_h, &max_w, &max_h) || need_w > max_w ||
      need_h > max_h) {
    return false;
  }
  const int screen = DefaultScreen(dpy);
  const int mm_w = DisplayWidthMM(dpy, screen), mm_h = DisplayHeightMM(dpy, screen);
  if (!state_.has_screen) {
    state_.has_screen = true;
    state_.width = static_cast<int>(cur_w);
    state_.height = static_cast<int>(cur_h);
    state_.mm_width = mm_w;
    state_.mm_height = mm_h;
    SaveState();
  }
  // Keep the screen's dots per millimetre.
  const int new_mm_w =
      state_.width > 0 ? static_cast<int>(need_w * state_.mm_width / state_.width) : mm_w;
  const int new_mm_h =
      state_.height > 0 ? static_cast<int>(need_h * state_.mm_height / state_.height) : mm_h;
  XRRSetScreenSize(dpy, root, static_cast<int>(need_w), static_cast<int>(need_h),
                   std::max(new_mm_w, 1), std::max(new_mm_h, 1));
  return SyncXErrors(dpy) == 0;
}

bool XDesktop::ShowOnOutputLocked(const std::string& name, uint32_t width, uint32_t height,
                                  uint32_t hz, const XRegion& region, Entry* entry) {
  Display* dpy = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (res == nullptr) return false;
  std::set<RRCrtc> taken;
  for (const auto& [other, e] : entries_) taken.insert(e.crtc);
  RROutput output = 0;
  RRCrtc crtc = 0;
  for (int i = 0; i < res->noutput && output == 0; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (info == nullptr) continue;
    if (info->connection != RR_Connected && info->crtc == 0) {
      for (int c = 0; c < info->ncrtc && crtc == 0; ++c) {
        if (taken.count(info->crtcs[c]) != 0) continue;
        XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, info->crtcs[c]);
        if (ci != nullptr && ci->mode == 0 && ci->noutput == 0) crtc = info->crtcs[c];
        if (ci != nullptr) XRRFreeCrtcInfo(ci);
      }
      if (crtc != 0) output = res->outputs[i];
    }
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  if (output == 0) return false;

  const uint32_t refresh = hz == 0 ? 60 : hz;
  const std::string mode_name = std::string(display::kXoModePrefix) + "-" + std::to_string(width) +
                                "x" + std::to_string(height) + "@" + std::to_string(refresh) + "-" +
                                DisplayNumber(name);
  XRRModeInfo info = CvtReducedBlanking(width, height, refresh, mode_name);
  SyncXErrors(dpy);
  const RRMode mode = XRRCreateMode(dpy, root, &info);
  if (SyncXErrors(dpy) != 0 || mode == 0) return false;
  XRRAddOutputMode(dpy, output, mode);
  bool ok = SyncXErrors(dpy) == 0 && GrowScreenLocked(region);
  if (ok) {
    res = XRRGetScreenResourcesCurrent(dpy, root);
    ok = res != nullptr && XRRSetCrtcConfig(dpy, res, crtc, CurrentTime, region.x, region.y, mode,
                                            RR_Rotate_0, &output, 1) == RRSetConfigSuccess;
    if (res != nullptr) XRRFreeScreenResources(res);
    ok = SyncXErrors(dpy) == 0 && ok;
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

bool XDesktop::ShowAsMonitorLocked(const std::string& name, const XRegion& region, Entry* entry) {
  Display* dpy = static_cast<Display*>(display_);
  int major = 0, minor = 0;
  if (!XRRQueryVersion(dpy, &major, &minor) || (major == 1 && minor < 5)) return false;
  if (!GrowScreenLocked(region)) return false;
  const Window root = DefaultRootWindow(dpy);
  const std::string monitor_name = std::string(display::kXoModePrefix) + "-" + DisplayNumber(name);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, 0);
  if (monitor == nullptr) return false;
  monitor->name = XInternAtom(dpy, monitor_name.c_str(), False);
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = region.x;
  monitor->y = region.y;
  monitor->width = static_cast<int>(region.width);
  monitor->height = static_cast<int>(region.height);
  // At 96 dots per inch.
  monitor->mwidth = static_cast<int>(region.width * 254 / 960);
  monitor->mheight = static_cast<int>(region.height * 254 / 960);
  const Atom atom = monitor->name;
  XRRSetMonitor(dpy, root, monitor);
  XRRFreeMonitors(monitor);
  if (SyncXErrors(dpy) != 0) return false;
  entry->monitor = atom;
  return true;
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

void XDesktop::Hide(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  HideLocked(it->second);
  entries_.erase(it);
  if (entries_.empty()) RestoreScreenLocked();
}

void XDesktop::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, entry] : entries_) HideLocked(entry);
  entries_.clear();
  RestoreScreenLocked();
  if (display_ != nullptr) {
    std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
    Display* dpy = static_cast<Display*>(display_);
    // After an I/O error Xlib sends nothing more; closing still frees the socket.
    XCloseDisplay(dpy);
    ForgetXDisplay(dpy);
    display_ = nullptr;
  }
}

void XDesktop::SaveState() {
  auto path = StateFile();
  if (!path) return;
  std::string text;
  if (!state_.display.empty()) text += "display " + state_.display + "\n";
  if (!state_.xauthority.empty()) text += "xauthority " + state_.xauthority + "\n";
  if (state_.has_screen) {
    text += "screen " + std::to_string(state_.width) + " " + std::to_string(state_.height) + " " +
            std::to_string(state_.mm_width) + " " + std::to_string(state_.mm_height) + "\n";
  }
  const std::string temp = *path + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "xo-idd-host: cannot write %s\n", temp.c_str());
    return;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool synced = fsync(fd) == 0;
  close(fd);
  if (!written || !synced || rename(temp.c_str(), path->c_str()) != 0) {
    std::fprintf(stderr, "xo-idd-host: cannot save %s\n", path->c_str());
    unlink(temp.c_str());
  }
}

void XDesktop::FallBackOnce(const char* why) {
  if (said_fallback_) return;
  said_fallback_ = true;
  std::fprintf(stderr, "xo-idd-host: %s; the virtual monitor shows a generated desktop\n", why);
}

}  // namespace iddhost
