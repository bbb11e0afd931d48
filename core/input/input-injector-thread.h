// Carries the client's mouse actions to the input injector on a thread of its own, so that the
// thread that receives them (the stream server's loop) never waits on the display server: a
// stopped X server holds up the input and nothing else.
//
// Owns the thread, the injector and its backend (one display connection for all the clients of
// a run, made again only once it is lost); the injector and the backend are made, used and
// destroyed on that thread, since each of those may wait on the display server.
//
// The queue is bounded. While the injector is held up, a move merges into a move queued right
// before it; when the queue is full the oldest move or wheel gives way; a press that finds no room
// is dropped together with its release, and a release whose press went in always gets in (at
// most one per button beyond the bound), so a stalled server never leaves a button held.
//
// Threads: Renew, MouseAction and MouseWheel from any thread; they take the queue's lock only for
// as long as it takes to queue. The destructor (the owner's thread) stops the thread; when the
// injector does not return within kStopWaitMs it cancels the backend (whose display connection is
// then abandoned) and joins. The one wait no canceller reaches is a connection being made to a
// server that stopped answering (its greeting never comes): the join then lasts until the server
// answers, and the program's stop bound (TerminationSignals) ends the process meanwhile, after
// its settings were saved. Neither waits under the process-wide X lock, so nobody else waits
// with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/input/input-backend.h"

class InputInjector;

class InputInjectorThread final {
 public:
  using BackendFactory = std::function<std::unique_ptr<input::InputBackend>()>;

  // Actions waiting beyond this many are dropped as described above.
  static constexpr size_t kMaxQueued = 64;
  // How long the destructor lets a busy injector finish before cancelling its backend.
  static constexpr int kStopWaitMs = 500;

  // `make_backend` runs on the thread whenever a backend is needed.
  explicit InputInjectorThread(BackendFactory make_backend = input::CreateDefaultBackend);
  ~InputInjectorThread();
  InputInjectorThread(const InputInjectorThread&) = delete;
  InputInjectorThread& operator=(const InputInjectorThread&) = delete;

  // A new injector (display index -1) for a new client; the actions queued after this go to it.
  // Until the first one, actions are dropped.
  void Renew();
  // InputInjector::MouseAction and InputInjector::MouseWheel, queued.
  void MouseAction(int action, double dx, double dy);
  void MouseWheel(int delta);

  // What is queued and not yet taken by the thread.
  size_t queued() const;
  // Actions dropped (not counting those merged into another) since the start.
  uint64_t dropped() const;
  // Waits until everything queued so far has been carried out; false at the deadline.
  bool WaitIdle(int timeout_ms);

 private:
  enum class Kind { kRenew, kMove, kButton, kOther, kWheel };
  struct Item {
    Kind kind = Kind::kOther;
    int action = 0;
    double dx = 0;
    double dy = 0;
    int delta = 0;
  };

  void Run();
  void Carry(const Item& item);
  // Under mu_. Each keeps the queue within its bound by the rules above.
  void QueueMove(int action, double dx, double dy);
  void QueueButton(int action);
  void QueueDroppable(const Item& item);
  bool DropOldestDroppable();
  bool Full() const { return queue_.size() >= kMaxQueued; }
  void NoteDrop();

  const BackendFactory make_backend_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;               // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  bool busy_ = false;                    // guarded by mu_: an item is being carried out
  bool running_ = true;                  // guarded by mu_: false once Run has returned
  uint64_t dropped_ = 0;                 // guarded by mu_
  bool dropping_ = false;                // guarded by mu_: dropped since the queue was last empty
  bool held_[2] = {false, false};        // guarded by mu_: left, right pressed as last queued
  bool suppressed_[2] = {false, false};  // guarded by mu_: a press dropped, its release to go
  std::function<void()> cancel_;         // guarded by mu_: the current backend's canceller

  // Used on the thread only.
  std::shared_ptr<input::InputBackend> backend_;
  std::unique_ptr<InputInjector> injector_;

  std::thread thread_;  // last: starts once everything above exists
};
