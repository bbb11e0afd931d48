// The soak's tone: plays one and checks what a phone received of it.
//
//   xo-tone play RATE SECONDS     writes a 1 kHz tone, stereo float32le at RATE Hz, to standard
//                                 output (for pacat)
//   xo-tone check FILE SECONDS    reads the phone's PCM (s16le, 48000 Hz, stereo, as xosp-client
//                                 --audio writes it) and checks that a tone of SECONDS arrived
//                                 whole: exit 0 when it did, 1 when it fell short or broke off,
//                                 2 on bad arguments; one line says what was measured
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/pulse/tone-measure.h"

namespace {

constexpr double kFrequency = 1000.0;
constexpr double kPhoneRate = 48000.0;
// What the start and the end of a tone may lose (the capture starts on the player's first
// buffer, the end is cut where the player drained).
constexpr double kEdgeSeconds = 0.5;
// A wrong rate would be off by 8 %.
constexpr double kFrequencyTolerance = 0.02;

int Play(int rate, double seconds) {
  const auto frames = static_cast<long>(seconds * rate);
  std::vector<float> block(2 * 4800);
  double phase = 0;  // in cycles
  for (long done = 0; done < frames;) {
    const long count = std::min<long>(frames - done, static_cast<long>(block.size() / 2));
    for (long i = 0; i < count; ++i) {
      const auto value = static_cast<float>(0.5 * std::sin(6.283185307179586 * phase));
      block[static_cast<size_t>(2 * i)] = value;
      block[static_cast<size_t>(2 * i + 1)] = value;
      phase += kFrequency / rate;
      if (phase >= 1.0) phase -= 1.0;
    }
    const auto samples = static_cast<size_t>(2 * count);
    if (std::fwrite(block.data(), sizeof(float), samples, stdout) != samples) return 1;
    done += count;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Check(const char* path, double seconds) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::printf("tone: cannot read %s\n", path);
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::vector<int16_t> left(bytes.size() / 4);
  for (size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], &bytes[4 * i], 2);
  const xo_test::ToneMeasure tone = xo_test::MeasureTone(left);
  const double got = static_cast<double>(tone.frames) / kPhoneRate;
  const bool short_of_it = got < seconds - kEdgeSeconds;
  const bool broken = tone.breaks > 0;
  const bool off_key = std::fabs(tone.frequency - kFrequency) > kFrequency * kFrequencyTolerance;
  const std::string longest =
      broken ? ", the longest " + std::to_string(tone.longest_break * 1000 / 48000) + " ms" : "";
  std::printf("tone: %.2f s of %.2f s played, %.1f Hz, %zu break(s)%s%s\n", got, seconds,
              tone.frequency, tone.breaks, longest.c_str(),
              short_of_it || broken || off_key ? ": FAILED" : "");
  return short_of_it || broken || off_key ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "play") == 0) {
    const int rate = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    if (rate > 0 && seconds > 0) return Play(rate, seconds);
  } else if (argc == 4 && std::strcmp(argv[1], "check") == 0) {
    const double seconds = std::atof(argv[3]);
    if (seconds > 0) return Check(argv[2], seconds);
  }
  std::fprintf(stderr, "usage: xo-tone play RATE SECONDS | xo-tone check FILE SECONDS\n");
  return 2;
}
