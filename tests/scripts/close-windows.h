// Closing a program's windows through the window system, as a window manager does: kept apart
// from the tests because Xlib's macros clash with GoogleTest's names.
#pragma once

#include <sys/types.h>

#include <string>

namespace xo_test {

// Closes the program's windows as a window manager does on Alt+F4 or its close button: a
// WM_PROTOCOLS ClientMessage with WM_DELETE_WINDOW to each visible top-level window that takes it
// and belongs (by _NET_WM_PID) to a process of `group`. Returns how many windows were asked, -1
// when the display cannot be opened.
int CloseWindowsOfGroup(const std::string& display_name, pid_t group);

}  // namespace xo_test
