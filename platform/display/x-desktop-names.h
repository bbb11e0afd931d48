// What the driver host makes on the X display for the virtual monitors, and how it and the host
// program tell it apart from everything else there:
//  - RandR modes ("XoVM-<owner>-1280x720@60-2") and RandR 1.5 monitors ("XoVM-<owner>-2") carry
//    the owner tag: the user and the state folder (the platform root). A driver host removes only
//    what carries its own tag, also after a crash; another user's or another root's driver host
//    on the same display keeps its monitor.
//  - An output it shows a monitor on carries the output property kXOwnerProperty (the owner tag)
//    for as long as it does. X names the monitor of an output after the output (DUMMY5), and the
//    user may give the output another mode, so the property is what says that it is the driver
//    host's, not any name.
//  - An output a driver host ever lit keeps kXLitProperty: the dummy driver reports such an
//    output connected for good, and it is still free for the next monitor.
// Thread safety: the X calls are made under display::XLock() by the caller.
#pragma once

#include <string>

struct _XDisplay;

namespace display {

inline constexpr char kXoModePrefix[] = "XoVM";
inline constexpr char kXOwnerProperty[] = "_XO_VIRTUAL_MONITOR";
inline constexpr char kXLitProperty[] = "_XO_VIRTUAL_MONITOR_LIT";

// "u<uid>-<hash of the platform root, 8 hex digits>".
std::string XOwnerTag();
// "XoVM-<owner tag>-": the start of every name this owner's driver host gives.
std::string XOwnNamePrefix();
bool IsOwnXDesktopName(const char* name);

// Whether `output` (an RROutput) carries this owner's kXOwnerProperty.
bool IsOwnXOutput(_XDisplay* display, unsigned long output);

// Whether an output has no physical connector: VIRTUALn, DUMMYn, or no connector type (the
// RandR "ConnectorType" property: empty when absent).
bool IsVirtualConnector(const std::string& output_name, const std::string& connector_type);

}  // namespace display
