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

// States of a QR login as the web service reports them in the 303 "scan" replies.
constexpr int kPortalQrWaiting = 0;
constexpr int kPortalQrCancelled = 1;
constexpr int kPortalQrScanned = 2;  // scanned and confirmed: "wxcode" logs in
constexpr int kPortalQrNotScanned = 3;
constexpr int kPortalQrExpired = 4;
constexpr int kPortalQrFailed = 5;

// The bridge signal raised after every successful login, with the account's user information as
// JSON text ("avatar", "name", "token", "user_id").
constexpr char kPortalSignalVipState[] = "vipstate_sig";

// Reply codes of the module's own failures ("errcode"); the web service's codes pass unchanged.
constexpr int kPortalErrNetwork = -1;      // no answer, a transport error or an HTTP error status
constexpr int kPortalErrBadReply = -2;     // the answer is not the expected JSON
constexpr int kPortalErrBadRequest = -3;   // the caller's value is unusable
constexpr int kPortalErrNotLoggedIn = -4;  // 210 before any login
constexpr int kPortalErrUnavailable = -5;  // no Qt application, or no API base URL configured

}  // namespace kxportal
