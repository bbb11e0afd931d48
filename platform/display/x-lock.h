// One lock for all use of Xlib extensions in this process.
//
// libXext keeps each extension's per-display records (XRandR, XTest, the generic-event extension)
// in process-wide lists, and looks up the last one used without a lock. Threads that open, query
// and close their own displays with those extensions at the same time corrupt the heap even with
// Xlib's thread support switched on. Hold this lock from XOpenDisplay to XCloseDisplay for a
// display used once, and around each call on a display kept for longer. It is recursive, so a
// call made under the lock may take it again.
#pragma once

#include <mutex>

namespace display {

inline std::recursive_mutex& XLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace display
