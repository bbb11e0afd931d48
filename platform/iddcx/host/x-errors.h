// Xlib error handling in the driver host: a protocol error is recorded for the code that made the
// request (never fatal), and a lost connection is marked on its display instead of ending the
// process (the host serves its other displays and drivers on). The recorded state is shared by all
// connections and kept under display::XLock(), which each function takes (Xlib calls them back
// from within calls made under it).
#pragma once

struct _XDisplay;

namespace iddhost {

// Installs the process's error handler (once) and the display's lost-connection handler.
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

}  // namespace iddhost
