// XESApp: the host program's Qt application object and the hub of the host engine.
//
// It owns the stream server, the driver link, the Bonjour publisher, the loop-back audio source,
// the input injector, the packet pool and the main window; runs the start-up checks; keeps one
// stream server listening and announced; and builds and tears down each client's session.
//
// Threads: created, used and destroyed on the GUI thread. The stream server's loop thread calls
// the XoSPServerCallback methods, the driver link's pipe thread IsBusy/OnFrame, the audio capture
// thread OnAudio; they change no state of their own but queue slots to the GUI thread by name,
// except mouse input, which is queued for the injector's own thread under injector_lock_ (so the
// loop thread never waits on the X server). server_ is replaced only
// after the driver link and the audio source (and their threads) are gone, so those threads see
// a live server or none. The driver self-test runs on the global thread pool and is waited for
// by the destructor.
//
// A client's session starts only once the person at the PC allows it (ConnectApproval), unless
// ask_before_connect_ is off; until then nothing is made for it and its input is dropped. The
// session starts with the hello that was asked about: a hello repeated during the question ends
// it. ConnectLimiter decides when a hello is asked about: at once, once the limit on questions
// allows (the device stays connected meanwhile), or never (refused: its address was refused a
// moment ago). The stream server presents one client at a time and keeps the others that said
// hello in a line, so a departure leaves the server in place for the next one.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QFuture>
#include <QSize>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UI/connect-limiter.h"
#include "UI/single-application-wrapper.h"
#include "core/audio/audio-source.h"
#include "core/device/device-manager.h"
#include "core/media-server/impl/xosp-server.h"
#include "core/system/adapter-info.h"

class AudioSource;
class BonjourServer;
class ConnectApproval;
class InputInjectorThread;
class MainWindow;
class QSocketNotifier;

namespace pp {
class Abstract_PacketPool;
}
namespace win32 {
class DisplayChangeSubscription;
}

// The virtual monitor's mode as the display-change filter last saw it.
struct ScreenInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t angle = 0;
};

// The message the display layer's notification is delivered as, through nativeEventFilter with
// the event type "windows_generic_MSG".
struct DisplayChangeMessage {
  uint32_t message;  // WM_DISPLAYCHANGE
};

class XESApp : public SingleApplicationWrapper,
               public QAbstractNativeEventFilter,
               public media_server::XoSPServerCallback,
               public DeviceCallback,
               public AudioCallback {
  Q_OBJECT

 public:
  XESApp(int& argc, char** argv);
  ~XESApp() override;
  XESApp(const XESApp&) = delete;
  XESApp& operator=(const XESApp&) = delete;

  bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

  // Stream server callbacks (loop thread).
  bool On_Device_ClientConnected(const char* name, bool hello_query, int width, int height,
                                 int fps) override;
  void On_Device_ClientDisconnected() override;
  bool On_Device_Command(int type, const Json::Value& data, Json::Value& response) override;
  void On_Device_MouseEvent(int action, double x, double y) override;
  void On_Device_MouseWheel(int delta) override;
  // Driver link callbacks (pipe thread).
  bool IsBusy() override;
  void OnFrame(const void* data, int size) override;
  void OnMonitorLost() override;
  // Audio callback (capture thread).
  void OnAudio(const void* pcm, int frames) override;

  // For the user interface (GUI thread).
  void CloseClient(int code);
  // Ends the program; every route takes it (the window closed by any means, a termination
  // signal): the settings are saved first, a connected client is told (the close notice, once),
  // then the event loop ends.
  void CloseProgram();
  void NotifyResolutionChanged();
  void SetBroadcast(bool enable);
  void SetDeviceName(const QString& name);
  // Whether a device that says hello waits until the person at the PC allows it (stored at once).
  void SetAskBeforeConnect(bool enable);

  bool GetVirtualMonitorMode(ScreenInfo& out);
  void RenewInputInjector();

  // Read by the user interface on the GUI thread.
  QString device_name_;
  QString local_ip_;
  // The adapters passed over when local_ip_ was chosen; the user is told of them when it is empty.
  std::vector<SkippedAdapter> skipped_adapters_;
  bool broadcast_ = true;
  bool ask_before_connect_ = true;

  // For tests and the window.
  pp::Abstract_PacketPool* packet_pool() const { return packet_pool_; }
  quint16 server_port() const { return server_port_; }
  bool has_server() const { return server_ != nullptr; }
  // Advances each time the server is replaced (after every departure).
  uint64_t server_generation() const { return server_generation_.load(); }
  bool connected() const { return connected_; }
  MainWindow* main_window() const { return main_window_; }

  // Reads the stored settings and chooses the LAN address (start-up does, before anything else
  // uses them).
  void LoadSettings();
  // The settings held here go to the configuration with every change, so that whoever saves it
  // (also a stop cut short on another thread) saves them as they are.
  void StoreSettings();
  // Chooses local_ip_ among the network adapters and notes those passed over (LoadSettings does).
  void ChooseLanAddress();
  // Where the network adapters are read (GetAdapterList unless a test gives others).
  using AdapterListSource = std::function<bool(std::vector<AdapterInfo>&)>;
  void set_adapter_list_source(AdapterListSource source) { adapter_list_ = std::move(source); }

  // Probes the driver and stores the verdict under "device_invalid", warning and ending the
  // program when it cannot be reached. Start-up runs it on the global thread pool.
  void RunDriverSelfTest();

  // The open question before a session, or null.
  ConnectApproval* approval() const { return approval_.get(); }
  void set_approval_timeout_ms(int ms) { approval_timeout_ms_ = ms; }
  ConnectLimiter& connect_limiter() { return connect_limiter_; }
  // A hello waits for the limit on questions before it is asked about.
  bool question_waits() const { return question_wait_.isActive(); }
  // Counts the departures handled.
  uint64_t departures() const { return departures_; }
  // Departures the loop thread has reported and the GUI thread not yet handled.
  int departures_on_the_way() const { return departures_on_the_way_.load(); }
  // The current client's address as the server has it; empty without a client.
  std::string client_address() { return server_ != nullptr ? server_->ClientAddress() : ""; }
  bool has_monitor() const { return device_manager_ != nullptr; }
  bool has_audio_source() const { return audio_source_ != nullptr; }
  bool announced() const { return bonjour_ != nullptr; }

 public Q_SLOTS:
  void RestartServer();
  void CreateMonitor(int width, int height, int fps);
  void CloseMonitor();
  void StartAudioCapturer();
  void StopAudioCapturer();
  void StartBonjour();
  void StopBonjour();

 private Q_SLOTS:
  void Initialize();
  void CheckBonjourService();
  void ClientConnectedCallBack(QString name, int width, int height, int fps);
  void ClientDisconnectedCallBack();
  void ShowFatalErrorMsg(QString msg);
  void ShowUpdateMobileAppDialog();
  void Rotate(int angle);

 private:
  // The "show" handler: a second start asks to bring the main window to the front.
  void OnInstanceMessage(quint32 instance_id, const QByteArray& message);
  void WatchDisplayChanges();
  // Asks the person at the PC before the session of the client that said hello starts.
  void AskBeforeSession(const QString& name, int width, int height, int fps);
  // Asks about asked_hello_ when the limiter lets it, now or later.
  void AskWhenAllowed();
  // (Re)arms question_wait_ for the limiter's wait.
  void WaitForQuestion();
  // Whether the device asked_hello_ is about has left (its departure is on its way, and the
  // server may be presenting the next device already): then `what` is not done, and logged.
  bool AskedClientLeft(const char* what);
  // The terminal's line that the host serves, with its address and command port.
  void PrintListening();
  void StartSession(const QString& name, int width, int height, int fps, uint64_t session);
  // Ends the current client as the host ends a session: the close notice, then the orderly
  // disconnect.
  void RefuseClient(uint64_t session);
  // Queues a call of the stream server's loop thread to the GUI thread; it is dropped there when
  // the server it came from has been replaced meanwhile.
  void PostFromServer(std::function<void()> call);

  MainWindow* main_window_ = nullptr;
  bool connected_ = false;
  std::unique_ptr<media_server::XoSPServer> server_;
  quint16 server_port_ = 0;
  std::unique_ptr<DeviceManager> device_manager_;
  std::unique_ptr<BonjourServer> bonjour_;
  std::unique_ptr<AudioSource> audio_source_;
  // Made by the first session; guarded by injector_lock_, which is never held while it waits.
  std::unique_ptr<InputInjectorThread> input_injector_;
  pp::Abstract_PacketPool* packet_pool_ = nullptr;
  ScreenInfo last_screen_;
  bool has_last_screen_ = false;
  bool settings_loaded_ = false;
  std::mutex injector_lock_;

  // Which server's calls are current: advanced once a replaced server (and so its loop thread) is
  // gone and before the new one starts, so every call carries the server it came from.
  std::atomic<uint64_t> server_generation_{0};
  // server_ for the loop threads: set before a server replaces the old one, so a call of the old
  // server's loop thread sees a server that is alive (the old one waits for that thread).
  std::atomic<media_server::XoSPServer*> live_server_{nullptr};
  // Counts sessions, so a delayed close only ever closes the client it was started for.
  uint64_t session_serial_ = 0;
  // Counts driver links; advanced once a replaced link (and so its pipe thread) is gone and before
  // the next one starts, so a report of a link's pipe thread names the link it came from.
  std::atomic<uint64_t> link_serial_{0};
  // The session CloseProgram told that the program ends (a further request, such as the TERM a
  // script adds to a terminal's Ctrl-C, tells it nothing new).
  std::optional<uint64_t> told_closing_session_;
  // True while a session holds (or is about to hold) the driver link; the self-test, on another
  // thread, never probes then.
  std::atomic<bool> session_active_{false};
  QFuture<void> self_test_;
  std::unique_ptr<win32::DisplayChangeSubscription> display_changes_;
  QSocketNotifier* display_notifier_ = nullptr;  // owned by this object (Qt parent)

  // The question asked before a session and the hello (and address) it is, or will be, about.
  std::unique_ptr<ConnectApproval> approval_;
  struct Hello {
    QString name;
    int width = 0;
    int height = 0;
    int fps = 0;
    QString address;
    uint64_t session = 0;  // the server's name for the client that said it
  } asked_hello_;
  ConnectLimiter connect_limiter_;
  // Runs while asked_hello_ waits for the limit on questions.
  QTimer question_wait_;
  uint64_t departures_ = 0;
  // Counted up by the loop thread with each departure and down when the GUI thread takes it.
  std::atomic<int> departures_on_the_way_{0};
  // The command connection's address and session of the hello being handed to
  // ClientConnectedCallBack.
  QString hello_address_;
  uint64_t hello_session_ = 0;
  // The server's session of the client let in (StartSession); 0 before.
  uint64_t client_session_ = 0;
  // Open from the moment a session starts until its client's departure is reported: frames and
  // audio still on their way from a session that ended must not reach the next device in the
  // server's line before the person at the PC lets it in. The departure closes it on the loop
  // thread before the server presents the next device. Lock order: media_lock_, then the
  // server's own lock.
  std::mutex media_lock_;
  bool media_open_ = false;  // guarded by media_lock_
  int approval_timeout_ms_;
  // Closed by every accepted hello (loop thread) until its session starts: a client's input acts
  // only within a session it was let into.
  std::atomic<bool> input_open_{false};
  AdapterListSource adapter_list_ = GetAdapterList;
};
