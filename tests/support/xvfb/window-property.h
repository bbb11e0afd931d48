// Reading a window's properties the way window managers do, for tests that look at what a program
// told X about its windows.
#pragma once

#include <X11/Xlib.h>

#include <optional>

namespace xo_test {

// The first 32-bit CARDINAL of the window's property `name` (_NET_WM_PID, _NET_WM_USER_TIME);
// nothing when the window has none or it is of another kind.
std::optional<long> CardinalProperty(Display* display, Window window, const char* name);

}  // namespace xo_test
