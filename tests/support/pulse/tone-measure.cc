#include "tests/support/pulse/tone-measure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace xo_test {

namespace {

constexpr size_t kBlock = 48;
constexpr double kTwoPi = 6.283185307179586;
// A phase that moves by more than this (in cycles) beyond the tone's own advance has jumped; the
// measure's own ripple (a tone off its pitch leaks into it) stays far below.
constexpr double kPhaseJump = 0.05;

// The phase of the block's 1 kHz sine at the block's start, in cycles.
double BlockPhase(const std::vector<int16_t>& samples, size_t start) {
  double with_sine = 0;
  double with_cosine = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const double angle = kTwoPi * static_cast<double>(i) / kBlock;
    with_sine += samples[start + i] * std::sin(angle);
    with_cosine += samples[start + i] * std::cos(angle);
  }
  return std::atan2(with_cosine, with_sine) / kTwoPi;
}

double Wrapped(double cycles) { return cycles - std::round(cycles); }

}  // namespace

ToneMeasure MeasureTone(const std::vector<int16_t>& samples) {
  ToneMeasure result;
  std::vector<bool> tone;
  for (size_t start = 0; start + kBlock + 1 <= samples.size(); start += kBlock) {
    int peak = 0;
    for (size_t i = start; i < start + kBlock; ++i) peak = std::max(peak, std::abs(samples[i]));
    result.peak = std::max(result.peak, peak);
    tone.push_back(peak >= kTonePeak);
  }
  int crossings = 0;
  size_t silent_run = 0;
  bool seen_tone = false;
  std::vector<size_t> inner;  // the inner blocks, in order
  for (size_t block = 0; block < tone.size(); ++block) {
    if (!tone[block]) {
      ++silent_run;
      continue;
    }
    if (seen_tone && silent_run > 0) {
      ++result.breaks;
      result.longest_break = std::max(result.longest_break, silent_run * kBlock);
    }
    seen_tone = true;
    silent_run = 0;
    result.frames += kBlock;
    if (block == 0 || block + 1 == tone.size() || !tone[block - 1] || !tone[block + 1]) continue;
    result.inner_frames += kBlock;
    inner.push_back(block);
    for (size_t i = block * kBlock; i < (block + 1) * kBlock; ++i) {
      if ((samples[i] < 0) != (samples[i + 1] < 0)) ++crossings;  // twice a cycle
    }
  }
  if (result.inner_frames == 0) return result;
  result.frequency = crossings / 2.0 / (static_cast<double>(result.inner_frames) / 48000.0);

  // Each block's phase against the one two blocks before, less what the tone's own frequency
  // advances it: a jump in the middle of a block spreads over that block and the next, which two
  // blocks apart still see whole. One jump is counted once however many blocks see it.
  const double advance = Wrapped(2 * result.frequency * kBlock / 48000.0);
  bool in_jump = false;
  for (size_t k = 2; k < inner.size(); ++k) {
    const bool unbroken = inner[k - 2] + 2 == inner[k] && inner[k - 1] + 1 == inner[k];
    const bool jumped = unbroken && std::fabs(Wrapped(BlockPhase(samples, inner[k] * kBlock) -
                                                      BlockPhase(samples, inner[k - 2] * kBlock) -
                                                      advance)) > kPhaseJump;
    if (jumped && !in_jump) ++result.phase_jumps;
    in_jump = jumped;
  }
  return result;
}

}  // namespace xo_test
