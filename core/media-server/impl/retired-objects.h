#pragma once

// RetiredObjects: objects that went while the loop's current pass may still hold one of their
// channels (a connection, its timer, a listener), kept until a task posted to the loop frees them.
//
// Threads: Keep from any thread; the posted free runs on the loop thread. Lock: lock_ guards the
// kept objects and whether a free is posted; it is taken after any lock of the callers (a leaf),
// and the objects are destroyed outside it.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace media_server {

class EventLoop;

class RetiredObjects final {
 public:
  // `loop` is borrowed and outlives this object.
  explicit RetiredObjects(EventLoop* loop) : loop_(loop) {}
  // Frees what is still kept: destroy after the loop has ended, before the loop itself.
  ~RetiredObjects();
  RetiredObjects(const RetiredObjects&) = delete;
  RetiredObjects& operator=(const RetiredObjects&) = delete;

  template <typename T>
  void Keep(std::unique_ptr<T> object) {
    if (object) Add(std::shared_ptr<void>(std::move(object)));
  }

 private:
  void Add(std::shared_ptr<void> object);
  // Loop thread, posted by the first Keep after the last free.
  void Free();

  EventLoop* const loop_;
  std::mutex lock_;
  std::vector<std::shared_ptr<void>> kept_;
  bool free_posted_ = false;
};

}  // namespace media_server
