// Loop-back capture against a real PulseAudio daemon with a null sink.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio-source.h"
#include "core/audio/wasapi-audio-source.h"
#include "platform/audio/pulse-loopback.h"
#include "tests/support/log/logged-messages.h"
#include "tests/support/pulse/pulse-player.h"
#include "tests/support/pulse/pulse-server.h"
#include "tests/support/pulse/tone-measure.h"

namespace {

using Clock = std::chrono::steady_clock;

class RecordingCallback final : public AudioCallback {
 public:
  void OnAudio(const void* pcm, int frames) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* samples = static_cast<const int16_t*>(pcm);
    for (int i = 0; i < frames; ++i) {
      left_.push_back(samples[2 * i]);
      arrivals_.emplace_back(Clock::now(), frames);
    }
    total_ += frames;
    last_ = Clock::now();
    changed_.notify_all();
  }

  long total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }

  // Waits until at least `frames` more frames than `since` have arrived.
  bool WaitForFrames(long at_least, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return total_ >= at_least; });
  }

  std::vector<int16_t> left() {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_;
  }

  // When the latest frames arrived (the clock's epoch before any).
  Clock::time_point last_arrival() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

  // Waits until nothing has arrived for `quiet`; false when frames still flow at `timeout`.
  bool WaitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const auto now = Clock::now();
      if (now - last_ >= quiet) return true;
      if (now >= deadline) return false;
      changed_.wait_until(lock, std::min(deadline, last_ + quiet));
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long total_ = 0;
  Clock::time_point last_{};
  std::vector<int16_t> left_;
  std::vector<std::pair<Clock::time_point, int>> arrivals_;
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

using xo_test::MeasureTone;
using Tone = xo_test::ToneMeasure;

TEST(PulseLoopbackTest, SpeakerMaskFromPositions) {
  // front-left, front-right (1, 2 in PulseAudio's numbering) -> 0x3; mono -> front centre.
  EXPECT_EQ(audio::SpeakerMaskFromPulsePositions({1, 2}), 0x3u);
  EXPECT_EQ(audio::SpeakerMaskFromPulsePositions({0}), 0x4u);
  EXPECT_EQ(audio::SpeakerMaskFromPulsePositions({1, 1}), 0u);   // duplicate position
  EXPECT_EQ(audio::SpeakerMaskFromPulsePositions({1, 20}), 0u);  // an aux channel
}

// A 44.1 kHz tone played into the default sink comes out at 48000 frames per second, stereo
// 16-bit, with its frequency. Nothing comes while nothing plays: the blocks stop within a second
// of the player's end and come back with the next tone, from its first block on.
TEST(AudioCaptureTest, ToneInTheSinkArrivesAt48kAndNothingWhileNothingPlays) {
  xo_test::PulseServer server("xotest", 44100);
  ASSERT_TRUE(server.ok()) << "could not start a private pulseaudio";
  RecordingCallback callback;
  testing::internal::CaptureStderr();
  std::unique_ptr<AudioSource> source(CreateAudioSource(&callback));
  auto* wasapi = dynamic_cast<WASAPIAudioSource*>(source.get());
  ASSERT_NE(wasapi, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return wasapi->active(); }, std::chrono::seconds(5)));
  // Capturing, with nothing playing: nothing comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(callback.total(), 0);

  EXPECT_TRUE(server.PlayTone("xotest", 44100, 1000.0, 1.5));
  const auto ended = Clock::now();  // the player drained and went away
  ASSERT_TRUE(callback.WaitForQuiet(std::chrono::milliseconds(300), std::chrono::seconds(5)))
      << "blocks still come with nothing playing";
  EXPECT_LT(callback.last_arrival() - ended, std::chrono::seconds(1));
  const long first_tone_end = callback.total();

  // The reference for starting again: a tone while another stream plays silence, so the capture
  // runs throughout (what it misses is the player's and the server's alone). A tone of 0 Hz is
  // silence.
  std::thread silence([&] { EXPECT_TRUE(server.PlayTone("xotest", 44100, 0.0, 3.0)); });
  EXPECT_TRUE(callback.WaitForFrames(first_tone_end + 4800, std::chrono::seconds(5)));
  EXPECT_TRUE(server.PlayTone("xotest", 44100, 1000.0, 1.0));
  silence.join();
  ASSERT_TRUE(callback.WaitForQuiet(std::chrono::milliseconds(300), std::chrono::seconds(5)));
  const long reference_end = callback.total();

  EXPECT_TRUE(server.PlayTone("xotest", 44100, 1000.0, 1.0));
  ASSERT_TRUE(callback.WaitForQuiet(std::chrono::milliseconds(300), std::chrono::seconds(5)));
  source.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WASAPI: Device 'Null Output' [44100 Hz] initialized"), std::string::npos)
      << err;
  EXPECT_NE(err.find("WASAPI: Device 'Null Output' Terminated"), std::string::npos) << err;

  const std::vector<int16_t> left = callback.left();
  const Tone tone = MeasureTone({left.begin(), left.begin() + first_tone_end});
  // 1.5 s of tone is 72000 frames at 48000 frames per second.
  ASSERT_GT(tone.frames, 0u) << "tone not captured";
  EXPECT_NEAR(static_cast<double>(tone.frames), 72000.0, 72000.0 * 0.02);
  ASSERT_GT(tone.inner_frames, 36000u) << "the tone came in pieces too short to measure";
  EXPECT_NEAR(tone.frequency, 1000.0, 20.0);  // a wrong rate would be off by 8 %

  // 1 s of tone, played into a sink nobody else plays on, arrives from its first blocks on: the
  // capture starts again within one 10 ms block (480 frames) of the tone's start, and a loaded
  // machine may take one more to run the loop's thread; the same tone captured without a stop
  // shows what the player and the server miss on their own.
  const Tone reference = MeasureTone({left.begin() + first_tone_end, left.begin() + reference_end});
  const Tone again = MeasureTone({left.begin() + reference_end, left.end()});
  EXPECT_NEAR(static_cast<double>(reference.frames), 48000.0, 48000.0 * 0.02);
  EXPECT_GE(again.frames + 2 * 480, reference.frames);
  EXPECT_LE(static_cast<double>(again.frames), 48000.0 * 1.02);
  EXPECT_NEAR(again.frequency, 1000.0, 20.0);
}

// What the capture did over a stretch of time.
struct Stretch {
  long frames = 0;
  uint64_t wakeups = 0;  // of the capture loop
};

// While nothing plays, the capture loop wakes once to find that out and then sleeps until the
// stream speaks; looking every 10 ms instead would wake it about 200 times in 2 s. A handful
// leaves room for the stream's own notices.
constexpr auto kQuietStretch = std::chrono::seconds(2);
constexpr uint64_t kQuietWakeups = 5;

// The default source capturing the null sink "xotest" of a private server, at 44100 Hz.
class NullSinkCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "could not start a private pulseaudio";
    testing::internal::CaptureStderr();
    capturing_ = true;
    source_.reset(CreateAudioSource(&callback_));
    wasapi_ = dynamic_cast<WASAPIAudioSource*>(source_.get());
    ASSERT_NE(wasapi_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return wasapi_->active(); }, std::chrono::seconds(5)));
  }
  void TearDown() override {
    source_.reset();
    if (capturing_) testing::internal::GetCapturedStderr();
  }

  Stretch Observe(std::chrono::milliseconds length) {
    const long frames = callback_.total();
    const uint64_t wakeups = wasapi_->capture_wakeups();
    std::this_thread::sleep_for(length);
    return {callback_.total() - frames, wasapi_->capture_wakeups() - wakeups};
  }

  xo_test::PulseServer server_{"xotest", 44100};
  RecordingCallback callback_;
  std::unique_ptr<AudioSource> source_;
  WASAPIAudioSource* wasapi_ = nullptr;
  bool capturing_ = false;  // the source's lines are kept off the test's output
};

TEST_F(NullSinkCaptureTest, NothingPlayingLeavesTheCaptureLoopAsleep) {
  const Stretch quiet = Observe(kQuietStretch);
  EXPECT_EQ(quiet.frames, 0);
  EXPECT_LE(quiet.wakeups, kQuietWakeups);
}

// A paused player (its stream corked) plays nothing: the capture delivers nothing and sleeps, from
// the player's arrival paused and again after a pause, and delivers as soon as it plays.
TEST_F(NullSinkCaptureTest, APausedPlayerIsNotPlaying) {
  xo_test::PulsePlayer player("xotest", 44100, /*paused=*/true);
  ASSERT_TRUE(player.ok());
  // A new stream may start the capture for a round trip before it is found paused; the pause
  // below takes a round trip too, and what the monitor held by then still comes.
  constexpr auto kSettle = std::chrono::milliseconds(500);
  ASSERT_TRUE(callback_.WaitForQuiet(kSettle, std::chrono::seconds(10)))
      << "blocks keep coming while the only player is paused";
  const Stretch arrived_paused = Observe(kQuietStretch);
  EXPECT_EQ(arrived_paused.frames, 0);
  EXPECT_LE(arrived_paused.wakeups, kQuietWakeups);

  ASSERT_TRUE(player.SetPaused(false));
  EXPECT_TRUE(callback_.WaitForFrames(callback_.total() + 4800, std::chrono::seconds(5)))
      << "the resumed player is not captured";

  ASSERT_TRUE(player.SetPaused(true));
  ASSERT_TRUE(callback_.WaitForQuiet(kSettle, std::chrono::seconds(10)))
      << "blocks keep coming after the player paused";
  const Stretch paused = Observe(kQuietStretch);
  EXPECT_EQ(paused.frames, 0);
  EXPECT_LE(paused.wakeups, kQuietWakeups);
}

// Unloading the sink invalidates the device; the source retries and picks up a new sink.
TEST(AudioCaptureTest, LostSinkIsInvalidatedAndANewSinkIsPickedUp) {
  xo_test::PulseServer server("xotest", 48000);
  ASSERT_TRUE(server.ok());
  RecordingCallback callback;
  testing::internal::CaptureStderr();
  std::unique_ptr<AudioSource> source(CreateAudioSource(&callback));
  auto* wasapi = dynamic_cast<WASAPIAudioSource*>(source.get());
  ASSERT_NE(wasapi, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return wasapi->active(); }, std::chrono::seconds(5)));

  std::string modules;
  ASSERT_EQ(server.Pactl("list short modules", &modules), 0);
  const size_t at = modules.find("module-null-sink");
  ASSERT_NE(at, std::string::npos);
  const size_t line = modules.rfind('\n', at);
  const std::string id = modules.substr(line == std::string::npos ? 0 : line + 1,
                                        modules.find('\t', line + 1) - (line + 1));
  ASSERT_EQ(server.Pactl("unload-module " + id), 0);
  // With no sink at all the source stays inactive, however late this thread looks; the new sink
  // comes only then (a loaded machine can spend the 3 s until the next attempt in pactl alone).
  ASSERT_TRUE(WaitUntil([&] { return !wasapi->active(); }, std::chrono::seconds(10)));
  ASSERT_EQ(server.Pactl("load-module module-null-sink sink_name=second >/dev/null"), 0);
  ASSERT_EQ(server.Pactl("set-default-sink second"), 0);
  // Attempts come every 3 s after the loss.
  ASSERT_TRUE(WaitUntil([&] { return wasapi->active(); }, std::chrono::seconds(15)));
  const long resumed = callback.total();
  EXPECT_TRUE(server.PlayTone("second", 48000, 1000.0, 0.2));
  EXPECT_TRUE(callback.WaitForFrames(resumed + 4800, std::chrono::seconds(5)));
  source.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Device 'Null Output' invalidated.  Retrying"), std::string::npos) << err;
  // A device that went away is no failed call.
  EXPECT_EQ(err.find("[WASAPISource::GetCaptureData]"), std::string::npos) << err;
}

// Without any sound server: one not-found line, silent retries, and a prompt stop.
TEST(AudioCaptureTest, NoServerWaitsSilentlyAndStopsPromptly) {
  setenv("PULSE_SERVER", "unix:/nonexistent/xo/pulse/native", 1);
  RecordingCallback callback;
  testing::internal::CaptureStderr();
  std::unique_ptr<AudioSource> source(CreateAudioSource(&callback));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // lets one retry happen
  const auto start = Clock::now();
  source.reset();
  const auto stop_time = Clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(xo_test::LoggedMessages(err),
            std::vector<std::string>{"[WASAPISource::WASAPISource] Device "
                                     "'default' not found.  Waiting for device"});
  EXPECT_LT(stop_time, std::chrono::seconds(1));
  EXPECT_EQ(callback.total(), 0);
}

// A failed read names the call that failed, with PulseAudio's code; a lost device prints nothing
// here (it is reported as invalidated).
TEST(AudioCaptureTest, CaptureFailureLines) {
  const struct {
    audio::ReadStatus status;
    int code;
    const char* line;
  } cases[] = {
      {audio::ReadStatus::kBufferFailed, 15,
       "[WASAPISource::GetCaptureData] capture->GetBuffer failed: F\n"},
      {audio::ReadStatus::kPacketSizeFailed, 2,
       "[WASAPISource::GetCaptureData] capture->GetNextPacketSize failed: 2\n"},
      {audio::ReadStatus::kLost, 0, ""},
      {audio::ReadStatus::kOk, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureFailureLine({c.status, c.code}), c.line) << c.line;
  }
}

// A "sound server" that takes connections into its backlog and never answers.
class SilentServer final {
 public:
  SilentServer() {
    char pattern[] = "/tmp/xo-silent-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/native";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0) {
      path_.clear();
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string address() const { return "unix:" + path_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// A server that accepts and then stalls: the wait ends at its bound, the creating thread is never
// held by it, and the source waits for a device as if there were no server.
TEST(AudioCaptureTest, StalledServerIsBoundedAndKeptOffTheCreatingThread) {
  SilentServer silent;
  ASSERT_TRUE(silent.ok());
  setenv("PULSE_SERVER", silent.address().c_str(), 1);

  const auto connect_start = Clock::now();
  EXPECT_EQ(audio::PulseLoopback::Connect(), nullptr);
  EXPECT_GE(Clock::now() - connect_start, std::chrono::milliseconds(audio::kServerWaitMs));

  RecordingCallback callback;
  testing::internal::CaptureStderr();
  const auto create_start = Clock::now();
  std::unique_ptr<AudioSource> source(CreateAudioSource(&callback));
  // Even one bounded wait on this thread would take the whole bound.
  EXPECT_LT(Clock::now() - create_start, std::chrono::milliseconds(audio::kServerWaitMs));
  // The first attempt runs out, the second begins 3 s later; stopping abandons its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * audio::kServerWaitMs + 1000));
  const auto stop_start = Clock::now();
  source.reset();
  const auto stop_time = Clock::now() - stop_start;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(xo_test::LoggedMessages(err),
            std::vector<std::string>{"[WASAPISource::WASAPISource] Device "
                                     "'default' not found.  Waiting for device"});
  EXPECT_LT(stop_time, std::chrono::seconds(2));
  EXPECT_EQ(callback.total(), 0);
  unsetenv("PULSE_SERVER");
}

}  // namespace
