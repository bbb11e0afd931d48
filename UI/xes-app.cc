#include "UI/xes-app.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QMessageBox>
#include <QMetaObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/dialogs/message-box-dialog.h"
#include "UI/dialogs/update-mobile-app-dialog.h"
#include "UI/main-window.h"
#include "UI/xes-app-names.h"
#include "core/device/device-manager.h"
#include "core/discovery/bonjour-server.h"
#include "core/input/input-injector-thread.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/system/adapter-info.h"
#include "core/system/devcon.h"
#include "core/system/system-info.h"
#include "driver/link/driver-link.h"
#include "platform/display/display-config.h"
#include "platform/display/display-registry.h"
#include "platform/dnssd/dns-sd-service.h"
#include "platform/kx/config-qt.h"
#include "platform/kx/kx.h"
#include "platform/kx/log.h"
#include "platform/win32/platform-root.h"

namespace {

constexpr int kBonjourCheckDelayMs = 2000;
constexpr int kSelfTestDelayMs = 2000;
constexpr int kSelfTestProbes = 3;
// How long the self-test waits for a driver host to serve, as a session waits for its monitor.
constexpr int kSelfTestHostWaitMs = SessionMonitor::kMonitorDueMs;
constexpr int kSelfTestHostPollMs = 100;
constexpr int kRotateCommand = 1000;
// How long telling every device may wait for the notices to be written: the stream server's loop
// thread waits on no other process, so this is only room for a loaded machine.
constexpr int kTellFlushMs = 1000;
constexpr char kDeviceInvalidKey[] = "device_invalid";
constexpr char kBroadcastKey[] = "broadcast_servre";
constexpr char kDeviceNameKey[] = "device_name";
constexpr char kAskBeforeConnectKey[] = "ask_before_connect";
// "0" turns the question before a session off for this run (a display nobody watches); the stored
// setting stays as it is.
constexpr char kAskBeforeConnectEnv[] = "XO_ASK_BEFORE_CONNECT";
// Installs the DNS-SD service; it lies beside the program, as the service's installer would.
constexpr char kDnsSdInstaller[] = "/install-dns-sd-service";

}  // namespace

XESApp::XESApp(int& argc, char** argv)
    : SingleApplicationWrapper(argc, argv),
      approval_timeout_ms_(ConnectApproval::kDefaultTimeoutMs) {
  // The bridge library is not initialised yet: nothing here may use it.
  packet_pool_ = pp::create_pktpool();
  monitor_ = std::make_unique<SessionMonitor>(this);
  QMetaObject::invokeMethod(this, xes_app_names::kInitialize, Qt::QueuedConnection);
  connect(this, &SingleApplication::receivedMessage, this, &XESApp::OnInstanceMessage);
  QCoreApplication::instance()->installNativeEventFilter(this);
}

XESApp::~XESApp() {
  QCoreApplication::instance()->removeNativeEventFilter(this);
  // The self-test thread uses this object's configuration and callback: it ends first.
  ending_ = true;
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
  monitor_.reset();
  {
    std::lock_guard<std::mutex> lock(tell_lock_);
    told_server_ = nullptr;
  }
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

  ShowMainWindow();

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

void XESApp::ShowMainWindow() {
  if (main_window_ == nullptr) main_window_ = new MainWindow();
  main_window_->show();
  ShowWaitingCount();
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
  // The devices a question is about, and the open session, go with their server.
  approval_.reset();
  if (open_session_ != 0) EndSession();
  StopBonjour();
  CloseMonitor();
  StopAudioCapturer();
  bool started = false;
  for (uint32_t port = media_server::kCmdPortFirst; port <= media_server::kCmdPortLast; ++port) {
    std::unique_ptr<media_server::XoSPServer> fresh =
        media_server::CreateXoSPServer(packet_pool_, this);
    if (line_clock_) fresh->SetClock(line_clock_);
    std::unique_ptr<media_server::XoSPServer> old;
    {
      std::lock_guard<std::mutex> lock(tell_lock_);
      old = std::move(server_);
      server_ = std::move(fresh);
      told_server_ = server_.get();
    }
    old.reset();  // the old server goes after the new one exists, outside the lock its thread takes
    server_generation_.fetch_add(1);
    if (server_->Start(static_cast<uint16_t>(port))) {
      server_port_ = static_cast<quint16>(port);
      started = true;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(tell_lock_);
      old = std::move(server_);
      told_server_ = nullptr;
    }
    old.reset();
  }
  if (started) PrintListening();
  StartBonjour();
  // The new server has turned nobody away yet.
  ShowWaitingCount();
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
  // Without a driver host nothing answers the probes, whatever the system: no verdict then.
  const QDeadlineTimer host_due(kSelfTestHostWaitMs);
  while (display::DriverHostFailed() || !display::IsDriverHostRunning()) {
    if (display::DriverHostFailed() || host_due.hasExpired() || ending_) {
      XO_LOGI("driver self-test: no driver host serves; no verdict");
      return;
    }
    QThread::msleep(kSelfTestHostPollMs);
  }
  bool ok = false;
  {
    std::unique_ptr<DeviceManager> link(CreateDeviceManager(640, 480, 15, nullptr));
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

bool XESApp::On_Device_ClientConnected(uint64_t session, const char* name, bool hello_query,
                                       int width, int height, int fps) {
  qDebug() << QString("[On_Device_ClientConnected][%1]:")
                  .arg(QDateTime::currentDateTime().toString("hh:mm:ss"))
           << name << hello_query << width << height << fps;
  if (hello_query || width < 1 || height < 1) return false;
  PostFromServer([this, session] { OnHello(session); });
  return true;
}

void XESApp::On_Device_LineChanged() {
  PostFromServer([this] { OfferWaiting(); });
}

void XESApp::On_Device_ClientDisconnected(uint64_t session, media_server::Departure why) {
  PostFromServer([this, session, why] { OnDeparture(session, why); });
}

void XESApp::OnHello(uint64_t session) {
  if (server_ == nullptr) return;
  ++places_taken_;
  // Nothing would ever show the device's monitor: it is told at once instead of waiting for good
  // (or being put to the person at the PC first).
  if (!DriverHostServes()) {
    Refuse(session, "no driver host serves");
    return;
  }
  OfferWaiting();
}

std::vector<media_server::WaitingDevice> XESApp::ServableLine() {
  std::vector<media_server::WaitingDevice> line = server_->WaitingLine();
  // Read from the line itself, each time: the line may list a place before its hello reaches this
  // thread, and a place taken over holds another device now.
  const auto unservable = [this](const media_server::WaitingDevice& place) {
    if (xo::MonitorSizeFor(place.width, place.height)) return false;
    // Said where the person at the PC can read it: the phone only hears the close notice.
    XO_LOGW(
        "session %llu: a phone with a screen of %dx%d is refused: no virtual monitor of that "
        "shape can be made (at least %dx%d, at most %u on a side and %u pixels)",
        static_cast<unsigned long long>(place.session), place.width, place.height,
        xo::kMonitorSideStep, xo::kMonitorSideStep, xo::kMaxMonitorSide, xo::kMaxMonitorPixels);
    Refuse(place.session, "no monitor of its size");
    return true;
  };
  line.erase(std::remove_if(line.begin(), line.end(), unservable), line.end());
  return line;
}

void XESApp::OfferWaiting() {
  if (server_ == nullptr) {
    ShowWaitingCount();
    return;
  }
  // Whatever nothing could show is refused before anyone is asked about it or it is let in.
  const std::vector<media_server::WaitingDevice> line = ServableLine();
  ShowWaitingCount();
  if (open_session_ != 0) return;
  if (!ask_before_connect_) {
    // Nobody is asked: the present device that waited longest is let in.
    OpenWaiting(0);
    return;
  }
  if (approval_ == nullptr) {
    if (line.empty()) return;
    approval_ = std::make_unique<ConnectApproval>(
        [this](uint64_t session, ConnectApproval::Answer answer) { OnAnswer(session, answer); });
  }
  approval_->Show(line, approval_timeout_ms_);
}

void XESApp::OnAnswer(uint64_t session, ConnectApproval::Answer answer) {
  switch (answer) {
    case ConnectApproval::Answer::kAllowed:
      // Not opened (its device went away a moment ago): the question shows the line as it is.
      if (open_session_ == 0 && !OpenWaiting(session)) OfferWaiting();
      return;
    case ConnectApproval::Answer::kDenied:
      Refuse(session, "not allowed", media_server::Departure::kRefused);
      return;
    case ConnectApproval::Answer::kTimedOut:
      Refuse(session, "not answered in time", media_server::Departure::kTimedOut);
      return;
  }
}

bool XESApp::DriverHostServes() {
  const bool failed = display::DriverHostFailed();
  if (failed != driver_host_failed_) {
    driver_host_failed_ = failed;
    if (failed) {
      XO_LOGW(
          "no driver host serves the virtual monitor: it ended too often and is no longer "
          "restarted; devices are refused until the program is started again or devcon looks "
          "for the device (devcon.exe find =display Root\\XoVirtualMonitor)");
    } else {
      XO_LOGI("a driver host serves the virtual monitor again");
    }
    if (main_window_ != nullptr) main_window_->ShowDriverHostFailed(failed);
    // The open session's monitor is gone for good: its phone is not left with a frozen picture.
    if (failed && open_session_ != 0) Refuse(open_session_, "no driver host serves");
  }
  return !failed;
}

namespace {

// What the person at the PC reads of the host's own reasons to let a phone go.
QString ShownReason(const char* why) {
  static const struct {
    const char* why;
    const char* shown;
  } kShown[] = {
      {"no driver host serves", "虚拟显示器驱动未运行"},
      {"no monitor of its size", "无法按该设备的屏幕尺寸创建虚拟显示器"},
      {"no monitor came", "虚拟显示器未能按时创建"},
      {"its monitor is lost", "虚拟显示器已被移除"},
  };
  for (const auto& reason : kShown) {
    if (std::strcmp(reason.why, why) == 0) return QString::fromUtf8(reason.shown);
  }
  return QString::fromUtf8(why);
}

}  // namespace

void XESApp::Refuse(uint64_t session, const char* why, media_server::Departure departure) {
  if (server_ == nullptr) return;
  XO_LOGI("session %llu refused: %s", static_cast<unsigned long long>(session), why);
  if (departure == media_server::Departure::kClosed && main_window_ != nullptr) {
    main_window_->ShowDeviceEnd(
        QString::fromUtf8("已断开设备 %1：%2")
            .arg(QString::fromStdString(server_->SessionAddress(session)), ShownReason(why)));
  }
  // After the hello's reply the protocol has no word for a refusal but the close notice; the end
  // that follows is orderly, so the device reads it before the end. The server backs the address
  // off for the person's refusals.
  server_->CloseSession(session, departure);
}

bool XESApp::OpenWaiting(uint64_t session) {
  if (server_ == nullptr || open_session_ != 0) return false;
  // Renewed before the server opens the session: its first input after that meets a fresh
  // injector.
  RenewInputInjector();
  media_server::WaitingDevice opened;
  const media_server::OpenResult result =
      session != 0 ? server_->OpenSession(session, &opened) : server_->OpenNext(&opened);
  if (result != media_server::OpenResult::kOpened) {
    if (session != 0 || result != media_server::OpenResult::kNobodyWaits) {
      XO_LOGI("session %llu not opened: %s", static_cast<unsigned long long>(session),
              media_server::OpenResultText(result));
    }
    return false;
  }
  StartSession(opened);
  return true;
}

void XESApp::StartSession(const media_server::WaitingDevice& opened) {
  // The producers are made below: their first pushes already carry it.
  open_session_ = opened.session;
  media_session_ = opened.session;
  // The others keep waiting; they are asked again when this session ends.
  if (approval_ != nullptr) approval_->Clear();
  connected_ = true;
  session_active_ = true;
  CreateMonitor(opened.width, opened.height, opened.fps);
  StopBonjour();
  StartAudioCapturer();
  if (main_window_ != nullptr) main_window_->ClientConnected(QString::fromStdString(opened.name));
  ShowWaitingCount();
}

void XESApp::CreateMonitor(int width, int height, int fps) {
  const uint64_t session = open_session_;
  if (session == 0) return;
  // Screen notices name the monitor of one session: nothing seen before carries over.
  screen_session_ = 0;
  if (!monitor_->Open(session, width, height, fps)) {
    XO_LOGW("session %llu: the driver makes no monitor of %dx%d",
            static_cast<unsigned long long>(session), width, height);
    Refuse(session, "no monitor of its size");
  }
}

void XESApp::CloseMonitor() {
  screen_session_ = 0;
  monitor_->Close();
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

void XESApp::OnDeparture(uint64_t session, media_server::Departure why) {
  ++departures_;
  XO_LOGI("session %llu ended: %s", static_cast<unsigned long long>(session),
          media_server::DepartureText(why));
  if (session == open_session_) EndSession();
  OfferWaiting();
}

void XESApp::EndSession() {
  open_session_ = 0;
  media_session_ = 0;
  connected_ = false;
  // The server stays: the devices that wait are offered next. What fed the session goes, and the
  // PC is announced again.
  CloseMonitor();
  StopAudioCapturer();
  // A session ended by a stop hands the PC to nobody: nothing is announced again.
  if (!stopping_) {
    if (server_ != nullptr) PrintListening();
    if (bonjour_ == nullptr) StartBonjour();
  }
  session_active_ = false;
  if (main_window_ != nullptr) main_window_->ClientDisconnected();
}

void XESApp::ShowWaitingCount() {
  if (main_window_ != nullptr) {
    main_window_->SetWaitingDevices(open_session_ != 0 ? static_cast<int>(waiting_devices()) : 0,
                                    ask_before_connect_);
    main_window_->SetTurnedAway(server_ != nullptr ? server_->TurnedAwayCount() : 0);
  }
}

size_t XESApp::waiting_devices() const {
  if (server_ == nullptr) return 0;
  const std::vector<media_server::WaitingDevice> line = server_->WaitingLine();
  return static_cast<size_t>(
      std::count_if(line.begin(), line.end(), [](const auto& place) { return place.present; }));
}

void XESApp::set_line_clock(std::function<int64_t()> now_ms) {
  line_clock_ = std::move(now_ms);
  if (server_ != nullptr && line_clock_) server_->SetClock(line_clock_);
}

bool XESApp::On_Device_Command(int type, const Json::Value& data, Json::Value& /*response*/) {
  if (type == kRotateCommand) {
    // The server has read the angle before handing the command over: one it could not read
    // ended the client there.
    const int angle = data["angle"].asInt();
    // Only the open session's commands come here; a turn that arrives after its session ended
    // must not turn the next one's monitor.
    const uint64_t session = media_session_.load();
    PostFromServer([this, angle, session] {
      if (session != open_session_) return;
      QMetaObject::invokeMethod(this, xes_app_names::kRotate, Qt::DirectConnection,
                                Q_ARG(int, angle));
    });
  }
  return true;
}

void XESApp::Rotate(int angle) { monitor_->Rotate(open_session_, angle); }

void XESApp::On_Device_MouseEvent(int action, double x, double y) {
  // The server hands over the open session's input only.
  std::lock_guard<std::mutex> lock(injector_lock_);
  if (input_injector_ == nullptr) return;
  qDebug() << "mouse action:" << action << x << y;
  input_injector_->MouseAction(action, x, y);
}

void XESApp::On_Device_MouseWheel(int delta) {
  std::lock_guard<std::mutex> lock(injector_lock_);
  if (input_injector_ == nullptr) return;
  qDebug() << "wheel" << delta;
  input_injector_->MouseWheel(delta);
}

bool XESApp::IsBusy() { return server_ == nullptr || server_->IsVideoQueueBusy(); }

void XESApp::OnFrame(uint64_t session, const void* data, int size) {
  if (server_ != nullptr) {
    server_->PushH264Packet(session, static_cast<const char*>(data), size);
  }
}

void XESApp::OnMonitorFailed(uint64_t session, const char* why) {
  // Without a monitor the phone would wait for frames for good: it is told, as any session the
  // driver host ends, and may connect again.
  DriverHostServes();
  if (session == 0 || session != open_session_) return;
  XO_LOGW("session %llu has no virtual monitor (%s): the client is disconnected",
          static_cast<unsigned long long>(session), why);
  Refuse(session, why);
}

void XESApp::OnAudio(const void* pcm, int frames) {
  if (server_ != nullptr) {
    server_->PushAudioPacket(media_session_.load(), static_cast<const char*>(pcm), frames);
  }
}

// ---- Display changes ----

void XESApp::WatchDisplayChanges() {
  display_changes_ = std::make_unique<win32::DisplayChangeSubscription>();
  if (!display_changes_->valid()) return;
  display_notifier_ = new QSocketNotifier(display_changes_->fd(), QSocketNotifier::Read, this);
  connect(display_notifier_, &QSocketNotifier::activated, this, [this] {
    // The supervisor's mark lies beside the display list: its coming is a change of the folder
    // too, though not of the displays, and the filter looks at it as well.
    display_changes_->ConsumeChanges();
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
  // The driver host's coming and going changes the displays too.
  DriverHostServes();
  // The notice goes to the session whose monitor it is; the monitor of a session that ended (or
  // the moment it has none) reaches nobody.
  const uint64_t session = monitor_->session();
  const std::optional<xo::MonitorSize> asked = monitor_->asked_size();
  ScreenInfo info;
  if (session == 0 || !asked || !GetVirtualMonitorMode(*asked, info)) {
    screen_session_ = 0;
    return false;
  }
  if (screen_session_ != session) {
    // A first sighting of this session's monitor: the phone asked for that mode itself.
    last_screen_ = info;
    screen_session_ = session;
    return false;
  }
  if (info.width != last_screen_.width || info.height != last_screen_.height ||
      info.angle != last_screen_.angle) {
    qDebug() << "display changed" << info.width << info.height << info.angle;
    last_screen_ = info;
    if (server_ != nullptr && session == open_session_) {
      server_->SendScreenInfo(session, info.width, info.height, info.angle);
    }
  }
  return false;
}

bool XESApp::GetVirtualMonitorMode(const xo::MonitorSize& asked, ScreenInfo& out) {
  // From the display registry the driver host publishes: the X server, which may hang, is not
  // asked on this thread.
  for (const display::VirtualDisplay& display : display::ReadRegistry()) {
    if (display.hardware_id.find(xo::kDisplayDeviceTag) == std::string::npos) continue;
    if (!display.attached || display.current.width == 0 || display.current.height == 0) {
      return false;
    }
    // The monitor of a session that ended may still be listed (its removal is on its way) while
    // the next one's is asked for: it is not this session's, in whatever mode it is now.
    if (display.modes.empty() || display.modes[0].width != asked.width ||
        display.modes[0].height != asked.height) {
      return false;
    }
    out.width = static_cast<int32_t>(display.current.width);
    out.height = static_cast<int32_t>(display.current.height);
    switch (display.current.orientation) {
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
  return false;
}

// ---- For the user interface ----

void XESApp::CloseClient(int /*code*/) {
  if (server_ != nullptr && open_session_ != 0) {
    server_->CloseSession(open_session_, media_server::Departure::kClosed);
  }
}

void XESApp::RefuseWaiting() {
  if (server_ == nullptr) return;
  for (const media_server::WaitingDevice& place : server_->WaitingLine()) {
    Refuse(place.session, "all refused from the main window", media_server::Departure::kRefused);
  }
}

void XESApp::CloseProgram() {
  // Told at once, before anything else (a stop asked for by a signal has told them already, from
  // its own thread).
  TellEveryDevice();
  // Saved before anything that may wait on a peer: a stop cut short from here loses nothing.
  StoreSettings();
  if (CD != nullptr && !CD->config->flush()) XO_LOGE("the settings could not be saved");
  QCoreApplication::quit();
}

void XESApp::TellEveryDevice() {
  std::lock_guard<std::mutex> lock(tell_lock_);
  stopping_ = true;
  if (told_server_ == nullptr) return;
  // The server alone knows who waits, and a hello answered at this very moment is told too; no
  // session opens from here on, and a later hello is turned away.
  told_server_->StopServing();
  // On the wire before this returns: a stop asked for again ends the process right after, and
  // notices still queued for the loop thread would go with it.
  if (!told_server_->Flush(kTellFlushMs)) XO_LOGW("the close notices may not all have gone out");
}

void XESApp::NotifyResolutionChanged() {
  if (server_ != nullptr && open_session_ != 0) server_->NotifyResolutionChanged(open_session_);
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
  // The main window says what the next device gets.
  ShowWaitingCount();
}

void XESApp::OnInstanceMessage(quint32 /*instance_id*/, const QByteArray& message) {
  qDebug() << message;
  if (!message.contains("show") || main_window_ == nullptr) return;
  if (main_window_->isMinimized()) main_window_->showNormal();
  main_window_->show();
  main_window_->activateWindow();
}
