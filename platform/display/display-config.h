// Display configuration in the shape of the Win32 calls the host uses: enumerate display adapters,
// read a display's current or stored (registry) mode, change it, and be told when it changed.
//
// Positions are desktop positions: the primary's top-left corner is (0, 0), wherever X has the
// primary on its root window. Index 0 is the primary display: the primary RandR monitor of
// $DISPLAY, or 1920x1080 when there is no display (XO_PRIMARY_DISPLAY_SIZE="WIDTHxHEIGHT"
// overrides both). The virtual displays follow, as the driver host publishes them
// (display-registry.h): listed while the driver host runs, attached with a non-zero current mode
// only while their monitor is active. An attached one lies where X shows the monitor the driver
// host made for it (a monitor named with its owner tag, or an output it marked: see
// x-desktop-names.h), else right of everything the desktop shows. The other real X monitors come
// last ("\\.\X11-<name>"); the driver host's own X monitors are not listed again. Changes of a
// virtual display are carried out by the driver host (checked against the monitor's target
// modes, re-committed, a new swap chain); the real displays cannot be changed here
// (DISP_CHANGE_FAILED).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>

#include "platform/win32/handle.h"

namespace win32 {

using LONG = std::int32_t;

inline constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;

inline constexpr DWORD ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu;
inline constexpr DWORD ENUM_REGISTRY_SETTINGS = 0xFFFFFFFEu;

inline constexpr DWORD DMDO_DEFAULT = 0;
inline constexpr DWORD DMDO_90 = 1;
inline constexpr DWORD DMDO_180 = 2;
inline constexpr DWORD DMDO_270 = 3;

inline constexpr DWORD DM_POSITION = 0x00000020;
inline constexpr DWORD DM_DISPLAYORIENTATION = 0x00000080;
inline constexpr DWORD DM_BITSPERPEL = 0x00040000;
inline constexpr DWORD DM_PELSWIDTH = 0x00080000;
inline constexpr DWORD DM_PELSHEIGHT = 0x00100000;
inline constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;

inline constexpr DWORD CDS_UPDATEREGISTRY = 0x00000001;
inline constexpr DWORD CDS_TEST = 0x00000002;
inline constexpr DWORD CDS_NORESET = 0x10000000;
inline constexpr DWORD CDS_RESET = 0x40000000;

inline constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr LONG DISP_CHANGE_RESTART = 1;
inline constexpr LONG DISP_CHANGE_FAILED = -1;
inline constexpr LONG DISP_CHANGE_BADMODE = -2;
inline constexpr LONG DISP_CHANGE_NOTUPDATED = -3;
inline constexpr LONG DISP_CHANGE_BADFLAGS = -4;
inline constexpr LONG DISP_CHANGE_BADPARAM = -5;

// The message the display-change notification stands for.
inline constexpr std::uint32_t WM_DISPLAYCHANGE = 0x007E;

struct DISPLAY_DEVICEW {
  DWORD cb = 0;
  wchar_t DeviceName[32] = {};
  wchar_t DeviceString[128] = {};
  DWORD StateFlags = 0;
  wchar_t DeviceID[128] = {};
  wchar_t DeviceKey[128] = {};
};

struct POINTL {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct DEVMODEW {
  wchar_t dmDeviceName[32] = {};
  std::uint16_t dmSpecVersion = 0;
  std::uint16_t dmDriverVersion = 0;
  std::uint16_t dmSize = 0;
  std::uint16_t dmDriverExtra = 0;
  DWORD dmFields = 0;
  POINTL dmPosition;
  DWORD dmDisplayOrientation = 0;
  DWORD dmDisplayFixedOutput = 0;
  DWORD dmBitsPerPel = 0;
  DWORD dmPelsWidth = 0;
  DWORD dmPelsHeight = 0;
  DWORD dmDisplayFlags = 0;
  DWORD dmDisplayFrequency = 0;
};

// `device` null: adapter `index` (0 = primary); false past the last one or when `cb` is too
// small. Adapter-level only: a non-null `device` (monitors of an adapter) gives false.
bool EnumDisplayDevicesW(const wchar_t* device, DWORD index, DISPLAY_DEVICEW* display_device,
                         DWORD flags);

// `mode_num`: ENUM_CURRENT_SETTINGS (zero size while a virtual display is not attached),
// ENUM_REGISTRY_SETTINGS (the stored mode; 1920x1080 at 60 Hz while none was stored), or an index
// into the display's mode list. `device` null means the primary. False for an unknown device or a
// `dmSize` smaller than DEVMODEW.
bool EnumDisplaySettingsW(const wchar_t* device, DWORD mode_num, DEVMODEW* mode);
bool EnumDisplaySettingsExW(const wchar_t* device, DWORD mode_num, DEVMODEW* mode, DWORD flags);

// Members named in dmFields are taken from `mode`; the rest keep the display's current (or, when
// not attached, stored) values. CDS_UPDATEREGISTRY stores the mode; on an attached display the
// mode is applied when it differs or when CDS_RESET is given; CDS_TEST only checks. A detached
// display accepts only a stored change. `window` and `param` must be null.
LONG ChangeDisplaySettingsExW(const wchar_t* device, DEVMODEW* mode, void* window, DWORD flags,
                              void* param);

// Display-change notifications: a pollable descriptor that becomes readable after the display
// configuration changed (the driver host rewrote the registry). One per subscriber; the owner
// polls fd() (for example with a socket notifier) and calls ConsumeChanges(), which reports
// whether a change (WM_DISPLAYCHANGE) happened since the last call.
class DisplayChangeSubscription final {
 public:
  DisplayChangeSubscription();
  ~DisplayChangeSubscription();
  DisplayChangeSubscription(const DisplayChangeSubscription&) = delete;
  DisplayChangeSubscription& operator=(const DisplayChangeSubscription&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool ConsumeChanges();

 private:
  int fd_ = -1;
};

}  // namespace win32
