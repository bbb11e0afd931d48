// The soak's verdict on the sound a phone received: `xo-tone check` on tones made here, as the
// reference client writes them (s16le, 48000 Hz, stereo). A tone passes only when it arrived whole
// on both channels; what fails is named.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr double kSeconds = 3;  // the length the check is told

using Samples = std::vector<int16_t>;

Samples Tone(double seconds, double frequency = 1000, double amplitude = 0.5) {
  Samples samples(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(
        std::lround(32767 * amplitude *
                    std::sin(6.283185307179586 * frequency * static_cast<double>(i) / kRate)));
  }
  return samples;
}

Samples Silence(double seconds) { return Samples(static_cast<size_t>(seconds * kRate)); }

Samples Joined(Samples a, const Samples& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The tone with `frames` left out after its first 1.5 s and `after` frames more, the rest
// following at once.
Samples Cut(Samples tone, size_t frames, size_t after = 0) {
  const auto from = tone.begin() + static_cast<long>(1.5 * kRate) + static_cast<long>(after);
  tone.erase(from, from + static_cast<long>(frames));
  return tone;
}

struct Case {
  const char* name;
  Samples left;
  Samples right;
  int exit_code;
  const char* said;  // a part of the line it prints
};

struct Outcome {
  int exit_code = -1;
  std::string line;
};

Outcome RunCheck(const std::string& file) {
  const std::string command = std::string(XO_TONE_PATH) + " check '" + file + "' 3";
  FILE* pipe = ::popen(command.c_str(), "r");
  Outcome outcome;
  if (pipe == nullptr) return outcome;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) outcome.line += buffer;
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

TEST(ToneCheckTest, PassesOnlyAWholeToneOnBothChannelsAndNamesWhatFailed) {
  const Samples whole = Tone(kSeconds);
  // A cycle is 48 frames: 12 frames left out shift the phase by 90 degrees, 4 by 30; 0.4 s of
  // whole cycles leaves the phase as it was, so only the length can tell.
  const std::vector<Case> cases = {
      {"a whole tone", whole, whole, 0, "3.00 s of 3.00 s played, 1000.0 Hz, 0 break(s)"},
      {"a tone 1.5 % sharp", Tone(kSeconds, 1015), Tone(kSeconds, 1015), 0, "0 phase jump(s)"},
      {"a gap", Joined(Joined(Tone(1.5), Silence(0.1)), Tone(1.5)),
       Joined(Joined(Tone(1.5), Silence(0.1)), Tone(1.5)), 1,
       "FAILED: broke off, the longest break 100 ms"},
      {"a short one", Tone(2.5), Tone(2.5), 1, "FAILED: short by 0.50 s"},
      {"a long one", Tone(3.5), Tone(3.5), 1, "FAILED: longer by 0.50 s"},
      {"a wrong rate (44.1 kHz taken for 48 kHz)", Tone(kSeconds, 1000 * 48000 / 44100.0),
       Tone(kSeconds, 1000 * 48000 / 44100.0), 1, "off pitch (1088."},
      {"a jump of 0.4 s and a quarter cycle", Cut(Tone(3.4), 19200 + 12),
       Cut(Tone(3.4), 19200 + 12), 1, "FAILED: its phase jumped"},
      {"a jump of a twelfth of a cycle in the middle of a millisecond", Cut(whole, 4, 24),
       Cut(whole, 4, 24), 1, "FAILED: its phase jumped"},
      {"a jump of 0.4 s in whole cycles", Cut(whole, 19200), Cut(whole, 19200), 1,
       "FAILED: short by 0.40 s"},
      {"a quiet one", Tone(kSeconds, 1000, 0.05), Tone(kSeconds, 1000, 0.05), 1,
       "FAILED: too quiet"},
      {"one silent channel", whole, Silence(kSeconds), 1, "FAILED: right channel silent"},
  };
  char pattern[] = "/tmp/xo-tone-check-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.left.size(), c.right.size());
    const std::string file = folder + "/phone.pcm";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      for (size_t i = 0; i < c.left.size(); ++i) {
        out.write(reinterpret_cast<const char*>(&c.left[i]), 2);
        out.write(reinterpret_cast<const char*>(&c.right[i]), 2);
      }
    }
    const Outcome outcome = RunCheck(file);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.line;
    EXPECT_NE(outcome.line.find(c.said), std::string::npos) << outcome.line;
    EXPECT_EQ(outcome.line.find("FAILED") != std::string::npos, c.exit_code != 0) << outcome.line;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
