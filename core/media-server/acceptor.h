#pragma once

// A non-blocking listening socket driven by an EventLoop.

#include <cstdint>
#include <memory>

#include "core/base/unique-handle.h"
#include "core/media-server/channel.h"
#include "core/media-server/tcp-socket.h"

namespace media_server {

class EventLoop;
class NetAddress;

// The owner of an Acceptor. Called on the loop thread.
class AcceptorCallback {
 public:
  // `socket` is the accepted, non-blocking socket. To keep it, take it over with TcpSocket::Swap
  // (a Connection does); otherwise it is shut down and closed when this returns.
  virtual void OnNewConnection(TcpSocket* /*socket*/) {}

 protected:
  virtual ~AcceptorCallback() = default;
};

// Owns the listening socket and its channel. Accepts one connection per read event ("Acceptor
// read event" on standard error each time); further pending connections come with the next poll.
//
// When accept fails for lack of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) the
// acceptor stops asking for readiness for kPauseMs, so a full descriptor table does not spin the
// loop; pending connections wait in the backlog meanwhile. The pause uses a timerfd made with the
// acceptor, since no descriptor can be made at that moment.
//
// Threads: construct and Listen on any thread before the loop runs or on the loop thread (the
// registration is queued from other threads); events on the loop thread; destroy on the loop
// thread or while the loop is not running.
class Acceptor final : public ChannelCallback {
 public:
  static constexpr int kPauseMs = 100;

  // Creates the non-blocking listening socket (AF_INET, SOCK_STREAM); nothing is registered yet.
  // `loop` and `callback` are borrowed; `callback` may be null.
  Acceptor(EventLoop* loop, AcceptorCallback* callback);
  ~Acceptor() override;
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Address reuse, bind, listen (backlog SOMAXCONN), then read interest and WatchChannel. False
  // when the address is not dotted IPv4 text or bind/listen fails; the socket then stays open and
  // unregistered.
  bool Listen(const char* ip, uint16_t port);

  // Stops listening and closes the socket and the pause timer at once, while the object (and the
  // channel the current dispatch may still hold) stays valid; a late read event finds nothing to
  // accept. Loop thread, or while the loop is not running.
  void Close();

  // The bound address (port 0 given to Listen shows the chosen port).
  NetAddress LocalAddress() const;
  const TcpSocket& socket() const { return socket_; }

 private:
  class PauseTimer;

  void OnReadReady() override;
  void Pause();
  void Resume();

  EventLoop* loop_;
  AcceptorCallback* callback_;
  TcpSocket socket_;
  Channel channel_;
  vm_base::UniqueFd pause_fd_;
  std::unique_ptr<PauseTimer> pause_timer_;
  std::unique_ptr<Channel> pause_channel_;
  bool paused_ = false;
};

}  // namespace media_server
