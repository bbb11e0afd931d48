// Measures a 1 kHz tone in 48000 Hz samples (what the host sends a phone), for the tests that
// capture sound and the soak's check of what the phone received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xo_test {

// A block whose loudest sample reaches this holds the tone; anything quieter is taken for silence
// (the resampler's ringing at the edge of a gap stays well below it).
inline constexpr int kTonePeak = 3000;

struct ToneMeasure {
  size_t frames = 0;        // in blocks that hold the tone
  size_t inner_frames = 0;  // of those, in blocks inside a stretch of tone
  double frequency = 0;     // measured on the inner blocks
  // Between the first and the last block that holds the tone: the silent stretches (the sound
  // broke off) and the longest of them, in frames.
  size_t breaks = 0;
  size_t longest_break = 0;
  // Places inside a stretch of tone where its phase jumps: samples left out or repeated with no
  // silence between, which a count of frames hides when the stretch is long.
  size_t phase_jumps = 0;
  int peak = 0;  // the loudest sample of all, to tell a quiet tone from none
};

// One channel's samples, in 1 ms blocks (one cycle of 1 kHz each), leaving out silent blocks: a
// player that underruns on a loaded machine leaves gaps, but every sample it plays arrives. The
// frequency and the phase come from blocks inside a stretch of tone only: a block at the edge of a
// gap holds the resampler's ringing around zero, whose sign flips are no cycles of the tone.
ToneMeasure MeasureTone(const std::vector<int16_t>& samples);

}  // namespace xo_test
