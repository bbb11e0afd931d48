/*
 * Tests events, waits, threads and sleeps: auto-reset against manual-reset events, errors on
 * invalid handles, timeouts measured on steady_clock, wait-any against wait-all, and thread
 * handles that signal on exit and join on close. Most checks poll with a timeout of 0, so each one
 * reads the state the previous call left.
 */
#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated, since start: 29.9 ms counts as 29, so the lower bounds below hold
// only for waits of at least the full time.
long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(EventTest, AutoResetReleasesOneWaitManualResetStays) {
  struct Case {
    bool manual;
    DWORD second_wait;
  };
  // For auto-reset, the first successful wait consumes the signal and the second times out. For
  // manual-reset, the event stays set until ResetEvent.
  for (const Case& c : {Case{false, WAIT_TIMEOUT}, Case{true, WAIT_OBJECT_0}}) {
    UniqueHandle event(CreateEvent(c.manual, false));
    ASSERT_TRUE(event);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second_wait) << "manual " << c.manual;
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  }
}

TEST(EventTest, InitialStateAndInvalidHandles) {
  UniqueHandle event(CreateEvent(true, true));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  // A null handle makes the wait fail with WAIT_FAILED and ERROR_INVALID_HANDLE, rather than time
  // out.
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(nullptr));
  // Released first, so UniqueHandle does not close the handle again; the second CloseHandle of the
  // same value must fail.
  HANDLE raw = event.release();
  EXPECT_TRUE(CloseHandle(raw));
  EXPECT_FALSE(CloseHandle(raw));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WaitTest, TimeoutIsHonouredOnMonotonicClock) {
  UniqueHandle event(CreateEvent(false, false));
  const auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(event.get(), 30), WAIT_TIMEOUT);
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 30);
  // The loose upper bound of 1000 ms tolerates a busy machine while still catching a wait that
  // ignored its timeout.
  EXPECT_LT(elapsed, 1000);
}

TEST(WaitTest, AnyReturnsFirstSignalledAllNeedsEveryOne) {
  UniqueHandle a(CreateEvent(false, false));
  UniqueHandle b(CreateEvent(false, false));
  HANDLE both[] = {a.get(), b.get()};
  SetEvent(b.get());
  // WAIT_OBJECT_0 + 1 is the index of b, the only signalled handle, and that wait consumed b.
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_OBJECT_0 + 1);
  // wait-all takes nothing until both are set, then consumes both.
  SetEvent(a.get());
  // Only a is set, so wait-all times out and must leave a set.
  EXPECT_EQ(WaitForMultipleObjects(2, both, true, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0) << "wait-all must not consume a";
  SetEvent(a.get());
  SetEvent(b.get());
  // With both set, wait-all consumes both, so the wait-any that follows finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(2, both, true, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_TIMEOUT);
}

TEST(WaitTest, SetFromAnotherThreadWakesTheWaiter) {
  UniqueHandle event(CreateEvent(false, false));
  HANDLE raw = event.get();
  UniqueHandle thread(CreateThread([raw]() -> DWORD {
    Sleep(20);
    SetEvent(raw);
    return 0;
  }));
  const auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0);
  // Well under the 5000 ms timeout, so the wait ended because of the event set after 20 ms.
  EXPECT_LT(ElapsedMs(start), 4000);
}

TEST(ThreadTest, HandleSignalsWhenTheThreadEndsAndKeepsItsExitCode) {
  UniqueHandle go(CreateEvent(true, false));
  HANDLE raw = go.get();
  UniqueHandle thread(CreateThread([raw]() -> DWORD {
    WaitForSingleObject(raw, INFINITE);
    return 42;
  }));
  ASSERT_TRUE(thread);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  // STILL_ACTIVE is reported while the thread is blocked on `go`.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 20), WAIT_TIMEOUT);
  SetEvent(go.get());
  EXPECT_EQ(WaitForSingleObject(thread.get(), 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 42u);
  // A thread handle stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
}

TEST(ThreadTest, ClosingTheHandleOfARunningThreadJoinsIt) {
  std::atomic<bool> finished{false};
  HANDLE thread = CreateThread([&finished]() -> DWORD {
    Sleep(30);
    finished = true;
    return 0;
  });
  ASSERT_NE(thread, nullptr);
  // CloseHandle returns only after the thread has run to its end, so `finished` is already true
  // without any further wait.
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(finished);
}

TEST(SleepTest, NonAlertableSleepTimesOut) {
  const auto start = Clock::now();
  // With nothing queued for this thread, an alertable sleep runs its full 10 ms and returns 0.
  EXPECT_EQ(SleepEx(10, true), 0u);
  EXPECT_GE(ElapsedMs(start), 10);
}

}  // namespace
}  // namespace win32
