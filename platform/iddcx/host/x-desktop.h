#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/iddcx/host/x-desktop-state.h"

namespace iddhost {

// A part of the X screen, in root coordinates.
struct XRegion {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Where a virtual monitor's frames come from: `kind` is one of display::kSource*; for the X
// kinds, `display` names the X display and `region` the monitor's part of its screen when it was
// made; the capture follows `output` (x-output: the RROutput) or `monitor` (x-monitor: the RandR
// monitor's name) wherever the layout takes it later.
struct FrameSourceInfo {
  std::string kind;
  std::string display;
  XRegion region;
  unsigned long output = 0;
  std::string monitor;
};

// Makes the virtual monitors a real part of the X desktop of the user's session, as Windows makes
// an indirect display part of its desktop:
//  - preferred: a free RandR output with a free CRTC (disconnected, or lit by a driver host
//    before; those without a physical connector first: the dummy driver's DUMMYn, the VIRTUALn of
//    some drivers) gets a mode of the monitor's size and refresh (CVT reduced-blanking
//    timings) and is switched on at the monitor's desktop place, the screen grown as needed;
//  - else, when the screen can grow: the screen grows and a RandR 1.5 monitor is declared over the
//    new area, so window managers treat it as a monitor;
//  - else (no display, Xvfb): nothing on X; the monitor shows a generated desktop.
// The monitor goes right of everything the screen shows, top edges aligned with the primary, and
// stays beside it: after the user changes the layout (FollowLayout), a monitor that would cover
// another or leave a gap is placed there again, and an output given another mode gets the
// monitor's own back. Everything it makes carries the owner tag (x-desktop-names.h) and is removed
// again when the monitor departs, when the host stops, and, after a crash, when the next run of
// the same owner starts; the monitors beyond the room it alone took move back by that room, the
// screen then shrinks to what the remaining outputs need (at the density it had before it grew, or
// the one the user set since), and a primary flag the user put on the monitor's output goes back
// to the output that had it. The session's DISPLAY and XAUTHORITY, and whether the screen was
// grown, are kept in <root>/iddcx/x-desktop, so a host started without them (or after a crash)
// finds the display and gives the screen back.
//
// XO_IDD_SOURCE=generated keeps the X desktop out of it (stamp-based benchmarks and tests);
// XO_IDD_SOURCE=x-monitor skips the output step.
//
// The work is split by concern: x-desktop.cc opens and closes the display and orders the rest,
// x-desktop-placement.cc decides where a monitor goes, x-desktop-outputs.cc makes it (output or
// monitor), x-desktop-cleanup.cc takes it off again, x-desktop-state.cc keeps what must survive
// the host.
//
// Thread safety: all methods may be called from any thread; one lock orders them, and every Xlib
// call is made under display::XLock().
class XDesktop final {
 public:
  static XDesktop& Instance();

  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  // Opens the session's display and removes what an earlier host left on it.
  void Start();
  // Makes the monitor of display `name` part of the X desktop at the desktop size width x height
  // (already turned for 90 and 270), right of everything shown (the virtual displays attached
  // before it among them). Replaces what `name` had before. The source to compose from.
  FrameSourceInfo Show(const std::string& name, uint32_t width, uint32_t height, uint32_t hz);
  // Looks at the layout after X reported a change: a monitor that now covers another output or
  // monitor, or lies apart from all of them, is placed right of everything again (the screen
  // grown and shrunk to fit). A monitor the user switched off stays off. Called by the captures
  // when their connection sees a RandR change.
  void FollowLayout();
  // Removes what `name` has on the X desktop; the screen gets its size back with the last one.
  void Hide(const std::string& name);
  // Hides everything and closes the display.
  void Stop();
  // The X display and authority of the desktop session that runs the host program now (handed
  // over through devcon, already checked): the next Show moves to it, taking the monitors off the
  // old display first. An empty authority: Xlib's default.
  void UseSession(const std::string& x_display, const std::string& xauthority);

 private:
  XDesktop() = default;
  ~XDesktop() = default;

  struct Entry {
    std::string kind;
    unsigned long output = 0;  // RROutput, RRCrtc, RRMode, Atom
    unsigned long crtc = 0;
    unsigned long mode = 0;
    unsigned long monitor = 0;
    XRegion region;
    uint32_t hz = 0;
    unsigned long primary_before = 0;  // RROutput flagged primary when it was shown
  };
  // The screen's active outputs and declared monitors other than `skip`'s, and the primary.
  struct Layout {
    XRegion primary;
    std::vector<XRegion> others;
  };

  bool OpenLocked();
  // Drops the display when its server went away, and moves to the session handed over last.
  void FollowSessionLocked();
  void CleanUpLocked();
  bool ShowOnOutputLocked(const std::string& name, uint32_t width, uint32_t height, uint32_t hz,
                          const XRegion& region, Entry* entry);
  bool ShowAsMonitorLocked(const std::string& name, const XRegion& region, Entry* entry);
  bool GrowScreenLocked(const XRegion& region);
  // The screen to width x height pixels at the density the driver host keeps: the one recorded
  // when it grew the screen, or the user's, when the user set the millimetres since (xrandr --fbmm,
  // --dpi, a settings dialog).
  bool SetScreenSizeLocked(int width, int height);
  // The screen's size in pixels and millimetres as the server has it now.
  bool ScreenNowLocked(int* width, int* height, int* mm_width, int* mm_height);
  // Takes the entry's monitor off the screen; where it was then (nothing when it showed nothing).
  std::optional<XRegion> HideLocked(const Entry& entry);
  // Moves the monitors right of (below) the columns (rows) that only `gone` covered, so the room
  // the departed monitor took leaves no empty band at the left, the top or between monitors.
  void CloseGapLocked(const XRegion& gone);
  // Hides the entry, forgets it and closes the room it leaves.
  void DepartLocked(std::map<std::string, Entry>::iterator it);
  void HideAllLocked();
  // The screen to the union of the active outputs (after the last monitor went, or the leftovers
  // of an earlier run); `grown_only`: only when the screen was grown by the driver host.
  void RestoreScreenLocked(bool grown_only = false);
  std::optional<Layout> LayoutLocked(const Entry* skip);
  XRegion PlaceLocked(const Layout& layout, uint32_t width, uint32_t height);
  void FollowEntryLocked(const std::string& name, Entry* entry);
  // The screen to the union of what it shows (active outputs, declared monitors).
  void FitScreenLocked();
  // Declares (or moves) the RandR monitor of an x-monitor entry at its region.
  bool DeclareMonitorLocked(const Entry& entry);
  void SaveState();
  void FallBackOnce(const char* why);
  FrameSourceInfo SourceOf(const Entry& entry) const;
  // The root window's size as the server has it now (Xlib's own copy follows only events).
  bool RootSizeLocked(int* width, int* height) const;

  std::mutex mu_;
  void* display_ = nullptr;  // Display*
  std::string display_name_;
  std::string session_display_;  // handed over by UseSession
  std::string session_xauthority_;
  XDesktopState state_;
  std::map<std::string, Entry> entries_;
  bool said_fallback_ = false;
};

}  // namespace iddhost
