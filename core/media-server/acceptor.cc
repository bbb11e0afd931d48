/*
 * Accepts connections on a listening socket watched by the event loop and hands each to the
 * callback. When accept runs out of descriptors or memory, Pause drops read interest and arms a
 * one-shot timerfd made at construction; the timer's channel, served by the nested PauseTimer,
 * calls Resume when it fires, which drains the timer and restores read interest. paused_ lets
 * Resume ignore a timer event when no pause is in effect.
 */
#include "core/media-server/acceptor.h"

#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/media-server/event-loop.h"
#include "core/media-server/net-address.h"

namespace media_server {

// Ends a pause when its timerfd fires.
class Acceptor::PauseTimer final : public ChannelCallback {
 public:
  explicit PauseTimer(Acceptor* owner) : owner_(owner) {}
  ~PauseTimer() override = default;
  PauseTimer(const PauseTimer&) = delete;
  PauseTimer& operator=(const PauseTimer&) = delete;

  void OnReadReady() override { owner_->Resume(); }

 private:
  Acceptor* owner_;
};

// channel_ takes socket_.fd() and pause_channel_ takes pause_fd_ and pause_timer_, so these
// members must stay declared after what they use.
Acceptor::Acceptor(EventLoop* loop, AcceptorCallback* callback)
    : loop_(loop),
      callback_(callback),
      socket_(AF_INET, SOCK_STREAM, IPPROTO_TCP),
      channel_(loop, socket_.fd(), this),
      pause_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      pause_timer_(std::make_unique<PauseTimer>(this)),
      pause_channel_(std::make_unique<Channel>(loop, pause_fd_.get(), pause_timer_.get())) {
  // Non-blocking, so an accept whose pending connection has already gone returns at once instead
  // of holding the loop.
  if (socket_.IsValid()) socket_.SetNonBlocking(true);
}

Acceptor::~Acceptor() {
  if (loop_ != nullptr) {
    loop_->UnwatchChannel(&channel_);
    loop_->UnwatchChannel(pause_channel_.get());
  }
  socket_.Close(TcpSocket::kShutdownBoth);
}

bool Acceptor::Listen(const char* ip, uint16_t port) {
  socket_.SetReuseAddr(true);
  NetAddress address(ip, port);
  if (address.Length() == 0) return false;
  if (!socket_.Bind(address)) return false;
  if (!socket_.Listen(SOMAXCONN)) return false;
  if (loop_ != nullptr) {
    channel_.EnableReading();
    loop_->WatchChannel(&channel_);
  }
  return true;
}

void Acceptor::Close() {
  if (loop_ != nullptr) {
    loop_->UnwatchChannel(&channel_);
    loop_->UnwatchChannel(pause_channel_.get());
  }
  channel_.DisableAll();
  pause_channel_->DisableAll();
  paused_ = false;
  socket_.Close(TcpSocket::kShutdownBoth);
  pause_fd_.reset();
}

NetAddress Acceptor::LocalAddress() const { return socket_.LocalAddress(); }

void Acceptor::OnReadReady() {
  std::fputs("Acceptor read event\n", stderr);
  TcpSocket accepted = socket_.Accept();
  if (!accepted.IsValid()) {
    int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      std::fprintf(stderr, "accept: %s; not accepting for %d ms\n", std::strerror(error), kPauseMs);
      Pause();
    }
    return;  // other failures (an aborted connection, for example) end with this event
  }
  if (callback_ != nullptr) callback_->OnNewConnection(&accepted);
  // A socket the callback did not take is shut down and closed here, by `accepted`.
}

void Acceptor::Pause() {
  // With kPauseMs 100 this is 0 s and 100000000 ns; the interval stays zero, so the timer fires
  // once.
  itimerspec pause{};
  pause.it_value.tv_sec = kPauseMs / 1000;
  pause.it_value.tv_nsec = static_cast<long>(kPauseMs % 1000) * 1000000L;
  if (!pause_fd_ || ::timerfd_settime(pause_fd_.get(), 0, &pause, nullptr) != 0) {
    return;  // no timer: keep accepting rather than stop listening for good
  }
  paused_ = true;
  channel_.DisableAll();
  pause_channel_->EnableReading();
  // Resume clears only the timer's interest, so its channel stays registered between pauses.
  loop_->WatchChannel(pause_channel_.get());
}

// Reading the expiration count clears the timer's readiness; without it the poll would keep
// reporting it.
void Acceptor::Resume() {
  uint64_t expirations = 0;
  while (::read(pause_fd_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  if (!paused_) return;
  paused_ = false;
  pause_channel_->DisableAll();
  // channel_ was never unwatched, so restoring its interest bit is enough for the next poll set.
  channel_.EnableReading();
}

}  // namespace media_server
