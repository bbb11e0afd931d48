#include "core/media-server/event-loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/media-server/poll-poller.h"

namespace media_server {

// Drains the eventfd when it wakes the poll; the posted tasks themselves run after dispatch.
class EventLoop::Waker final : public ChannelCallback {
 public:
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker() override = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void OnReadReady() override {
    uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

EventLoop::EventLoop()
    : poller_(std::make_unique<PollPoller>()), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wake_fd_) {
    // Without it the loop still works, bounded by the poll timeout.
    std::fprintf(stderr, "event loop: eventfd failed: %s\n", std::strerror(errno));
  }
  waker_ = std::make_unique<Waker>(wake_fd_.get());
  wake_channel_ = std::make_unique<Channel>(this, wake_fd_.get(), waker_.get());
  wake_channel_->EnableReading();
}

EventLoop::~EventLoop() {
  // Pending tasks are dropped unrun, outside the lock: what they captured may post in its
  // destructor. The poller and the eventfd go with the members.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped.swap(pending_);
  }
}

void EventLoop::Run() {
  poller_->AddChannel(wake_channel_.get());
  loop_thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  const int timeout_ms = wake_fd_ ? -1 : kPollTimeoutMs;
  std::vector<Channel*> active;
  while (!quit_.load(std::memory_order_acquire)) {
    poller_->Poll(timeout_ms, &active);
    for (Channel* channel : active) channel->Dispatch();
    RunPostedTasks();
  }
  poller_->RemoveChannel(wake_channel_.get());
  loop_thread_id_.store(std::thread::id(), std::memory_order_release);
}

void EventLoop::Stop() {
  quit_.store(true, std::memory_order_release);
  Wake();
}

void EventLoop::WatchChannel(Channel* channel) {
  if (IsInLoopThread()) {
    poller_->AddChannel(channel);
  } else {
    PostTask([this, channel] { poller_->AddChannel(channel); });
  }
}

void EventLoop::UnwatchChannel(Channel* channel) {
  if (IsInLoopThread()) {
    poller_->RemoveChannel(channel);
  } else {
    // The channel may be gone by the time this runs: keep its descriptor, compare its address.
    int fd = channel->fd();
    PostTask([this, fd, channel] { poller_->RemoveChannel(fd, channel); });
  }
}

void EventLoop::PostTask(std::function<void()> task) {
  // Posted by a dispatch callback, the task runs in this very iteration: no wake-up needed.
  const bool runs_this_pass = IsInLoopThread() && !running_tasks_;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.push_back(std::move(task));
    wake = !std::exchange(wake_pending_, true) && !runs_this_pass;
  }
  if (wake) Wake();
}

bool EventLoop::IsInLoopThread() const {
  return loop_thread_id_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool EventLoop::IsRunning() const {
  return loop_thread_id_.load(std::memory_order_acquire) != std::thread::id();
}

void EventLoop::RunPostedTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> hold(lock_);
    tasks.swap(pending_);
    // Posts from here on write a new wake-up, so the next poll returns for them at once.
    wake_pending_ = false;
  }
  running_tasks_ = true;
  for (auto& task : tasks) task();
  running_tasks_ = false;
}

void EventLoop::Wake() {
  if (!wake_fd_) return;
  uint64_t one = 1;
  // EAGAIN only when the counter is saturated, which already wakes the poll.
  while (::write(wake_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace media_server
