// The count of a driver host's ends that its supervisor follows, on a clock of the test's own: it
// restarts a host at most 4 times within 60 s, after pauses of 0.25, 0.5, 1 and 2 s, and gives up
// at its fifth end within a minute.
#include "platform/devcon/restart-limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// An end of the host, ms after the first one, and the pause the supervisor takes before it starts
// the host again (kGivesUp: none, it stops).
struct End {
  int at_ms;
  int pause_ms;
};
constexpr int kGivesUp = -1;

struct Case {
  const char* name;
  std::vector<End> ends;
};

TEST(RestartLimitTest, RestartsAtMostFourTimesAMinuteAfterPausesThatDouble) {
  const std::vector<Case> cases = {
      {"ends right after each start: the fifth is one too many",
       {{0, 250}, {300, 500}, {900, 1000}, {2000, 2000}, {4100, kGivesUp}}},
      {"ends spread over most of a minute count all the same",
       {{0, 250}, {15000, 500}, {30000, 1000}, {45000, 2000}, {59000, kGivesUp}}},
      // The first restart came 0.25 s after the first end: 59.85 s before the fifth end.
      {"a restart counts from when the host started again",
       {{0, 250}, {15000, 500}, {30000, 1000}, {45000, 2000}, {60100, kGivesUp}}},
      {"ends more than a minute apart are each restarted after the first pause",
       {{0, 250}, {61000, 250}, {122000, 250}, {183000, 250}, {244000, 250}, {305000, 250}}},
      // The first restart (at 0.25 s) leaves the window before the end at 60.3 s: three are
      // left, so the pause is the fourth one's, and the end after that is one too many again.
      {"a restart that leaves the window makes room for one more",
       {{0, 250}, {10000, 500}, {20000, 1000}, {30000, 2000}, {60300, 2000}, {62400, kGivesUp}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devcon::RestartLimit limit;
    const devcon::RestartLimit::Clock::time_point start{};
    for (const End& end : c.ends) {
      const std::optional<milliseconds> pause =
          limit.PauseAfterEnd(start + milliseconds(end.at_ms));
      const int got = pause ? static_cast<int>(pause->count()) : kGivesUp;
      EXPECT_EQ(got, end.pause_ms) << "the end at " << end.at_ms << " ms";
      if (!pause) break;
    }
  }
}

}  // namespace
