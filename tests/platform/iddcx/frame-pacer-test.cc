// The X source's frame pacing on a fake clock: painters at, below and above the refresh rate, in
// step with it or not, run through the present loop's rule (a change seen while no frame waits
// starts a frame, which goes at the pacer's time and takes every change up to then).
#include "platform/iddcx/host/frame-pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace iddhost {
namespace {

using Clock = FramePacer::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct PacedRun {
  std::vector<Clock::time_point> frames;  // when each frame was presented
  std::vector<Clock::duration> delays;    // from its first change seen to its presentation
  size_t gathered = 0;                    // paints that went into another paint's frame
};

// Presents `paints` (offsets from the run's start, in order) on a monitor of `hz`.
PacedRun Pace(uint32_t hz, const std::vector<Clock::duration>& paints) {
  const Clock::time_point start(std::chrono::hours(1));
  FramePacer pacer(hz);
  PacedRun run;
  for (size_t i = 0; i < paints.size();) {
    const Clock::time_point seen = start + paints[i];
    const Clock::time_point at = pacer.EarliestPresent(seen);
    size_t next = i + 1;
    while (next < paints.size() && start + paints[next] <= at) ++next;
    run.frames.push_back(at);
    run.delays.push_back(at - seen);
    run.gathered += next - i - 1;
    pacer.Presented(at);
    i = next;
  }
  return run;
}

// The most frames inside any one second [t, t + 1 s).
size_t MostInAnySecond(const std::vector<Clock::time_point>& frames) {
  size_t most = 0;
  size_t first = 0;
  for (size_t last = 0; last < frames.size(); ++last) {
    while (frames[last] - frames[first] >= seconds(1)) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// A painter on its own grid of `hz` for `duration`, each paint moved by `jitter`
// (uniform in [-jitter, +jitter], fixed seed).
std::vector<Clock::duration> Painter(double hz, Clock::duration duration,
                                     microseconds jitter = microseconds(0)) {
  std::mt19937 random(7);
  std::uniform_int_distribution<long> shift(-jitter.count(), jitter.count());
  std::vector<Clock::duration> paints;
  for (double t = 0; t < std::chrono::duration<double>(duration).count(); t += 1.0 / hz) {
    const auto at = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    paints.push_back(std::max(Clock::duration(0), at + microseconds(shift(random))));
  }
  std::sort(paints.begin(), paints.end());
  return paints;
}

// A monitor and a painter on it.
struct PainterCase {
  uint32_t monitor_hz;
  double painter_hz;
  microseconds jitter;

  std::string Name() const {
    std::ostringstream name;
    name << painter_hz << " Hz painter on " << monitor_hz << " Hz, jitter " << jitter.count()
         << " us";
    return name.str();
  }
};

// A painter faster than the refresh rate is held to it: at most the refresh rate + 1 frames in
// any second, and no fewer than the refresh rate allows.
TEST(FramePacerTest, AFasterPainterIsHeldToTheRefreshRate) {
  const PainterCase cases[] = {
      {60, 120, microseconds(0)},    {60, 120, microseconds(3000)}, {60, 65, microseconds(0)},
      {60, 1000, microseconds(0)},   {30, 60, microseconds(2000)},  {144, 240, microseconds(500)},
  };
  for (const auto& c : cases) {
    const std::string name = c.Name();
    const PacedRun run = Pace(c.monitor_hz, Painter(c.painter_hz, seconds(2), c.jitter));
    EXPECT_LE(MostInAnySecond(run.frames), c.monitor_hz + 1) << name;
    EXPECT_GE(run.frames.size(), 2 * c.monitor_hz - 1) << name;
    EXPECT_GT(run.gathered, 0u) << name;
  }
}

// A painter at or below the refresh rate, in step with it or not, is never held back: every
// paint is a frame of its own, presented when it is seen.
TEST(FramePacerTest, APainterAtOrBelowTheRefreshRateIsNeverDelayed) {
  const PainterCase cases[] = {
      {60, 60, microseconds(0)},    {60, 60, microseconds(4000)}, {60, 59.9, microseconds(0)},
      {60, 30, microseconds(8000)}, {60, 1, microseconds(0)},     {144, 144, microseconds(1000)},
      {120, 60, microseconds(0)},
  };
  for (const auto& c : cases) {
    const std::string name = c.Name();
    const std::vector<Clock::duration> paints = Painter(c.painter_hz, seconds(5), c.jitter);
    const PacedRun run = Pace(c.monitor_hz, paints);
    EXPECT_EQ(run.frames.size(), paints.size()) << name;
    EXPECT_EQ(*std::max_element(run.delays.begin(), run.delays.end()), Clock::duration(0))
        << name;
  }
}

// A painter at the refresh rate that stalls once (three paints come together 40 ms late, then it
// is back on its grid) loses the frames the stall merged, and nothing after: no frame that follows
// waits, a second later or ever.
TEST(FramePacerTest, AStallIsNotRepeatedLater) {
  std::vector<Clock::duration> paints = Painter(60, seconds(4));
  const size_t stalled = 60;
  const Clock::duration late = paints[stalled] + milliseconds(40);
  for (size_t i = stalled; i < stalled + 3; ++i) paints[i] = late;
  const PacedRun run = Pace(60, paints);
  EXPECT_EQ(run.gathered, 2u);
  EXPECT_EQ(run.frames.size(), paints.size() - 2);
  EXPECT_EQ(*std::max_element(run.delays.begin(), run.delays.end()), Clock::duration(0));
}

}  // namespace
}  // namespace iddhost
