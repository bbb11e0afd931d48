#include "core/input/input-injector-thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/display/x-lock.h"
#include "tests/support/xorg/xorg-server.h"

namespace {

// The bounds the issue sets, in this test's own terms: nothing the loop thread does waits on the
// display server for long, and a stalled server holds no more than about a second of 60 Hz input.
constexpr int kPromptMs = 5000;
constexpr size_t kMostQueued = 100;

// A backend whose events wait at a gate the test opens; cancelled, it lets everything through at
// once. What it carries out and the thread it is destroyed on are kept in a state the test shares.
struct GateState {
  std::mutex mu;
  std::condition_variable changed;
  bool open = true;
  bool cancelled = false;
  int waiting = 0;  // calls held at the gate
  std::vector<input::MouseInput> sent;
  std::thread::id destroyed_on;
};

class GatedBackend final : public input::InputBackend {
 public:
  explicit GatedBackend(std::shared_ptr<GateState> state) : state_(std::move(state)) {}
  ~GatedBackend() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->destroyed_on = std::this_thread::get_id();
  }
  std::vector<input::DisplayDevice> EnumDisplays() override {
    input::DisplayDevice primary;
    primary.attached_to_desktop = true;
    primary.has_settings = true;
    primary.width = 1920;
    primary.height = 1080;
    return {primary};
  }
  bool GetCursorPos(int* x, int* y) override {
    *x = 960;
    *y = 540;
    return true;
  }
  bool SendMouseInput(const input::MouseInput& event) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    ++state_->waiting;
    state_->changed.notify_all();
    state_->changed.wait(lock, [this] { return state_->open || state_->cancelled; });
    --state_->waiting;
    if (state_->cancelled) return false;
    state_->sent.push_back(event);
    return true;
  }
  std::function<void()> Canceller() override {
    return [state = state_] {
      std::lock_guard<std::mutex> lock(state->mu);
      state->cancelled = true;
      state->changed.notify_all();
    };
  }

 private:
  std::shared_ptr<GateState> state_;
};

class InputInjectorThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    injector_ = std::make_unique<InputInjectorThread>(
        [state = state_] { return std::make_unique<GatedBackend>(state); });
    injector_->Renew();
    ASSERT_TRUE(injector_->WaitIdle(kPromptMs));
  }

  void SetGate(bool open) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->open = open;
    state_->changed.notify_all();
  }

  // Closes the gate and holds the thread in a call at it, as a stopped X server does.
  void Stall() {
    SetGate(false);
    injector_->MouseAction(0, 0, 0);
    injector_->MouseAction(3, 0, 0);
    std::unique_lock<std::mutex> lock(state_->mu);
    ASSERT_TRUE(state_->changed.wait_for(lock, std::chrono::milliseconds(kPromptMs),
                                         [this] { return state_->waiting > 0; }));
  }

  // Runs `work` on another thread; false when it has not finished within kPromptMs.
  static bool Promptly(std::function<void()> work) {
    auto done = std::async(std::launch::async, std::move(work));
    return done.wait_for(std::chrono::milliseconds(kPromptMs)) == std::future_status::ready;
  }

  std::shared_ptr<GateState> state_ = std::make_shared<GateState>();
  std::unique_ptr<InputInjectorThread> injector_;
};

// A client's input streams on while the backend is stalled: every call returns at once, the queue
// stays bounded, and once the backend goes on, each button's presses and releases alternate and
// end released, and the moves that were kept add up to no more than was asked.
TEST_F(InputInjectorThreadTest, StalledBackendKeepsTheQueueBoundedAndButtonsPaired) {
  ASSERT_NO_FATAL_FAILURE(Stall());
  size_t most_queued = 0;
  ASSERT_TRUE(Promptly([&] {
    for (int i = 0; i < 5000; ++i) {
      injector_->MouseAction(2, 1.0, 0.0);
      if (i % 7 == 0) injector_->MouseAction(0, 0, 0);
      if (i % 7 == 3) injector_->MouseAction(3, 0, 0);
      if (i % 50 == 20) injector_->MouseAction(1, 0, 0);
      if (i % 50 == 45) injector_->MouseAction(4, 0, 0);
      if (i % 11 == 0) injector_->MouseWheel(120);
      if (i % 13 == 0) injector_->MouseAction(7, 0, 0);
      most_queued = std::max(most_queued, injector_->queued());
    }
    // Clicks alone, a queue with nothing else to give way: presses are dropped with their
    // releases.
    for (int i = 0; i < 500; ++i) {
      injector_->MouseAction(i % 2 == 0 ? 0 : 1, 0, 0);
      injector_->MouseAction(i % 2 == 0 ? 3 : 4, 0, 0);
      most_queued = std::max(most_queued, injector_->queued());
    }
    // The last press of each button is still to be released, and is.
    injector_->MouseAction(0, 0, 0);
    injector_->MouseAction(1, 0, 0);
    injector_->MouseAction(3, 0, 0);
    injector_->MouseAction(4, 0, 0);
    most_queued = std::max(most_queued, injector_->queued());
  })) << "queuing input waited on the stalled backend";
  EXPECT_LE(most_queued, kMostQueued);
  EXPECT_GT(injector_->dropped(), 0u);

  SetGate(true);
  ASSERT_TRUE(injector_->WaitIdle(kPromptMs));
  std::lock_guard<std::mutex> lock(state_->mu);
  bool left = false;
  bool right = false;
  double moved = 0;
  for (const input::MouseInput& event : state_->sent) {
    const uint32_t flags = event.flags;
    if (flags == 0x8003 || flags == 0x8005) {
      EXPECT_NE(left, flags == 0x8003) << "left button pressed twice or released unpressed";
      left = flags == 0x8003;
    }
    if (flags == 0x8009 || flags == 0x8011) {
      EXPECT_NE(right, flags == 0x8009) << "right button pressed twice or released unpressed";
      right = flags == 0x8009;
    }
    if (flags == 0x8001) moved += (event.dx - 32767) / 10.0;
  }
  EXPECT_FALSE(left) << "the left button is left held";
  EXPECT_FALSE(right) << "the right button is left held";
  EXPECT_LE(moved, 5000.0);
}

// A press dropped for want of room takes its release with it, also when the release comes after
// the queue has drained: the server never sees a release it saw no press for.
TEST_F(InputInjectorThreadTest, AReleaseFollowsItsDroppedPress) {
  ASSERT_NO_FATAL_FAILURE(Stall());
  for (int i = 0; i < 200; ++i) injector_->MouseAction(i % 2 == 0 ? 1 : 4, 0, 0);
  injector_->MouseAction(0, 0, 0);  // no room left: dropped
  EXPECT_GT(injector_->dropped(), 0u);
  SetGate(true);
  ASSERT_TRUE(injector_->WaitIdle(kPromptMs));
  injector_->MouseAction(3, 0, 0);
  ASSERT_TRUE(injector_->WaitIdle(kPromptMs));
  std::lock_guard<std::mutex> lock(state_->mu);
  int left_presses = 0;
  int left_releases = 0;
  for (const input::MouseInput& event : state_->sent) {
    if (event.flags == 0x8003) ++left_presses;
    if (event.flags == 0x8005) ++left_releases;
  }
  EXPECT_EQ(left_presses, left_releases);
}

// Moves queued behind a stalled call are carried out as one, by their sum.
TEST_F(InputInjectorThreadTest, QueuedMovesBecomeOneMoveBySum) {
  ASSERT_NO_FATAL_FAILURE(Stall());
  for (int i = 0; i < 20; ++i) injector_->MouseAction(2, 1.5, -0.5);
  EXPECT_LE(injector_->queued(), 2u);
  SetGate(true);
  ASSERT_TRUE(injector_->WaitIdle(kPromptMs));
  std::lock_guard<std::mutex> lock(state_->mu);
  ASSERT_FALSE(state_->sent.empty());
  const input::MouseInput& last = state_->sent.back();
  EXPECT_EQ(last.flags, 0x8001u);
  // From the cursor at the centre (32767): 20 × 15 and 20 × -5 normalised steps.
  EXPECT_EQ(last.dx, 32767 + 300);
  EXPECT_EQ(last.dy, 32767 - 100);
}

// Destroying it while a call is held up returns promptly: the call is cancelled, and the backend
// is destroyed on the injector's thread (destroying an X backend waits on the server too).
TEST_F(InputInjectorThreadTest, DestructionCancelsAHeldUpCall) {
  ASSERT_NO_FATAL_FAILURE(Stall());
  for (int i = 0; i < 50; ++i) injector_->MouseAction(2, 1.0, 1.0);
  EXPECT_TRUE(Promptly([this] { injector_.reset(); }));
  std::lock_guard<std::mutex> lock(state_->mu);
  EXPECT_TRUE(state_->cancelled);
  EXPECT_NE(state_->destroyed_on, std::thread::id());
  EXPECT_NE(state_->destroyed_on, std::this_thread::get_id());
}

// Idle, it is destroyed without cancelling anything.
TEST_F(InputInjectorThreadTest, IdleDestructionCancelsNothing) {
  injector_->MouseAction(2, 1.0, 1.0);
  ASSERT_TRUE(injector_->WaitIdle(kPromptMs));
  injector_.reset();
  std::lock_guard<std::mutex> lock(state_->mu);
  EXPECT_FALSE(state_->cancelled);
  EXPECT_EQ(state_->sent.size(), 1u);
}

// With the real X11 backend: the X server stopped (SIGSTOP) mid-session holds up the input only;
// queuing stays prompt and bounded, and the injector is destroyed promptly, X still stopped.
TEST(InputInjectorThreadXTest, StoppedXServerHoldsUpOnlyTheInput) {
  xo_test::XorgServer xorg;
  if (!xorg.ok()) GTEST_SKIP() << "no private X server: " << xorg.why();
  const std::string name = xorg.name();
  auto injector = std::make_unique<InputInjectorThread>(
      [name] { return input::CreateX11Backend(name.c_str()); });
  injector->Renew();
  injector->MouseAction(2, 1.0, 1.0);
  ASSERT_TRUE(injector->WaitIdle(kPromptMs));

  ASSERT_TRUE(xorg.Pause());
  struct Resume {
    const xo_test::XorgServer& xorg;
    ~Resume() { xorg.Resume(); }
  } resume{xorg};
  size_t most_queued = 0;
  auto queuing = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) {
      injector->MouseAction(2, 1.0, 0.0);
      if (i % 10 == 0) injector->MouseAction(0, 0, 0);
      if (i % 10 == 5) injector->MouseAction(3, 0, 0);
      most_queued = std::max(most_queued, injector->queued());
    }
    injector->Renew();  // a new client, X still stopped
  });
  ASSERT_EQ(queuing.wait_for(std::chrono::milliseconds(kPromptMs)), std::future_status::ready);
  EXPECT_LE(most_queued, kMostQueued);
  EXPECT_FALSE(injector->WaitIdle(100)) << "the X server was stopped, yet input went through";
  auto destroying = std::async(std::launch::async, [&] { injector.reset(); });
  EXPECT_EQ(destroying.wait_for(std::chrono::milliseconds(kPromptMs)), std::future_status::ready);
}

// Whether this thread gets the process-wide X lock within `timeout_ms`.
bool XLockFreeWithin(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (display::XLock().try_lock()) {
      display::XLock().unlock();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A stopped X server holds up only the thread that waits on it: connecting to it, waiting for it to
// carry out an event and reading the pointer leave the process-wide X lock to the others (the GUI
// thread and the driver link take it too).
TEST(InputInjectorThreadXTest, WaitingOnAStoppedXServerLeavesTheXLockFree) {
  xo_test::XorgServer xorg;
  if (!xorg.ok()) GTEST_SKIP() << "no private X server: " << xorg.why();
  const std::string name = xorg.name();
  struct Case {
    const char* what;
    std::function<bool(input::InputBackend&)> call;
  };
  const Case cases[] = {{"carrying out an event",
                         [](input::InputBackend& backend) {
                           input::MouseInput wheel;
                           wheel.flags = input::kMouseWheel;
                           wheel.mouse_data = input::kWheelDelta;
                           return backend.SendMouseInput(wheel);
                         }},
                        {"reading the pointer", [](input::InputBackend& backend) {
                           return backend.ReadDesktop().cursor_read;
                         }}};
  // Made, and the layout read, while the server runs.
  std::vector<std::unique_ptr<input::InputBackend>> backends;
  for (size_t i = 0; i < std::size(cases); ++i) {
    backends.push_back(input::CreateX11Backend(name.c_str()));
    ASSERT_NE(backends.back(), nullptr);
    ASSERT_TRUE(backends.back()->ReadDesktop().cursor_read);
  }

  ASSERT_TRUE(xorg.Pause());
  struct Resume {
    const xo_test::XorgServer& xorg;
    ~Resume() { xorg.Resume(); }
  } resume{xorg};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    input::InputBackend& backend = *backends[i];
    const std::function<void()> cancel = backend.Canceller();
    auto waiting = std::async(std::launch::async, [&] { return cases[i].call(backend); });
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the X server was stopped, yet it answered";
    EXPECT_TRUE(XLockFreeWithin(kPromptMs)) << "the X lock is held while the server is waited on";
    cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kPromptMs)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
  }

  auto connecting =
      std::async(std::launch::async, [&] { return input::CreateX11Backend(name.c_str()); });
  ASSERT_EQ(connecting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the X server was stopped, yet the connection was made";
  EXPECT_TRUE(XLockFreeWithin(kPromptMs)) << "the X lock is held while connecting";
  ASSERT_TRUE(xorg.Resume());
  ASSERT_EQ(connecting.wait_for(std::chrono::milliseconds(kPromptMs)), std::future_status::ready);
  EXPECT_NE(connecting.get(), nullptr);
}

}  // namespace
