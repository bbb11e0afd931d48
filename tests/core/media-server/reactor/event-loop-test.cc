/*
 * Tests EventLoop's own guarantees: stopping before Run, waking an idle poll from another thread,
 * task order within and across threads, dropping unrun tasks on destruction, and watching or
 * unwatching channels from other threads. WaitFor polls a predicate until kDeadline, ReadCounter
 * counts read events on one descriptor, and SocketPair owns a connected pair of Unix stream
 * sockets. Most tests run the loop through LoopThread and use Settle or RunSync to wait for the
 * loop's passes before checking what it did. The last test covers a queued removal that arrives
 * after the descriptor number has been reused.
 */
#include "core/media-server/event-loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/media-server/channel.h"
#include "tests/core/media-server/reactor/loop-thread.h"

namespace media_server {
namespace {

using testing_support::kDeadline;
using testing_support::LoopThread;

// Sleeps a millisecond between checks instead of blocking, so a condition that never holds fails
// the test after kDeadline instead of hanging it.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts read events and drains what it was woken for.
class ReadCounter final : public ChannelCallback {
 public:
  explicit ReadCounter(int fd) : fd_(fd) {}
  ~ReadCounter() override = default;
  void OnReadReady() override {
    char buffer[64];
    // Reads until recv returns 0 or fails with nothing left under MSG_DONTWAIT, so one event
    // counts once however many bytes woke it, and the bytes are gone before the next poll.
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    ++reads;
  }
  std::atomic<int> reads{0};

 private:
  int fd_;
};

struct SocketPair {
  // Slots start at -1 so the destructor skips any descriptor a test closed itself and marked -1,
  // as the late-removal test does.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd != -1) ::close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

TEST(EventLoopTest, StopBeforeRunReturnsWithoutRunningTasks) {
  EventLoop loop;
  bool ran = false;
  loop.PostTask([&] { ran = true; });
  loop.Stop();
  // Stop came first, so Run returns without running the task posted above.
  loop.Run();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop.IsRunning());
}

TEST(EventLoopTest, StopFromAnotherThreadEndsAnIdleLoop) {
  EventLoop loop;
  std::atomic<bool> started{false};
  auto finished = std::async(std::launch::async, [&] { loop.Run(); });
  loop.PostTask([&] { started = true; });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  EXPECT_TRUE(loop.IsRunning());
  loop.Stop();  // the loop sleeps in poll without a time limit: only the wake-up ends it
  EXPECT_EQ(finished.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(loop.IsRunning());
}

TEST(EventLoopTest, TasksRunOnTheLoopThreadInPostingOrder) {
  EventLoop loop;
  std::vector<int> order;
  std::thread::id runner;
  // Posted before Run: they run in the first iteration, in order.
  for (int i = 0; i < 3; ++i) loop.PostTask([&, i] { order.push_back(i); });
  loop.PostTask([&] {
    runner = std::this_thread::get_id();
    // Posted by a running task: runs after this batch, in a later iteration.
    loop.PostTask([&] {
      order.push_back(100);
      loop.Stop();
    });
    order.push_back(3);
  });
  loop.PostTask([&] { order.push_back(4); });
  std::thread thread([&] { loop.Run(); });
  std::thread::id loop_thread = thread.get_id();
  thread.join();
  // The first three tasks give 0, 1, 2, the fourth appends 3 after posting the inner task, then
  // the fifth gives 4; 100 comes only in a later iteration, where it also stops the loop.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 100}));
  EXPECT_EQ(runner, loop_thread);
}

TEST(EventLoopTest, TasksFromSeveralThreadsKeepEachThreadsOrder) {
  constexpr size_t kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> done{0};
  {
    LoopThread loop;
    std::vector<std::thread> posters;
    posters.reserve(kThreads);
    for (size_t t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          loop.loop()->PostTask([&, t, i] {
            // Each poster's tasks touch only seen[t], and all of them run on the loop thread, so
            // no lock is needed; seen is read only after the LoopThread scope has ended.
            seen[t].push_back(i);
            ++done;
          });
        }
      });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(WaitFor([&] { return done.load() == static_cast<int>(kThreads) * kPerThread; }));
  }
  std::vector<int> expected(kPerThread);
  for (int i = 0; i < kPerThread; ++i) expected[static_cast<size_t>(i)] = i;
  for (const auto& one_thread : seen) EXPECT_EQ(one_thread, expected);
}

TEST(EventLoopTest, DestroyingALoopDropsItsPendingTasksUnrun) {
  bool ran = false;
  {
    EventLoop loop;
    loop.PostTask([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, ChannelsWatchedAndUnwatchedFromAnotherThread) {
  SocketPair pair;
  ReadCounter counter(pair.fds[0]);
  Channel channel(nullptr, pair.fds[0], &counter);
  channel.EnableReading();
  LoopThread loop;
  ASSERT_TRUE(loop.Settle(1));  // the loop is running: the watch below is queued

  loop.loop()->WatchChannel(&channel);
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  ASSERT_TRUE(WaitFor([&] { return counter.reads.load() == 1; }));

  // Called from the test thread, not the loop thread, so the removal is queued; Settle(1) below
  // lets it run before "y" is written.
  loop.loop()->UnwatchChannel(&channel);
  ASSERT_TRUE(loop.Settle(1));
  ASSERT_EQ(::write(pair.fds[1], "y", 1), 1);
  // Gives the loop passes in which a still-watched channel would report "y"; a count still at 1
  // shows the unwatch took effect.
  ASSERT_TRUE(loop.Settle(3));
  EXPECT_EQ(counter.reads.load(), 1);
}

TEST(EventLoopTest, LateRemovalKeepsANewerRegistrationOfTheSameDescriptor) {
  SocketPair old_pair;
  SocketPair feed;
  ReadCounter old_counter(old_pair.fds[0]);
  Channel old_channel(nullptr, old_pair.fds[0], &old_counter);
  old_channel.EnableReading();
  // Kept apart because old_pair.fds[0] becomes -1 once closed, while the new socket is dup2'd onto
  // this same number.
  const int fd = old_pair.fds[0];
  ReadCounter new_counter(fd);
  Channel new_channel(nullptr, fd, &new_counter);
  new_channel.EnableReading();
  LoopThread loop;
  ASSERT_TRUE(loop.RunSync([&] { loop.loop()->WatchChannel(&old_channel); }));

  ASSERT_TRUE(loop.RunSync([&] {
    // Another thread closes the old descriptor and asks for its removal, which is queued...
    std::thread other([&] {
      ::close(old_pair.fds[0]);
      old_pair.fds[0] = -1;
      loop.loop()->UnwatchChannel(&old_channel);
    });
    other.join();
    // ...and the loop thread registers a new socket under the same number before it runs.
    ASSERT_EQ(::dup2(feed.fds[0], fd), fd);
    loop.loop()->WatchChannel(&new_channel);
  }));
  ASSERT_TRUE(loop.Settle(2));  // the late removal has run

  ASSERT_EQ(::write(feed.fds[1], "z", 1), 1);
  EXPECT_TRUE(WaitFor([&] { return new_counter.reads.load() == 1; }));
  // The new registration survived the late removal of old_channel, and the old callback never
  // fired for the reused number.
  EXPECT_EQ(old_counter.reads.load(), 0);
  ASSERT_TRUE(loop.RunSync([&] {
    // old_pair no longer owns this number, so the dup2'd socket is closed here after its channel
    // is unwatched.
    loop.loop()->UnwatchChannel(&new_channel);
    ::close(fd);
  }));
}

}  // namespace
}  // namespace media_server
