#pragma once

// XoSPServerImpl: the XoSP stream server over its own reactor.
//
// Owns: the event loop and its thread, the command listener, the command connections waiting for
// their hello and the command connection, the stream listener and connection (with their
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
// cmd_conn_/stream_conn_ against their deletion, the command output and every send. It is never
// held while a callback runs; while holding it the server may post to the loop (loop lock after
// lock_, never the other way round).
//
// Peers: until a client has said hello, several command connections may wait for it side by
// side (a few in all, one per address; each with its own hello bound), so a silent peer cannot
// keep the phone out of the one command connection. The first hello makes its connection the
// command connection; once the application has taken that hello, the others are closed. A
// waiting connection is nobody's session: it ends without telling the application. The stream
// connection is taken only from the command connection's address, and goes when it has not
// presented the key in time; the command connection goes when it has not said hello in time. Every teardown ends the command connection in an orderly way (what is unsent
// first, then the end), so the client reads a refusal's last words.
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
#include "core/media-server/loop-timer.h"
#include "core/media-server/impl/xosp-server.h"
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

// Listener and connection events of the command port, forwarded to the server.
class CommandSocketCallback final : public AcceptorCallback, public ConnectionCallback {
 public:
  explicit CommandSocketCallback(XoSPServerImpl* server) : server_(server) {}
  ~CommandSocketCallback() override = default;
  CommandSocketCallback(const CommandSocketCallback&) = delete;
  CommandSocketCallback& operator=(const CommandSocketCallback&) = delete;

  void OnNewConnection(TcpSocket* socket) override;
  void OnData(const char* data, int length) override;
  void OnWritable() override;

 private:
  XoSPServerImpl* server_;
};

// Listener and connection events of the stream port, forwarded to the server.
class StreamSocketCallback final : public AcceptorCallback, public ConnectionCallback {
 public:
  explicit StreamSocketCallback(XoSPServerImpl* server) : server_(server) {}
  ~StreamSocketCallback() override = default;
  StreamSocketCallback(const StreamSocketCallback&) = delete;
  StreamSocketCallback& operator=(const StreamSocketCallback&) = delete;

  void OnNewConnection(TcpSocket* socket) override;
  void OnData(const char* data, int length) override;
  void OnWritable() override;

 private:
  XoSPServerImpl* server_;
};

// Connection events of one command connection that has not said hello yet, forwarded to the
// server with the connection's number.
class WaitingCommandCallback final : public ConnectionCallback {
 public:
  WaitingCommandCallback(XoSPServerImpl* server, uint64_t id) : server_(server), id_(id) {}
  ~WaitingCommandCallback() override = default;
  WaitingCommandCallback(const WaitingCommandCallback&) = delete;
  WaitingCommandCallback& operator=(const WaitingCommandCallback&) = delete;

  void OnData(const char* data, int length) override;

 private:
  XoSPServerImpl* server_;
  uint64_t id_;
};

class XoSPServerImpl final : public XoSPServer, public vm_base::Runable {
 public:
  // Command connections that may wait for their hello at once, and from one address. A further
  // one from an address already waiting replaces the older (a phone that reconnects must not
  // wait for its own stale attempt); beyond the total, new ones are closed.
  static constexpr size_t kMaxWaitingCommands = 4;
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

  // Another bound for the hello (tests); before Start.
  void SetHelloTimeoutMs(int ms) { hello_timeout_ms_ = ms; }
  // Another bound for the key (tests); before Start.
  void SetKeyTimeoutMs(int ms) { key_timeout_ms_ = ms; }

  // vm_base::Runable: the loop thread's body.
  void Run() override;

  // From the socket callbacks (loop thread).
  void OnNewCmdConnection(TcpSocket* socket);
  void OnNewStreamConnection(TcpSocket* socket);
  void OnCmdData(const char* data, int len);
  void OnCmdWritable();
  void OnStreamData(const char* data, int len);
  void OnStreamWritable();
  void OnHelloTimeout();
  void OnKeyTimeout();
  void OnWaitingCmdData(uint64_t id, const char* data, int len);

 private:
  // A command connection that has not said hello yet (loop thread only).
  struct WaitingCommand {
    uint64_t id = 0;
    std::string address;
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<WaitingCommandCallback> callbacks;
    std::unique_ptr<Connection> conn;  // moved to cmd_conn_ by its hello
    std::unique_ptr<LoopTimer> hello_timer;
    CommandFrameReceiver receiver;
    bool promoted = false;  // its hello made it the command connection
  };

  // One frame of a waiting connection; false stops handling its buffered frames.
  bool HandleWaitingFrame(uint64_t id, const char* text, uint32_t len);
  // Makes a waiting connection the command connection (its hello is being handled).
  void PromoteWaiting(WaitingCommand* waiting);
  // A reply on a waiting connection; false (and the connection closed) when it was not taken
  // whole.
  bool SendWaitingReply(uint64_t id, const Json::Value& reply);
  // Closes a waiting connection in an orderly way; nobody else is touched (loop thread).
  void CloseWaiting(uint64_t id, const char* why);
  // Takes it out of the waiting ones; freed once the current dispatch is over.
  void RetireWaiting(uint64_t id);
  // Closes every waiting connection: a client's hello has been taken.
  void CloseAllWaiting();
  WaitingCommand* FindWaiting(uint64_t id);
  void OnWaitingHelloTimeout(uint64_t id);
  // Reacts to the receiver's status after the command connection's bytes were fed.
  void AfterCmdFeed(CommandFrameReceiver::Status status);

  // One command frame's text; false stops handling the buffered frames.
  bool HandleCmdFrame(const char* text, uint32_t len);
  bool HandleHello(int type, const Json::Value& data);
  void HandleInput(const Json::Value& data);
  bool HandleAppCommand(int type, const Json::Value& data);
  // Refuses a message that needs an accepted hello: status failed, then disconnect.
  bool RefuseWithoutSession(int type);
  // One stream packet from the client; false stops handling the chunk.
  bool HandleStreamPacket(const StreamPacketView& packet);

  // One command frame with the message's text, whole and in order (any thread).
  void SendCommandText(const std::string& text);
  void SendReply(const Json::Value& reply);
  // Sends what it can of cmd_out_ (under lock_); false on a hard error.
  bool FlushCommandOutput();
  // Asks for command writability while bytes are unsent (loop thread, under lock_).
  void UpdateCmdInterest();

  bool OpenStreamPort(uint16_t* port);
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
  // Starts (0: stops) the wait for a hello on the command connection, or for the key on the
  // stream connection (loop thread).
  void ArmHelloTimer(int ms);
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
  bool client_seen_ = false;       // a departure is to be reported at the next Reset
  bool cmd_halted_ = false;        // a disconnect stopped the command side; ignore it until Reset
  bool stream_halted_ = false;
  CommandFrameReceiver cmd_receiver_;
  StreamPacketReceiver stream_receiver_;
  std::map<std::string, int> actions_;

  std::atomic<uint16_t> cmd_port_{0};
  std::unique_ptr<CommandSocketCallback> cmd_callbacks_;
  std::unique_ptr<StreamSocketCallback> stream_callbacks_;
  std::unique_ptr<Acceptor> cmd_acceptor_;
  std::unique_ptr<Acceptor> stream_acceptor_;
  int hello_timeout_ms_ = kHelloTimeoutMs;
  int key_timeout_ms_ = kKeyTimeoutMs;
  std::unique_ptr<LoopTimer> hello_timer_;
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
  std::unique_ptr<Connection> cmd_conn_;
  std::unique_ptr<Connection> stream_conn_;
  std::string cmd_out_;  // command bytes the socket has not taken yet
  // The peer address of cmd_conn_.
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

  // Loop thread only (the destructor frees them after the loop has ended). Closed waiting
  // connections are kept until the current dispatch is over, like retired listeners.
  std::map<uint64_t, std::unique_ptr<WaitingCommand>> waiting_;
  std::vector<std::unique_ptr<WaitingCommand>> retired_waiting_;
  uint64_t waiting_serial_ = 0;
};

}  // namespace media_server
