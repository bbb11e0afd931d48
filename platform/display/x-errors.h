// Xlib error handling for every X connection of a process: a protocol error is recorded for the
// code that made the request (never fatal), and a lost connection is marked on its display instead
// of ending the process (Xlib's own handlers print and exit). The driver host then serves its other
// displays and drivers on; the host program's display queries report no desktop instead. The
// recorded state is shared by all connections and kept under display::XLock(), which each function
// takes (Xlib calls them back from within calls made under it).
#pragma once

struct _XDisplay;

namespace display {

// Installs the process's handlers (once): a protocol error is never fatal, and a lost connection
// prints nothing. A connection that is not watched must still have a lost-connection handler of its
// own (XSetIOErrorExitHandler), or Xlib ends the process when it goes.
void InstallXErrorHandlers();
// XOpenDisplay of `name` (nullptr: $DISPLAY) with WatchXErrors on it; nullptr when it fails. Not
// under the X lock: a stopped server holds up only this thread.
_XDisplay* OpenXDisplay(const char* name);
// Installs the process's handlers and the display's lost-connection handler, and records the
// display's protocol errors for SyncXErrors.
void WatchXErrors(_XDisplay* display);
// Waits for the server to handle every request so far; the first error code recorded since the
// last call (0: none). A lost connection counts as an error.
int SyncXErrors(_XDisplay* display);
bool IsXConnectionLost(_XDisplay* display);
// Closes the display and forgets its mark and recorded error. A lost connection is abandoned
// instead: its socket closed without Xlib, the structure left alone. Xlib keeps a connection that
// met an I/O error locked for the thread that met it, so a call on it from any other thread
// (XCloseDisplay frees its GCs under that lock) would wait for ever.
void CloseXDisplay(_XDisplay* display);

}  // namespace display
