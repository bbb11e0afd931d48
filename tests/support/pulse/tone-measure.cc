#include "tests/support/pulse/tone-measure.h"

#include <algorithm>
#include <cstdlib>

namespace xo_test {

ToneMeasure MeasureTone(const std::vector<int16_t>& samples) {
  constexpr size_t kBlock = 48;
  constexpr int kTonePeak = 3000;
  std::vector<bool> tone;
  for (size_t start = 0; start + kBlock + 1 <= samples.size(); start += kBlock) {
    int peak = 0;
    for (size_t i = start; i < start + kBlock; ++i) peak = std::max(peak, std::abs(samples[i]));
    tone.push_back(peak >= kTonePeak);
  }
  ToneMeasure result;
  int crossings = 0;
  size_t silent_run = 0;
  bool seen_tone = false;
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
    for (size_t i = block * kBlock; i < (block + 1) * kBlock; ++i) {
      if ((samples[i] < 0) != (samples[i + 1] < 0)) ++crossings;  // twice a cycle
    }
  }
  if (result.inner_frames > 0) {
    result.frequency = crossings / 2.0 / (static_cast<double>(result.inner_frames) / 48000.0);
  }
  return result;
}

}  // namespace xo_test
