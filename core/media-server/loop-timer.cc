#include "core/media-server/loop-timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/media-server/event-loop.h"

namespace media_server {

LoopTimer::LoopTimer(EventLoop* loop, std::function<void()> on_expiry)
    : loop_(loop),
      on_expiry_(std::move(on_expiry)),
      fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      channel_(loop, fd_.get(), this) {
  if (!fd_) return;
  channel_.EnableReading();
  loop_->WatchChannel(&channel_);
}

LoopTimer::~LoopTimer() {
  if (fd_) loop_->UnwatchChannel(&channel_);
}

bool LoopTimer::Arm(int ms) {
  if (!fd_) return false;
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // Setting the timer also clears an expiry not read yet.
  return ::timerfd_settime(fd_.get(), 0, &when, nullptr) == 0;
}

void LoopTimer::OnReadReady() {
  uint64_t expirations = 0;
  ssize_t n = 0;
  while ((n = ::read(fd_.get(), &expirations, sizeof expirations)) < 0 && errno == EINTR) {
  }
  // Nothing to read: the timer was re-armed after this readiness was seen.
  if (n != static_cast<ssize_t>(sizeof expirations)) return;
  if (on_expiry_) on_expiry_();
}

}  // namespace media_server
