#pragma once

// XoSPServerImpl: the XoSP stream server over its own reactor.
//
// Owns: the event loop and its thread, the command listener, every command connection (the lobby,
// CommandLobby), the line of devices that wait (DeviceLine), the open session's media path
// (SessionMedia: its stream connection, queues and writer) and what went but may still be in the
// loop's pass (RetiredObjects). Borrows the packet pool and the callback.
//
// Connections and places: each command connection has one state (CommandState), changed only by
// SetState, which also keeps the line and the media path in step: a connection that stops waiting
// leaves its place away (the line keeps it for its return, or lets it go), and the open session's
// end closes its media path and is reported with why it ended. The line binds each place to the
// one connection that holds it now; the place's session number names that occupant alone. Places
// leave the line through OpenPlace (it becomes the session), CloseSession and StopServing, the
// away timer (the device did not come back), a newer hello from its address (its occupant is
// replaced), a newcomer in a full line (the place gives way) and the application's refusal of a
// new occupant (a device it opened meanwhile is not taken back: its end is the open session's).
// A waiting device may connect its stream meanwhile (from its own address, on the listener its
// hello opened): it is held unread until its session opens. Its input is dropped (counted, not
// logged one by one), and so is the open session's until its first picture goes out (answered
// then, as any input of the open session is); its commands
// are held, and handled in order once it opens. Every connection ends through End.
//
// Reports: departures and line changes are queued under lock_ and delivered by DeliverReports, a
// task of its own on the loop thread, which holds no lock when it calls the application: whatever
// path ends a session (a failed send inside a posted writer, a close from the GUI thread), the
// report cannot run under a lock. The calls that need an answer or carry the device's own input
// (On_Device_ClientConnected, commands, input, client media) are made from the frame handlers,
// which run on the loop thread outside every lock.
//
// Threads: socket events, the receive paths, command output, End, the away timer and every
// XoSPServerCallback call run on the loop thread. Start, the notices, Disconnect and the
// destructor come from the application's GUI thread (the notices and the ends are posted to the
// loop); the line's calls (WaitingLine, OpenSession, OpenNext, CloseSession, StopServing,
// TurnedAwayCount, SessionAddress, OpenSessionId, SetClock) from any thread; the pushes and
// IsVideoQueueBusy from the producers' threads (they go to the media path alone).
//
// Lock: lock_ (a plain mutex) guards the states' changes, the lobby's additions and removals, the
// line, the clock, open_, stopping_, the turned-away count and the queued reports. It is never
// held while a callback runs. Lock order: lock_, then the media path's lock (SessionMedia), then
// the loop's task lock and the retired objects' lock; the clock is called under lock_. Methods
// named ...Locked expect lock_ held; the others take it themselves.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/runable.h"
#include "core/media-server/acceptor.h"
#include "core/media-server/connection.h"
#include "core/media-server/impl/command-connection.h"
#include "core/media-server/impl/command-lobby.h"
#include "core/media-server/impl/device-line.h"
#include "core/media-server/impl/retired-objects.h"
#include "core/media-server/impl/session-media.h"
#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/loop-timer.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-stream-packet.h"

namespace vm_base {
class Thread;
}

namespace media_server {

class EventLoop;
class XoSPServerImpl;

// Listener events of the command port, forwarded to the server (each command connection takes
// its own events, CommandConnection).
class CommandSocketCallback final : public AcceptorCallback {
 public:
  explicit CommandSocketCallback(XoSPServerImpl* server) : server_(server) {}
  ~CommandSocketCallback() override = default;
  CommandSocketCallback(const CommandSocketCallback&) = delete;
  CommandSocketCallback& operator=(const CommandSocketCallback&) = delete;

  void OnNewConnection(TcpSocket* socket) override;

 private:
  XoSPServerImpl* server_;
};

class XoSPServerImpl final : public XoSPServer,
                             public vm_base::Runable,
                             public CommandConnectionOwner,
                             public SessionMediaOwner {
 public:
  // A command connection that has not said hello by then is closed: a silent peer must not hold a
  // place for good.
  static constexpr int kHelloTimeoutMs = 10000;
  // How often the line looks for places whose device has not come back, while one is away; short,
  // so that a test clock moved on is seen at once.
  static constexpr int kAwayCheckMs = 100;

  XoSPServerImpl(pp::Abstract_PacketPool* pool, XoSPServerCallback* callback);
  ~XoSPServerImpl() override;
  XoSPServerImpl(const XoSPServerImpl&) = delete;
  XoSPServerImpl& operator=(const XoSPServerImpl&) = delete;

  // XoSPServer.
  bool Start(uint16_t port) override;
  std::vector<WaitingDevice> WaitingLine() override;
  OpenResult OpenSession(uint64_t session, WaitingDevice* opened) override;
  OpenResult OpenNext(WaitingDevice* opened) override;
  void CloseSession(uint64_t session, Departure why) override;
  void Disconnect() override;
  bool Flush(int timeout_ms) override;
  void NotifyResolutionChanged(uint64_t session) override;
  void SendScreenInfo(uint64_t session, int width, int height, int angle) override;
  bool IsVideoQueueBusy() override;
  void PushH264Packet(uint64_t session, const char* frame, int len) override;
  void PushAudioPacket(uint64_t session, const char* pcm, int frames) override;
  std::string SessionAddress(uint64_t session) override;
  uint64_t OpenSessionId() override;
  void StopServing() override;
  uint64_t TurnedAwayCount() override;
  void SetClock(std::function<int64_t()> now_ms) override;

  // Another bound for the hello (tests); before Start.
  void SetHelloTimeoutMs(int ms) { hello_timeout_ms_ = ms; }
  // Another bound for the key (tests); before Start.
  void SetKeyTimeoutMs(int ms);

  // vm_base::Runable: the loop thread's body.
  void Run() override;

  // From the socket callbacks (loop thread).
  void OnNewCmdConnection(TcpSocket* socket);
  void OnAwayTimeout();

  // CommandConnectionOwner (loop thread).
  void OnCommandData(uint64_t id, const char* data, int len) override;
  void OnCommandWriteFailed(uint64_t id) override;
  void OnCommandHelloTimeout(uint64_t id) override;
  void OnCommandStreamConnection(uint64_t id, TcpSocket* socket) override;

  // SessionMediaOwner (loop thread).
  bool OnStreamPacket(const StreamPacketView& packet) override;
  void OnStreamLost(const char* why) override;
  void BeforeFirstPicture() override;

 private:
  // What DeliverReports tells the application.
  struct Report {
    bool departure;  // else the line changed
    uint64_t session;
    Departure why;
  };

  // The one place where a connection's state changes (loop thread; OpenPlace and CloseSession from
  // any thread, under lock_). Leaving kOpen closes the session's media path in the same step and
  // queues the session's departure, so it is reported once; leaving kWaiting for anything but
  // kOpen leaves its place (when it still holds it) away, or lets it go. SetState logs and arms
  // the away timer for what the line did; SetStateLocked leaves that to its caller.
  void SetState(CommandConnection* connection, CommandState state);
  DeviceLine::Left SetStateLocked(CommandConnection* connection, CommandState state);
  // The one way a connection ends, whatever the cause: the close notice first when `notice` and it
  // has a place or a session, then the orderly close.
  void End(CommandConnection* connection, const char* why, bool notice = false);
  // Ends the connection with that number, when it is still there (loop thread, posted).
  void EndById(uint64_t id, const char* why, bool notice);

  // One command frame of a connection; false stops handling its buffered frames.
  bool HandleCommandFrame(CommandConnection* connection, const char* text, uint32_t len);
  // A reply or notice to that connection; false when the connection went for it.
  bool SendTo(CommandConnection* connection, const Json::Value& message);
  // Refuses a message that needs an open session: status failed, then the end.
  bool Refuse(CommandConnection* connection, int type);
  // A hello of any connection, its members read first: one that cannot be read ends the
  // connection (as any unreadable member does) before anything changes.
  bool HandleHello(CommandConnection* connection, int type, const Json::Value& data);
  // Ends a connection whose hello was answered with the close notice (CommandState::kClosing
  // first, unless the application opened it meanwhile).
  void CloseAnswered(CommandConnection* connection, const char* why);
  // The hello reply a connection's hello was given; every later hello is answered with it.
  bool SendHelloReply(CommandConnection* connection);
  // Lets the device of that place in; null is no place.
  OpenResult OpenPlaceLocked(const DeviceLine::Place* place, WaitingDevice* opened);
  void CloseSessionLocked(uint64_t session, Departure why);
  // Queues a report and posts its delivery (any thread).
  void QueueReportLocked(const Report& report);
  void QueueLineChangedLocked() { QueueReportLocked({false, 0, Departure::kLeft}); }
  // Loop thread, posted: the queued reports, in order, with no lock held.
  void DeliverReports();
  // The line's clock.
  int64_t NowLocked() const;
  // Arms the away timer for the next place that may run out (any thread; armed on the loop).
  void ArmAwayTimer();
  // Loop thread, posted by OpenPlace: the held stream connection and frames of the session that
  // opened are taken up.
  void TakeUpOpenedSession(uint64_t id);
  // One line with the input frames the connection had dropped since the last, when any.
  void LogDroppedInput(CommandConnection* connection);
  // False when a member of the action cannot be read (no reply then).
  bool HandleInput(const Json::Value& data);
  bool HandleAppCommand(CommandConnection* connection, int type, const Json::Value& data);
  // A notice for `session` when it is open (loop thread, posted).
  void NoticeToOpen(uint64_t session, const Json::Value& message, const char* what);

  // A new stream listener for the connection's hello.
  bool OpenStreamPort(CommandConnection* connection, uint16_t* port);
  std::string GenerateToken();

  // Keeps a replaced listener until the current dispatch is over (loop thread, or GUI thread
  // before clients arrive).
  void RetireAcceptor(std::unique_ptr<Acceptor> acceptor);
  // Ends every connection (the close notice to those whose hello was answered) without reporting
  // departures, then stops the loop (loop thread, posted by the destructor).
  void Shutdown();

  // Cleared by Shutdown: nothing is reported while the server is being deleted (loop thread).
  XoSPServerCallback* callback_;
  std::unique_ptr<EventLoop> loop_;
  // Made after the loop, freed before it, once the loop has ended.
  std::unique_ptr<RetiredObjects> retired_;
  std::unique_ptr<SessionMedia> media_;
  std::unique_ptr<vm_base::Thread> thread_;

  // Loop thread only.
  std::map<std::string, int> actions_;
  std::atomic<uint16_t> cmd_port_{0};
  std::unique_ptr<CommandSocketCallback> cmd_callbacks_;
  std::unique_ptr<Acceptor> cmd_acceptor_;
  int hello_timeout_ms_ = kHelloTimeoutMs;
  std::unique_ptr<LoopTimer> away_timer_;
  uint64_t command_serial_ = 0;

  // Guarded by lock_.
  std::mutex lock_;
  CommandLobby lobby_;  // additions and removals under lock_; loop-thread reads need none
  DeviceLine line_;
  std::function<int64_t()> clock_;     // null: std::chrono::steady_clock
  CommandConnection* open_ = nullptr;  // the connection in kOpen, or null
  std::deque<Report> reports_;
  bool reports_posted_ = false;
  bool stopping_ = false;  // StopServing was called
  uint64_t turned_away_ = 0;
};

}  // namespace media_server
