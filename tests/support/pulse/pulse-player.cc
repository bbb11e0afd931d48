/*
 * Plays an endless 1000 Hz sine at half scale, as float stereo, into a named PulseAudio sink
 * through a threaded main loop. The constructor connects a context without autospawn, waits for
 * it, then creates and connects a playback stream whose write callback fills each request and
 * advances `phase_`. `ok_` is set from whether the stream got connected and ready. SetPaused corks
 * or uncorks the stream and waits for the server. The destructor tears everything down under the
 * loop lock before stopping the loop. Every wait goes through WaitUnlocked and its 10 s bound.
 */
#include "tests/support/pulse/pulse-player.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace xo_test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous for a loaded machine; a healthy private server answers in milliseconds.
constexpr auto kServerBound = std::chrono::seconds(10);
// `phase_` advances by kToneHz / rate_ per frame, so at 48000 Hz one cycle takes 48 frames.
constexpr double kToneHz = 1000.0;

// With the loop's lock held: lets the loop run until `done` holds or the bound passes. The lock
// is dropped between looks, so the loop's thread can answer meanwhile.
bool WaitUnlocked(pa_threaded_mainloop* loop, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kServerBound;
  while (!done()) {
    // Both return paths leave the lock held, as it was on entry.
    if (Clock::now() >= deadline) return false;
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pa_threaded_mainloop_lock(loop);
  }
  return true;
}

}  // namespace

PulsePlayer::PulsePlayer(const std::string& sink, int rate, bool paused) : rate_(rate) {
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) return;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "xo-test player");
  if (context_ == nullptr ||
      pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(mainloop_) < 0) {
    return;
  }
  // The lock stays held until the unlock at the end, so the loop's thread runs no callback while
  // the stream is being set up.
  pa_threaded_mainloop_lock(mainloop_);
  pa_context* context = context_;
  const bool ready = WaitUnlocked(mainloop_, [context] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), 2};
  // The state is checked again because WaitUnlocked also returns true for a failed context.
  if (ready && pa_context_get_state(context_) == PA_CONTEXT_READY) {
    stream_ = pa_stream_new(context_, "xo-test player", &format, nullptr);
  }
  if (stream_ != nullptr) {
    auto feed = [](pa_stream* stream, size_t bytes, void* data) {
      auto* self = static_cast<PulsePlayer*>(data);
      // Rounds the request down to whole frames: 1000 or 1001 bytes both give 125 frames, that is
      // 250 floats, or 1000 bytes.
      std::vector<float> samples(bytes / (2 * sizeof(float)) * 2);
      for (size_t i = 0; i < samples.size(); i += 2) {
        const auto value = static_cast<float>(0.5 * std::sin(6.283185307179586 * self->phase_));
        samples[i] = value;
        samples[i + 1] = value;
        // fmod keeps the phase in [0, 1), so it never grows large enough to lose precision.
        self->phase_ = std::fmod(self->phase_ + kToneHz / self->rate_, 1.0);
      }
      pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                      PA_SEEK_RELATIVE);
    };
    // The callback runs on the loop's thread with `this` as its data, so the player must outlive
    // the stream.
    pa_stream_set_write_callback(stream_, feed, this);
    // A short buffer, so that pausing and resuming take effect at once, as a media player's do.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // 50 ms of float stereo at 48000 Hz is 2400 frames of 8 bytes, 19200 bytes. The fields set to
    // -1 keep the server's defaults.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &format));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (paused ? PA_STREAM_START_CORKED : 0));
    pa_stream* stream = stream_;
    // The stream counts as playing only when the connect is accepted and the stream leaves
    // CREATING for READY within the bound.
    ok_ = pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) == 0 &&
          WaitUnlocked(mainloop_,
                       [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }) &&
          pa_stream_get_state(stream_) == PA_STREAM_READY;
  }
  pa_threaded_mainloop_unlock(mainloop_);
}

// Under the lock the callback is removed first, so the loop cannot call into a dying player; then
// the stream and context are disconnected. The loop is stopped only after unlocking, and the
// context and loop are freed last.
PulsePlayer::~PulsePlayer() {
  if (mainloop_ == nullptr) return;
  pa_threaded_mainloop_lock(mainloop_);
  if (stream_ != nullptr) {
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  if (context_ != nullptr) pa_context_disconnect(context_);
  pa_threaded_mainloop_unlock(mainloop_);
  pa_threaded_mainloop_stop(mainloop_);
  if (context_ != nullptr) pa_context_unref(context_);
  pa_threaded_mainloop_free(mainloop_);
}

// Returns false when the stream never got ready, when the cork request could not be made, or when
// it failed or did not finish in time.
bool PulsePlayer::SetPaused(bool paused) {
  if (!ok_) return false;
  pa_threaded_mainloop_lock(mainloop_);
  pa_operation* operation = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr);
  bool done = false;
  if (operation != nullptr) {
    WaitUnlocked(mainloop_,
                 [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    // An operation still running at the bound is cancelled, so its result is never awaited.
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  pa_threaded_mainloop_unlock(mainloop_);
  return done;
}

}  // namespace xo_test
