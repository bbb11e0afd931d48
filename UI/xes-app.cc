#include "UI/xes-app.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QMessageBox>
#include <QMetaObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/dialogs/message-box-dialog.h"
#include "UI/dialogs/update-mobile-app-dialog.h"
#include "UI/main-window.h"
#include "UI/xes-app-names.h"
#include "core/discovery/bonjour-server.h"
#include "core/input/input-injector-thread.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/system/adapter-info.h"
#include "core/system/devcon.h"
#include "core/system/system-info.h"
#include "platform/display/display-config.h"
#include "platform/dnssd/dns-sd-service.h"
#include "platform/kx/config-qt.h"
#include "platform/kx/kx.h"
#include "platform/kx/log.h"
#include "platform/win32/platform-root.h"

namespace {

constexpr int kBonjourCheckDelayMs = 2000;
constexpr int kSelfTestDelayMs = 2000;
constexpr int kSelfTestProbes = 3;
constexpr int kCloseClientDelayMs = 1000;
constexpr int kRotateCommand = 1000;
// A hello that waits for the limit on questions is looked at again at least this often.
constexpr int64_t kQuestionRecheckMs = 1000;
constexpr char kDeviceInvalidKey[] = "device_invalid";
constexpr char kBroadcastKey[] = "broadcast_servre";
constexpr char kDeviceNameKey[] = "device_name";
constexpr char kAskBeforeConnectKey[] = "ask_before_connect";
// "0" turns the question before a session off for this run (a display nobody watches); the stored
// setting stays as it is.
constexpr char kAskBeforeConnectEnv[] = "XO_ASK_BEFORE_CONNECT";
// Installs the DNS-SD service; it lies beside the program, as the service's installer would.
constexpr char kDnsSdInstaller[] = "/install-dns-sd-service";

bool HasDisplayTag(const wchar_t* device_id) {
  return std::wcsstr(device_id, L"XoVirtualMonitor") != nullptr;
}

}  // namespace

XESApp::XESApp(int& argc, char** argv)
    : SingleApplicationWrapper(argc, argv),
      approval_timeout_ms_(ConnectApproval::kDefaultTimeoutMs) {
  // The bridge library is not initialised yet: nothing here may use it.
  packet_pool_ = pp::create_pktpool();
  QMetaObject::invokeMethod(this, xes_app_names::kInitialize, Qt::QueuedConnection);
  connect(this, &SingleApplication::receivedMessage, this, &XESApp::OnInstanceMessage);
  question_wait_.setSingleShot(true);
  connect(&question_wait_, &QTimer::timeout, this, [this] {
    if (connect_limiter_.wait_ms() > 0) {
      WaitForQuestion();
    } else {
      AskWhenAllowed();
    }
  });
  QCoreApplication::instance()->installNativeEventFilter(this);
}

XESApp::~XESApp() {
  QCoreApplication::instance()->removeNativeEventFilter(this);
  // The self-test thread uses this object's configuration and callback: it ends first.
  self_test_.waitForFinished();
  approval_.reset();
  StopAudioCapturer();
  {
    // Its destructor may wait a moment for a busy X server; the loop thread must not wait with it.
    std::unique_ptr<InputInjectorThread> injector;
    {
      std::lock_guard<std::mutex> lock(injector_lock_);
      injector = std::move(input_injector_);
    }
  }
  // What feeds the stream server goes before it, and every server before the packet pool.
  device_manager_.reset();
  live_server_ = nullptr;
  server_.reset();
  delete main_window_;
  main_window_ = nullptr;
  // The settings are in the configuration already (StoreSettings); the bridge's release writes it.
  pp::destroy_pktpool(&packet_pool_);
  bonjour_.reset();
}

void XESApp::Initialize() {
  // The platform layer takes the place of the Windows version check: without its folder for
  // cross-process objects the host cannot reach the driver.
  if (!win32::EnsurePlatformDir("global")) {
    ShowFatalErrorMsg(
        QString::fromUtf8("Xo扩展屏只支持在Windows 10及更新版本系统Windows系统下运行"));
    return;
  }
  LoadSettings();
  WatchDisplayChanges();

  if (!DevconFindDevice()) DevconInstallDriver();

  main_window_ = new MainWindow();
  main_window_->show();

  QTimer::singleShot(kBonjourCheckDelayMs, this, &XESApp::CheckBonjourService);

  const std::string version_key = CD != nullptr ? CD->appInfo->version() : std::string();
  if (CD != nullptr && CD->config->getBool(version_key.c_str(), true, false)) {
    QMetaObject::invokeMethod(this, xes_app_names::kShowUpdateMobileAppDialog, Qt::AutoConnection);
    if (CD->config->getBool(kDeviceInvalidKey, true, false)) {
      QTimer::singleShot(kSelfTestDelayMs, this, [this] {
        self_test_ = QtConcurrent::run([this] { RunDriverSelfTest(); });
      });
    }
  }
  if (CD != nullptr) CD->config->setBool(version_key.c_str(), false);

  QMetaObject::invokeMethod(main_window_, xes_app_names::kGetAppPublicList, Qt::AutoConnection);
}

void XESApp::LoadSettings() {
  if (CD == nullptr) return;
  broadcast_ = CD->config->getBool(kBroadcastKey, broadcast_, true);
  ask_before_connect_ = CD->config->getBool(kAskBeforeConnectKey, ask_before_connect_, true);
  if (const char* ask = std::getenv(kAskBeforeConnectEnv);
      ask != nullptr && std::strcmp(ask, "0") == 0) {
    ask_before_connect_ = false;
  }

  bool found = false;
  std::string name = CD->config->get(kDeviceNameKey, &found);
  if (!found) name.clear();
  if (name.empty()) name = GetDefaultDeviceName().toUtf8().toStdString();
  device_name_ = QString::fromUtf8(name.c_str());
  settings_loaded_ = true;
  StoreSettings();

  ChooseLanAddress();
}

void XESApp::StoreSettings() {
  // Only what was loaded: before that the members hold defaults, not the user's settings.
  if (!settings_loaded_ || CD == nullptr) return;
  CD->config->setBool(kBroadcastKey, broadcast_);
  CD->config->setString(kDeviceNameKey, device_name_);
}

void XESApp::ChooseLanAddress() {
  std::vector<AdapterInfo> adapters;
  local_ip_.clear();
  skipped_adapters_.clear();
  if (adapter_list_ && adapter_list_(adapters)) {
    const std::vector<AdapterInfo> candidates = SelectLanAdapters(adapters);
    for (const AdapterInfo& adapter : candidates) {
      XO_LOGI("Adapter name: %s, ip: %s desc: %s", adapter.adapter_name.c_str(),
              adapter.ip_address.c_str(), adapter.description.c_str());
    }
    local_ip_ = QString::fromStdString(ChooseLocalIp(candidates));
    skipped_adapters_ = SkippedLanAdapters(adapters);
  }
}

void XESApp::CheckBonjourService() {
  // XO_DNSSD_DAEMON names another daemon program to check and start (tests point it at a
  // harmless one, so that no test ever starts the machine's own daemon).
  dnssd::ServiceControl control;
  if (const char* daemon = std::getenv("XO_DNSSD_DAEMON"); daemon != nullptr && *daemon != '\0') {
    control.daemon_program = daemon;
  }
  const dnssd::ServiceState state = dnssd::QueryService(control);
  if (state == dnssd::ServiceState::kNotInstalled) {
    MessageBoxDialog prompt(main_window_);
    prompt.SetText(tr("为了将您的设备信息发布于局域网内,\n需要安装bonjour服务\n是否继续？"));
    prompt.SetButtons(2, tr("安装"), tr("取消"));
    if (prompt.exec() == MessageBoxDialog::kResultOk) {
      // Started as it stands, with no arguments: nothing from outside reaches its command line.
      QProcess::startDetached(QCoreApplication::applicationDirPath() + kDnsSdInstaller, {});
    }
    QCoreApplication::exit(0);
    return;
  }
  if (state == dnssd::ServiceState::kStopped && dnssd::StartService(control)) {
    // A system daemon that outlives the program: whoever runs it learns of it and how to stop it.
    const auto join = [](const std::vector<std::string>& words) {
      std::string line;
      for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
      return line;
    };
    const std::string note = "started the DNS-SD daemon (" + join(dnssd::StartCommand(control)) +
                             "); it keeps running after the program ends (stop it with: " +
                             join(dnssd::StopCommand(control)) + ")";
    std::printf("XoExtendScreen: %s\n", note.c_str());
    std::fflush(stdout);
    XO_LOGI("%s", note.c_str());
  }
  RestartServer();
}

void XESApp::RestartServer() {
  // The client a question is about (or waits for) goes with its server.
  approval_.reset();
  question_wait_.stop();
  StopBonjour();
  CloseMonitor();
  StopAudioCapturer();
  {
    std::lock_guard<std::mutex> hold(media_lock_);
    media_open_ = false;
  }
  bool started = false;
  for (uint32_t port = media_server::kCmdPortFirst; port <= media_server::kCmdPortLast; ++port) {
    std::unique_ptr<media_server::XoSPServer> fresh =
        media_server::CreateXoSPServer(packet_pool_, this);
    live_server_ = fresh.get();
    server_ = std::move(fresh);  // the old server goes after the new one exists
    server_generation_.fetch_add(1);
    if (server_->Start(static_cast<uint16_t>(port))) {
      server_port_ = static_cast<quint16>(port);
      started = true;
      break;
    }
    live_server_ = nullptr;
    server_.reset();
  }
  if (started) PrintListening();
  StartBonjour();
}

void XESApp::PrintListening() {
  // Without a LAN address the server still listens on every interface: the line keeps its form
  // (scripts read the port after the colon) and the next one says why there is none.
  std::printf("XoExtendScreen: %s listening on %s:%u\n", device_name_.toUtf8().constData(),
              local_ip_.isEmpty() ? "0.0.0.0" : local_ip_.toUtf8().constData(),
              static_cast<unsigned>(server_port_));
  if (local_ip_.isEmpty()) {
    std::printf("XoExtendScreen: %s\n", NoLanAddressNote(skipped_adapters_).c_str());
  }
  std::fflush(stdout);
}

void XESApp::StartBonjour() {
  if (!broadcast_ || server_ == nullptr) return;
  qDebug() << "[startBonjour]:" << device_name_;
  const std::string name = CD != nullptr
                               ? CD->stringUtil->transformName(device_name_.toUtf8().toStdString())
                               : device_name_.toUtf8().toStdString();
  std::unique_ptr<BonjourServer> fresh =
      CreateBonjourServer(name, kBonjourServiceType, server_port_);
  bonjour_ = std::move(fresh);
}

void XESApp::StopBonjour() { bonjour_.reset(); }

void XESApp::RunDriverSelfTest() {
  // A session's own link holds the driver's one pipe instance; probing then would fail and wrongly
  // declare the device unusable, so the test gives no verdict while a client is connected.
  if (session_active_) return;
  bool ok = false;
  {
    std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 15, this));
    for (int i = 0; i < kSelfTestProbes && !ok; ++i) {
      if (session_active_) return;
      ok = link->Probe();
    }
  }
  if (CD == nullptr) return;
  if (ok) {
    qDebug() << QString::fromUtf8("[开启成功，本设备可以使用扩展屏]");
    CD->config->setBool(kDeviceInvalidKey, false);
  } else {
    CD->config->setBool(kDeviceInvalidKey, true);
    QMetaObject::invokeMethod(this, xes_app_names::kShowFatalErrorMsg, Qt::AutoConnection,
                              Q_ARG(QString, tr("很抱歉，您的设备系统不支持使用扩展屏")));
  }
}

void XESApp::ShowFatalErrorMsg(QString msg) {
  QMessageBox::warning(nullptr, tr("警告"), msg, QMessageBox::Ok);
  QCoreApplication::exit(0);
}

void XESApp::ShowUpdateMobileAppDialog() {
  qDebug() << "ShowUpdateMobileAppDialog";
  UpdateMobileAppDialog dialog(main_window_);
  dialog.exec();
}

// ---- Client session ----

bool XESApp::On_Device_ClientConnected(const char* name, bool hello_query, int width, int height,
                                       int fps) {
  qDebug() << QString("[On_Device_ClientConnected][%1]:")
                  .arg(QDateTime::currentDateTime().toString("hh:mm:ss"))
           << name << hello_query << width << height << fps;
  if (hello_query || width < 1 || height < 1) return false;
  session_active_ = true;
  input_open_ = false;
  // Taken now: by the time the GUI thread asks, the client may have gone (and its address with
  // it). The server that calls here lives until this call has returned.
  media_server::XoSPServer* server = live_server_.load();
  const QString address =
      server != nullptr ? QString::fromStdString(server->ClientAddress()) : QString();
  const uint64_t session = server != nullptr ? server->CurrentSession() : 0;
  PostFromServer([this, text = QString::fromUtf8(name), width, height, fps, address, session] {
    hello_address_ = address;
    hello_session_ = session;
    QMetaObject::invokeMethod(this, xes_app_names::kClientConnectedCallBack, Qt::DirectConnection,
                              Q_ARG(QString, text), Q_ARG(int, width), Q_ARG(int, height),
                              Q_ARG(int, fps));
  });
  return true;
}

void XESApp::ClientConnectedCallBack(QString name, int width, int height, int fps) {
  // A client already let in (a further hello of its session) is not asked again.
  if (ask_before_connect_ && !connected_) {
    AskBeforeSession(name, width, height, fps);
    return;
  }
  StartSession(name, width, height, fps, hello_session_);
}

void XESApp::AskBeforeSession(const QString& name, int width, int height, int fps) {
  const QString address = hello_address_;
  if (approval_ != nullptr) {
    // The user answers what the question shows: a hello repeated meanwhile (perhaps with another
    // name or size) ends it, so a session never starts with a hello nobody saw.
    XO_LOGW("device at %s said hello again while asked: refused", address.toUtf8().constData());
    approval_.reset();
    connect_limiter_.NotAllowed(address);
    RefuseClient(hello_session_);
    return;
  }
  // A hello repeated while the device waits for its question takes the place of the one before:
  // nobody has seen either.
  asked_hello_ = {name, width, height, fps, address, hello_session_};
  AskWhenAllowed();
}

void XESApp::AskWhenAllowed() {
  question_wait_.stop();
  if (AskedClientLeft("asked")) return;
  switch (connect_limiter_.TakeQuestion(asked_hello_.address)) {
    case ConnectLimiter::Verdict::kRefuse:
      RefuseClient(asked_hello_.session);
      return;
    case ConnectLimiter::Verdict::kWait:
      // The device stays connected (the devices behind it wait in the server's line) and is
      // asked once the limit allows.
      WaitForQuestion();
      return;
    case ConnectLimiter::Verdict::kAsk:
      break;
  }
  approval_ = std::make_unique<ConnectApproval>(
      asked_hello_.name, asked_hello_.address, approval_timeout_ms_,
      [this](ConnectApproval::Answer answer) {
        // The question's own signal is still running.
        approval_.release()->deleteLater();
        if (answer == ConnectApproval::Answer::kAllowed) {
          if (AskedClientLeft("let in")) return;
          StartSession(asked_hello_.name, asked_hello_.width, asked_hello_.height, asked_hello_.fps,
                       asked_hello_.session);
        } else {
          connect_limiter_.NotAllowed(asked_hello_.address);
          RefuseClient(asked_hello_.session);
        }
      });
}

void XESApp::WaitForQuestion() {
  // Looked at again at least every second, so the limiter's clock is followed even when it is
  // not the timer's (tests).
  question_wait_.start(
      static_cast<int>(std::clamp<int64_t>(connect_limiter_.wait_ms(), 1, kQuestionRecheckMs)));
}

void XESApp::RefuseClient(uint64_t session) {
  if (server_ == nullptr || AskedClientLeft("refused")) return;
  // After the hello's reply the protocol has no word for a refusal but the close notice; the
  // disconnect that follows is orderly, so the client reads it before the end. The server then
  // presents the next device in its line.
  server_->CloseSession(session);
}

void XESApp::StartSession(const QString& name, int width, int height, int fps, uint64_t session) {
  {
    // Checked under the lock the departure takes, so a session never opens for a device that
    // has gone while the server presents the next one.
    std::lock_guard<std::mutex> hold(media_lock_);
    if (server_ == nullptr || departures_on_the_way_.load() > 0 ||
        server_->CurrentSession() != session) {
      XO_LOGI("device at %s left before its session started",
              asked_hello_.address.toUtf8().constData());
      return;
    }
    media_open_ = true;
  }
  client_session_ = session;
  // A question still open or waiting (asking was switched off meanwhile) is moot.
  approval_.reset();
  question_wait_.stop();
  connected_ = true;
  session_active_ = true;
  ++session_serial_;
  CreateMonitor(width, height, fps);
  StopBonjour();
  StartAudioCapturer();
  if (main_window_ != nullptr) main_window_->ClientConnected(name);
  RenewInputInjector();
  input_open_ = true;
}

void XESApp::CreateMonitor(int width, int height, int fps) {
  if (width == 0 || height == 0) {
    RestartServer();
    return;
  }
  // Rounded toward zero to multiples of 8; 1..7 becomes 0, which the driver refuses.
  std::unique_ptr<DeviceManager> fresh(
      CreateDeviceManager(width / 8 * 8, height / 8 * 8, fps, this));
  CloseMonitor();  // the old link goes after the new one exists
  device_manager_ = std::move(fresh);
  device_manager_->Start();
}

void XESApp::CloseMonitor() {
  device_manager_.reset();
  ++link_serial_;
}

void XESApp::StartAudioCapturer() {
  std::unique_ptr<AudioSource> fresh(CreateAudioSource(this));
  audio_source_ = std::move(fresh);
}

void XESApp::StopAudioCapturer() { audio_source_.reset(); }

void XESApp::RenewInputInjector() {
  std::lock_guard<std::mutex> lock(injector_lock_);
  // The injector itself is made on its thread: that reads the display layout from the X server.
  if (input_injector_ == nullptr) input_injector_ = std::make_unique<InputInjectorThread>();
  input_injector_->Renew();
}

void XESApp::On_Device_ClientDisconnected() {
  // Counted at once: the server may present the next device before the GUI thread has handled
  // this departure, and nothing decided meanwhile for the device that left may reach it.
  {
    std::lock_guard<std::mutex> hold(media_lock_);
    media_open_ = false;
    ++departures_on_the_way_;
  }
  const uint64_t server = server_generation_.load();
  QMetaObject::invokeMethod(
      this,
      [this, server] {
        --departures_on_the_way_;
        if (server != server_generation_.load()) return;
        QMetaObject::invokeMethod(this, xes_app_names::kClientDisconnectedCallBack,
                                  Qt::DirectConnection);
      },
      Qt::AutoConnection);
}

bool XESApp::AskedClientLeft(const char* what) {
  if (departures_on_the_way_.load() == 0) return false;
  XO_LOGI("device at %s left before it was %s", asked_hello_.address.toUtf8().constData(), what);
  return true;
}

void XESApp::PostFromServer(std::function<void()> call) {
  // A hello that raced a departure would otherwise make a session on a server already gone.
  const uint64_t server = server_generation_.load();
  QMetaObject::invokeMethod(
      this,
      [this, server, call = std::move(call)] {
        if (server == server_generation_.load()) call();
      },
      Qt::AutoConnection);
}

void XESApp::ClientDisconnectedCallBack() {
  // A device that leaves before the answer is not asked again at once: leaving and saying hello
  // over and over would otherwise put up one question after another. One that leaves while it
  // waits for its question was never asked: it is simply gone.
  if (approval_ != nullptr && !approval_->answered()) {
    connect_limiter_.NotAllowed(asked_hello_.address);
  }
  approval_.reset();
  if (question_wait_.isActive()) {
    XO_LOGI("device at %s left before it was asked", asked_hello_.address.toUtf8().constData());
    question_wait_.stop();
  }
  connected_ = false;
  ++session_serial_;
  ++departures_;
  // The server stays: devices that said hello meanwhile wait in its line, and it presents the next
  // one at once. What fed the session goes, and the PC is announced again.
  CloseMonitor();
  StopAudioCapturer();
  if (server_ != nullptr) PrintListening();
  if (bonjour_ == nullptr) StartBonjour();
  session_active_ = false;
  if (main_window_ != nullptr) main_window_->ClientDisconnected();
}

bool XESApp::On_Device_Command(int type, const Json::Value& data, Json::Value& /*response*/) {
  if (type == kRotateCommand) {
    // The server has read the angle before handing the command over: one it could not read
    // ended the client there.
    const int angle = data["angle"].asInt();
    PostFromServer([this, angle] {
      QMetaObject::invokeMethod(this, xes_app_names::kRotate, Qt::DirectConnection,
                                Q_ARG(int, angle));
    });
  }
  return true;
}

void XESApp::Rotate(int angle) {
  if (device_manager_ != nullptr) device_manager_->SetRotation(angle);
}

void XESApp::On_Device_MouseEvent(int action, double x, double y) {
  std::lock_guard<std::mutex> lock(injector_lock_);
  if (input_injector_ == nullptr || !input_open_) return;
  qDebug() << "mouse action:" << action << x << y;
  input_injector_->MouseAction(action, x, y);
}

void XESApp::On_Device_MouseWheel(int delta) {
  std::lock_guard<std::mutex> lock(injector_lock_);
  if (input_injector_ == nullptr || !input_open_) return;
  qDebug() << "wheel" << delta;
  input_injector_->MouseWheel(delta);
}

bool XESApp::IsBusy() { return server_ == nullptr || server_->IsVideoQueueBusy(); }

void XESApp::OnFrame(const void* data, int size) {
  std::lock_guard<std::mutex> hold(media_lock_);
  if (media_open_ && server_ != nullptr) {
    server_->PushH264Packet(static_cast<const char*>(data), size);
  }
}

void XESApp::OnMonitorLost() {
  // The link's driver host did not come back: the phone would wait for frames for good. It is
  // told, as any session the host ends, and may connect again.
  const uint64_t link = link_serial_.load();
  QMetaObject::invokeMethod(
      this,
      [this, link] {
        if (link != link_serial_.load() || !connected_) return;
        XO_LOGW(
            "the virtual monitor did not come back after its driver host ended: the client "
            "is disconnected");
        RefuseClient(client_session_);
      },
      Qt::QueuedConnection);
}

void XESApp::OnAudio(const void* pcm, int frames) {
  std::lock_guard<std::mutex> hold(media_lock_);
  if (media_open_ && server_ != nullptr) {
    server_->PushAudioPacket(static_cast<const char*>(pcm), frames);
  }
}

// ---- Display changes ----

void XESApp::WatchDisplayChanges() {
  display_changes_ = std::make_unique<win32::DisplayChangeSubscription>();
  if (!display_changes_->valid()) return;
  display_notifier_ = new QSocketNotifier(display_changes_->fd(), QSocketNotifier::Read, this);
  connect(display_notifier_, &QSocketNotifier::activated, this, [this] {
    if (!display_changes_->ConsumeChanges()) return;
    DisplayChangeMessage message{win32::WM_DISPLAYCHANGE};
    nativeEventFilter(QByteArray(xes_app_names::kWindowsGenericMsg), &message, nullptr);
  });
}

bool XESApp::nativeEventFilter(const QByteArray& event_type, void* message, long* /*result*/) {
  if (message == nullptr || (event_type != xes_app_names::kWindowsGenericMsg &&
                             event_type != xes_app_names::kWindowsDispatcherMsg)) {
    return false;
  }
  if (static_cast<const DisplayChangeMessage*>(message)->message != win32::WM_DISPLAYCHANGE) {
    return false;
  }
  ScreenInfo info;
  if (!GetVirtualMonitorMode(info)) {
    has_last_screen_ = false;
    return false;
  }
  if (!has_last_screen_) {
    last_screen_ = info;
    has_last_screen_ = true;
    return false;
  }
  if (info.width != last_screen_.width || info.height != last_screen_.height ||
      info.angle != last_screen_.angle) {
    qDebug() << "display changed" << info.width << info.height << info.angle;
    last_screen_ = info;
    if (server_ != nullptr) server_->SendScreenInfo(info.width, info.height, info.angle);
  }
  return false;
}

bool XESApp::GetVirtualMonitorMode(ScreenInfo& out) {
  for (win32::DWORD index = 0;; ++index) {
    win32::DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    if (!win32::EnumDisplayDevicesW(nullptr, index, &device, 0)) return false;
    if (!HasDisplayTag(device.DeviceID)) continue;
    win32::DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (!win32::EnumDisplaySettingsW(device.DeviceName, win32::ENUM_CURRENT_SETTINGS, &mode)) {
      return false;
    }
    if (mode.dmPelsWidth == 0 || mode.dmPelsHeight == 0) return true;
    out.width = static_cast<int32_t>(mode.dmPelsWidth);
    out.height = static_cast<int32_t>(mode.dmPelsHeight);
    switch (mode.dmDisplayOrientation) {
      case win32::DMDO_90:
        out.angle = 90;
        break;
      case win32::DMDO_180:
        out.angle = 180;
        break;
      case win32::DMDO_270:
        out.angle = 270;
        break;
      default:
        out.angle = 0;
        break;
    }
    return true;
  }
}

// ---- For the user interface ----

void XESApp::CloseClient(int code) {
  if (server_ == nullptr) return;
  server_->SendCloseReason(code);
  // Only the client this close was meant for is disconnected: a session that ended and a new
  // one that began within the second are left alone.
  const uint64_t serial = session_serial_;
  QTimer::singleShot(kCloseClientDelayMs, this, [this, serial] {
    if (server_ != nullptr && serial == session_serial_) server_->Disconnect();
  });
}

void XESApp::CloseProgram() {
  // Saved before anything that may wait on a peer: a stop cut short from here loses nothing.
  StoreSettings();
  if (CD != nullptr && !CD->config->flush()) XO_LOGE("the settings could not be saved");
  if (told_closing_session_ != session_serial_) {
    told_closing_session_ = session_serial_;
    // The notice is written before the loop ends; the connection goes with the server.
    CloseClient(0);
  }
  QCoreApplication::quit();
}

void XESApp::NotifyResolutionChanged() {
  if (server_ != nullptr) server_->NotifyResolutionChanged();
}

void XESApp::SetBroadcast(bool enable) {
  broadcast_ = enable;
  StoreSettings();
  if (enable) {
    if (server_ != nullptr && !connected_) StartBonjour();
  } else {
    StopBonjour();
  }
}

void XESApp::SetDeviceName(const QString& name) {
  device_name_ = name;
  StoreSettings();
}

void XESApp::SetAskBeforeConnect(bool enable) {
  ask_before_connect_ = enable;
  if (CD != nullptr) CD->config->setBool(kAskBeforeConnectKey, enable);
}

void XESApp::OnInstanceMessage(quint32 /*instance_id*/, const QByteArray& message) {
  qDebug() << message;
  if (!message.contains("show") || main_window_ == nullptr) return;
  if (main_window_->isMinimized()) main_window_->showNormal();
  main_window_->show();
  main_window_->activateWindow();
}
