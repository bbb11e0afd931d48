/*
 * Waits on the registered channels with poll(2). Each call rebuilds the pollfd set from the map's
 * current interests and blocks once. It then turns the returned bits back into Channel event bits
 * and lists ready channels in the map's ascending descriptor order.
 */
#include "core/media-server/poll-poller.h"

#include <cerrno>
#include <cstdio>

#include "core/media-server/channel.h"

namespace media_server {

namespace {

// The interest and returned bits by name; Linux's poll bits differ in value from other systems'.
constexpr short kPollRead = POLLIN | POLLRDNORM | POLLRDBAND;
constexpr short kPollWrite = POLLOUT | POLLWRNORM;
constexpr short kPollClosed = POLLERR | POLLHUP | POLLNVAL;

short RequestedEvents(int interest) {
  short events = 0;
  if ((interest & Channel::kReadEvent) != 0) events |= kPollRead;
  if ((interest & Channel::kWriteEvent) != 0) events |= kPollWrite;
  return events;
}

int ReturnedBits(short revents) {
  int bits = 0;
  if ((revents & kPollRead) != 0) bits |= Channel::kReadEvent;
  if ((revents & kPollWrite) != 0) bits |= Channel::kWriteEvent;
  // Bits combine. For example, POLLIN together with POLLHUP reports both read and closed, so the
  // channel can still drain its data.
  if ((revents & kPollClosed) != 0) bits |= Channel::kClosedEvent;
  return bits;
}

}  // namespace

PollPoller::~PollPoller() = default;

void PollPoller::Poll(int timeout_ms, std::vector<Channel*>* active) {
  active->clear();
  poll_set_.clear();
  for (const auto& [fd, channel] : channels_) {
    if (fd == -1) continue;
    short events = RequestedEvents(channel->events());
    // With no channel left to poll, poll still sleeps for timeout_ms.
    if (events == 0) continue;
    poll_set_.push_back(pollfd{fd, events, 0});
  }
  int result = ::poll(poll_set_.data(), poll_set_.size(), timeout_ms);
  if (result < 0) {
    // The printed number is errno's value; EINTR is expected and stays silent.
    if (errno != EINTR) std::fprintf(stderr, "poll: %lu\n", static_cast<unsigned long>(errno));
    return;
  }
  if (result == 0) return;
  for (const pollfd& entry : poll_set_) {
    if (entry.revents == 0) continue;
    auto it = channels_.find(entry.fd);
    // A descriptor no longer in the map is skipped rather than reported.
    if (it == channels_.end()) continue;
    it->second->set_revents(ReturnedBits(entry.revents));
    active->push_back(it->second);
  }
}

}  // namespace media_server
