/*
 * Exercises PollPoller against a connected UNIX socket pair. It checks which channels a
 * zero-timeout Poll reports, the bits it leaves in each channel's revents, and the callbacks
 * Dispatch makes from them. A Recorder appends each callback's name, so dispatch order is compared
 * as one string. Registration rules are pinned too: a descriptor of -1 is never stored, and each
 * descriptor maps to a single channel.
 */
#include "core/media-server/poll-poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/media-server/channel.h"

namespace media_server {
namespace {

class Recorder final : public ChannelCallback {
 public:
  ~Recorder() override = default;
  void OnReadReady() override { calls += "read "; }
  void OnWriteReady() override { calls += "write "; }
  void OnClosed() override { calls += "closed "; }
  std::string calls;
};

class PollPollerTest : public testing::Test {
 protected:
  void SetUp() override {
    // In a stream pair, writing to fds_[1] makes fds_[0] readable, and closing fds_[1] makes
    // fds_[0] see a hang-up.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd != -1) ::close(fd);
    }
  }
  // Marking the closed slot -1 keeps TearDown from closing the same number a second time.
  void ClosePeer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  PollPoller poller_;
  Recorder recorder_;
  std::vector<Channel*> active_;
};

// One interest case: the events asked for, whether data is written and the peer closed before
// polling, the bits expected in revents, and the callbacks Dispatch should record.
struct InterestCase {
  const char* name;
  int interest;
  bool write_data;
  bool close_peer;
  int returned;  // -1: not active
  const char* calls;
};

class PollPollerInterestTest : public PollPollerTest,
                               public testing::WithParamInterface<InterestCase> {};

TEST_P(PollPollerInterestTest, ReturnedBitsAndDispatchOrder) {
  const InterestCase& c = GetParam();
  if (c.write_data) {
    ASSERT_EQ(::write(fds_[1], "abc", 3), 3);
  }
  if (c.close_peer) ClosePeer();
  Channel channel(nullptr, fds_[0], &recorder_);
  channel.set_events(c.interest);
  poller_.AddChannel(&channel);
  // A timeout of 0 makes Poll return at once with only what is already ready, so an idle socket
  // yields an empty list.
  poller_.Poll(0, &active_);
  if (c.returned < 0) {
    EXPECT_TRUE(active_.empty());
    EXPECT_TRUE(poller_.HasChannel(&channel));  // registered, just not polled
    return;
  }
  ASSERT_EQ(active_.size(), 1u);
  EXPECT_EQ(active_[0], &channel);
  EXPECT_EQ(channel.revents(), c.returned);
  // Dispatch turns revents into callbacks in read, write, closed order, as the ReadAndWrite and
  // DataThenHangUp rows show.
  channel.Dispatch();
  EXPECT_EQ(recorder_.calls, c.calls);
}

// In DataThenHangUp the unread bytes still give a read bit next to the closed bit. With no
// interest, the channel stays registered but is not polled, even with data and a hang-up waiting.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollPollerInterestTest,
    testing::Values(InterestCase{"ReadableData", Channel::kReadEvent, true, false,
                                 Channel::kReadEvent, "read "},
                    InterestCase{"NothingToRead", Channel::kReadEvent, false, false, -1, ""},
                    InterestCase{"Writable", Channel::kWriteEvent, false, false,
                                 Channel::kWriteEvent, "write "},
                    InterestCase{"ReadAndWrite", Channel::kReadEvent | Channel::kWriteEvent, true,
                                 false, Channel::kReadEvent | Channel::kWriteEvent, "read write "},
                    InterestCase{"NoInterestIsNotPolled", Channel::kNoEvent, true, true, -1, ""},
                    InterestCase{"DataThenHangUp", Channel::kReadEvent, true, true,
                                 Channel::kReadEvent | Channel::kClosedEvent, "read closed "}),
    [](const testing::TestParamInfo<InterestCase>& param) { return param.param.name; });

// -1 is not stored at all, so ChannelCount stays 0 after AddChannel.
TEST_F(PollPollerTest, ADescriptorOfMinusOneIsNeverPolled) {
  Channel channel(nullptr, -1, &recorder_);
  channel.EnableReading();
  poller_.AddChannel(&channel);
  poller_.Poll(0, &active_);
  EXPECT_TRUE(active_.empty());
  EXPECT_EQ(poller_.ChannelCount(), 0u);
}

// Both channels share fds_[0], and the poller keeps one entry per descriptor. Removing the stale
// first channel must therefore leave the second channel's entry in place.
TEST_F(PollPollerTest, RemovalOnlyErasesItsOwnChannel) {
  Channel first(nullptr, fds_[0], &recorder_);
  Channel second(nullptr, fds_[0], &recorder_);
  poller_.AddChannel(&first);
  poller_.AddChannel(&first);  // again: keeps its entry
  EXPECT_EQ(poller_.ChannelCount(), 1u);
  // A descriptor is open once: a different channel under it replaces a stale entry.
  poller_.AddChannel(&second);
  EXPECT_TRUE(poller_.HasChannel(&second));
  EXPECT_FALSE(poller_.HasChannel(&first));
  poller_.RemoveChannel(&first);
  EXPECT_TRUE(poller_.HasChannel(&second));
  poller_.RemoveChannel(&second);
  EXPECT_EQ(poller_.ChannelCount(), 0u);
}

// more[1] comes from a later socketpair, so it is expected to be the higher descriptor. Adding it
// first shows that the active list follows descriptor order, not AddChannel order.
TEST_F(PollPollerTest, ChannelsComeInAscendingDescriptorOrder) {
  int more[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, more), 0);
  Recorder other;
  Channel high(nullptr, more[1], &other);
  Channel low(nullptr, fds_[0], &recorder_);
  // Both sockets are writable at once, so one Poll reports both.
  high.EnableWriting();
  low.EnableWriting();
  poller_.AddChannel(&high);
  poller_.AddChannel(&low);
  poller_.Poll(0, &active_);
  ASSERT_EQ(active_.size(), 2u);
  EXPECT_EQ(active_[0], &low);
  EXPECT_EQ(active_[1], &high);
  ::close(more[0]);
  ::close(more[1]);
}

}  // namespace
}  // namespace media_server
