// Names that code elsewhere (other threads, the windows) invokes by name on the application
// object: renaming a slot would silently break its callers, so every such name lives here and a
// test resolves each through the meta-object.
#pragma once

namespace xes_app_names {

inline constexpr char kInitialize[] = "Initialize";
inline constexpr char kRotate[] = "Rotate";
inline constexpr char kShowFatalErrorMsg[] = "ShowFatalErrorMsg";
inline constexpr char kShowUpdateMobileAppDialog[] = "ShowUpdateMobileAppDialog";
// Of the main window.
inline constexpr char kGetAppPublicList[] = "GetAppPublicList";

// The display-change notification as the native event filter sees it.
inline constexpr char kWindowsGenericMsg[] = "windows_generic_MSG";
inline constexpr char kWindowsDispatcherMsg[] = "windows_dispatcher_MSG";

}  // namespace xes_app_names
