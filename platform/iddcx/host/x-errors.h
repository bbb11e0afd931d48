// Xlib error handling in the driver host: a protocol error is recorded for the code that made the
// request (never fatal), and a lost connection is marked on its display instead of ending the
// process (the host serves its other displays and drivers on). Call these under display::XLock().
#pragma once

struct _XDisplay;

namespace iddhost {

// Installs the process's error handler (once) and the display's lost-connection handler.
void WatchXErrors(_XDisplay* display);
// Waits for the server to handle every request so far; the first error code recorded since the
// last call (0: none). A lost connection counts as an error.
int SyncXErrors(_XDisplay* display);
bool IsXConnectionLost(_XDisplay* display);
// Forgets the display's lost-connection mark and recorded error once it is closed.
void ForgetXDisplay(_XDisplay* display);

}  // namespace iddhost
