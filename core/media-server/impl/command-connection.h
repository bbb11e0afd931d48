#pragma once

// CommandConnection: one command connection of the stream server, from its accept to its end,
// whatever it is to the server: waiting for its hello, waiting in line after its hello, or the
// current client's. Its state alone decides which messages it is served (CommandServing).
//
// Owns: the connection, its frame receiver, its hello bound, and for a device in line what its
// hello was given (key, stream listener, the stream connection it made, frames held back).
// Borrows the loop and the owner, which outlive it.
//
// Threads: loop thread only (made, fed, retired and destroyed there; the owner's destructor
// frees the remaining ones after the loop has ended).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/media-server/acceptor.h"
#include "core/media-server/connection.h"
#include "core/media-server/loop-timer.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/tcp-socket.h"

namespace media_server {

class EventLoop;

enum class CommandState {
  kBeforeHello,  // no hello taken yet
  kInLine,       // its hello was answered while another client is current: it waits its turn
  kCurrent,      // the client: its hello goes (or went) to the application
};

// What a message of `type` gets from a connection in `state`. `session` is whether the current
// client's hello was accepted (it may act on the PC); `ending` whether the connection said bye;
// `holding` whether frames of a device in line wait already (what comes behind them waits too,
// so the replies keep the order of the requests).
enum class CommandServing {
  kServe,   // handled now
  kRefuse,  // status failed, then the connection ends
  kHold,    // kept, in order, until the connection's turn comes
  kIgnore,  // dropped, and nothing behind it is handled
  kDrop,    // no reply; the connection ends
};
CommandServing ServingOf(CommandState state, bool session, bool ending, bool holding, int type);

// The events of a command connection, with its number (loop thread).
class CommandConnectionOwner {
 public:
  virtual void OnCommandData(uint64_t id, const char* data, int len) = 0;
  virtual void OnCommandWritable(uint64_t id) = 0;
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
  // Frames a device in line may have held back, in bytes (the receive buffer's own bound).
  static constexpr size_t kMaxHeldBytes = kCmdBufferSize;

  // Takes the socket over; nothing is watched until Watch. Keep-alive, receive buffer and
  // no-delay are set here.
  CommandConnection(EventLoop* loop, TcpSocket* socket, uint64_t id, std::string address,
                    CommandConnectionOwner* owner);
  ~CommandConnection() override;
  CommandConnection(const CommandConnection&) = delete;
  CommandConnection& operator=(const CommandConnection&) = delete;

  // Starts reading and the hello bound.
  void Watch(int hello_timeout_ms);

  uint64_t id() const { return id_; }
  const std::string& address() const { return address_; }
  std::chrono::steady_clock::time_point since() const { return since_; }
  CommandState state() const { return state_; }
  void set_state(CommandState state) { state_ = state; }
  // Said bye: what it sent with the bye is still answered, then it goes.
  bool ending() const { return ending_; }
  void set_ending() { ending_ = true; }
  // A teardown stopped it: nothing more of it is handled.
  bool halted() const { return halted_; }
  void set_halted(bool halted) { halted_ = halted; }

  Connection* connection() { return conn_.get(); }
  CommandFrameReceiver& receiver() { return receiver_; }
  // 0 stops the bound.
  void ArmHelloTimer(int ms);

  // One reply sent whole at once, for a connection that is not the current client's (it has no
  // output buffer): false when the socket did not take it whole.
  bool SendWhole(const std::string& frame);
  // Closes in an orderly way and stops every timer; the object stays valid (its channel may be
  // among this pass's ready ones).
  void Close();

  // What its hello was given while it waits in line.
  HelloMessage& hello() { return hello_; }
  std::string& key() { return key_; }
  std::unique_ptr<Acceptor>& stream_listener() { return stream_listener_; }
  // The one stream connection the device made meanwhile, not read until its turn (what it sent,
  // its key, waits in the socket).
  TcpSocket& held_stream() { return held_stream_; }
  // Frames held back until its turn; false (nothing kept) beyond kMaxHeldBytes.
  bool Hold(const char* text, uint32_t len);
  std::deque<std::string>& held_frames() { return held_frames_; }

  // ConnectionCallback, AcceptorCallback: forwarded to the owner.
  void OnData(const char* data, int length) override;
  void OnWritable() override;
  void OnNewConnection(TcpSocket* socket) override;

 private:
  const uint64_t id_;
  const std::string address_;
  const std::chrono::steady_clock::time_point since_;
  CommandConnectionOwner* const owner_;
  CommandState state_ = CommandState::kBeforeHello;
  bool ending_ = false;
  bool halted_ = false;
  std::unique_ptr<Connection> conn_;
  CommandFrameReceiver receiver_;
  std::unique_ptr<LoopTimer> hello_timer_;
  HelloMessage hello_;
  std::string key_;
  std::unique_ptr<Acceptor> stream_listener_;
  TcpSocket held_stream_;
  std::deque<std::string> held_frames_;
  size_t held_bytes_ = 0;
};

}  // namespace media_server
