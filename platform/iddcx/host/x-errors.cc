#include "platform/iddcx/host/x-errors.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/display/x-lock.h"

namespace iddhost {
namespace {

// Everything here is used under display::XLock.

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

int RecordError(Display* display, XErrorEvent* event) {
  int& first = FirstErrors()[display];
  if (first == 0) first = event->error_code;
  return 0;
}

int QuietIoError(Display* /*display*/) { return 0; }

void MarkLost(Display* display, void* /*data*/) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  LostDisplays().insert(display);
}

}  // namespace

void WatchXErrors(Display* display) {
  static bool installed = false;
  if (!installed) {
    XSetErrorHandler(RecordError);
    XSetIOErrorHandler(QuietIoError);
    installed = true;
  }
  XSetIOErrorExitHandler(display, MarkLost, nullptr);
}

int SyncXErrors(Display* display) {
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

bool IsXConnectionLost(Display* display) { return LostDisplays().count(display) != 0; }

void ForgetXDisplay(Display* display) {
  LostDisplays().erase(display);
  FirstErrors().erase(display);
}

}  // namespace iddhost
