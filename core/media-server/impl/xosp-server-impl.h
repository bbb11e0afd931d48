#pragma once

// XoSPServerImpl: the XoSP stream server over its own reactor.
//
// Owns: the event loop and its thread, the command listener, every command connection (the lobby,
// CommandLobby), the line of devices that wait (DeviceLine), the open session's stream connection
// with its receiver, and the video and audio queues of packet-pool nodes (each node one whole
// packet, header included, as it goes on the wire). Borrows the packet pool and the callback.
//
// Connections and places: each command connection has one state (CommandState), changed only by
// SetState, which also keeps the line in step: a connection that stops waiting leaves its place
// away (the line keeps it for its return), and the open session's end is reported with why it
// ended. A place outlives its connections: a newer hello from its address takes it over, and the
// place, not the connection, names the session. Places leave the line through OpenPlace (it
// becomes the session), CloseSession, the away timer (the device did not come back), a device
// whose session just ended (the longest waiter gives way) and the application's refusal of a new
// one (a device it opened meanwhile is not taken back: its end is the open session's). Only the
// open session is streamed to: media pushed for any other
// session is dropped at the push, and the step that ends the open session empties the queues under
// the same lock, so nothing pushed for one session ever reaches another connection. A waiting
// device may connect its stream meanwhile (from its own address, on the listener its hello opened):
// it is held unread until its session opens. Its input is dropped; its commands are held, and
// handled in order once it opens. Every connection ends through End, whatever the cause.
//
// Reports: departures and line changes are queued under lock_ and delivered by DeliverReports, a
// task of its own on the loop thread, which holds no lock when it calls the application: whatever
// path ends a session (a failed send inside a posted writer, a close from the GUI thread), the
// report cannot run under lock_. The calls that need an answer or carry the device's own input
// (On_Device_ClientConnected, commands, input, client media) are made from the frame handlers,
// which run on the loop thread outside lock_.
//
// Threads: socket events, the receive paths, command output, sends of media, End, the away timer
// and every XoSPServerCallback call run on the loop thread. Start, the notices, Disconnect and the
// destructor come from the application's GUI thread (the notices and the ends are posted to the
// loop); the line's calls (WaitingLine, OpenSession, OpenNext, CloseSession, SessionAddress,
// OpenSessionId, SetClock) from any thread; the pushes and IsVideoQueueBusy from the producers'
// threads.
//
// Lock: lock_ (re-entrant) guards the states' changes, the lobby's additions and removals, the
// line, the clock, open_, the stream connection, the queues, the in-flight packet, first_video_,
// the queued reports and the pool calls. It is never held while a callback runs; while holding it
// the server may post to the loop (loop lock after lock_, never the other way round) and call the
// clock.
//
// Sending: write interest is asked for only while something may go out (a queued packet and an
// authorised stream of the open session, or unsent command bytes), so an idle session costs no
// CPU; a partial send keeps its offset and continues when the socket is writable again.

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
#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/loop-timer.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-stream-packet.h"

namespace pp {
struct FLMemNode;
}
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

// Connection events of the stream connection, forwarded to the server (its listener belongs to
// the command connection whose hello opened it).
class StreamSocketCallback final : public ConnectionCallback {
 public:
  explicit StreamSocketCallback(XoSPServerImpl* server) : server_(server) {}
  ~StreamSocketCallback() override = default;
  StreamSocketCallback(const StreamSocketCallback&) = delete;
  StreamSocketCallback& operator=(const StreamSocketCallback&) = delete;

  void OnData(const char* data, int length) override;
  void OnWritable() override;

 private:
  XoSPServerImpl* server_;
};

class XoSPServerImpl final : public XoSPServer,
                             public vm_base::Runable,
                             public CommandConnectionOwner {
 public:
  // A command connection that has not said hello by then is closed: a silent peer must not hold a
  // place for good.
  static constexpr int kHelloTimeoutMs = 10000;
  // A stream connection that has not presented the key by then is closed (the session stays): a
  // silent one must not hold the session's stream slot.
  static constexpr int kKeyTimeoutMs = 10000;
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
  void SetKeyTimeoutMs(int ms) { key_timeout_ms_ = ms; }

  // vm_base::Runable: the loop thread's body.
  void Run() override;

  // From the socket callbacks (loop thread).
  void OnNewCmdConnection(TcpSocket* socket);
  void OnStreamData(const char* data, int len);
  void OnStreamWritable();
  void OnKeyTimeout();
  void OnAwayTimeout();

  // CommandConnectionOwner (loop thread).
  void OnCommandData(uint64_t id, const char* data, int len) override;
  void OnCommandWriteFailed(uint64_t id) override;
  void OnCommandHelloTimeout(uint64_t id) override;
  void OnCommandStreamConnection(uint64_t id, TcpSocket* socket) override;

 private:
  // The stream connection of the open session with what it has read; replaced whole, so a
  // connection that goes never leaves its bytes or its standing to the next.
  struct StreamLink {
    std::unique_ptr<Connection> connection;
    StreamPacketReceiver receiver;
    bool authorized = false;  // it presented the open session's key
    bool halted = false;      // nothing more of it is read
  };

  // What DeliverReports tells the application.
  struct Report {
    bool departure;  // else the line changed
    uint64_t session;
    Departure why;
  };

  // The one place where a connection's state changes (loop thread; OpenPlace and CloseSession from
  // any thread). Leaving kOpen drops the session's stream and every queued packet in the same step
  // and queues the session's departure, so it is reported once; leaving kWaiting for anything but
  // kOpen leaves its place (when it still holds it) away.
  void SetState(CommandConnection* connection, CommandState state);
  // The one way a connection ends, whatever the cause: the close notice first when `notice` and it
  // has a place or a session, then the orderly close.
  void End(CommandConnection* connection, const char* why, bool notice = false);
  // Ends the connection with that number, when it is still there (loop thread, posted).
  void EndById(uint64_t id, const char* why, bool notice);
  // Keeps a connection that went until the current dispatch is over.
  void RetireCommand(std::unique_ptr<CommandConnection> connection);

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
  // Lets the device of that place in (under lock_); null is no place.
  OpenResult OpenPlace(const DeviceLine::Place* place, WaitingDevice* opened);
  // Queues a report and posts its delivery (under lock_, any thread).
  void QueueReport(const Report& report);
  void QueueLineChanged() { QueueReport({false, 0, Departure::kLeft}); }
  // Loop thread, posted: the queued reports, in order, with no lock held.
  void DeliverReports();
  // The line's clock (under lock_).
  int64_t Now() const;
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
  // One stream packet from the client; false stops handling the chunk.
  bool HandleStreamPacket(const StreamPacketView& packet);
  // A stream connection for the open session.
  void AdoptStreamConnection(TcpSocket* socket);
  // A notice for `session` when it is open (loop thread, posted).
  void NoticeToOpen(uint64_t session, const Json::Value& message, const char* what);

  // A new stream listener for the connection's hello.
  bool OpenStreamPort(CommandConnection* connection, uint16_t* port);
  std::string GenerateToken();

  // Whether the next packet to go is an audio one (under lock_).
  bool NextIsAudio() const;
  // Whether the stream connection may be sent something now (under lock_).
  bool StreamMaySend() const;
  // Sets the stream connection's write interest to StreamMaySend() (loop thread, under lock_).
  void UpdateStreamInterest();
  // After a push (under lock_): wakes the loop to ask for writability when it is not asked yet.
  void WakeStreamWriter();
  // Closes the stream connection alone and keeps it until the current dispatch is over (loop
  // thread, under lock_).
  void RetireStream();

  // Keeps a replaced listener until the current dispatch is over (loop thread, or GUI thread
  // before clients arrive); the loop frees it in a posted task.
  void RetireAcceptor(std::unique_ptr<Acceptor> acceptor);
  void FreeRetired();
  // Starts (0: stops) the wait for the key on the stream connection (loop thread).
  void ArmKeyTimer(int ms);

  // Returns every queued and in-flight node to the pool (under lock_).
  void DropQueuedPackets();
  // Ends every connection (the close notice to those whose hello was answered) without reporting
  // departures, then stops the loop (loop thread, posted by the destructor).
  void Shutdown();

  pp::Abstract_PacketPool* const pool_;
  // Cleared by Shutdown: nothing is reported while the server is being deleted (loop thread).
  XoSPServerCallback* callback_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<vm_base::Thread> thread_;

  // Loop thread only.
  std::map<std::string, int> actions_;
  std::atomic<uint16_t> cmd_port_{0};
  std::unique_ptr<CommandSocketCallback> cmd_callbacks_;
  std::unique_ptr<StreamSocketCallback> stream_callbacks_;
  std::unique_ptr<Acceptor> cmd_acceptor_;
  int hello_timeout_ms_ = kHelloTimeoutMs;
  int key_timeout_ms_ = kKeyTimeoutMs;
  std::unique_ptr<LoopTimer> key_timer_;
  std::unique_ptr<LoopTimer> away_timer_;
  uint64_t command_serial_ = 0;
  std::vector<std::unique_ptr<CommandConnection>> retired_commands_;

  // Guarded by lock_.
  std::recursive_mutex lock_;
  CommandLobby lobby_;  // additions and removals under lock_; loop-thread reads need none
  DeviceLine line_;
  std::function<int64_t()> clock_;     // null: std::chrono::steady_clock
  CommandConnection* open_ = nullptr;  // the connection in kOpen, or null
  std::deque<Report> reports_;
  bool reports_posted_ = false;
  std::unique_ptr<StreamLink> stream_;
  std::vector<std::unique_ptr<StreamLink>> retired_streams_;
  std::vector<std::unique_ptr<Acceptor>> retired_acceptors_;
  bool free_posted_ = false;
  std::deque<pp::FLMemNode*> video_queue_;
  std::deque<pp::FLMemNode*> audio_queue_;
  size_t audio_queued_bytes_ = 0;
  pp::FLMemNode* sending_ = nullptr;  // the packet on the wire, sent up to sending_offset_
  size_t sending_offset_ = 0;
  bool sending_video_ = false;
  bool first_video_ = true;       // the next video packet is the open session's first
  bool has_picture_ = false;      // the open session's first video packet has been written
  bool stopping_ = false;         // StopServing was called
  uint64_t turned_away_ = 0;
  bool stream_interest_ = false;  // the stream connection's write interest as last set
  bool stream_wake_posted_ = false;
};

}  // namespace media_server
