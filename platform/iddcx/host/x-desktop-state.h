// What the driver host keeps about the X desktop in <root>/iddcx/x-desktop, so a host started
// without the session's environment (or after a crash) finds the display and gives the screen its
// size back.
#pragma once

#include <string>

namespace iddhost {

struct XDesktopState {
  std::string display;
  std::string xauthority;
  // The driver host grew the screen; the size and millimetres give the density it keeps: the
  // screen's before it grew, or the user's setting made since.
  bool has_screen = false;
  int width = 0;
  int height = 0;
  int mm_width = 0;
  int mm_height = 0;
};

// The recorded state; empty when there is none or it cannot be read. Values that could not have
// been written by SaveXDesktopState are ignored.
XDesktopState LoadXDesktopState();
// Replaces the record atomically; a failure is logged.
void SaveXDesktopState(const XDesktopState& state);

}  // namespace iddhost
