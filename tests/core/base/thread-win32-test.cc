/*
 * Tests the Win32-style thread wrapper, LambdaRunable and Sleep. A thread runs its runable on a
 * separate OS thread, Join waits for it and lets the thread be started again, and a second Start
 * without a Join is fatal. Destruction is observed through the log handler and through the task
 * entries under /proc, so these tests rely on Linux.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/base/runable.h"
#include "core/base/thread.h"

namespace vm_base {
namespace {

TEST(ThreadWin32Test, JoinWithoutStartFailsAtOnce) {
  auto thread = CreateWin32Thread();
  ASSERT_NE(thread, nullptr);
  // With no thread started, Join returns false instead of blocking.
  EXPECT_FALSE(thread->Join());
}

TEST(ThreadWin32Test, RunsTheRunableOnItsOwnThreadAndCanBeStartedAgainAfterJoin) {
  std::atomic<int> runs{0};
  std::thread::id runner;
  LambdaRunable body([&] {
    runner = std::this_thread::get_id();
    ++runs;
  });
  auto thread = CreateWin32Thread();
  ASSERT_TRUE(thread->Start(&body));
  EXPECT_TRUE(thread->Join());
  EXPECT_NE(runner, std::this_thread::get_id());
  ASSERT_TRUE(thread->Start(&body));
  EXPECT_TRUE(thread->Join());
  EXPECT_EQ(runs.load(), 2);
  // The second join already collected the thread, so a third has nothing to wait for.
  EXPECT_FALSE(thread->Join());
}

TEST(ThreadWin32Test, SecondStartWithoutJoinIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child process the thread is started twice without a join, which must end in Fatal with
  // exactly this message.
  EXPECT_EXIT(
      {
        LambdaRunable body([] {});
        ThreadWin32 thread;
        thread.Start(&body);
        thread.Start(&body);
      },
      testing::ExitedWithCode(kFatalExitCode), "^restart thread at running win32 thread\n$");
}

// State shared by the log handler and the runable: the handler sets released under the mutex and
// notifies, and the body waits for that flag.
struct Release {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::string logged;
};

// Releases the runable when the destructor says it is closing a running thread, so the
// destructor's join can complete.
void ReleasingHandler(int level, const char* format, va_list args, void* user) {
  auto* release = static_cast<Release*>(user);
  char text[128];
  std::vsnprintf(text, sizeof text, format, args);
  // Setting the flag under the same mutex the body waits with lets its predicate wait observe the
  // change.
  std::lock_guard<std::mutex> hold(release->mutex);
  release->logged = std::to_string(level) + " " + text;
  release->released = true;
  release->cv.notify_all();
}

TEST(ThreadWin32Test, DestroyingARunningThreadLogsAndWaitsForIt) {
  Release release;
  std::atomic<bool> finished{false};
  LambdaRunable body([&] {
    std::unique_lock<std::mutex> hold(release.mutex);
    release.cv.wait(hold, [&] { return release.released; });
    finished = true;
  });
  // Without this handler releasing the body, the destructor would wait forever on a thread still
  // blocked on the condition variable.
  SetLogHandler(&ReleasingHandler, &release);
  {
    ThreadWin32 thread;
    ASSERT_TRUE(thread.Start(&body));
  }
  SetLogHandler(nullptr, nullptr);
  EXPECT_EQ(release.logged, "20 Closing running threads");
  // finished being true after the scope shows that the destructor waited for the body to return.
  EXPECT_TRUE(finished.load());
}

// The kernel forgets a thread as soon as it has exited, joined or not.
size_t ThreadCount() {
  size_t count = 0;
  // Each entry is one thread of this process; the iterator skips the dot entries.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(ThreadWin32Test, DestroyingAFinishedThreadIsSilent) {
  LambdaRunable body([] {});
  testing::internal::CaptureStdout();
  {
    size_t before = ThreadCount();
    ThreadWin32 thread;
    ASSERT_TRUE(thread.Start(&body));
    // Polling until the task count returns to its earlier value, for at most 10 s, means the
    // runable's thread has fully exited before the destructor runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > before && std::chrono::steady_clock::now() < deadline) Sleep(1);
    ASSERT_EQ(ThreadCount(), before);
  }
  // Closing a running thread logs at level 20, which the default sink prints to stdout, so empty
  // output shows the destructor saw no running thread.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LambdaRunableTest, EmptyCallableThrows) {
  LambdaRunable body{std::function<void()>()};
  // Run calls the wrapped std::function, and an empty one throws when called.
  EXPECT_THROW(body.Run(), std::bad_function_call);
}

TEST(SleepTest, SleepsAtLeastTheTimeAndReturnsTrue) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Sleep(15));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
  // A zero-length sleep also reports success.
  EXPECT_TRUE(Sleep(0));
}

}  // namespace
}  // namespace vm_base
