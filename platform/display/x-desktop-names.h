#pragma once

namespace display {

// Modes and monitors the driver host adds to the X desktop carry this prefix in their names.
inline constexpr char kXoModePrefix[] = "XoVM";

}  // namespace display
