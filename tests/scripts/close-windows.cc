/*
 * Walks the direct children of the root window on the named display and keeps those that are
 * viewable and not override-redirect, whose _NET_WM_PID process belongs to the group. Each of them
 * that lists WM_DELETE_WINDOW among its protocols gets a close request, and the display is synced
 * before it is closed.
 */
#include "tests/scripts/close-windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include "tests/support/xvfb/window-property.h"

namespace xo_test {

int CloseWindowsOfGroup(const std::string& display_name, pid_t group) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return -1;
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int asked = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      const Window window = children[i];
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, window, &attributes) == 0 ||
          attributes.map_state != IsViewable || attributes.override_redirect) {
        continue;
      }
      const long pid = CardinalProperty(display, window, "_NET_WM_PID").value_or(-1);
      // A window without _NET_WM_PID gives -1 and is skipped, as is any whose process is in
      // another group.
      if (pid <= 0 || ::getpgid(static_cast<pid_t>(pid)) != group) continue;
      Atom* taken = nullptr;
      int taken_count = 0;
      bool takes_delete = false;
      if (XGetWMProtocols(display, window, &taken, &taken_count) != 0) {
        for (int j = 0; j < taken_count; ++j) takes_delete |= taken[j] == delete_window;
        XFree(taken);
      }
      if (!takes_delete) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      // As in a window manager's close request, l[0] holds the protocol atom and l[1] the
      // timestamp.
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, window, False, NoEventMask, &event);
      ++asked;
    }
  }
  if (children != nullptr) XFree(children);
  // Flushes the queued XSendEvent requests to the server before the connection closes.
  XSync(display, False);
  XCloseDisplay(display);
  return asked;
}

}  // namespace xo_test
