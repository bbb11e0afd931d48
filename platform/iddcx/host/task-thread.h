#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace iddhost {

// One thread that runs posted tasks in order (a framework callback thread: a device's PnP thread
// or a monitor's display thread). Delayed tasks run no earlier than their time, in time order
// among themselves, after the tasks that were due first.
//
// Post/PostDelayed/PostAndWait may be called from any thread; PostAndWait from the task thread
// itself runs the task inline (so a callback can never wait for its own thread). Stop runs what
// is already due, drops delayed tasks and joins; called from the task thread itself it only
// makes the thread end after the queued tasks (someone else joins it later). The destructor
// stops and joins, so it must not run on the task thread.
class TaskThread final {
 public:
  explicit TaskThread(std::string name);
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  void Post(std::function<void()> task);
  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> task);
  // Runs the task and returns when it has run; false (and the task dropped) when the thread is
  // stopping.
  bool PostAndWait(std::function<void()> task);
  void Stop();

  bool IsCurrent() const { return std::this_thread::get_id() == id_; }
  // The name of the task thread the caller runs on, or "" on any other thread.
  static const char* CurrentName();
  std::thread::id id() const { return id_; }
  // True once the thread has run its last task (after Stop): joining it then never waits.
  bool finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }

 private:
  struct Delayed {
    std::chrono::steady_clock::time_point when;
    std::function<void()> task;
  };
  void Run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::deque<Delayed> delayed_;
  bool stopping_ = false;
  bool finished_ = false;
  std::mutex join_mu_;  // one joiner at a time
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace iddhost
