#pragma once

// CommandConnection: one command connection of the stream server, from its accept to its end. Its
// one state (CommandState) says what it is to the server and alone decides which messages it is
// served (ServingOf): waiting for its hello, holding a place in the line of waiting devices, the
// open session, leaving after its bye, closed by the host, or ended. The place it holds (its
// session number) belongs to the line (DeviceLine), which outlives a connection that goes.
//
// Owns: the connection, its frame receiver, its unsent command bytes, its hello bound, and what its
// hello was given (the key, the stream listener, the stream connection it made while it waited,
// the frames it sent meanwhile).
// Borrows the loop and the owner, which outlive it.
//
// Threads: made, fed, retired and destroyed on the loop thread (the owner's destructor frees the
// remaining ones after the loop has ended). The state is written by the owner under its lock and
// may be read on any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "core/media-server/acceptor.h"
#include "core/media-server/connection.h"
#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/loop-timer.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/tcp-socket.h"

namespace media_server {

class EventLoop;

enum class CommandState {
  kBeforeHello,  // no hello answered yet
  kWaiting,      // its hello was answered and it holds a place in the line
  kOpen,         // the session: its stream is read and sent to, its input and commands served
  kLeaving,      // said bye: only echoes are still answered (the rest is dropped), and it ends
                 // once this pass is over
  kClosing,      // the host ended its place or session: only echoes are answered (the rest is
                 // dropped) until its close notice and its end, which are on their way to the loop
                 // thread
  kEnded,        // ended: nothing more of it is handled; it goes once the current dispatch is over
};

// What a message of `type` gets from a connection in `state`. `holding` is whether frames of the
// connection wait already (what comes behind them waits too, so the replies keep the order of the
// requests); `has_picture` whether the open session's first video packet is on its way to its
// stream connection.
enum class CommandServing {
  kServe,   // handled now
  kRefuse,  // status failed, then the connection ends
  kHold,    // kept, in order, until the session opens
  kIgnore,  // dropped, and nothing behind it is handled
  kSkip,    // dropped without a reply; what comes behind it is handled
  kAnswer,  // answered as if handled, and nothing of it acts
  kDrop,    // no reply; the connection ends
};
CommandServing ServingOf(CommandState state, bool holding, bool has_picture, int type);

// The events of a command connection, with its number (loop thread).
class CommandConnectionOwner {
 public:
  virtual void OnCommandData(uint64_t id, const char* data, int len) = 0;
  // Its unsent bytes could not be sent (a hard error): the owner ends it.
  virtual void OnCommandWriteFailed(uint64_t id) = 0;
  virtual void OnCommandHelloTimeout(uint64_t id) = 0;
  // A connection on the stream listener that was opened for this connection's hello.
  virtual void OnCommandStreamConnection(uint64_t id, TcpSocket* socket) = 0;

 protected:
  virtual ~CommandConnectionOwner() = default;
};

// A hello as the device said it.
struct HelloMessage {
  int type = 0;  // kHello or kHelloQuery
  std::string name;
  int width = 0;
  int height = 0;
  int fps = 0;
};

class CommandConnection final : public ConnectionCallback, public AcceptorCallback {
 public:
  // Frames a waiting device may have held back, in bytes (the receive buffer's own bound).
  static constexpr size_t kMaxHeldBytes = kCmdBufferSize;
  // Unsent command bytes beyond this mean the device does not read its replies.
  static constexpr size_t kMaxPendingBytes = 256 * 1024;

  // Takes the socket over; nothing is watched until Watch. Keep-alive and no-delay are set here.
  CommandConnection(EventLoop* loop, TcpSocket* socket, uint64_t id, std::string address,
                    CommandConnectionOwner* owner);
  ~CommandConnection() override;
  CommandConnection(const CommandConnection&) = delete;
  CommandConnection& operator=(const CommandConnection&) = delete;

  // Starts reading and the hello bound.
  void Watch(int hello_timeout_ms);

  uint64_t id() const { return id_; }
  const std::string& address() const { return address_; }
  CommandState state() const { return state_.load(); }
  // The owner's only way to change it (under its lock).
  void set_state(CommandState state) { state_.store(state); }
  // The place in the line, then the session, that its hello took; 0 before (under the owner's
  // lock).
  uint64_t session() const { return session_; }
  void set_session(uint64_t session) { session_ = session; }
  // What the end of its open session is reported as (under the owner's lock).
  Departure departure() const { return departure_; }
  void set_departure(Departure why) { departure_ = why; }
  // Input frames dropped because the device did not have its picture yet (loop thread); the log
  // says how many once, when its session opens or the connection ends.
  uint64_t TakeDroppedInput() { return std::exchange(dropped_input_, 0); }
  void CountDroppedInput() { ++dropped_input_; }

  CommandFrameReceiver& receiver() { return receiver_; }
  // 0 stops the bound.
  void ArmHelloTimer(int ms);

  // Queues one command frame and sends what the socket takes; the rest goes when it is writable.
  // False when the connection cannot take it (a hard error, or more than kMaxPendingBytes unsent):
  // the caller ends it.
  bool Send(const std::string& frame);
  // Sends what it can of the unsent bytes; false on a hard error.
  bool Flush();
  // Handles what has arrived and waits unread (loop thread, not from inside its own OnData).
  void ReadNow() { conn_->ReadNow(); }
  // Closes in an orderly way (what is unsent is tried once more first) and stops every timer; the
  // object stays valid (its channel may be among this pass's ready ones).
  void Close();

  // What its hello was given.
  HelloMessage& hello() { return hello_; }
  std::string& key() { return key_; }
  uint16_t stream_port() const { return stream_port_; }
  void set_stream_port(uint16_t port) { stream_port_ = port; }
  std::unique_ptr<Acceptor>& stream_listener() { return stream_listener_; }
  // The one stream connection the device made while it waited, not read until its session opens
  // (what it sent, its key, waits in the socket).
  TcpSocket& held_stream() { return held_stream_; }
  // Frames held back until its session opens; false (nothing kept) beyond kMaxHeldBytes.
  bool Hold(const char* text, uint32_t len);
  std::deque<std::string>& held_frames() { return held_frames_; }

  // ConnectionCallback, AcceptorCallback: forwarded to the owner.
  void OnData(const char* data, int length) override;
  void OnWritable() override;
  void OnNewConnection(TcpSocket* socket) override;

 private:
  void UpdateWriteInterest();

  const uint64_t id_;
  const std::string address_;
  CommandConnectionOwner* const owner_;
  std::atomic<CommandState> state_{CommandState::kBeforeHello};
  uint64_t session_ = 0;
  Departure departure_ = Departure::kLeft;
  uint64_t dropped_input_ = 0;
  std::unique_ptr<Connection> conn_;
  CommandFrameReceiver receiver_;
  std::string out_;  // command bytes the socket has not taken yet
  std::unique_ptr<LoopTimer> hello_timer_;
  HelloMessage hello_;
  std::string key_;
  uint16_t stream_port_ = 0;
  std::unique_ptr<Acceptor> stream_listener_;
  TcpSocket held_stream_;
  std::deque<std::string> held_frames_;
  size_t held_bytes_ = 0;
};

}  // namespace media_server
