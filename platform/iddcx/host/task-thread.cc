/*
 * Runs one worker thread over two queues guarded by mu_: tasks_ in post order and delayed_ sorted
 * by due time. Run moves due delayed tasks to the back of tasks_, runs one task with the lock
 * released, and repeats. It sleeps on cv_ until a post or the earliest due time, and ends only
 * when stopping_ is set and tasks_ is empty. Stop sets stopping_ and clears delayed_, then joins
 * unless the task thread calls it itself.
 */
#include "platform/iddcx/host/task-thread.h"

#include <pthread.h>

#include <algorithm>

namespace iddhost {
namespace {
// Stays "" on every thread that is not a task thread.
thread_local const char* t_current_name = "";
}  // namespace

const char* TaskThread::CurrentName() { return t_current_name; }

TaskThread::TaskThread(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { Run(); });
  id_ = thread_.get_id();
  // Linux thread names hold 15 characters plus the terminator, so longer names are cut.
  pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

TaskThread::~TaskThread() { Stop(); }

void TaskThread::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  cv_.notify_all();
}

void TaskThread::PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  Delayed item{std::chrono::steady_clock::now() + delay, std::move(task)};
  // upper_bound puts a task after the ones due at the same time, so equal times keep post order.
  auto pos = std::upper_bound(delayed_.begin(), delayed_.end(), item.when,
                              [](auto when, const Delayed& d) { return when < d.when; });
  delayed_.insert(pos, std::move(item));
  cv_.notify_all();
}

bool TaskThread::PostAndWait(std::function<void()> task) {
  if (IsCurrent()) {
    task();
    return true;
  }
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  bool ran = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    // The locals are captured by reference; this is correct only because the caller waits below
    // until done is set.
    tasks_.push_back([&] {
      task();
      std::lock_guard<std::mutex> done_lock(done_mu);
      ran = true;
      done = true;
      done_cv.notify_all();
    });
    cv_.notify_all();
  }
  std::unique_lock<std::mutex> done_lock(done_mu);
  done_cv.wait(done_lock, [&] { return done; });
  return ran;
}

void TaskThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    delayed_.clear();
    cv_.notify_all();
  }
  // From a task: the thread ends after the tasks already queued; another thread joins it.
  if (IsCurrent()) return;
  // Two threads calling Stop at once would otherwise both try to join.
  std::lock_guard<std::mutex> join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void TaskThread::Run() {
  t_current_name = name_.c_str();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Due delayed tasks go after the tasks already queued, never ahead of them.
    while (!delayed_.empty() && delayed_.front().when <= now) {
      tasks_.push_back(std::move(delayed_.front().task));
      delayed_.pop_front();
    }
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocked while the task runs, so the task may post to this same thread.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    // stopping_ is checked only once tasks_ is empty, so every task queued before Stop still runs.
    if (stopping_) {
      finished_ = true;
      return;
    }
    if (delayed_.empty()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, delayed_.front().when);
    }
  }
}

}  // namespace iddhost
