/*
 * Answers the Win32 display enumeration and mode-change calls on an X desktop. Devices come in a
 * fixed order: the primary, named DISPLAY1, then the virtual displays that display::ReadRegistry
 * lists, then the X desktop's other RandR monitors. Each call rereads the registry and the X
 * desktop through QueryDesktop, so nothing is cached between calls. Mode changes to virtual
 * displays go as a one-line request to the driver host's control socket, and
 * DisplayChangeSubscription watches the registry directory with inotify so callers learn when the
 * device list changes.
 */
#include "platform/display/display-config.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display-layout.h"
#include "platform/display/display-registry.h"
#include "platform/display/x-desktop-names.h"
#include "platform/display/x-errors.h"
#include "platform/display/x-lock.h"
#include "platform/display/x-server-probe.h"

namespace win32 {
namespace {

constexpr char kPrimaryName[] = "DISPLAY1";
constexpr uint32_t kDefaultWidth = 1920;
constexpr uint32_t kDefaultHeight = 1080;
constexpr uint32_t kDefaultFrequency = 60;
// Mode changes wait up to 15 s for the driver host's answer.
constexpr int kControlTimeoutMs = 15000;
// How long a reading of the X desktop waits for the server's greeting.
constexpr int kXGreetingTimeoutMs = 500;

// Widens each byte as an unsigned char, so bytes above 0x7F keep their value as code points, and
// cuts at N-1 characters: a 40-character name in a 32-element array keeps 31 characters and the
// terminator.
template <std::size_t N>
void CopyText(wchar_t (&out)[N], const std::string& text) {
  std::size_t i = 0;
  for (; i + 1 < N && i < text.size(); ++i) {
    out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  }
  out[i] = L'\0';
}

// Accepts at most 64 printable ASCII characters; anything else yields nullopt, which every caller
// treats as a bad device name.
std::optional<std::string> Narrow(const wchar_t* text) {
  std::string result;
  for (std::size_t i = 0; text[i] != L'\0'; ++i) {
    if (i >= 64 || text[i] > 0x7E || text[i] < 0x20) return std::nullopt;
    result.push_back(static_cast<char>(text[i]));
  }
  return result;
}

// sscanf returns 2 only when nothing follows the height, so "1920x1080" parses while "1920x1080p"
// (3 conversions) fails; each side must be 1 to 16384.
std::optional<std::pair<uint32_t, uint32_t>> ParseSize(const char* text) {
  unsigned w = 0, h = 0;
  char tail = 0;
  if (std::sscanf(text, "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 16384 ||
      h > 16384) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
}

uint32_t OrientationFromRotation(Rotation rotation) {
  // Only the low four bits hold the rotation; reflection bits above them are dropped, and
  // RR_Rotate_0 falls to the default.
  switch (rotation & 0xF) {
    case RR_Rotate_90:
      return DMDO_90;
    case RR_Rotate_180:
      return DMDO_180;
    case RR_Rotate_270:
      return DMDO_270;
    default:
      return DMDO_DEFAULT;
  }
}

// One monitor of the X desktop, at its place on the root window (on the desktop once the
// primary's position has been taken off).
struct XMonitor {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  display::Mode mode;
  bool driver = false;   // made by the driver host for a virtual display
  bool flagged = false;  // X flags it primary
};

// The X desktop as this layer presents it: the primary, whose top-left corner on the root window
// is the desktop's origin, the other real monitors, and the monitors the driver host made. Those
// are the virtual displays the registry lists already, so they are listed once, as the virtual
// displays, at the place X gives them.
struct XDesktop {
  display::Mode primary;
  std::vector<XMonitor> others;
  std::vector<XMonitor> driver;
};

// An output that shows a picture: its mode and whether the driver host shows its monitor there.
struct OutputState {
  RROutput output = 0;
  display::Mode mode;
  bool driver = false;
};

// Lists the outputs that drive a CRTC of non-zero size, each with the CRTC's size and rotation and
// a refresh rate taken from its mode line.
std::vector<OutputState> QueryOutputs(Display* dpy, XRRScreenResources* res) {
  std::vector<OutputState> states;
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* out = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (out == nullptr) continue;
    if (out->crtc != 0) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
        if (crtc->width > 0 && crtc->height > 0) {
          OutputState state;
          state.output = res->outputs[i];
          state.mode = {crtc->width, crtc->height, kDefaultFrequency,
                        OrientationFromRotation(crtc->rotation)};
          for (int m = 0; m < res->nmode; ++m) {
            const XRRModeInfo& info = res->modes[m];
            if (info.id != crtc->mode) continue;
            // The rate is the dot clock over the total pixels per frame, rounded: 148500000 /
            // (2200 × 1125) = 60.0 gives 60; a missing mode or zero totals keep 60.
            if (info.hTotal != 0 && info.vTotal != 0) {
              state.mode.frequency =
                  static_cast<uint32_t>((static_cast<double>(info.dotClock) /
                                         (static_cast<double>(info.hTotal) * info.vTotal)) +
                                        0.5);
            }
          }
          state.driver = display::IsOwnXOutput(dpy, res->outputs[i]);
          states.push_back(state);
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(out);
  }
  return states;
}

// The RandR monitors of the screen, at their root places.
std::vector<XMonitor> QueryMonitors(Display* dpy) {
  std::vector<XMonitor> monitors;
  const Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0;
  // Without RandR the list is empty, and QueryXDesktop then takes the whole screen as the primary.
  if (!XRRQueryExtension(dpy, &event_base, &error_base)) return monitors;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  const std::vector<OutputState> outputs =
      res != nullptr ? QueryOutputs(dpy, res) : std::vector<OutputState>();
  int count = 0;
  if (XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &count)) {
    for (int i = 0; i < count; ++i) {
      if (info[i].width <= 0 || info[i].height <= 0) continue;
      XMonitor monitor;
      if (char* atom_name = XGetAtomName(dpy, info[i].name)) {
        monitor.name = atom_name;
        XFree(atom_name);
      }
      monitor.x = info[i].x;
      monitor.y = info[i].y;
      monitor.mode = {static_cast<uint32_t>(info[i].width), static_cast<uint32_t>(info[i].height),
                      kDefaultFrequency, DMDO_DEFAULT};
      // A monitor is the driver's when its name says so or when any of its outputs is one of the
      // driver's own.
      monitor.driver = display::IsOwnXDesktopName(monitor.name.c_str());
      // A monitor of outputs takes its refresh rate and rotation from its first output.
      for (int o = 0; o < info[i].noutput; ++o) {
        for (const OutputState& state : outputs) {
          if (state.output != info[i].outputs[o]) continue;
          monitor.driver = monitor.driver || state.driver;
          // Only the first output sets the rate and rotation; later outputs can only mark the
          // monitor as the driver's.
          if (o == 0) {
            monitor.mode.frequency = state.mode.frequency;
            monitor.mode.orientation = state.mode.orientation;
          }
        }
      }
      monitor.flagged = info[i].primary != 0;
      monitors.push_back(monitor);
    }
    XRRFreeMonitors(info);
  }
  if (res != nullptr) XRRFreeScreenResources(res);
  return monitors;
}

std::optional<XDesktop> QueryXDesktop() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return std::nullopt;
  // A server that stopped would hold this thread (often the GUI thread) in XOpenDisplay for good,
  // and everyone else behind the X lock: it counts as no display until it answers again.
  if (!display::XServerAnswers(name, kXGreetingTimeoutMs)) {
    std::fprintf(stderr, "display: the X server %s does not answer; its desktop is not read\n",
                 name);
    return std::nullopt;
  }
  Display* dpy = display::OpenXDisplay(nullptr);
  if (dpy == nullptr) return std::nullopt;
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  std::vector<XMonitor> monitors = QueryMonitors(dpy);
  // A server that went away meanwhile failed the calls since: what they read is not the desktop.
  // A protocol error (an output that went between two calls) only leaves it out.
  display::SyncXErrors(dpy);
  if (display::IsXConnectionLost(dpy)) {
    std::fprintf(stderr,
                 "display: the X server %s went away during a query; its desktop is not read\n",
                 name);
    display::CloseXDisplay(dpy);
    return std::nullopt;
  }
  std::vector<display::MonitorPlace> places;
  for (const XMonitor& m : monitors) places.push_back({m.x, m.y, m.flagged, m.driver});
  // A negative index from PickPrimary leaves primary at end(), so the whole screen becomes the
  // primary at origin 0,0.
  const int picked = display::PickPrimary(places);
  const auto primary = picked < 0 ? monitors.end() : monitors.begin() + picked;
  XDesktop desktop;
  int32_t origin_x = 0;
  int32_t origin_y = 0;
  if (primary == monitors.end()) {
    // No RandR monitors: the whole screen is the primary.
    const int screen = DefaultScreen(dpy);
    desktop.primary = {static_cast<uint32_t>(DisplayWidth(dpy, screen)),
                       static_cast<uint32_t>(DisplayHeight(dpy, screen)), kDefaultFrequency,
                       DMDO_DEFAULT};
  } else {
    desktop.primary = primary->mode;
    origin_x = primary->x;
    origin_y = primary->y;
  }
  // Every other monitor is moved into desktop coordinates: with the primary at (1920, 0), a
  // monitor at (0, 0) lands at (-1920, 0).
  for (auto it = monitors.begin(); it != monitors.end(); ++it) {
    if (it == primary) continue;
    XMonitor monitor = *it;
    monitor.x -= origin_x;
    monitor.y -= origin_y;
    (monitor.driver ? desktop.driver : desktop.others).push_back(monitor);
  }
  display::CloseXDisplay(dpy);
  return desktop;
}

// XO_PRIMARY_DISPLAY_SIZE, when set and valid, replaces the X desktop with a bare primary of that
// size and no other monitors. An invalid value is reported and X is read instead, and with no
// readable X desktop the primary is 1920×1080 at 60 Hz.
XDesktop QueryDesktop() {
  if (const char* size = std::getenv("XO_PRIMARY_DISPLAY_SIZE"); size != nullptr && size[0]) {
    if (auto parsed = ParseSize(size)) {
      XDesktop desktop;
      desktop.primary = {parsed->first, parsed->second, kDefaultFrequency, DMDO_DEFAULT};
      return desktop;
    }
    std::fprintf(stderr, "display: XO_PRIMARY_DISPLAY_SIZE is not WIDTHxHEIGHT: %s\n", size);
  }
  if (auto desktop = QueryXDesktop()) return *desktop;
  XDesktop desktop;
  desktop.primary = {kDefaultWidth, kDefaultHeight, kDefaultFrequency, DMDO_DEFAULT};
  return desktop;
}

// Where each virtual display lies on the desktop, in registry order. An attached one that the
// driver host made part of the X desktop lies where X has its monitor (the first of the driver's
// monitors not yet taken whose size is the display's); any other lies right of everything shown,
// as the driver host would place it.
std::vector<POINTL> VirtualPlaces(const XDesktop& desktop,
                                  const std::vector<display::VirtualDisplay>& displays) {
  std::vector<POINTL> places;
  // Each of the driver's X monitors is matched to at most one virtual display.
  std::vector<bool> taken(desktop.driver.size(), false);
  const display::DesktopRect primary{0, 0, desktop.primary.width, desktop.primary.height};
  std::vector<display::DesktopRect> shown;
  for (const auto* list : {&desktop.others, &desktop.driver}) {
    for (const XMonitor& m : *list) shown.push_back({m.x, m.y, m.mode.width, m.mode.height});
  }
  for (const display::VirtualDisplay& d : displays) {
    // The fallback place is computed before matching, against the primary and whatever is shown so
    // far.
    const display::DesktopPoint rule = display::PlaceVirtualDisplay(primary, shown);
    POINTL place{rule.x, rule.y};
    bool found = false;
    // Only attached displays look for a monitor, matched by width and height alone, so two
    // displays of one size take equal-sized monitors in X's order.
    for (size_t m = 0; d.attached && m < desktop.driver.size(); ++m) {
      const XMonitor& monitor = desktop.driver[m];
      if (taken[m] || monitor.mode.width != d.current.width ||
          monitor.mode.height != d.current.height) {
        continue;
      }
      taken[m] = true;
      found = true;
      place = POINTL{monitor.x, monitor.y};
      break;
    }
    places.push_back(place);
    // An attached display without a monitor joins the shown list, so the next unmatched one goes
    // beyond it; detached displays get a place but take no room.
    if (d.attached && !found)
      shown.push_back({place.x, place.y, d.current.width, d.current.height});
  }
  return places;
}

// The X desktop's other real monitors are listed after the virtual displays, named
// "\\.\X11-<monitor name>".
constexpr char kXMonitorPrefix[] = "X11-";

// Keeps the caller's dmSize and dmDriverExtra, zeroes everything else, and reports 32 bits per
// pixel with position, orientation, size and rate marked as set.
void FillMode(DEVMODEW* out, const std::string& name, const display::Mode& mode, POINTL position) {
  const uint16_t size = out->dmSize;
  const uint16_t extra = out->dmDriverExtra;
  *out = DEVMODEW{};
  out->dmSize = size;
  out->dmDriverExtra = extra;
  CopyText(out->dmDeviceName, name);
  out->dmSpecVersion = 0x0401;
  out->dmFields = DM_POSITION | DM_DISPLAYORIENTATION | DM_BITSPERPEL | DM_PELSWIDTH |
                  DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  out->dmPosition = position;
  out->dmDisplayOrientation = mode.orientation;
  out->dmBitsPerPel = 32;
  out->dmPelsWidth = mode.width;
  out->dmPelsHeight = mode.height;
  out->dmDisplayFrequency = mode.frequency;
}

// A stored mode counts only when width and height are both non-zero; otherwise the mode is
// 1920×1080 at 60 Hz with no rotation.
display::Mode StoredOrDefault(const display::VirtualDisplay& d) {
  if (d.registry.width != 0 && d.registry.height != 0) return d.registry;
  return {kDefaultWidth, kDefaultHeight, kDefaultFrequency, DMDO_DEFAULT};
}

}  // namespace

bool EnumDisplayDevicesW(const wchar_t* device, DWORD index, DISPLAY_DEVICEW* display_device,
                         DWORD /*flags*/) {
  // The caller's cb must cover the whole struct; a non-null device, which asks for a display's
  // monitors, always gets false.
  if (display_device == nullptr || display_device->cb < sizeof(DISPLAY_DEVICEW)) return false;
  if (device != nullptr) return false;
  const DWORD cb = display_device->cb;
  *display_device = DISPLAY_DEVICEW{};
  display_device->cb = cb;
  if (index == 0) {
    CopyText(display_device->DeviceName, std::string("\\\\.\\") + kPrimaryName);
    CopyText(display_device->DeviceString, "Primary Display");
    CopyText(display_device->DeviceID, "X11\\PRIMARY");
    CopyText(display_device->DeviceKey, "X11\\PRIMARY\\0000");
    display_device->StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE;
    return true;
  }
  // Example with two virtual displays: indexes 1 and 2 are them, 3 is the first other X monitor,
  // and an index past the last monitor gives false.
  const std::vector<display::VirtualDisplay> displays = display::ReadRegistry();
  if (index <= displays.size()) {
    const display::VirtualDisplay& d = displays[index - 1];
    CopyText(display_device->DeviceName, "\\\\.\\" + d.name);
    CopyText(display_device->DeviceString, d.description);
    CopyText(display_device->DeviceID, d.hardware_id);
    CopyText(display_device->DeviceKey, d.instance_id);
    display_device->StateFlags = d.attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0;
    return true;
  }
  // The X desktop's other real monitors come last.
  const std::vector<XMonitor> others = QueryDesktop().others;
  const size_t other = index - 1 - displays.size();
  if (other >= others.size()) return false;
  CopyText(display_device->DeviceName,
           std::string("\\\\.\\") + kXMonitorPrefix + others[other].name);
  CopyText(display_device->DeviceString, others[other].name);
  CopyText(display_device->DeviceID, "X11\\MONITOR");
  CopyText(display_device->DeviceKey, "X11\\MONITOR\\" + others[other].name);
  display_device->StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
  return true;
}

bool EnumDisplaySettingsExW(const wchar_t* device, DWORD mode_num, DEVMODEW* mode,
                            DWORD /*flags*/) {
  if (mode == nullptr || mode->dmSize < sizeof(DEVMODEW)) return false;
  // A null device means the primary; otherwise the name must start with \\.\, which is cut off.
  std::string name = kPrimaryName;
  if (device != nullptr) {
    auto narrow = Narrow(device);
    if (!narrow || narrow->rfind("\\\\.\\", 0) != 0) return false;
    name = narrow->substr(4);
  }
  const XDesktop desktop = QueryDesktop();
  // The primary and the other X monitors have one mode each, reachable as current, registry or
  // mode 0; any other mode number gives false.
  const bool fixed_mode =
      mode_num == ENUM_CURRENT_SETTINGS || mode_num == ENUM_REGISTRY_SETTINGS || mode_num == 0;
  if (name == kPrimaryName) {
    if (!fixed_mode) return false;
    FillMode(mode, name, desktop.primary, POINTL{});
    return true;
  }
  if (name.rfind(kXMonitorPrefix, 0) == 0) {
    for (const XMonitor& monitor : desktop.others) {
      if (kXMonitorPrefix + monitor.name != name) continue;
      if (!fixed_mode) return false;
      FillMode(mode, name, monitor.mode, POINTL{monitor.x, monitor.y});
      return true;
    }
    return false;
  }
  const std::vector<display::VirtualDisplay> displays = display::ReadRegistry();
  const std::vector<POINTL> places = VirtualPlaces(desktop, displays);
  for (size_t i = 0; i < displays.size(); ++i) {
    const display::VirtualDisplay& d = displays[i];
    if (d.name != name) continue;
    // A detached display reports an all-zero mode at 0,0 but the call still succeeds.
    if (mode_num == ENUM_CURRENT_SETTINGS) {
      if (d.attached) {
        FillMode(mode, name, d.current, places[i]);
      } else {
        FillMode(mode, name, display::Mode{}, POINTL{});
      }
      return true;
    }
    // The registry setting is the stored mode, or 1920×1080 when none is stored, at the place the
    // display has or would have.
    if (mode_num == ENUM_REGISTRY_SETTINGS) {
      FillMode(mode, name, StoredOrDefault(d), places[i]);
      return true;
    }
    // Other numbers index the display's mode list from 0.
    if (mode_num < d.modes.size()) {
      FillMode(mode, name, d.modes[mode_num], places[i]);
      return true;
    }
    return false;
  }
  return false;
}

bool EnumDisplaySettingsW(const wchar_t* device, DWORD mode_num, DEVMODEW* mode) {
  return EnumDisplaySettingsExW(device, mode_num, mode, 0);
}

LONG ChangeDisplaySettingsExW(const wchar_t* device, DEVMODEW* mode, void* window, DWORD flags,
                              void* param) {
  // Window and parameter must be null, and only the four listed flags are accepted.
  if (window != nullptr || param != nullptr) return DISP_CHANGE_BADPARAM;
  if (flags & ~(CDS_UPDATEREGISTRY | CDS_TEST | CDS_NORESET | CDS_RESET)) {
    return DISP_CHANGE_BADFLAGS;
  }
  if (device == nullptr || mode == nullptr || mode->dmSize < sizeof(DEVMODEW)) {
    return DISP_CHANGE_BADPARAM;
  }
  auto narrow = Narrow(device);
  if (!narrow || narrow->rfind("\\\\.\\", 0) != 0) return DISP_CHANGE_BADPARAM;
  const std::string name = narrow->substr(4);
  // Only the virtual displays are ours to change.
  if (name == kPrimaryName || name.rfind(kXMonitorPrefix, 0) == 0) return DISP_CHANGE_FAILED;
  const std::vector<display::VirtualDisplay> displays = display::ReadRegistry();
  const display::VirtualDisplay* found = nullptr;
  for (const auto& d : displays) {
    // There is no break, so a name listed twice resolves to its last entry.
    if (d.name == name) found = &d;
  }
  if (found == nullptr) return DISP_CHANGE_BADPARAM;
  // Fields the caller did not mark keep the current mode of an attached display, or else the
  // stored or default one: an attached 1920×1080 at 60 Hz given only DM_PELSWIDTH 2560 asks for
  // 2560×1080 at 60 Hz.
  display::Mode merged = found->attached ? found->current : StoredOrDefault(*found);
  if (mode->dmFields & DM_PELSWIDTH) merged.width = mode->dmPelsWidth;
  if (mode->dmFields & DM_PELSHEIGHT) merged.height = mode->dmPelsHeight;
  if (mode->dmFields & DM_DISPLAYFREQUENCY) merged.frequency = mode->dmDisplayFrequency;
  if (mode->dmFields & DM_DISPLAYORIENTATION) merged.orientation = mode->dmDisplayOrientation;
  // The orientation must be one of the four DMDO values, 0 to 3.
  if (merged.orientation > DMDO_270) return DISP_CHANGE_BADMODE;
  // The request carries the name, the merged mode and the caller's flags as decimal words, e.g.
  // "change-mode <name> 2560 1080 60 0 1" with CDS_UPDATEREGISTRY.
  const std::string request = "change-mode " + name + " " + std::to_string(merged.width) + " " +
                              std::to_string(merged.height) + " " +
                              std::to_string(merged.frequency) + " " +
                              std::to_string(merged.orientation) + " " + std::to_string(flags);
  auto answer = display::ControlRequest(request, kControlTimeoutMs);
  // The host must answer exactly one line of two words, "result" and a number; anything else, or
  // no answer within the timeout, is a failure.
  if (!answer || answer->size() != 1) return DISP_CHANGE_FAILED;
  const std::vector<std::string> words = display::SplitWords(answer->front());
  if (words.size() != 2 || words[0] != "result") return DISP_CHANGE_FAILED;
  char* end = nullptr;
  long result = std::strtol(words[1].c_str(), &end, 10);
  // The number must be whole and within the span of the DISP_CHANGE codes, from
  // DISP_CHANGE_BADPARAM (-5) to DISP_CHANGE_RESTART (1); it is passed through as the return
  // value.
  if (end == nullptr || *end != '\0' || result < -5 || result > 1) return DISP_CHANGE_FAILED;
  return static_cast<LONG>(result);
}

// Watches the registry directory, without blocking, for files renamed into it, written and closed,
// or deleted. When the watch cannot be added, the descriptor is closed and set to -1, so
// ConsumeChanges answers false.
DisplayChangeSubscription::DisplayChangeSubscription() {
  auto dir = display::RegistryDir();
  if (!dir) return;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    std::fprintf(stderr, "display: inotify_init1 failed: %s\n", std::strerror(errno));
    return;
  }
  if (inotify_add_watch(fd_, dir->c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0) {
    std::fprintf(stderr, "display: cannot watch %s: %s\n", dir->c_str(), std::strerror(errno));
    close(fd_);
    fd_ = -1;
  }
}

DisplayChangeSubscription::~DisplayChangeSubscription() {
  if (fd_ >= 0) close(fd_);
}

// Drains every queued event, retrying reads cut short by a signal and stopping when the
// non-blocking read finds none; answers true when any event names the devices file.
bool DisplayChangeSubscription::ConsumeChanges() {
  if (fd_ < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Events are packed back to back, each a header followed by len bytes of name; events without
    // a name are passed over.
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (event->len > 0 && std::strcmp(event->name, display::kDevicesFile) == 0) changed = true;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return changed;
}

}  // namespace win32
