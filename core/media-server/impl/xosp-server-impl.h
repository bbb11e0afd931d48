#pragma once

// XoSPServerImpl: the XoSP stream server over its own reactor.
//
// Owns: the event loop and its thread, the command listener, the lobby of command connections
// that are not the client's, the client's command connection, the stream connection (with their
// callback adapters and bounded receive buffers), the video and audio queues of packet-pool nodes
// (each node one whole packet, header included, as it goes on the wire) and the unsent bytes of
// command frames. Borrows the packet pool and the callback.
//
// Threads: socket events, the receive paths, sends of media, the posted teardown (Reset) and
// every XoSPServerCallback call run on the loop thread. Start, the notices, Disconnect and the
// destructor come from the application's GUI thread; the pushes and IsVideoQueueBusy from the
// producers' threads.
//
// Lock: lock_ (re-entrant) guards the queues, the in-flight packet, first_video_, the pool calls,
// current_/stream_conn_ against their deletion, the command output and every send. It is never
// held while a callback runs; while holding it the server may post to the loop (loop lock after
// lock_, never the other way round).
//
// Peers: the command connections that are not the client's wait in the lobby (CommandLobby):
// before their hello (a few places, one per address; a newcomer takes the place of the one that
// has waited longest), and after it, in line while another client is current (each got its hello
// reply at once; nothing else acts until its turn). When the current client goes, its departure
// is reported and the front of the line becomes the client: only then is the application told
// of its hello, so it sees one client at a time. A departure is reported only for a client whose
// hello reached the application; a connection that goes from the lobby ends unreported. The
// stream connection is taken only from the client's address, on the listener its hello opened
// (a device in line may connect it meanwhile: it is held unread until its turn), and goes when
// it has not presented the key in time; a connection goes when it has not said hello in time
// (waiting in line is not silence). Every teardown ends the command connection in an orderly way
// (what is unsent first, then the end), so the client reads a refusal's last words.
//
// Sending: write interest is asked for only while something may go out (a queued packet and an
// authorised streaming client, or unsent command bytes), so an idle session costs no CPU; a
// partial send keeps its offset and continues when the socket is writable again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  // A command connection that has not said hello (with an accepted kHello) by then is closed: a
  // silent peer must hold neither a waiting place nor the one command connection for good.
  static constexpr int kHelloTimeoutMs = 10000;
  // A stream connection that has not presented the key by then is closed (the session stays): a
  // silent one must not hold the client's stream slot.
  static constexpr int kKeyTimeoutMs = 10000;
  // Unsent command bytes beyond this mean the client does not read its replies: disconnect.
  static constexpr size_t kMaxPendingCmdBytes = 256 * 1024;

  XoSPServerImpl(pp::Abstract_PacketPool* pool, XoSPServerCallback* callback);
  ~XoSPServerImpl() override;
  XoSPServerImpl(const XoSPServerImpl&) = delete;
  XoSPServerImpl& operator=(const XoSPServerImpl&) = delete;

  // XoSPServer.
  bool Start(uint16_t port) override;
  void SendCloseReason(int code) override;
  void NotifyResolutionChanged() override;
  void Disconnect() override;
  bool IsVideoQueueBusy() override;
  void PushH264Packet(const char* frame, int len) override;
  void PushAudioPacket(const char* pcm, int frames) override;
  void SendScreenInfo(int width, int height, int angle) override;
  std::string ClientAddress() override;
  uint64_t CurrentSession() override;
  void CloseSession(uint64_t session) override;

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

  // CommandConnectionOwner (loop thread).
  void OnCommandData(uint64_t id, const char* data, int len) override;
  void OnCommandWritable(uint64_t id) override;
  void OnCommandHelloTimeout(uint64_t id) override;
  void OnCommandStreamConnection(uint64_t id, TcpSocket* socket) override;

 private:
  // The connection with that number: the client's or one in the lobby; null when it has gone.
  CommandConnection* FindCommand(uint64_t id);
  bool IsCurrent(const CommandConnection* connection) const;
  // One command frame of any connection; false stops handling its buffered frames.
  bool HandleCommandFrame(uint64_t id, const char* text, uint32_t len);
  // A reply to that connection: buffered for the client, sent whole (or the connection closed)
  // for one in the lobby; false when the connection went for it.
  bool SendReplyTo(CommandConnection* connection, const Json::Value& reply);
  // Ends a connection without reply: the client by a disconnect, one in the lobby by a close.
  void EndCommand(CommandConnection* connection, const char* why);
  // Refuses a message that needs an accepted hello: status failed, then the end.
  bool Refuse(CommandConnection* connection, int type);
  // Closes a connection of the lobby in an orderly way; nobody else is touched.
  void CloseLobbyConnection(uint64_t id, const char* why);
  // Keeps a connection that went until the current dispatch is over.
  void RetireCommand(std::unique_ptr<CommandConnection> connection);

  // A hello of any connection, its members read first: one that cannot be read ends the
  // connection (as any unreadable member does) before anything changes.
  bool HandleHello(CommandConnection* connection, int type, const Json::Value& data);
  // The client's hello: stream port, key, reply, then the application.
  bool ServeHello(const HelloMessage& hello);
  // A hello while another client is current: the connection waits in line with its reply.
  bool JoinLine(CommandConnection* connection, const HelloMessage& hello);
  // Makes the connection the client's (loop thread).
  void MakeCurrent(std::unique_ptr<CommandConnection> connection);
  // Hands the client's hello to the application; from now on its going is a departure.
  void AskApplication(const HelloMessage& hello);
  // After a departure: the front of the line becomes the client.
  void PresentNextInLine();
  void HandleInput(const Json::Value& data);
  bool HandleAppCommand(int type, const Json::Value& data);
  // One stream packet from the client; false stops handling the chunk.
  bool HandleStreamPacket(const StreamPacketView& packet);
  // A stream connection on the client's listener.
  void OnNewStreamConnection(TcpSocket* socket);

  // One command frame with the message's text, whole and in order (any thread).
  void SendCommandText(const std::string& text);
  void SendReply(const Json::Value& reply);
  // Sends what it can of cmd_out_ (under lock_); false on a hard error.
  bool FlushCommandOutput();
  // Asks for command writability while bytes are unsent (loop thread, under lock_).
  void UpdateCmdInterest();
  void OnCmdWritable();

  // A new stream listener for the connection's hello, in place of its earlier one.
  bool OpenStreamPort(CommandConnection* connection, uint16_t* port);
  std::string GenerateToken();

  // Whether the stream connection may be sent something now (under lock_).
  bool StreamMaySend() const;
  // Sets the stream connection's write interest to StreamMaySend() (loop thread, under lock_).
  void UpdateStreamInterest();
  // After a push (under lock_): wakes the loop to ask for writability when it is not asked yet.
  void WakeStreamWriter();

  // Keeps a replaced listener until the current dispatch is over (loop thread, or GUI thread
  // before clients arrive); the loop frees it in a posted task.
  void RetireAcceptor(std::unique_ptr<Acceptor> acceptor);
  void FreeRetiredAcceptors();
  // Starts (0: stops) the wait for the key on the stream connection (loop thread).
  void ArmKeyTimer(int ms);
  // Closes the stream connection alone; the session stays (loop thread, posted).
  void DropStreamConnection(uint64_t stream);

  // The posted teardown of a client (loop thread).
  void Reset();
  // Returns every queued and in-flight node to the pool (under lock_).
  void DropQueuedPackets();

  pp::Abstract_PacketPool* const pool_;
  XoSPServerCallback* const callback_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<vm_base::Thread> thread_;

  // Loop thread only.
  std::string client_name_;
  std::string token_;
  int mode_ = -1;                  // -1 before any hello, 0 after a hello query, 1 after a hello
  bool authorized_ = false;        // the stream connection presented the right key
  bool session_accepted_ = false;  // a hello of mode 1 was accepted: input and commands allowed
  bool client_seen_ = false;       // the client's hello reached the application: its going is
                                   // a departure, reported at the next Reset
  bool stream_halted_ = false;
  StreamPacketReceiver stream_receiver_;
  std::map<std::string, int> actions_;

  std::atomic<uint16_t> cmd_port_{0};
  std::unique_ptr<CommandSocketCallback> cmd_callbacks_;
  std::unique_ptr<StreamSocketCallback> stream_callbacks_;
  std::unique_ptr<Acceptor> cmd_acceptor_;
  int hello_timeout_ms_ = kHelloTimeoutMs;
  int key_timeout_ms_ = kKeyTimeoutMs;
  std::unique_ptr<LoopTimer> key_timer_;
  // Counts accepted stream connections, so a posted close reaches only the one it was meant for.
  uint64_t stream_serial_ = 0;
  // Counts accepted command connections: a teardown requested for one session leaves a client
  // accepted after the request alone. Written on the loop thread, read anywhere.
  std::atomic<uint64_t> session_{0};
  // The session (plus one) whose teardown is posted and not yet run; 0 when none.
  std::atomic<uint64_t> reset_pending_{0};

  // Guarded by lock_.
  std::recursive_mutex lock_;
  // The client's command connection; written on the loop thread only.
  std::unique_ptr<CommandConnection> current_;
  std::unique_ptr<Connection> stream_conn_;
  std::string cmd_out_;  // command bytes the socket has not taken yet
  // The peer address of current_.
  std::string client_address_;
  bool cmd_flush_posted_ = false;
  std::deque<pp::FLMemNode*> video_queue_;
  std::deque<pp::FLMemNode*> audio_queue_;
  size_t audio_queued_bytes_ = 0;
  pp::FLMemNode* sending_ = nullptr;  // the packet on the wire, sent up to sending_offset_
  size_t sending_offset_ = 0;
  bool sending_video_ = false;
  bool first_video_ = true;
  bool stream_interest_ = false;  // the stream connection's write interest as last set
  bool stream_wake_posted_ = false;
  bool streaming_ = false;  // mirror of mode_ == 1 && authorized_ for the pushers
  std::vector<std::unique_ptr<Acceptor>> retired_acceptors_;

  // Loop thread only (the destructor frees them after the loop has ended). Connections that
  // went are kept until the current dispatch is over, like retired listeners.
  CommandLobby lobby_;
  std::vector<std::unique_ptr<CommandConnection>> retired_commands_;
  uint64_t command_serial_ = 0;
};

}  // namespace media_server
