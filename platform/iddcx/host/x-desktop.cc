#include "platform/iddcx/host/x-desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/display/display-layout.h"
#include "platform/display/display-registry.h"
#include "platform/display/x-errors.h"
#include "platform/display/x-lock.h"

// Opening and closing the session's display, and the entry points that order the rest.

namespace iddhost {

XDesktop& XDesktop::Instance() {
  static XDesktop* desktop = new XDesktop();  // used by threads until the process ends
  return *desktop;
}

void XDesktop::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = LoadXDesktopState();
  // The session handed over by devcon wins over the one recorded earlier, except in a host
  // restarted after a crash: its environment is the one its supervisor began with, and the record
  // may hold a later session handed over since.
  const char* env_display = std::getenv("DISPLAY");
  const char* env_auth = std::getenv("XAUTHORITY");
  const char* restarted = std::getenv("XO_IDD_RESTARTED");
  const bool recorded =
      restarted != nullptr && std::string(restarted) == "1" && !state_.display.empty();
  if (env_display != nullptr && env_display[0] != '\0' && !recorded) {
    if (state_.display != env_display) state_.has_screen = false;  // another server
    state_.display = env_display;
    state_.xauthority = env_auth != nullptr ? env_auth : "";
  } else if (!state_.xauthority.empty()) {
    setenv("XAUTHORITY", state_.xauthority.c_str(), 1);
  }
  // Set now, before any thread runs, to where Xlib would look anyway: a later session's authority
  // then replaces its value, and the environment's list never moves under a reading thread.
  const char* home = std::getenv("HOME");
  if (std::getenv("XAUTHORITY") == nullptr && home != nullptr && home[0] == '/') {
    setenv("XAUTHORITY", (std::string(home) + "/.Xauthority").c_str(), 1);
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
  // Xlib reads the authority from the environment when it opens a display; every opening is made
  // under the X lock, so this is the one each of them sees (the capture's too). Start made sure
  // the variable exists, so setting it never moves the environment.
  if (!state_.xauthority.empty()) setenv("XAUTHORITY", state_.xauthority.c_str(), 1);
  Display* dpy = XOpenDisplay(state_.display.c_str());
  if (dpy == nullptr) {
    std::fprintf(stderr, "xo-idd-host: cannot open %s\n", state_.display.c_str());
    return false;
  }
  display::WatchXErrors(dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      major < 1 || (major == 1 && minor < 2)) {
    std::fprintf(stderr, "xo-idd-host: %s has no RandR 1.2\n", state_.display.c_str());
    display::CloseXDisplay(dpy);
    return false;
  }
  // Xlib's copy of the screen's millimetres follows only these events: without them it would keep
  // the size of the connection's opening through every change.
  XRRSelectInput(dpy, DefaultRootWindow(dpy), RRScreenChangeNotifyMask);
  display_ = dpy;
  display_name_ = state_.display;
  return true;
}

void XDesktop::UseSession(const std::string& x_display, const std::string& xauthority) {
  std::lock_guard<std::mutex> lock(mu_);
  session_display_ = x_display;
  session_xauthority_ = xauthority;
}

void XDesktop::FollowSessionLocked() {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  Display* dpy = static_cast<Display*>(display_);
  // A server that went away (the session ended, the server was restarted) took with it what was
  // made on it; nothing is sent on its connection any more. Asking is a round trip: a dead
  // server's connection fails it at once.
  if (dpy != nullptr && !display::IsXConnectionLost(dpy)) display::SyncXErrors(dpy);
  if (dpy != nullptr && display::IsXConnectionLost(dpy)) {
    std::fprintf(stderr, "xo-idd-host: lost %s\n", display_name_.c_str());
    display::CloseXDisplay(dpy);
    display_ = nullptr;
    entries_.clear();
    state_.has_screen = false;
    SaveState();
  }
  if (session_display_.empty() ||
      (session_display_ == state_.display && session_xauthority_ == state_.xauthority)) {
    return;
  }
  // Another session runs the host program now: the monitors go there. What they had on the old
  // display, if it still runs, is taken away first.
  if (display_ != nullptr) {
    HideAllLocked();
    RestoreScreenLocked();
    display::CloseXDisplay(static_cast<Display*>(display_));
    display_ = nullptr;
  }
  std::fprintf(stderr, "xo-idd-host: following the session on %s\n", session_display_.c_str());
  state_.display = session_display_;
  state_.xauthority = session_xauthority_;
  state_.has_screen = false;
  said_fallback_ = false;
  SaveState();
}

FrameSourceInfo XDesktop::Show(const std::string& name, uint32_t width, uint32_t height,
                               uint32_t hz) {
  std::lock_guard<std::mutex> lock(mu_);
  FrameSourceInfo generated;
  generated.kind = display::kSourceGenerated;
  const char* forced_text = std::getenv("XO_IDD_SOURCE");
  const std::string forced = forced_text != nullptr ? forced_text : "";
  if (forced == display::kSourceGenerated) return generated;
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  FollowSessionLocked();
  if (display_ == nullptr && !state_.display.empty() && OpenLocked()) CleanUpLocked();
  if (display_ == nullptr) {
    FallBackOnce("no X display");
    return generated;
  }
  auto old = entries_.find(name);
  if (old != entries_.end()) {
    // The same mode (a reset that changes nothing): the desktop stays as it is, so windows on the
    // monitor are not moved about.
    const Entry& e = old->second;
    if (e.hz == hz && e.region.width == width && e.region.height == height) return SourceOf(e);
    HideLocked(old->second);
    entries_.erase(old);
    if (entries_.empty()) RestoreScreenLocked();
  }
  const std::optional<Layout> layout = LayoutLocked(nullptr);
  if (!layout) {
    FallBackOnce("the X display has no screen resources");
    return generated;
  }
  const XRegion region = PlaceLocked(*layout, width, height);
  Entry entry;
  entry.region = region;
  entry.primary_before = XRRGetOutputPrimary(static_cast<Display*>(display_),
                                             DefaultRootWindow(static_cast<Display*>(display_)));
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
  return SourceOf(entry);
}

FrameSourceInfo XDesktop::SourceOf(const Entry& entry) const {
  FrameSourceInfo source{entry.kind, display_name_, entry.region, entry.output, {}};
  if (entry.kind == display::kSourceXMonitor && entry.monitor != 0) {
    if (char* name = XGetAtomName(static_cast<Display*>(display_), entry.monitor)) {
      source.monitor = name;
      XFree(name);
    }
  }
  return source;
}

void XDesktop::Hide(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  DepartLocked(it);
  if (entries_.empty()) RestoreScreenLocked();
}

void XDesktop::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool shown = !entries_.empty();
  HideAllLocked();
  RestoreScreenLocked(!shown);
  if (display_ != nullptr) {
    display::CloseXDisplay(static_cast<Display*>(display_));
    display_ = nullptr;
  }
}

void XDesktop::DepartLocked(std::map<std::string, Entry>::iterator it) {
  const std::optional<XRegion> was = HideLocked(it->second);
  entries_.erase(it);
  if (was) CloseGapLocked(*was);
}

void XDesktop::HideAllLocked() {
  while (!entries_.empty()) DepartLocked(entries_.begin());
}

void XDesktop::SaveState() { SaveXDesktopState(state_); }

void XDesktop::FallBackOnce(const char* why) {
  if (said_fallback_) return;
  said_fallback_ = true;
  std::fprintf(stderr, "xo-idd-host: %s; the virtual monitor shows a generated desktop\n", why);
}

}  // namespace iddhost
