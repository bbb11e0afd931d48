#include "platform/display/x-errors.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/display/x-lock.h"

namespace display {
namespace {

// Everything here is used under display::XLock; Xlib calls the handlers from within calls made
// under it, and they take it again all the same (it is recursive) so nothing depends on that.

std::set<Display*>& LostDisplays() {
  static std::set<Display*> lost;
  return lost;
}

// The first error code of each connection since its last sync: one connection's error (a capture
// reading a region the screen no longer holds) must not fail another's request.
std::map<Display*, int>& FirstErrors() {
  static std::map<Display*, int> errors;
  return errors;
}

std::set<Display*>& WatchedDisplays() {
  static std::set<Display*> watched;
  return watched;
}

// Another connection's errors (one that only installed the handlers) are dropped: nobody would
// ever read them, and a new connection at the same address would inherit them.
int RecordError(Display* display, XErrorEvent* event) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (WatchedDisplays().count(display) == 0) return 0;
  int& first = FirstErrors()[display];
  if (first == 0) first = event->error_code;
  return 0;
}

// Xlib's own prints a line for a connection that is gone; what follows is the exit handler's.
int QuietIoError(Display* /*display*/) { return 0; }

void MarkLost(Display* display, void* /*data*/) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  LostDisplays().insert(display);
}

}  // namespace

void InstallXErrorHandlers() {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  static bool installed = false;
  if (installed) return;
  XSetErrorHandler(RecordError);
  XSetIOErrorHandler(QuietIoError);
  installed = true;
}

Display* OpenXDisplay(const char* name) {
  // Connecting waits for the server's greeting, which a stopped server never sends: outside the
  // X lock, so that nobody else waits with this thread.
  Display* dpy = XOpenDisplay(name);
  if (dpy != nullptr) WatchXErrors(dpy);
  return dpy;
}

void WatchXErrors(Display* display) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  InstallXErrorHandlers();
  WatchedDisplays().insert(display);
  XSetIOErrorExitHandler(display, MarkLost, nullptr);
}

int SyncXErrors(Display* display) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (IsXConnectionLost(display)) return BadImplementation;
  XSync(display, False);
  int error = 0;
  if (auto it = FirstErrors().find(display); it != FirstErrors().end()) {
    error = it->second;
    FirstErrors().erase(it);
  }
  if (IsXConnectionLost(display)) return BadImplementation;
  return error;
}

bool IsXConnectionLost(Display* display) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  return LostDisplays().count(display) != 0;
}

void CloseXDisplay(Display* display) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (IsXConnectionLost(display)) {
    // ConnectionNumber reads the structure, without Xlib's lock. The structure stays allocated:
    // nothing may free it without that lock. One per lost connection, and its server is gone.
    close(ConnectionNumber(display));
  } else {
    XCloseDisplay(display);
  }
  LostDisplays().erase(display);
  FirstErrors().erase(display);
  WatchedDisplays().erase(display);
}

}  // namespace display
