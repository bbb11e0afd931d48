// Mouse input and display geometry for the input injector.
//
// The injector is written against Windows' model: displays enumerated in a fixed order with their
// desktop position and size, a cursor position in desktop pixels, and mouse events whose absolute
// position is normalised to 0..65535 over the primary display. A backend provides exactly that.
// Desktop coordinates are Windows': the primary display's top-left corner is (0, 0), the other
// displays lie around it. The X11 backend reads the monitors with XRandR (the primary first) and
// translates between the root window's coordinates and the desktop's by the primary's position on
// the root, the same way in both directions; it reads the pointer with XQueryPointer and injects
// with XTest, keeping the pointer on the desktop (every monitor, not only the primary). The
// recording backend keeps what it is given, for tests and for hosts without a display.
//
// The layout can change at any moment (another client sets a mode, moves or re-declares a
// monitor). Each event is converted with one reading of it: ReadDesktop returns the cursor and the
// displays as the server had them when the cursor was read, and the absolute event that follows
// maps over that reading's primary display, so no conversion mixes two layouts.
//
// A backend owns its own display connection and is used by one thread at a time (the injector's
// thread). Only the canceller it hands out may be used from another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace input {

// Windows' MOUSEINPUT flags that the injector uses.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseAbsolute = 0x8000;
// One wheel notch.
inline constexpr int kWheelDelta = 120;

struct DisplayDevice {
  bool attached_to_desktop = false;
  bool has_settings = false;  // current settings could be read
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MouseInput {
  int dx = 0;
  int dy = 0;
  int mouse_data = 0;
  uint32_t flags = 0;
};

// The cursor and the displays together, as one reading of the desktop.
struct DesktopReading {
  bool cursor_read = false;  // false: the cursor could not be read
  int cursor_x = 0;
  int cursor_y = 0;
  std::vector<DisplayDevice> displays;
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Displays in enumeration order, at their desktop positions.
  virtual std::vector<DisplayDevice> EnumDisplays() = 0;
  // Desktop pixels; false when the position cannot be read.
  virtual bool GetCursorPos(int* x, int* y) = 0;
  // The cursor, and the displays as they were when it was read. Absolute events sent after it map
  // over this reading's displays.
  virtual DesktopReading ReadDesktop();
  // Carries out one event. Absolute positions map onto the primary display of the last
  // ReadDesktop (of the current layout when there was none): pixel = round(value × size / 65535),
  // so a position read and sent back lands on the same pixel. A position off every display of
  // that reading lands on the nearest pixel of the nearest display.
  virtual bool SendMouseInput(const MouseInput& input) = 0;
  // Something any thread may call at any time, also after the backend is gone, to make every
  // blocked and later call of this backend return at once (a display server that stopped
  // answering must not hold up whoever waits for the calling thread). Null where no call blocks.
  virtual std::function<void()> Canceller() { return nullptr; }
  // False once the backend can do nothing more (its display connection was lost or cancelled):
  // the next client needs a new one.
  virtual bool Usable() { return true; }
};

// The X display named by `display_name` ($DISPLAY when null); null when it cannot be opened.
std::unique_ptr<InputBackend> CreateX11Backend(const char* display_name = nullptr);

// Remembers every event; the displays and the cursor are whatever the test sets.
class RecordingBackend final : public InputBackend {
 public:
  std::vector<DisplayDevice> EnumDisplays() override { return displays; }
  bool GetCursorPos(int* x, int* y) override;
  bool SendMouseInput(const MouseInput& input) override;

  std::vector<DisplayDevice> displays;
  int cursor_x = 0;
  int cursor_y = 0;
  bool cursor_readable = true;
  std::vector<MouseInput> sent;
  // Events beyond this many are not kept (a host without a display keeps none).
  size_t max_kept = SIZE_MAX;
  // Stands in for a display that could not be opened: good for one client only, the next one
  // looks for the display again.
  bool stand_in = false;
  bool Usable() override { return !stand_in; }
};

// The X11 backend when a display can be opened, else a recording backend with one 1920x1080
// primary display, so a host without a display still runs.
std::unique_ptr<InputBackend> CreateDefaultBackend();

// Maps a normalised absolute coordinate onto `size` pixels, rounding to the nearest pixel.
int NormalisedToPixel(int value, int size);

// Moves (x, y) onto the nearest pixel of the nearest attached display with a size; a point on a
// display stays. False (point unchanged) when there is no such display.
bool ClampToDisplays(const std::vector<DisplayDevice>& displays, int* x, int* y);

// The index of the primary display in `displays`: the first attached one with settings at (0, 0);
// -1 when there is none.
int PrimaryIndex(const std::vector<DisplayDevice>& displays);

}  // namespace input
