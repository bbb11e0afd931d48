/*
 * Keeps retired objects alive until a task posted to the loop frees them, with at most one free
 * posted at a time; Free and the destructor swap the list out so the objects die after lock_ is
 * released.
 */
#include "core/media-server/impl/retired-objects.h"

#include "core/media-server/event-loop.h"

namespace media_server {

RetiredObjects::~RetiredObjects() {
  std::vector<std::shared_ptr<void>> kept;
  {
    std::lock_guard<std::mutex> hold(lock_);
    kept.swap(kept_);
  }
}

void RetiredObjects::Add(std::shared_ptr<void> object) {
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    kept_.push_back(std::move(object));
    // Only the first Add since the last Free posts a task; later ones ride on it.
    post = !free_posted_;
    free_posted_ = true;
  }
  if (post) loop_->PostTask([this] { Free(); });
}

void RetiredObjects::Free() {
  std::vector<std::shared_ptr<void>> kept;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Destroyed when `kept` leaves scope with lock_ free, so a destructor that calls Keep again
    // does not block on it.
    kept.swap(kept_);
    free_posted_ = false;
  }
}

}  // namespace media_server
