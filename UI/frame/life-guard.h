// LifeGuard: hands work from callbacks that may run on any thread to a QObject on its own thread,
// never after the object is gone. The object keeps one guard in a shared_ptr, gives copies of it
// to its callbacks, and calls Release() first in its destructor (on its own thread).
#pragma once

#include <QMetaObject>
#include <QThread>
#include <functional>
#include <memory>
#include <mutex>

template <typename T>
class LifeGuard final {
 public:
  explicit LifeGuard(T* owner) : owner_(owner) {}
  LifeGuard(const LifeGuard&) = delete;
  LifeGuard& operator=(const LifeGuard&) = delete;

  // After this, nothing more is delivered; a task already posted is dropped by Qt with the owner.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = nullptr;
  }

  // Runs task with the owner on the owner's thread: at once when already there, else queued;
  // never once the owner is released.
  static void Deliver(const std::shared_ptr<LifeGuard>& guard, std::function<void(T& owner)> task) {
    std::unique_lock<std::mutex> lock(guard->mutex_);
    T* const owner = guard->owner_;
    if (owner == nullptr) return;
    if (QThread::currentThread() == owner->thread()) {
      // The owner is destroyed only on this thread, so it outlives the task; the lock is let go
      // first because the task may end in code that destroys the owner.
      lock.unlock();
      task(*owner);
      return;
    }
    // Posted while the destructor is held off; Qt drops the call if the owner goes before it runs.
    QMetaObject::invokeMethod(
        owner, [owner, task = std::move(task)] { task(*owner); }, Qt::QueuedConnection);
  }

 private:
  std::mutex mutex_;
  T* owner_;
};
