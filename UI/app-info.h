// The program's facts that main registers in the bridge library's application information, and
// the maker's web addresses. XO_WEB_HOST and XO_API_HOST replace the two hosts (http or https
// only), so tests and stand-in services can point the program elsewhere.
#pragma once

#include <string>

namespace kx {
class AppInfo;
}

inline constexpr char kAppVersion[] = "1.1.0";
inline constexpr char kAppProductName[] = "XoExtendScreen";
inline constexpr char kAppBuildDate[] = "2024.03.28";
inline constexpr int kAppChannelId = 0;
inline constexpr int kAppProductType = 21000;
inline constexpr char kDefaultWebHost[] = "https://www.xoextendscreen.example";
inline constexpr char kDefaultApiHost[] = "https://api.xoextendscreen.example";
inline constexpr char kApiPath[] = "/goapi";
// The instance mutex of a running primary instance.
inline constexpr char kInstanceMutexName[] = "XoExtendScreen";
// The switch that removes the driver device and exits.
inline constexpr char kUninstallSwitch[] = "--uninstall";

// The maker's web host: XO_WEB_HOST when set to an http(s) URL, else kDefaultWebHost.
std::string WebHost();
// The maker's API base URL: (XO_API_HOST or kDefaultApiHost) + "/goapi".
std::string ApiBaseUrl();

// Registers the application information, in its fixed order.
void RegisterApplicationInfo(kx::AppInfo* info);
