/*
 * Reads one 32-bit CARDINAL from a window property with XGetWindowProperty and frees the buffer
 * Xlib returns, whatever the outcome.
 */
#include "tests/support/xvfb/window-property.h"

#include <X11/Xatom.h>

namespace xo_test {

std::optional<long> CardinalProperty(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<long> value;
  const Atom atom = XInternAtom(display, name, False);
  // A property of another type or format fails the format and count checks, so the result stays
  // empty rather than reinterpreting its bytes.
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &after, &data) == Success &&
      data != nullptr && format == 32 && items == 1) {
    // Xlib hands 32-bit items over as longs.
    value = *reinterpret_cast<const long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

}  // namespace xo_test
