#pragma once

// A reactor on a thread of its own for tests: the loop runs on a vm_base::ThreadWin32 until the
// object is destroyed (Stop, then Join).

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "core/base/runable.h"
#include "core/base/thread.h"
#include "core/media-server/event-loop.h"

namespace media_server::testing_support {

inline constexpr std::chrono::seconds kDeadline{10};

class LoopThread final {
 public:
  LoopThread() : body_([this] { loop_.Run(); }), thread_(vm_base::CreateWin32Thread()) {
    thread_->Start(&body_);
  }
  ~LoopThread() {
    loop_.Stop();
    thread_->Join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  EventLoop* loop() { return &loop_; }

  // Runs `task` on the loop thread and waits for it; false when it did not run in time.
  bool RunSync(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    loop_.PostTask([task = std::move(task), done] {
      task();
      done->set_value();
    });
    return finished.wait_for(kDeadline) == std::future_status::ready;
  }

  // Returns after the loop has run `iterations` full passes (poll, dispatch, tasks) since now.
  bool Settle(int iterations = 3) {
    for (int i = 0; i < iterations; ++i) {
      if (!RunSync([] {})) return false;
    }
    return true;
  }

 private:
  EventLoop loop_;
  vm_base::LambdaRunable body_;
  std::unique_ptr<vm_base::ThreadWin32> thread_;
};

}  // namespace media_server::testing_support
