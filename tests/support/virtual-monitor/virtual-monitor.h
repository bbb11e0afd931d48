// The virtual monitor as a running driver host publishes it, for in-process tests of the host:
// the host's lock held for the life of the test binary and the display registry written per test.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cstdint>
#include <vector>

#include "platform/display/display-registry.h"

namespace virtual_monitor {

// Takes the driver host's lock (under the platform root of the moment) and keeps it until exit:
// while it is held, enumeration lists the registry's virtual displays. False when it cannot.
inline bool HoldDriverHostLock() {
  const auto control = display::ControlDir();
  if (!control) return false;
  const int fd =
      open((*control + "/" + display::kHostLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  return fd >= 0 && flock(fd, LOCK_EX) == 0;
}

inline display::VirtualDisplay InstalledVirtualDisplay() {
  display::VirtualDisplay d;
  d.name = "DISPLAY2";
  d.instance_id = "ROOT\\DISPLAY\\0000";
  d.hardware_id = "Root\\XoVirtualMonitor";
  d.description = "Xo Virtual Monitor Device";
  return d;
}

// Publishes one attached virtual monitor in the given mode (orientation as DMDO_*), or none when
// width is 0. Its target modes start with the size it was asked for, as the driver's do: by default
// the mode's own size, upright.
inline bool PublishVirtualMonitor(int width, int height, uint32_t orientation = 0,
                                  int asked_width = 0, int asked_height = 0) {
  std::vector<display::VirtualDisplay> displays;
  if (width > 0) {
    display::VirtualDisplay d = InstalledVirtualDisplay();
    d.attached = true;
    d.current = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 60, orientation};
    const bool turned = orientation == 1 || orientation == 3;
    if (asked_width == 0) {
      asked_width = turned ? height : width;
      asked_height = turned ? width : height;
    }
    d.modes = {{static_cast<uint32_t>(asked_width), static_cast<uint32_t>(asked_height), 60, 0}};
    displays.push_back(d);
  }
  return display::WriteRegistry(displays);
}

// Publishes the virtual display installed but without its monitor, as once a monitor was removed.
inline bool PublishVirtualDisplayWithoutMonitor() {
  return display::WriteRegistry({InstalledVirtualDisplay()});
}

}  // namespace virtual_monitor
