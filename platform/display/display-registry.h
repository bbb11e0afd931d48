// The display registry: what the driver host publishes about the virtual displays, and the control
// socket through which other processes ask it for changes.
//
// Files, under <root>/display/ (<root> is win32::PlatformRoot()):
//   devices          every installed virtual display, written atomically (rename) by the driver
//                    host on every change; a rename of it is the display-change notification
//   <NAME>/edid      the active monitor's EDID (128 bytes), present only while it is active
//   host-failed      present while no driver host serves because devcon's supervisor stopped
//                    restarting one that kept ending (its reason inside); the next supervisor
//                    removes it
// The driver host holds <root>/control/iddhost.lock (flock) while it runs and serves requests on
// the stream socket <root>/control/iddhost: one request line, answered by lines ending with a
// line "end" (see ControlRequest). The files are only believed while the host runs.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace display {

// Orientation values as DEVMODE's dmDisplayOrientation: 0 default, 1 = 90, 2 = 180, 3 = 270.
struct Mode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frequency = 0;    // Hz
  uint32_t orientation = 0;  // DMDO_*
};
bool operator==(const Mode& a, const Mode& b);
inline bool operator!=(const Mode& a, const Mode& b) { return !(a == b); }

struct VirtualDisplay {
  std::string name;         // "DISPLAY2": the device name is "\\.\" + name
  std::string instance_id;  // "ROOT\DISPLAY\0000"
  std::string hardware_id;  // "Root\XoVirtualMonitor": the adapter's device id
  std::string description;  // "Xo Virtual Monitor Device"
  Mode registry;            // the stored mode; width 0 when none was ever stored
  bool attached = false;    // its monitor is active
  Mode current;             // zero unless attached
  std::vector<Mode> modes;  // the monitor's target modes while attached
  // While attached: where the frames of its monitor come from (kSource*); empty otherwise.
  std::string source;
};

// The sources of a virtual monitor's frames. "x-output": a spare RandR output of the session's X
// display shows it (with a mode of its own); "x-monitor": a RandR 1.5 monitor over a part the
// screen grew by; "generated": the X desktop could not be made to hold it (no display, or a server
// that cannot grow, such as Xvfb), so the driver host draws a generated desktop.
inline constexpr char kSourceXOutput[] = "x-output";
inline constexpr char kSourceXMonitor[] = "x-monitor";
inline constexpr char kSourceGenerated[] = "generated";

inline constexpr char kDevicesFile[] = "devices";
inline constexpr char kEdidFile[] = "edid";
inline constexpr char kControlSocket[] = "iddhost";
inline constexpr char kHostLockFile[] = "iddhost.lock";
inline constexpr char kHostFailedFile[] = "host-failed";
inline constexpr std::size_t kMaxControlLine = 4096;

// <root>/display and <root>/control, created with the platform layer's access rule; nullopt when
// they cannot be used.
std::optional<std::string> RegistryDir();
std::optional<std::string> ControlDir();

std::string SerializeRegistry(const std::vector<VirtualDisplay>& displays);
// nullopt on a malformed text (bounded: at most 64 displays, 64 modes each).
std::optional<std::vector<VirtualDisplay>> ParseRegistry(const std::string& text);

// Driver host side: write the devices file (atomically) and the EDID files.
bool WriteRegistry(const std::vector<VirtualDisplay>& displays);
bool WriteEdid(const std::string& name, const std::vector<uint8_t>& edid);
void RemoveEdid(const std::string& name);

// Reader side: the published displays, or an empty list when no driver host runs.
std::vector<VirtualDisplay> ReadRegistry();
bool IsDriverHostRunning();

// Supervisor side: marks the driver host as given up on (`why` is kept for the reader), or clears
// the mark. False when the file could not be written or removed.
bool MarkDriverHostFailed(bool failed, const std::string& why = "");
// Reader side: whether the driver host was given up on; nothing will serve the virtual displays
// until devcon starts a host again.
bool DriverHostFailed();

// Sends one request line (no line feed inside, at most kMaxControlLine bytes) to the driver host
// and returns its answer lines without the final "end"; nullopt when no host answers within
// `timeout_ms` or the answer is malformed.
std::optional<std::vector<std::string>> ControlRequest(const std::string& request, int timeout_ms);

// A decimal number of 1 to 10 digits that fits 32 bits; nullopt for anything else.
std::optional<uint32_t> ParseUint(const std::string& text);

// Splits a line at single spaces.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace display
