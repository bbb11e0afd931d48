/*
 * Tests AudioResampler, which turns packets of audio at any rate, channel layout and sample format
 * into 48000 Hz stereo 16-bit frames held in an AVFrameHolder, along with the SpeakerMaskToLayout
 * table. Sine builds test tones whose phase carries on from packet to packet, and ConvertPacked
 * feeds them in as one interleaved float plane. The tests check output frame counts, how often the
 * resampler reconfigures, how it reports a refused format, whether a tone keeps its frequency, and
 * the holder's copy, move and empty behaviour.
 */
#include "core/audio/audio-resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/audio/wasapi-audio-source.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace {

// 2π to double precision, used for the sine phase.
constexpr double kTwoPi = 6.283185307179586;

// Fills frames of interleaved floats with the same 0.5-amplitude tone on every channel. The offset
// continues the phase of an earlier packet: packet p of 441 frames passes p*441 and starts exactly
// where packet p-1 ended, so the calls form one unbroken waveform.
std::vector<float> Sine(int rate, int channels, int frames, double frequency, int offset = 0) {
  std::vector<float> samples(static_cast<size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(0.5 * std::sin(kTwoPi * frequency * (i + offset) / rate));
    for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(i * channels + c)] = value;
  }
  return samples;
}

// Packed float audio keeps all channels interleaved in plane 0, and the other seven plane pointers
// stay null. The frame count is total floats divided by channels, so 882 stereo floats give 441
// frames.
AVFrameHolder ConvertPacked(AudioResampler& resampler, const std::vector<float>& samples,
                            int channels, int rate, uint64_t layout) {
  const uint8_t* planes[8] = {reinterpret_cast<const uint8_t*>(samples.data())};
  return resampler.Convert(planes, static_cast<int>(samples.size()) / channels, rate, layout,
                           AV_SAMPLE_FMT_FLT);
}

// One input format: rate, layout mask, its channel count, and the number of frames in a 10 ms
// packet at that rate.
struct CountCase {
  int rate;
  uint64_t layout;
  int channels;
  int frames_per_packet;
};

class ResamplerCountTest : public testing::TestWithParam<CountCase> {};

// Packets at the device's rate come out as 48000 Hz stereo 16-bit, their counts adding up to the
// input's duration (less the filter's small delay), one continuous stream.
TEST_P(ResamplerCountTest, OutputFrameCountsFollowTheRateRatio) {
  const CountCase c = GetParam();
  AudioResampler resampler(48000, 3, AV_SAMPLE_FMT_S16);
  const int packets = 100;
  long total = 0;
  for (int p = 0; p < packets; ++p) {
    auto samples = Sine(c.rate, c.channels, c.frames_per_packet, 440.0, p * c.frames_per_packet);
    AVFrameHolder out = ConvertPacked(resampler, samples, c.channels, c.rate, c.layout);
    ASSERT_TRUE(out);
    EXPECT_EQ(out.format(), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(out.frame()->ch_layout.nb_channels, 2);
    EXPECT_EQ(out.frame()->sample_rate, 48000);
    total += out.nb_samples();
  }
  // For 44100 Hz with 441-frame packets: 48000*100*441/44100 = 48000 expected frames, so the total
  // must lie between 47936 and 48001.
  const double expected = 48000.0 * packets * c.frames_per_packet / c.rate;
  EXPECT_LE(total, expected + 1);
  EXPECT_GE(total, expected - 64);  // the resampling filter holds back a few samples
  // All 100 packets share one input format, so the resampler sets itself up exactly once.
  EXPECT_EQ(resampler.configure_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, ResamplerCountTest,
                         testing::Values(CountCase{44100, 3, 2, 441}, CountCase{48000, 3, 2, 480},
                                         CountCase{96000, 3, 2, 960},
                                         CountCase{44100, 1551, 6, 441},
                                         CountCase{22050, 4, 1, 220}),
                         [](const testing::TestParamInfo<CountCase>& param_info) {
                           // Names each instance by rate and channel count, such as 44100Hz_6ch.
                           return std::to_string(param_info.param.rate) + "Hz_" +
                                  std::to_string(param_info.param.channels) + "ch";
                         });

// configure_count rises only when the rate or layout differs from the previous call; repeating the
// last format reuses the existing setup.
TEST(AudioResamplerTest, ReconfiguresOnlyWhenTheInputFormatChanges) {
  AudioResampler resampler(48000, 3, AV_SAMPLE_FMT_S16);
  auto stereo = Sine(44100, 2, 441, 440.0);
  auto six = Sine(44100, 6, 441, 440.0);
  ASSERT_TRUE(ConvertPacked(resampler, stereo, 2, 44100, 3));
  ASSERT_TRUE(ConvertPacked(resampler, stereo, 2, 44100, 3));
  EXPECT_EQ(resampler.configure_count(), 1);
  ASSERT_TRUE(ConvertPacked(resampler, six, 6, 44100, 1551));  // only the layout changed
  EXPECT_EQ(resampler.configure_count(), 2);
  ASSERT_TRUE(ConvertPacked(resampler, stereo, 2, 48000, 3));  // only the rate changed
  EXPECT_EQ(resampler.configure_count(), 3);
}

// On the first call, a format the library refuses logs one error line. The identical second call
// fails without a new attempt, since configure_count stays 1. A valid format afterwards converts
// again.
TEST(AudioResamplerTest, RefusedFormatFailsOnceAndRecoversOnAnotherFormat) {
  AudioResampler resampler(48000, 3, AV_SAMPLE_FMT_S16);
  auto stereo = Sine(44100, 2, 441, 440.0);
  const uint8_t* planes[8] = {reinterpret_cast<const uint8_t*>(stereo.data())};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(resampler.Convert(planes, 441, 44100, 3, 999));  // no such sample format
  EXPECT_FALSE(resampler.Convert(planes, 441, 44100, 3, 999));
  const std::string err = testing::internal::GetCapturedStderr();
  // The input part of the line reads rate, channel count and the refused format number, in that
  // order.
  const size_t line =
      err.find("avresample_open failed! input: 44100-2-999, output: 48000-2-1, error[");
  ASSERT_NE(line, std::string::npos) << err;
  // Searching past the first match shows that the second failing call logged nothing more.
  EXPECT_EQ(err.find("avresample_open", line + 1), std::string::npos) << "reported twice: " << err;
  EXPECT_EQ(resampler.configure_count(), 1);
  EXPECT_TRUE(ConvertPacked(resampler, stereo, 2, 44100, 3));
}

TEST(AudioResamplerTest, PlanarInputWithFewerThanEightPlanes) {
  AudioResampler resampler(48000, 3, AV_SAMPLE_FMT_S16);
  auto mono = Sine(48000, 1, 480, 1000.0);
  // Planar float gives each channel its own plane. Both planes point at the same mono buffer, so
  // the two channels carry identical samples, and the six unused entries stay null.
  const uint8_t* planes[8] = {reinterpret_cast<const uint8_t*>(mono.data()),
                              reinterpret_cast<const uint8_t*>(mono.data())};
  AVFrameHolder out = resampler.Convert(planes, 480, 48000, 3, AV_SAMPLE_FMT_FLTP);
  ASSERT_TRUE(out);
  // 480 frames with no rate change should come out close to 480, less the samples the filter holds
  // back.
  EXPECT_GT(out.nb_samples(), 400);
}

// A sine keeps its frequency: count zero crossings of the left channel after conversion.
TEST(AudioResamplerTest, SineKeepsItsFrequency) {
  AudioResampler resampler(48000, 3, AV_SAMPLE_FMT_S16);
  std::vector<int16_t> left;
  for (int p = 0; p < 100; ++p) {  // one second in 10 ms packets
    auto samples = Sine(44100, 2, 441, 1000.0, p * 441);
    AVFrameHolder out = ConvertPacked(resampler, samples, 2, 44100, 3);
    ASSERT_TRUE(out);
    // The output is interleaved stereo S16, so every even-indexed int16 is a left-channel sample.
    const auto* pcm = reinterpret_cast<const int16_t*>(out.data(0));
    for (int i = 0; i < out.nb_samples(); ++i) left.push_back(pcm[2 * i]);
  }
  // One second of input yields about 48000 frames. The bound allows for the filter delay and
  // guarantees the samples the crossing count reads.
  ASSERT_GT(left.size(), 47000u);
  int crossings = 0;
  // Skipping the first 1000 samples keeps the filter's start-up transient out of the count.
  for (size_t i = 1000; i + 1 < 1000 + 24000; ++i) {
    if ((left[i] < 0) != (left[i + 1] < 0)) ++crossings;
  }
  // 24000 samples at 48 kHz = 0.5 s of 1000 Hz: 1000 crossings.
  EXPECT_NEAR(crossings, 1000, 4);
}

// A copy gets its own AVFrame that references the same data buffer. A move hands the frame over
// and leaves the source testing false.
TEST(AVFrameHolderTest, CopiesCloneAndMovesEmpty) {
  AudioResampler resampler(48000, 3, AV_SAMPLE_FMT_S16);
  auto samples = Sine(48000, 2, 480, 440.0);
  AVFrameHolder a = ConvertPacked(resampler, samples, 2, 48000, 3);
  ASSERT_TRUE(a);
  AVFrameHolder b(a);
  EXPECT_NE(a.frame(), b.frame());
  EXPECT_EQ(a.data(0), b.data(0));  // shared, reference-counted buffer
  AVFrameHolder c(std::move(b));
  EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): moved-from holders are empty
  EXPECT_TRUE(c);
  // Out-of-range plane indexes return nullptr and a zero line size instead of reading past the
  // frame's arrays.
  EXPECT_EQ(c.data(8), nullptr);
  EXPECT_EQ(c.linesize(-1), 0);
  AVFrameHolder empty;
  // An empty holder reports format -1 and zero samples.
  EXPECT_EQ(empty.format(), -1);
  EXPECT_EQ(empty.nb_samples(), 0);
  c = c;  // self-assignment keeps the frame
  EXPECT_TRUE(c);
}

TEST(SpeakerMaskToLayoutTest, Table) {
  struct Case {
    uint32_t mask;
    uint16_t channels;
    uint64_t layout;
  };
  // Most nonzero masks pass through unchanged, but 63 with six channels becomes 1551. A zero mask
  // picks a fixed layout for each channel count, and nine channels, which have no entry, get the
  // same layout as mono.
  const Case cases[] = {{7, 3, 7},     {11, 3, 11},   {15, 4, 15},     {51, 4, 51},
                        {263, 4, 263}, {271, 5, 271}, {1551, 6, 1551}, {1599, 8, 1599},
                        {3, 2, 3},     {63, 6, 1551}, {0, 2, 3},       {0, 3, 7},
                        {0, 4, 263},   {0, 5, 1543},  {0, 6, 1551},    {0, 7, 1807},
                        {0, 8, 1599},  {0, 1, 4},     {4, 1, 4},       {0, 9, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(SpeakerMaskToLayout(c.mask, c.channels), c.layout)
        << "mask " << c.mask << " channels " << c.channels;
  }
}

}  // namespace
