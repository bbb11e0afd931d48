// The service module's target name and command numbers, shared by the module and its callers.
#pragma once

namespace kxportal {

constexpr char kPortalTarget[] = "kxportal";
// The module's file name as the program names it; the loader maps it to kxportal_vs.so in the
// program's folder.
constexpr char kPortalModuleName[] = "kxportal_vs.dll";

constexpr int kPortalCmdFrameSetup = 100;
constexpr int kPortalCmdUserCenter = 210;
constexpr int kPortalCmdAppList = 300;
constexpr int kPortalCmdLoginByAccountPwd = 301;
constexpr int kPortalCmdLoginByWechatCode = 302;
constexpr int kPortalCmdQrCodeLogin = 303;
constexpr int kPortalCmdWebConfigs = 311;

}  // namespace kxportal
