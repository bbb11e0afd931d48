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
      {60, 120, microseconds(0)},  {60, 120, microseconds(3000)}, {60, 65, microseconds(0)},
      {60, 1000, microseconds(0)}, {30, 60, microseconds(2000)},  {144, 240, microseconds(500)},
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
    EXPECT_EQ(*std::max_element(run.delays.begin(), run.delays.end()), Clock::duration(0)) << name;
  }
}

// A painter at the refresh rate that stalls once and catches up (the paints due in 40 ms come
// after it, a tenth of a millisecond apart, then it is back on its grid): the frames right after
// may wait, by less than a period, while the catch-up's excess is gathered; from a second after
// the stall on, no frame waits again, a second later or ever.
TEST(FramePacerTest, AStallIsNotRepeatedLater) {
  for (const uint32_t hz : {60u, 144u}) {
    std::vector<Clock::duration> paints = Painter(hz, seconds(6));
    const size_t stalled = hz;
    const Clock::duration late = paints[stalled] + milliseconds(40);
    size_t caught_up = 0;  // the paints due during the stall, made one after another after it
    for (; paints[stalled + caught_up] < late; ++caught_up) {
      paints[stalled + caught_up] = late + caught_up * microseconds(100);
    }
    const PacedRun run = Pace(hz, paints);
    const Clock::time_point start(std::chrono::hours(1));
    for (size_t frame = 0; frame < run.frames.size(); ++frame) {
      const Clock::time_point seen = run.frames[frame] - run.delays[frame];
      if (seen >= start + late + seconds(1)) {
        EXPECT_EQ(run.delays[frame], Clock::duration(0)) << hz << " Hz, frame " << frame;
      } else {
        EXPECT_LT(run.delays[frame], Clock::duration(seconds(1)) / hz)
            << hz << " Hz, frame " << frame;
      }
    }
    // The catch-up's frames may be gathered into one; no other frame is.
    EXPECT_GE(run.frames.size(), paints.size() - (caught_up - 1)) << hz << " Hz";
  }
}

// A painter whose clock runs a little fast against the monitor's (the refresh rate plus a few in a
// hundred thousand) for ten minutes: it uses up no burst, no frame of it waits.
TEST(FramePacerTest, APainterALittleFasterThanTheRefreshRateIsNeverDelayed) {
  std::vector<Clock::duration> paints;
  for (int i = 0; i < 60 * 600; ++i) paints.push_back(i * microseconds(1000000 / 60));
  const PacedRun run = Pace(60, paints);
  EXPECT_EQ(run.frames.size(), paints.size());
  EXPECT_EQ(*std::max_element(run.delays.begin(), run.delays.end()), Clock::duration(0));
}

}  // namespace
}  // namespace iddhost
