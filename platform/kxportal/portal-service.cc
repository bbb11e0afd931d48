/*
 * Dispatches the bridge's numbered commands through a static table to member handlers. Each
 * network handler wraps its work in a task, and OnGuiThread runs that task on the Qt application's
 * thread with a lazily created PortalWebClient; the token, the QR session counter and every reply
 * live on that thread. The logins share Login and OnLoginAnswer, which keeps the token for the
 * user centre and raises the signal. The QR login chains single-shot timers through PollQrState,
 * each carrying the ticket and a round budget. Stop unregisters the target and deletes the context
 * object that owns the client, the queued tasks and the poll timers.
 */
#include "platform/kxportal/portal-service.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWidget>
#include <algorithm>

#include "platform/kx/log.h"
#include "platform/kxportal/header-drag-filter.h"
#include "platform/kxportal/portal-commands.h"
#include "platform/kxportal/portal-web-client.h"

namespace kxportal {

namespace {

constexpr int kQrDefaultPollMs = 1000;
constexpr int kQrMinPollMs = 100;
constexpr int kQrMaxPollMs = 10000;
// Five minutes, 300000 ms: 300 polling rounds at the default period, 3000 at the shortest, 30 at
// the longest.
constexpr int kQrMaxDurationMs = 5 * 60 * 1000;

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The {errcode, errmsg} map that starts every network reply.
kx::ValueMap Status(int errcode, const QString& errmsg) {
  kx::ValueMap map;
  map["errcode"] = kx::Value(errcode);
  map["errmsg"] = kx::Value(Utf8(errmsg));
  return map;
}

kx::ValueMap Status(const WebAnswer& answer) { return Status(answer.errcode, answer.errmsg); }

std::string JsonText(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A QR state ends the polling: cancelled, scanned and confirmed, expired, failed.
bool IsFinalQrState(int state) {
  // Waiting (0), not scanned (3) and any unknown value, including the -1 given for a missing
  // "state", keep the polling going.
  return state == kPortalQrCancelled || state == kPortalQrScanned || state == kPortalQrExpired ||
         state == kPortalQrFailed;
}

}  // namespace

PortalService::PortalService(kx::Interface* bridge) : bridge_(bridge) {}

PortalService::~PortalService() { Stop(); }

bool PortalService::Start() {
  // Nothing is registered then, and started_ stays false, so Stop does nothing.
  if (bridge_ == nullptr) return false;
  bridge_->registerTarget(
      kPortalTarget, [this](int command, const kx::Value& value, const kx::ReplyFunction& reply) {
        return HandleCommand(command, value, reply);
      });
  started_ = true;
  return true;
}

void PortalService::Stop() {
  if (!started_) return;
  bridge_->unregisterTarget(kPortalTarget);
  started_ = false;
  // Nothing of this module's code may stay attached to the program's objects once it is
  // unloaded: the window filters go, and with the context its queued work, timers, requests.
  for (const QPointer<HeaderDragFilter>& filter : filters_) delete filter.data();
  filters_.clear();
  // The lock is taken only around the context because OnGuiThread may create it from any thread
  // under the same mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  // Deleting the context also deletes client_ (its child) and every poll timer parented to it, and
  // drops work still queued to it.
  delete context_;
  context_ = nullptr;
  client_ = nullptr;
}

const std::map<int, PortalService::Handler>& PortalService::Handlers() {
  // A function-local static: built once, on first use, even with concurrent callers.
  static const std::map<int, Handler> handlers = {
      {kPortalCmdFrameSetup, &PortalService::OnFrameSetup},
      {kPortalCmdUserCenter, &PortalService::OnUserCenter},
      {kPortalCmdAppList, &PortalService::OnAppList},
      {kPortalCmdLoginByAccountPwd, &PortalService::OnLoginByAccountPwd},
      {kPortalCmdLoginByWechatCode, &PortalService::OnLoginByWechatCode},
      {kPortalCmdQrCodeLogin, &PortalService::OnQrCodeLogin},
      {kPortalCmdWebConfigs, &PortalService::OnWebConfigs},
  };
  return handlers;
}

kx::Value PortalService::HandleCommand(int command, const kx::Value& value,
                                       const kx::ReplyFunction& reply) {
  const auto& handlers = Handlers();
  const auto it = handlers.find(command);
  if (it == handlers.end()) {
    XO_LOGW("kxportal: command %d not supported", command);
    // An unknown command gets an empty value and no reply call.
    return kx::Value();
  }
  return (this->*(it->second))(value, reply);
}

bool PortalService::OnGuiThread(std::function<void(PortalWebClient& client)> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  QObject* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first caller creates both objects; parenting the client to the context lets one delete
    // in Stop free them together.
    if (context_ == nullptr) {
      context_ = new QObject;
      client_ = new PortalWebClient;
      client_->setParent(context_);
      // When the first command arrives on a worker thread, the objects are pushed to the GUI
      // thread so that the queued tasks and the client run there.
      if (context_->thread() != app->thread()) context_->moveToThread(app->thread());
    }
    context = context_;
  }
  // On the GUI thread the task runs synchronously, so its reply can come before the handler
  // returns.
  if (QThread::currentThread() == context->thread()) {
    task(*client_);
  } else {
    QMetaObject::invokeMethod(
        context, [this, task = std::move(task)] { task(*client_); }, Qt::QueuedConnection);
  }
  return true;
}

QString PortalService::ApiBase() const {
  QString base = QString::fromStdString(bridge_->appInfo->get("host").toStdString());
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

kx::Value PortalService::OnFrameSetup(const kx::Value& value, const kx::ReplyFunction& /*reply*/) {
  // Only a live widget of this process is touched: the pointer is checked against the
  // application's own list of widgets before it is used as one.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // Only a widget application on its own thread takes windows; a plain QCoreApplication or a call
  // from another thread gets false.
  if (app == nullptr || QThread::currentThread() != app->thread()) return kx::Value(false);
  void* const pointer = value.toPointer();
  QWidget* window = nullptr;
  // The value is compared only as an address, and it is used as a widget only after it matches a
  // live one.
  for (QWidget* widget : QApplication::allWidgets()) {
    if (static_cast<void*>(widget) == pointer) {
      window = widget;
      break;
    }
  }
  if (window == nullptr) {
    XO_LOGW("kxportal: frame setup for an unknown window");
    return kx::Value(false);
  }
  // The filters of windows that are gone have cleared their guarded pointers.
  filters_.erase(std::remove_if(filters_.begin(), filters_.end(),
                                [](const QPointer<HeaderDragFilter>& f) { return f.isNull(); }),
                 filters_.end());
  // One filter per window: a repeated 100 for the same window answers true without adding a second
  // filter.
  const bool known =
      std::any_of(filters_.begin(), filters_.end(),
                  [window](const QPointer<HeaderDragFilter>& f) { return f->parent() == window; });
  // The filter is a child of the window, so it dies with it and its guarded pointer here then
  // clears.
  if (!known) filters_.emplace_back(new HeaderDragFilter(window));
  return kx::Value(true);
}

kx::Value PortalService::OnUserCenter(const kx::Value& /*value*/, const kx::ReplyFunction& reply) {
  const bool queued = OnGuiThread([this, reply](PortalWebClient& client) {
    const QString base = ApiBase();
    if (base.isEmpty()) {
      reply(Status(kPortalErrUnavailable, QStringLiteral("no API base URL")));
      return;
    }
    // token_ is set only by a successful login in OnLoginAnswer.
    if (token_.isEmpty()) {
      reply(Status(kPortalErrNotLoggedIn, QStringLiteral("not logged in")));
      return;
    }
    client.Get(
        QUrl(base + QStringLiteral("/userCenter")), token_, [reply](const WebAnswer& answer) {
          kx::ValueMap map = Status(answer);
          const QUrl url(answer.data.value(QLatin1String("url")).toString());
          const QString scheme = url.scheme().toLower();
          // Only http or https pages are opened. A success without one becomes kPortalErrBadReply,
          // while server errors keep their own code and leave the browser closed.
          const bool web = url.isValid() &&
                           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
          if (answer.errcode == 0 && web) {
            map["url"] = kx::Value(Utf8(url.toString()));
            QDesktopServices::openUrl(url);
          } else if (answer.errcode == 0) {
            map = Status(kPortalErrBadReply, QStringLiteral("no user centre page"));
          }
          reply(map);
        });
  });
  if (!queued) reply(Status(kPortalErrUnavailable, QStringLiteral("no application object")));
  return kx::Value();
}

kx::Value PortalService::OnAppList(const kx::Value& value, const kx::ReplyFunction& reply) {
  // The value is copied into bytes so that the queued task owns its input.
  const QByteArray text = QByteArray::fromStdString(value.toStdString());
  const bool queued = OnGuiThread([this, text, reply](PortalWebClient& client) {
    const QString base = ApiBase();
    if (base.isEmpty()) {
      reply(Status(kPortalErrUnavailable, QStringLiteral("no API base URL")));
      return;
    }
    const QJsonDocument request = QJsonDocument::fromJson(text);
    const QString net_url = request.object().value(QLatin1String("net_url")).toString();
    // The list is fetched only from the configured service, whatever the value says.
    const QUrl url(net_url);
    if (!net_url.startsWith(base + QLatin1Char('/')) || !url.isValid()) {
      reply(Status(kPortalErrBadRequest, QStringLiteral("net_url is not below the API base")));
      return;
    }
    client.Get(url, QString(), [reply](const WebAnswer& answer) {
      kx::ValueMap map = Status(answer);
      if (answer.errcode == 0) map["result"] = kx::Value(JsonText(answer.data));
      reply(map);
    });
  });
  if (!queued) reply(Status(kPortalErrUnavailable, QStringLiteral("no application object")));
  return kx::Value();
}

void PortalService::Login(const QString& path, const QJsonObject& body,
                          const kx::ReplyFunction& reply) {
  const bool queued = OnGuiThread([this, path, body, reply](PortalWebClient& client) {
    const QString base = ApiBase();
    if (base.isEmpty()) {
      reply(Status(kPortalErrUnavailable, QStringLiteral("no API base URL")));
      return;
    }
    client.Post(QUrl(base + path), body,
                [this, reply](const WebAnswer& answer) { OnLoginAnswer(answer, reply); });
  });
  if (!queued) reply(Status(kPortalErrUnavailable, QStringLiteral("no application object")));
}

void PortalService::OnLoginAnswer(const WebAnswer& answer, const kx::ReplyFunction& reply) {
  if (answer.errcode == 0) {
    // Replaced on each success; it ends up empty if the answer's data has no "token".
    token_ = answer.data.value(QLatin1String("token")).toString();
    XO_LOGI("kxportal: logged in");
  }
  // The caller hears the result first; the user information follows as the signal.
  reply(Status(answer));
  if (answer.errcode == 0) {
    bridge_->signalBus->raise(kPortalSignalVipState, kx::Value(JsonText(answer.data)));
  }
}

kx::Value PortalService::OnLoginByAccountPwd(const kx::Value& value,
                                             const kx::ReplyFunction& reply) {
  const kx::ValueMap map = value.toMap();
  const QString account = QString::fromStdString(map.value("account").toStdString());
  const QString password = QString::fromStdString(map.value("password").toStdString());
  // Checked on the calling thread, so this reply comes at once without any queuing.
  if (account.isEmpty() || password.isEmpty()) {
    reply(Status(kPortalErrBadRequest, QStringLiteral("account or password missing")));
    return kx::Value();
  }
  QJsonObject body;
  body.insert(QStringLiteral("account"), account);
  body.insert(QStringLiteral("password"), password);
  Login(QStringLiteral("/login"), body, reply);
  return kx::Value();
}

kx::Value PortalService::OnLoginByWechatCode(const kx::Value& value,
                                             const kx::ReplyFunction& reply) {
  const QString code = QString::fromStdString(value.toStdString());
  if (code.isEmpty()) {
    reply(Status(kPortalErrBadRequest, QStringLiteral("wxcode missing")));
    return kx::Value();
  }
  QJsonObject body;
  body.insert(QStringLiteral("wxcode"), code);
  Login(QStringLiteral("/login/wechat"), body, reply);
  return kx::Value();
}

kx::Value PortalService::OnQrCodeLogin(const kx::Value& /*value*/, const kx::ReplyFunction& reply) {
  // Builds the first reply of a QR login, type "net".
  const auto net_event = [](int errcode, const QString& errmsg, const QString& qrcode) {
    kx::ValueMap map = Status(errcode, errmsg);
    map["type"] = kx::Value("net");
    map["wechat_qrcode"] = kx::Value(Utf8(qrcode));
    return map;
  };
  const bool queued = OnGuiThread([this, reply, net_event](PortalWebClient& client) {
    // Incremented inside the GUI task, so every callback and timer of an older session sees the
    // mismatch and stops quietly.
    const int session = ++qr_session_;
    const QString base = ApiBase();
    if (base.isEmpty()) {
      reply(net_event(kPortalErrUnavailable, QStringLiteral("no API base URL"), QString()));
      return;
    }
    client.Get(QUrl(base + QStringLiteral("/qrcode")), QString(),
               [this, session, reply, net_event](const WebAnswer& answer) {
                 if (session != qr_session_) return;  // a newer QR login replaced this one
                 const QString qrcode =
                     answer.data.value(QLatin1String("wechat_qrcode")).toString();
                 const QString ticket = answer.data.value(QLatin1String("ticket")).toString();
                 // A success lacking either the image or the ticket cannot be polled, so it
                 // becomes kPortalErrBadReply.
                 if (answer.errcode == 0 && (qrcode.isEmpty() || ticket.isEmpty())) {
                   reply(net_event(kPortalErrBadReply, QStringLiteral("no QR code"), QString()));
                   return;
                 }
                 // The QR code reaches the caller before any polling starts; a server error is
                 // passed on and ends the login here.
                 reply(net_event(answer.errcode, answer.errmsg, qrcode));
                 if (answer.errcode != 0) return;
                 // A missing "poll_ms" gives 1000 ms; 50 is raised to 100 and 20000 is lowered to
                 // 10000.
                 const int poll_ms =
                     std::clamp(answer.data.value(QLatin1String("poll_ms")).toInt(kQrDefaultPollMs),
                                kQrMinPollMs, kQrMaxPollMs);
                 // With 1000 ms this is 300000 / 1000 = 300 rounds. last_state -1 makes the first
                 // valid state always reported.
                 PollQrState(session, ticket, poll_ms, -1, kQrMaxDurationMs / poll_ms, reply);
               });
  });
  if (!queued) {
    reply(net_event(kPortalErrUnavailable, QStringLiteral("no application object"), QString()));
  }
  return kx::Value();
}

void PortalService::PollQrState(int session, const QString& ticket, int poll_ms, int last_state,
                                int rounds_left, const kx::ReplyFunction& reply) {
  // A timer owned by the context, not a free single shot: stopping the module deletes it with its
  // slot, so nothing of the module runs (or is destroyed) after the module is gone.
  auto* timer = new QTimer(context_);
  timer->setSingleShot(true);
  // Connected with context_ as receiver, so the slot can only run while the context lives.
  QObject::connect(timer, &QTimer::timeout, context_, [=] {
    // Deferred because the timer is still inside its own timeout signal.
    timer->deleteLater();
    if (session != qr_session_) return;
    QUrl url(ApiBase() + QStringLiteral("/qrcode/state"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("ticket"), ticket);
    url.setQuery(query);
    // The answer lambda copies session, ticket, poll_ms, the state and reply; none of them refer
    // to this call's frame.
    client_->Get(url, QString(), [=](const WebAnswer& answer) {
      if (session != qr_session_) return;
      if (answer.errcode != 0) {
        // The code can no longer be followed: the dialog offers a new one.
        kx::ValueMap map;
        map["type"] = kx::Value("scan");
        // 5 is kPortalQrFailed: a failed state request ends this code.
        map["state"] = kx::Value(5);
        map["wxcode"] = kx::Value("");
        reply(map);
        return;
      }
      const int state = answer.data.value(QLatin1String("state")).toInt(-1);
      const QString wxcode = answer.data.value(QLatin1String("wxcode")).toString();
      // Only changes are reported, plus any answer carrying a wxcode; e.g. states 0, 0, 3 give
      // replies for the first 0 and for 3.
      if (state != last_state || !wxcode.isEmpty()) {
        kx::ValueMap map;
        map["type"] = kx::Value("scan");
        map["state"] = kx::Value(state);
        map["wxcode"] = kx::Value(Utf8(wxcode));
        reply(map);
      }
      // A final state or a wxcode ends the polling, and the caller logs in with that code through
      // 302.
      if (IsFinalQrState(state) || !wxcode.isEmpty()) return;
      if (rounds_left <= 1) {
        kx::ValueMap map;
        map["type"] = kx::Value("scan");
        // 4 is kPortalQrExpired, reported when the round budget runs out, about five minutes in.
        map["state"] = kx::Value(4);
        map["wxcode"] = kx::Value("");
        reply(map);
        return;
      }
      // Only schedules the next round on a new timer; each round returns before the next one
      // starts.
      PollQrState(session, ticket, poll_ms, state, rounds_left - 1, reply);
    });
  });
  timer->start(poll_ms);
}

kx::Value PortalService::OnWebConfigs(const kx::Value& /*value*/, const kx::ReplyFunction& reply) {
  // The same pattern as 300, but with a fixed path under the base.
  const bool queued = OnGuiThread([this, reply](PortalWebClient& client) {
    const QString base = ApiBase();
    if (base.isEmpty()) {
      reply(Status(kPortalErrUnavailable, QStringLiteral("no API base URL")));
      return;
    }
    client.Get(QUrl(base + QStringLiteral("/webConfigs")), QString(),
               [reply](const WebAnswer& answer) {
                 kx::ValueMap map = Status(answer);
                 if (answer.errcode == 0) map["result"] = kx::Value(JsonText(answer.data));
                 reply(map);
               });
  });
  if (!queued) reply(Status(kPortalErrUnavailable, QStringLiteral("no application object")));
  return kx::Value();
}

}  // namespace kxportal
