#pragma once

// The table of channels registered with one EventLoop, and how they are waited on.

#include <cstddef>
#include <map>
#include <vector>

namespace media_server {

class Channel;

// The map from descriptor to channel. Every operation runs on the loop thread.
//
// A descriptor is open only once at a time, so when a channel is added under a descriptor that
// still has the entry of another channel, that entry is stale (its owner closed the descriptor
// before its removal reached the loop) and the new channel replaces it. A removal only erases
// its own channel's entry, so a late removal never drops a newer registration that reuses the
// descriptor.
class Poller {
 public:
  virtual ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // One wait of at most `timeout_ms` (-1: no limit). Clears `active`, then fills it with the
  // channels that have events, their returned bits set, in ascending descriptor order.
  virtual void Poll(int timeout_ms, std::vector<Channel*>* active) = 0;

  // Registers the channel under its descriptor; the same channel again keeps its entry.
  void AddChannel(Channel* channel);
  // Erases the entry of `fd` when it belongs to `channel`. `channel` is only compared, never
  // dereferenced, so the removal may outlive the channel.
  void RemoveChannel(int fd, const Channel* channel);
  void RemoveChannel(Channel* channel);

  bool HasChannel(const Channel* channel) const;
  std::size_t ChannelCount() const { return channels_.size(); }

 protected:
  Poller() = default;

  std::map<int, Channel*> channels_;
};

}  // namespace media_server
