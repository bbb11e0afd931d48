/*
 * Keeps one EventLoop's descriptor-to-channel map. Adding overwrites by descriptor, and removing
 * compares the stored pointer.
 */
#include "core/media-server/poller.h"

#include "core/media-server/channel.h"

namespace media_server {

Poller::~Poller() = default;

void Poller::AddChannel(Channel* channel) {
  if (channel->fd() == -1) return;  // no descriptor: nothing to poll
  channels_[channel->fd()] = channel;
}

void Poller::RemoveChannel(int fd, const Channel* channel) {
  auto it = channels_.find(fd);
  // Example: channel A on fd 7 closes, and B registers on fd 7. A's late removal then finds B and
  // erases nothing.
  if (it != channels_.end() && it->second == channel) channels_.erase(it);
}

void Poller::RemoveChannel(Channel* channel) { RemoveChannel(channel->fd(), channel); }

bool Poller::HasChannel(const Channel* channel) const {
  // Matching only the descriptor is not enough; the stored pointer must be this channel.
  auto it = channels_.find(channel->fd());
  return it != channels_.end() && it->second == channel;
}

}  // namespace media_server
