// PortalService: the service module's command handler, registered with the bridge as the target
// "kxportal" while the module is loaded. It answers the program's numbered commands over the web
// service whose API base URL the program registered as the application information "host":
//
//   100 frame setup   value: the window (void*, a live QWidget); the window becomes movable by
//                     its header ("header_height", minus the "header_btns"). Result: true when
//                     the window was taken.
//   210 user centre   GET  <base>/userCenter (bearer: the last login's token); the page in
//                     data "url" opens in the browser. Reply {errcode, errmsg, url}.
//   300 app list      value: JSON text {"net_url": <base>/appPublicList}; GET net_url (only
//                     below <base>). Reply {errcode, errmsg, result: JSON text of data}.
//   301 login         value: map {account, password}; POST <base>/login. Reply {errcode,
//                     errmsg}; on success "vipstate_sig" is raised with data as JSON text.
//   302 WeChat login  value: the code as text; POST <base>/login/wechat {wxcode}; as 301.
//   303 QR login      GET <base>/qrcode -> reply {type "net", errcode, errmsg, wechat_qrcode};
//                     then GET <base>/qrcode/state?ticket=... every data "poll_ms" (default
//                     1000, 100..10000) -> reply {type "scan", state, wxcode} on every change,
//                     until a final state (1, 2, 4, 5), a failure, a newer 303 or 5 minutes.
//   311 web configs   GET <base>/webConfigs. Reply {errcode, errmsg, result: JSON text of data}.
//
// Threads: HandleCommand may run on any thread; the work and every reply happen on the GUI
// thread (the Qt application object's thread), so callbacks that touch widgets are safe there
// even without the bridge's poster. Without a Qt application object the network commands reply
// kPortalErrUnavailable at once and 100 takes nothing. Stop() (the thread that loaded the
// module, which is the GUI thread) aborts all requests; no reply follows it.
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kx/interface.h"

class QJsonObject;
class QObject;

namespace kxportal {

class HeaderDragFilter;
class PortalWebClient;
struct WebAnswer;

class PortalService final {
 public:
  explicit PortalService(kx::Interface* bridge);
  ~PortalService();
  PortalService(const PortalService&) = delete;
  PortalService& operator=(const PortalService&) = delete;

  // Registers the target; false when the bridge is missing.
  bool Start();
  // Unregisters the target and ends the module's work; no callback runs afterwards.
  void Stop();

  kx::Value HandleCommand(int command, const kx::Value& value, const kx::ReplyFunction& reply);

 private:
  using Handler = kx::Value (PortalService::*)(const kx::Value& value,
                                               const kx::ReplyFunction& reply);
  // One handler per command; commands not in the table are logged and answer nothing.
  static const std::map<int, Handler>& Handlers();

  kx::Value OnFrameSetup(const kx::Value& value, const kx::ReplyFunction& reply);
  kx::Value OnUserCenter(const kx::Value& value, const kx::ReplyFunction& reply);
  kx::Value OnAppList(const kx::Value& value, const kx::ReplyFunction& reply);
  kx::Value OnLoginByAccountPwd(const kx::Value& value, const kx::ReplyFunction& reply);
  kx::Value OnLoginByWechatCode(const kx::Value& value, const kx::ReplyFunction& reply);
  kx::Value OnQrCodeLogin(const kx::Value& value, const kx::ReplyFunction& reply);
  kx::Value OnWebConfigs(const kx::Value& value, const kx::ReplyFunction& reply);

  // Runs task on the GUI thread with the web client (at once when already there). False when
  // there is no Qt application object; then task does not run.
  bool OnGuiThread(std::function<void(PortalWebClient& client)> task);
  // The API base URL without a trailing '/', or empty.
  QString ApiBase() const;
  void Login(const QString& path, const QJsonObject& body, const kx::ReplyFunction& reply);
  void OnLoginAnswer(const WebAnswer& answer, const kx::ReplyFunction& reply);
  // One poll of the QR state after poll_ms; rounds_left bounds the whole login's duration.
  void PollQrState(int session, const QString& ticket, int poll_ms, int last_state, int rounds_left,
                   const kx::ReplyFunction& reply);

  kx::Interface* const bridge_;
  bool started_ = false;

  std::mutex mutex_;  // guards client_ and context_ creation (HandleCommand on any thread)
  // GUI thread objects: created on first use, deleted by Stop() on the GUI thread.
  QObject* context_ = nullptr;         // receiver of queued work; its deletion drops the queue
  PortalWebClient* client_ = nullptr;  // child of context_
  // GUI thread only.
  std::vector<QPointer<HeaderDragFilter>> filters_;
  QString token_;       // of the last successful login, for the user centre
  int qr_session_ = 0;  // a newer 303 ends the polling of older ones
};

}  // namespace kxportal
