#pragma once

// The Poller over poll(2).

#include <poll.h>

#include <vector>

#include "core/media-server/poller.h"

namespace media_server {

// Interest "read" asks for POLLIN/POLLRDNORM/POLLRDBAND and "write" for POLLOUT/POLLWRNORM; any
// of POLLERR, POLLHUP or POLLNVAL returns the closed bit. Channels with descriptor -1 or no
// interest are not polled. A failing poll prints "poll: <errno>" on standard error and returns
// no channels; an interrupted poll returns none silently. Loop thread only.
class PollPoller final : public Poller {
 public:
  PollPoller() = default;
  ~PollPoller() override;

  void Poll(int timeout_ms, std::vector<Channel*>* active) override;

 private:
  std::vector<pollfd> poll_set_;  // rebuilt every call, kept for its capacity
};

}  // namespace media_server
