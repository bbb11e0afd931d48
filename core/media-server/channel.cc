/*
 * Delivers a channel's returned bits to its callback, one call per set bit; a channel with no
 * callback ignores them.
 */
#include "core/media-server/channel.h"

namespace media_server {

Channel::Channel(EventLoop* loop, int fd, ChannelCallback* callback)
    : loop_(loop), fd_(fd), callback_(callback) {}

void Channel::Dispatch() {
  if (callback_ == nullptr) return;
  if ((revents_ & kReadEvent) != 0) callback_->OnReadReady();
  if ((revents_ & kWriteEvent) != 0) callback_->OnWriteReady();
  if ((revents_ & kClosedEvent) != 0) callback_->OnClosed();
}

}  // namespace media_server
