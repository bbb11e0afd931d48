// XESApp: the host program's Qt application object and the hub of the host engine.
//
// It owns the stream server, the driver link, the Bonjour publisher, the loop-back audio source,
// the input injector, the packet pool and the main window; runs the start-up checks; keeps one
// stream server listening and announced; and builds and tears down each client's session.
//
// Threads: created, used and destroyed on the GUI thread. The stream server's loop thread calls
// the XoSPServerCallback methods, a driver link's pipe thread IsBusy/OnFrame, the audio capture
// thread OnAudio; they change no state of their own but queue slots to the GUI thread by name,
// except mouse input, which is queued for the injector's own thread under injector_lock_ (so the
// loop thread never waits on the X server). server_ is replaced only
// after the driver link and the audio source (and their threads) are gone, so those threads see
// a live server or none. The driver self-test runs on the global thread pool and is waited for
// by the destructor. The session's monitor is made, turned and removed by SessionMonitor on its
// own thread: the GUI thread never waits on the driver host, and the display-change filter reads
// the display registry, never the X server.
//
// Sessions: the stream server keeps the line of devices whose hello it answered and lets one in
// only when this object opens it (OpenSession, OpenNext). Nothing here keeps a list of its own:
// whoever needs the line asks the server (WaitingLine). While no session is open, the person at
// the PC sees the line in one question (ConnectApproval) and lets one in, or refuses any, unless
// ask_before_connect_ is off (then the present device that waited longest is let in at once,
// whenever no session is open). Refusals and unanswered questions go back to the server, which
// keeps their addresses off the line for a while. The server's session number is the one name of
// a session here: the question's rows, the refusals, the producers' pushes, the display watcher's
// notices and the disconnect button all name it, so nothing decided for one device ever reaches
// another.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QFuture>
#include <QSize>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/session-monitor.h"
#include "UI/single-application-wrapper.h"
#include "core/audio/audio-source.h"
#include "core/media-server/impl/xosp-server.h"
#include "core/system/adapter-info.h"

class AudioSource;
class BonjourServer;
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
               public SessionMonitor::Owner,
               public AudioCallback {
  Q_OBJECT

 public:
  XESApp(int& argc, char** argv);
  ~XESApp() override;
  XESApp(const XESApp&) = delete;
  XESApp& operator=(const XESApp&) = delete;

  bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

  // Stream server callbacks (loop thread).
  bool On_Device_ClientConnected(uint64_t session, const char* name, bool hello_query, int width,
                                 int height, int fps) override;
  void On_Device_LineChanged() override;
  void On_Device_ClientDisconnected(uint64_t session, media_server::Departure why) override;
  bool On_Device_Command(int type, const Json::Value& data, Json::Value& response) override;
  void On_Device_MouseEvent(int action, double x, double y) override;
  void On_Device_MouseWheel(int delta) override;
  // Session monitor callbacks: IsBusy and OnFrame on a pipe thread, OnMonitorFailed on the GUI
  // thread.
  bool IsBusy() override;
  void OnFrame(uint64_t session, const void* data, int size) override;
  void OnMonitorFailed(uint64_t session, const char* why) override;
  // Audio callback (capture thread).
  void OnAudio(const void* pcm, int frames) override;

  // For the user interface (GUI thread).
  // Ends the open session: the close notice, then the orderly end.
  void CloseClient(int code);
  // 拒绝全部 of the main window during a session: refuses every device in the line.
  void RefuseWaiting();
  // Ends the program; every route takes it (the window closed by any means, a termination
  // signal): every device the server holds is told (the close notice), the settings are saved,
  // then the event loop ends.
  void CloseProgram();
  // Any thread: the close notice to every device the server holds (the open session and those
  // that wait), at once; it returns once they are written (bounded). A stop asked for by a signal
  // calls it from the stop's own thread before anything else: the GUI thread may be held up by
  // the window's own X connection when the X server stopped.
  void TellEveryDevice();
  void NotifyResolutionChanged();
  void SetBroadcast(bool enable);
  void SetDeviceName(const QString& name);
  // Whether a device that says hello waits until the person at the PC allows it (stored at once).
  void SetAskBeforeConnect(bool enable);

  // The virtual monitor's mode while it is on the desktop with a size and is the monitor asked for
  // at `asked` (its first target mode); false otherwise.
  bool GetVirtualMonitorMode(const xo::MonitorSize& asked, ScreenInfo& out);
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
  // Makes the main window (once) and shows it; start-up does.
  void ShowMainWindow();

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
  // program when it cannot be reached. It gives no verdict while no driver host serves: it waits
  // for one as a session does, and says nothing when none comes (or the supervisor gave up).
  // Start-up runs it on the global thread pool.
  void RunDriverSelfTest();

  // The question before a session (one for every waiting device), or null.
  ConnectApproval* approval() const { return approval_.get(); }
  // A row's time on screen, for the rows made from now on (tests).
  void set_approval_timeout_ms(int ms) { approval_timeout_ms_ = ms; }
  // The clock of the line's times (back-off, returns) for the current server and every later one
  // (tests); an empty function keeps the server's own.
  void set_line_clock(std::function<int64_t()> now_ms);
  // Counts the departures handled: of the open session and of devices that waited.
  uint64_t departures() const { return departures_; }
  // Counts the new places in the line this object took (each departs once).
  uint64_t places_taken() const { return places_taken_; }
  // The open session's number; 0 without one.
  uint64_t open_session() const { return open_session_; }
  // The devices in the server's line that are there (not away), as the main window counts them.
  size_t waiting_devices() const;
  // The open session's address as the server has it; empty without one.
  std::string client_address() {
    return server_ != nullptr && open_session_ != 0 ? server_->SessionAddress(open_session_) : "";
  }
  // Whether a monitor is asked for or shown for the open session.
  bool has_monitor() const { return monitor_ != nullptr && monitor_->session() != 0; }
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
  void ShowFatalErrorMsg(QString msg);
  void ShowUpdateMobileAppDialog();
  void Rotate(int angle);

 private:
  // The "show" handler: a second start asks to bring the main window to the front.
  void OnInstanceMessage(quint32 instance_id, const QByteArray& message);
  void WatchDisplayChanges();
  // A device that took a new place in the line (GUI thread): refused at once when no driver host
  // serves.
  void OnHello(uint64_t session);
  // The server's line without the places whose size no monitor is made for: those are refused
  // (the close notice) before anyone is asked about them or they are let in.
  std::vector<media_server::WaitingDevice> ServableLine();
  // A place's or the open session's end, whatever ended it (GUI thread).
  void OnDeparture(uint64_t session, media_server::Departure why);
  // What the line gets now: the question, or the present device that waited longest let in.
  void OfferWaiting();
  // The person's answer for one device.
  void OnAnswer(uint64_t session, ConnectApproval::Answer answer);
  // Ends a place or the open session for the host's reasons (`departure` kClosed) or the person's
  // (kRefused, kTimedOut): the close notice, then the orderly end.
  void Refuse(uint64_t session, const char* why,
              media_server::Departure departure = media_server::Departure::kClosed);
  // The terminal's line that the host serves, with its address and command port.
  void PrintListening();
  // Lets a device of the line in (`session`, or 0 for the present one that waited longest): the
  // server opens its session, then StartSession. False when nothing opened (logged).
  bool OpenWaiting(uint64_t session);
  // Makes the monitor, sound and input of the session the server just opened.
  void StartSession(const media_server::WaitingDevice& opened);
  // What a session made goes, and the PC is announced again.
  void EndSession();
  // Tells the main window how many devices wait while a session is open, what the next one gets,
  // and how many hellos the full line turned away (the server says so with a change of the line).
  void ShowWaitingCount();
  // Whether a driver host serves the virtual monitor: false once its supervisor gave up on a host
  // that kept ending, until devcon starts one again (the next start of the program, or devcon's
  // find). A change is said once, in the log and the window; the open session is told at once.
  bool DriverHostServes();
  // Queues a call of the stream server's loop thread to the GUI thread; it is dropped there when
  // the server it came from has been replaced meanwhile.
  void PostFromServer(std::function<void()> call);

  MainWindow* main_window_ = nullptr;
  bool connected_ = false;
  std::unique_ptr<media_server::XoSPServer> server_;
  quint16 server_port_ = 0;
  std::unique_ptr<SessionMonitor> monitor_;
  std::unique_ptr<BonjourServer> bonjour_;
  std::unique_ptr<AudioSource> audio_source_;
  // Made by the first session; guarded by injector_lock_, which is never held while it waits.
  std::unique_ptr<InputInjectorThread> input_injector_;
  pp::Abstract_PacketPool* packet_pool_ = nullptr;
  // The mode the display-change filter last saw, and the session whose monitor it was (0: none
  // seen since the monitor was asked for or went).
  ScreenInfo last_screen_;
  uint64_t screen_session_ = 0;
  bool settings_loaded_ = false;
  std::mutex injector_lock_;

  // Which server's calls are current: advanced once a replaced server (and so its loop thread) is
  // gone and before the new one starts, so every call carries the server it came from.
  std::atomic<uint64_t> server_generation_{0};
  // The open session (GUI thread), and the same for the producers' threads, which push what they
  // make for it: the server drops whatever is pushed for a session that is not open.
  uint64_t open_session_ = 0;
  std::atomic<uint64_t> media_session_{0};
  // True while a session holds (or is about to hold) the driver link; the self-test, on another
  // thread, never probes then.
  std::atomic<bool> session_active_{false};
  QFuture<void> self_test_;
  // Set once the program ends: the self-test waits no longer for a driver host.
  std::atomic<bool> ending_{false};
  // A stop was asked for (any thread): a session that ends now is not announced again.
  std::atomic<bool> stopping_{false};
  std::unique_ptr<win32::DisplayChangeSubscription> display_changes_;
  QSocketNotifier* display_notifier_ = nullptr;  // owned by this object (Qt parent)

  // The question about the server's line.
  std::unique_ptr<ConnectApproval> approval_;
  uint64_t departures_ = 0;
  uint64_t places_taken_ = 0;
  int approval_timeout_ms_;
  // Given to every server made (tests); empty: the server's own.
  std::function<int64_t()> line_clock_;
  AdapterListSource adapter_list_ = GetAdapterList;
  // What DriverHostServes said last.
  bool driver_host_failed_ = false;
  // For TellEveryDevice on any thread: the current server (server_ while it lives).
  std::mutex tell_lock_;
  media_server::XoSPServer* told_server_ = nullptr;  // guarded by tell_lock_
};
