#pragma once

// A one-shot timer of an EventLoop, over a timerfd.

#include <functional>

#include "core/base/unique-handle.h"
#include "core/media-server/channel.h"

namespace media_server {

class EventLoop;

// Calls `on_expiry` on the loop thread once the time given to Arm has passed.
//
// Threads: made before the loop runs or on the loop thread; Arm and the expiry on the loop thread
// (or before the loop runs). Destroy on the loop thread or while the loop is not running.
class LoopTimer final : public ChannelCallback {
 public:
  // `loop` is borrowed. Without a timerfd (errno set) the timer never fires: valid() is false.
  LoopTimer(EventLoop* loop, std::function<void()> on_expiry);
  ~LoopTimer() override;
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  bool valid() const { return static_cast<bool>(fd_); }
  // Fires `ms` from now; 0 stops the timer. Re-arming replaces the previous time, and an expiry
  // of the previous time not handled yet never comes. False (errno set) when the timer could not
  // be set: it then does not fire.
  bool Arm(int ms);

 private:
  void OnReadReady() override;

  EventLoop* loop_;
  std::function<void()> on_expiry_;
  vm_base::UniqueFd fd_;
  Channel channel_;
};

}  // namespace media_server
