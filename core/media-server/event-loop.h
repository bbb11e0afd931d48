#pragma once

// A single-threaded reactor: waits on registered channels, dispatches their readiness, then runs
// the functors posted to it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/unique-handle.h"
#include "core/media-server/channel.h"

namespace media_server {

class Poller;

// Owns its poller, its pending tasks and an eventfd that wakes the poll: a posted task, a stop
// request or a channel change from another thread takes effect at once. Since nothing else needs
// the loop to come round, an idle loop sleeps in poll without a time limit and costs no CPU; only
// if the eventfd cannot be made does each wait end after kPollTimeoutMs, so that tasks are still
// seen.
//
// Threads: Run on the loop thread (one run per loop; a loop is not restarted). Stop, PostTask,
// WatchChannel and UnwatchChannel from any thread; on the loop thread the channel calls act at
// once, from other threads (or while Run is not executing) they are queued as tasks. Queued tasks
// that no iteration runs are dropped, unrun, by the destructor.
//
// Channel owners are destroyed on the loop thread or while the loop is not running, never by
// another thread during Run (the poller holds plain pointers). A channel watched from another
// thread must stay alive until the loop has run that registration or has stopped. Callbacks do
// not destroy channel owners while Dispatch runs: they post the teardown with PostTask, which runs
// after the iteration's dispatch.
//
// Lock: lock_ guards the pending tasks and wake_pending_ only; it is held to append or swap, never
// while a task or callback runs.
class EventLoop final {
 public:
  // The wait of each iteration when the loop has no eventfd.
  static constexpr int kPollTimeoutMs = 10;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs iterations (poll, dispatch, posted tasks) until Stop. A Stop before Run makes Run return
  // without polling or running tasks.
  void Run();
  // Sets the quit flag and wakes the loop; returns at once. The flag is never cleared.
  void Stop();

  // Registers the channel with the poller under its descriptor (the same channel again keeps its
  // entry; its current interest bits apply from the next poll set).
  void WatchChannel(Channel* channel);
  // Removes the channel's registration; a late removal never drops a newer channel that reuses
  // the descriptor.
  void UnwatchChannel(Channel* channel);

  // Appends a copy of the task and wakes the loop. Tasks run on the loop thread in posting order,
  // after the dispatch of the current iteration; tasks posted by a running task run in the next
  // iteration.
  void PostTask(std::function<void()> task);

  bool IsInLoopThread() const;
  bool IsRunning() const;

 private:
  class Waker;

  void RunPostedTasks();
  void Wake();

  std::atomic<bool> quit_{false};
  std::atomic<std::thread::id> loop_thread_id_{};
  std::unique_ptr<Poller> poller_;
  std::vector<std::function<void()>> pending_;
  // Set while a wake-up is on its way or the current pass will run the pending tasks anyway.
  bool wake_pending_ = false;
  bool running_tasks_ = false;  // loop thread only
  std::mutex lock_;
  vm_base::UniqueFd wake_fd_;
  std::unique_ptr<Waker> waker_;
  std::unique_ptr<Channel> wake_channel_;
};

}  // namespace media_server
