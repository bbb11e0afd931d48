/*
 * Derives this owner's tag from the user id and a hash of the platform root, and uses it to
 * recognise what this owner's driver host made on the X display. Names are matched by their
 * prefix, outputs by the owner property they carry, and IsVirtualConnector judges an output by its
 * name and connector type alone, without the tag.
 */
#include "platform/display/x-desktop-names.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/win32/platform-root.h"

namespace display {

std::string XOwnerTag() {
  // FNV-1a: short and stable; two roots of one user that collide would only share clean-ups.
  uint32_t hash = 2166136261u;
  for (const char c : win32::PlatformRoot()) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  // At most "u", ten uid digits, "-" and eight hex digits, 20 characters, so 48 never truncates;
  // uid 1000 and hash 0x1a2b give "u1000-00001a2b".
  char text[48];
  std::snprintf(text, sizeof text, "u%u-%08x", static_cast<unsigned>(getuid()), hash);
  return text;
}

std::string XOwnNamePrefix() { return std::string(kXoModePrefix) + "-" + XOwnerTag() + "-"; }

bool IsOwnXDesktopName(const char* name) {
  if (name == nullptr) return false;
  const std::string prefix = XOwnNamePrefix();
  // A prefix test only: a name equal to the prefix itself also counts as own.
  return std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
}

bool IsOwnXOutput(_XDisplay* display, unsigned long output) {
  // With only_if_exists set, an atom never interned on this server gives None, so no output can
  // carry it and nothing new is created.
  const Atom property = XInternAtom(display, kXOwnerProperty, True);
  if (property == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XRRGetOutputProperty(display, output, property, 0, 64, False, False, XA_STRING, &type,
                           &format, &count, &after, &data) != Success) {
    return false;
  }
  // The value is compared only when it is a string of 8-bit items, so count is its length in
  // bytes.
  const bool own = data != nullptr && type == XA_STRING && format == 8 &&
                   std::string(reinterpret_cast<const char*>(data), count) == XOwnerTag();
  if (data != nullptr) XFree(data);
  return own;
}

bool IsVirtualConnector(const std::string& output_name, const std::string& connector_type) {
  // rfind at position 0 is a starts-with test.
  auto starts = [&](const char* prefix) { return output_name.rfind(prefix, 0) == 0; };
  return starts("VIRTUAL") || starts("DUMMY") || connector_type.empty() ||
         connector_type == "VIRTUAL" || connector_type == "Unknown";
}

}  // namespace display
