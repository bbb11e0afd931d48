// The limiter's rules on a clock of the test's own: an address whose question ended without 允许
// is refused for 60 s; beyond three questions a minute a device is not refused but waits, and is
// told how long; a device that waits takes no question of the minute.
#include "UI/connect-limiter.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <string>

namespace {

using Verdict = ConnectLimiter::Verdict;

TEST(ConnectLimiterTest, RefusesOnlyAfterAnAnswerAndOtherwiseMakesWait) {
  enum class Op { kTake, kNotAllowed };
  struct Step {
    int64_t at_ms;
    Op op;
    const char* address;
    Verdict verdict;  // of kTake
    int64_t wait_ms;  // wait_ms() after the step
    int in_window;    // questions_in_window() after the step
  };
  const Step steps[] = {
      {0, Op::kTake, "192.0.2.2", Verdict::kAsk, 0, 1},
      {1000, Op::kTake, "192.0.2.3", Verdict::kAsk, 0, 2},
      {2000, Op::kTake, "192.0.2.4", Verdict::kAsk, 58000, 3},
      // The minute's questions are used up: a device never asked waits, it is not refused.
      {3000, Op::kTake, "192.0.2.1", Verdict::kWait, 57000, 3},
      // One that was asked and not allowed is refused, whatever the minute's count.
      {3000, Op::kNotAllowed, "192.0.2.2", Verdict::kAsk, 57000, 3},
      {3000, Op::kTake, "192.0.2.2", Verdict::kRefuse, 57000, 3},
      {59999, Op::kTake, "192.0.2.1", Verdict::kWait, 1, 3},
      // The first question leaves the minute: the waiting device is asked.
      {60000, Op::kTake, "192.0.2.1", Verdict::kAsk, 1000, 3},
      {60500, Op::kTake, "192.0.2.5", Verdict::kWait, 500, 3},
      {61000, Op::kTake, "192.0.2.5", Verdict::kAsk, 1000, 3},
      // Still in its 60 s after the refusal, though the minute has room.
      {62000, Op::kTake, "192.0.2.2", Verdict::kRefuse, 0, 2},
      {62999, Op::kTake, "192.0.2.2", Verdict::kRefuse, 0, 2},
      {63000, Op::kTake, "192.0.2.2", Verdict::kAsk, 57000, 3},
  };
  int64_t now = 0;
  ConnectLimiter limiter;
  limiter.set_clock([&now] { return now; });
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at_ms) + " " + step.address);
    now = step.at_ms;
    if (step.op == Op::kTake) {
      EXPECT_EQ(limiter.TakeQuestion(QString::fromLatin1(step.address)), step.verdict);
    } else {
      limiter.NotAllowed(QString::fromLatin1(step.address));
    }
    EXPECT_EQ(limiter.wait_ms(), step.wait_ms);
    EXPECT_EQ(limiter.questions_in_window(), step.in_window);
  }
}

}  // namespace
