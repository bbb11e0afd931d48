// Names of what the driver host makes on the X display for the virtual monitors: RandR modes
// ("XoVM-1280x720@60") and RandR 1.5 monitors ("XoVM-2"). Whatever carries the prefix is the driver
// host's own and may be removed by it (also after a crash); nothing else on the display is ever
// touched. The input and thumbnail code use the prefix to tell the virtual monitor from real
// outputs.
#pragma once

#include <cstring>

namespace display {

inline constexpr char kXoModePrefix[] = "XoVM";

inline bool IsXoDesktopName(const char* name) {
  return name != nullptr && std::strncmp(name, kXoModePrefix, sizeof(kXoModePrefix) - 1) == 0;
}

}  // namespace display
