// The limiter's rule on a clock of the test's own: an address whose question ended without 允许
// is refused for 60 s from then; any other address, however many questions there were, is not.
#include "UI/connect-limiter.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <string>

namespace {

TEST(ConnectLimiterTest, RefusesAnAddressForSixtySecondsAfterItWasNotAllowed) {
  enum class Op { kAsk, kNotAllowed };
  struct Step {
    int64_t at_ms;
    Op op;
    const char* address;
    bool refused;  // of kAsk
  };
  const Step steps[] = {
      {0, Op::kAsk, "192.0.2.2", false},
      {0, Op::kAsk, "192.0.2.3", false},
      {1000, Op::kNotAllowed, "192.0.2.2", false},
      {1000, Op::kAsk, "192.0.2.2", true},
      // Other addresses are never refused for it, however many ask.
      {1500, Op::kAsk, "192.0.2.3", false},
      {1500, Op::kAsk, "192.0.2.4", false},
      {1500, Op::kAsk, "192.0.2.5", false},
      {60999, Op::kAsk, "192.0.2.2", true},
      {61000, Op::kAsk, "192.0.2.2", false},
      // A second refusal starts its own 60 s.
      {70000, Op::kNotAllowed, "192.0.2.2", false},
      {129999, Op::kAsk, "192.0.2.2", true},
      {130000, Op::kAsk, "192.0.2.2", false},
  };
  int64_t now = 0;
  ConnectLimiter limiter;
  limiter.set_clock([&now] { return now; });
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at_ms) + " " + step.address);
    now = step.at_ms;
    if (step.op == Op::kAsk) {
      EXPECT_EQ(limiter.Refuses(QString::fromLatin1(step.address)), step.refused);
    } else {
      limiter.NotAllowed(QString::fromLatin1(step.address));
    }
  }
}

}  // namespace
