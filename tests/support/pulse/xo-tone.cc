// The soak's tone: plays one and checks what a phone received of it.
//
//   xo-tone play RATE SECONDS     writes a 1 kHz tone, stereo float32le at RATE Hz, to standard
//                                 output (for pacat)
//   xo-tone check FILE SECONDS    reads the phone's PCM (s16le, 48000 Hz, stereo, as xosp-client
//                                 --audio writes it) and checks that a tone of SECONDS arrived
//                                 whole on both channels: not shorter nor longer, unbroken, with
//                                 no jump of its phase, at its pitch and loud enough; exit 0 when
//                                 it did, 1 when not, 2 on bad arguments. One line says what was
//                                 measured and, after "FAILED:", what failed.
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
// What the start and the end of a tone may lose: the host's capture starts again within a block
// or two of the tone's first sound, and a resampler's first and last milliseconds stay below the
// tone's level.
constexpr double kShortSeconds = 0.2;
// What they may add: a few blocks of a resampler's ringing. More is sound played twice.
constexpr double kLongSeconds = 0.05;
// A wrong rate would be off by 8 %.
constexpr double kFrequencyTolerance = 0.02;
// Below this the channel carries no sound at all, rather than a quiet tone.
constexpr int kSilencePeak = 100;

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

std::string Format(const char* format, double a, double b = 0) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// What one channel's tone was, and what of it fails the check.
struct Verdict {
  std::string measured;
  std::vector<std::string> failed;
};

Verdict Judge(const std::vector<int16_t>& samples, double seconds) {
  const xo_test::ToneMeasure tone = xo_test::MeasureTone(samples);
  Verdict verdict;
  if (tone.frames == 0) {
    verdict.measured = "no tone, loudest sample " + std::to_string(tone.peak);
    verdict.failed.push_back(tone.peak < kSilencePeak
                                 ? std::string("silent")
                                 : "too quiet (a tone reaches " +
                                       std::to_string(xo_test::kTonePeak) + ")");
    return verdict;
  }
  const double got = static_cast<double>(tone.frames) / kPhoneRate;
  verdict.measured = Format("%.2f s of %.2f s played", got, seconds) +
                     Format(", %.1f Hz", tone.frequency) + ", " + std::to_string(tone.breaks) +
                     " break(s), " + std::to_string(tone.phase_jumps) + " phase jump(s)";
  if (got < seconds - kShortSeconds) {
    verdict.failed.push_back(Format("short by %.2f s", seconds - got));
  }
  if (got > seconds + kLongSeconds) {
    verdict.failed.push_back(Format("longer by %.2f s", got - seconds));
  }
  if (tone.breaks > 0) {
    verdict.failed.push_back("broke off, the longest break " +
                             std::to_string(tone.longest_break * 1000 / 48000) + " ms");
  }
  if (tone.phase_jumps > 0) verdict.failed.push_back("its phase jumped");
  if (std::fabs(tone.frequency - kFrequency) > kFrequency * kFrequencyTolerance) {
    verdict.failed.push_back(Format("off pitch (%.1f Hz)", tone.frequency));
  }
  return verdict;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

int Check(const char* path, double seconds) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::printf("tone: cannot read %s: FAILED: no sound\n", path);
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::vector<int16_t> left(bytes.size() / 4);
  std::vector<int16_t> right(bytes.size() / 4);
  for (size_t i = 0; i < left.size(); ++i) {
    std::memcpy(&left[i], &bytes[4 * i], 2);
    std::memcpy(&right[i], &bytes[4 * i + 2], 2);
  }
  const Verdict l = Judge(left, seconds);
  const Verdict r = Judge(right, seconds);
  std::string measured;
  std::vector<std::string> failed;
  if (l.measured == r.measured) {
    measured = l.measured + " (both channels)";
    failed = l.failed;
  } else {
    measured = "left " + l.measured + "; right " + r.measured;
    for (const std::string& what : l.failed) failed.push_back("left channel " + what);
    for (const std::string& what : r.failed) failed.push_back("right channel " + what);
  }
  std::printf("tone: %s%s%s\n", measured.c_str(),
              failed.empty() ? "" : ": FAILED: ", Joined(failed).c_str());
  return failed.empty() ? 0 : 1;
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
