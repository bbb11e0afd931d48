#include "core/input/input-injector-thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "core/input/input-injector.h"
#include "platform/kx/log.h"

namespace {

// What a merged move may add up to: beyond this the injector clamps a delta anyway.
constexpr double kMaxMergedDelta = 1e6;

double SaneDelta(double delta) {
  if (!std::isfinite(delta)) return 0.0;
  return std::clamp(delta, -kMaxMergedDelta, kMaxMergedDelta);
}

// 0 left, 1 right; the press or release of either (actions 0, 1, 3, 4).
int ButtonOf(int action) { return action == 1 || action == 4 ? 1 : 0; }
bool IsPress(int action) { return action == 0 || action == 1; }
bool IsButton(int action) { return action == 0 || action == 1 || action == 3 || action == 4; }

}  // namespace

InputInjectorThread::InputInjectorThread(BackendFactory make_backend)
    : make_backend_(std::move(make_backend)), thread_([this] { Run(); }) {}

InputInjectorThread::~InputInjectorThread() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  wake_.notify_all();
  if (!idle_.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [this] { return !running_; })) {
    // Held up in a call to the display server: that call is made to fail. The thread then finds
    // the stop and ends.
    XO_LOGW("[InputInjector] the display server does not answer: input abandoned");
    std::function<void()> cancel = cancel_;
    lock.unlock();
    if (cancel) cancel();
  } else {
    lock.unlock();
  }
  thread_.join();
}

void InputInjectorThread::Renew() {
  std::lock_guard<std::mutex> lock(mu_);
  // Every injector shares the one backend: a later renewal makes an earlier queued one moot, so
  // no more than one is ever queued.
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                              [](const Item& item) { return item.kind == Kind::kRenew; }),
               queue_.end());
  queue_.push_back(Item{Kind::kRenew});
  wake_.notify_one();
}

void InputInjectorThread::MouseAction(int action, double dx, double dy) {
  std::lock_guard<std::mutex> lock(mu_);
  if (action == 2) {
    QueueMove(action, dx, dy);
  } else if (IsButton(action)) {
    QueueButton(action);
  } else {
    // Sends nothing but the cursor line; the first to go when there is no room.
    QueueDroppable(Item{Kind::kOther, action});
  }
  wake_.notify_one();
}

void InputInjectorThread::MouseWheel(int delta) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!queue_.empty() && queue_.back().kind == Kind::kWheel) {
    const int64_t sum = int64_t{queue_.back().delta} + delta;
    queue_.back().delta = static_cast<int>(
        std::clamp<int64_t>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return;
  }
  Item item{Kind::kWheel};
  item.delta = delta;
  QueueDroppable(item);
  wake_.notify_one();
}

size_t InputInjectorThread::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

uint64_t InputInjectorThread::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

bool InputInjectorThread::WaitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return queue_.empty() && !busy_; });
}

void InputInjectorThread::QueueMove(int action, double dx, double dy) {
  if (!queue_.empty() && queue_.back().kind == Kind::kMove) {
    // Still waiting: the two moves become one, the sum of both.
    Item& last = queue_.back();
    last.dx = SaneDelta(last.dx + SaneDelta(dx));
    last.dy = SaneDelta(last.dy + SaneDelta(dy));
    return;
  }
  Item item{Kind::kMove, action};
  item.dx = SaneDelta(dx);
  item.dy = SaneDelta(dy);
  QueueDroppable(item);
}

void InputInjectorThread::QueueButton(int action) {
  const int button = ButtonOf(action);
  if (IsPress(action)) {
    if (Full() && !DropOldestDroppable()) {
      NoteDrop();
      // Its release goes too, unless an earlier press is still to be released by it.
      if (!held_[button]) suppressed_[button] = true;
      return;
    }
    held_[button] = true;
    suppressed_[button] = false;
  } else {
    if (suppressed_[button]) {
      suppressed_[button] = false;
      NoteDrop();
      return;
    }
    // A release whose press went in gets in whatever the bound: at most one per button.
    if (Full() && !DropOldestDroppable() && !held_[button]) {
      NoteDrop();
      return;
    }
    held_[button] = false;
  }
  queue_.push_back(Item{Kind::kButton, action});
}

void InputInjectorThread::QueueDroppable(const Item& item) {
  if (Full() && !DropOldestDroppable()) {
    NoteDrop();
    return;
  }
  queue_.push_back(item);
}

bool InputInjectorThread::DropOldestDroppable() {
  const auto it = std::find_if(queue_.begin(), queue_.end(), [](const Item& item) {
    return item.kind == Kind::kMove || item.kind == Kind::kWheel || item.kind == Kind::kOther;
  });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  NoteDrop();
  return true;
}

void InputInjectorThread::NoteDrop() {
  ++dropped_;
  if (!dropping_) {
    dropping_ = true;
    XO_LOGW("[InputInjector] the display server is behind: input dropped");
  }
}

void InputInjectorThread::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    const Item item = queue_.front();
    queue_.pop_front();
    if (queue_.empty()) dropping_ = false;
    busy_ = true;
    lock.unlock();
    Carry(item);
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  lock.unlock();
  // Both may wait on the display server (a cancelled one no longer does): destroyed here, not
  // on the owner's thread.
  injector_.reset();
  backend_.reset();
  lock.lock();
  running_ = false;
  idle_.notify_all();
}

void InputInjectorThread::Carry(const Item& item) {
  switch (item.kind) {
    case Kind::kRenew: {
      injector_.reset();
      if (backend_ == nullptr || !backend_->Usable()) {
        backend_.reset();
        std::shared_ptr<input::InputBackend> fresh = make_backend_();
        if (fresh == nullptr) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;  // not one more call: the owner is waiting
        cancel_ = fresh->Canceller();
        backend_ = std::move(fresh);
      }
      injector_ = std::make_unique<InputInjector>(-1, backend_);
      return;
    }
    case Kind::kWheel:
      if (injector_ != nullptr) injector_->MouseWheel(item.delta);
      return;
    case Kind::kMove:
    case Kind::kButton:
    case Kind::kOther:
      if (injector_ != nullptr) injector_->MouseAction(item.action, item.dx, item.dy);
      return;
  }
}
