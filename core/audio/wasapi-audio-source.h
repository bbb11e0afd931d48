// Loop-back (or input) capture with retries; see audio-source.h for the contract.
//
// Threads: the creating thread only starts the work and later runs the destructor: even the first
// attempt runs on the reconnect thread, so a sound server that stalls never holds up the creating
// (GUI) thread. At most one capture thread and one reconnect thread exist at a time. A capture
// thread that loses its device starts the reconnect thread as its last act; a reconnect thread that
// succeeds starts a capture thread just before it ends. `threads_mutex_` guards the two thread
// objects and the stop request; threads are joined outside it. The audio stream objects are used by
// the capture thread and replaced by the reconnect thread only after the capture thread has left
// its loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/audio/audio-resampler.h"
#include "core/audio/audio-source.h"
#include "platform/audio/pulse-loopback.h"
#include "platform/win32/handle.h"

// Maps a speaker mask and channel count to FFmpeg channel bits: the masks FFmpeg and Windows
// share are kept, any other mask goes by the channel count.
uint64_t SpeakerMaskToLayout(uint32_t mask, uint16_t channels);

// The standard-error line for a failed read of captured data; empty for a lost device, which the
// caller reports as invalidated.
std::string CaptureFailureLine(const audio::ReadResult& result);

class WASAPIAudioSource final : public AudioSource {
 public:
  // `input` is accepted for the interface's sake; this platform captures output devices only.
  WASAPIAudioSource(const std::string& device_id, bool input, AudioCallback* callback);
  ~WASAPIAudioSource() override;
  WASAPIAudioSource(const WASAPIAudioSource&) = delete;
  WASAPIAudioSource& operator=(const WASAPIAudioSource&) = delete;

  bool active() const { return active_; }
  // How often the capture loop has woken up so far: while nothing plays, it should not at all.
  uint64_t capture_wakeups() const { return capture_wakeups_; }

 private:
  // The error record thrown inside set-up.
  struct HRError {
    const char* message;
    int32_t result;
  };

  void Start();
  bool TryInitialize();
  // `first_attempt`: the thread tries at once and says so when the device is not found.
  void Reconnect(bool first_attempt = false);
  void ReconnectThread(bool first_attempt);
  bool StopRequested();
  void SetUpCapture();
  bool FindEndpoint();
  // False, without a message, when the sound server did not answer in time.
  bool OpenAudioClient();
  void StartCaptureClient();
  void CaptureLoop();
  // `idle`: nothing plays, so nothing is ready before the receive event is signalled.
  bool GetCaptureData(bool* idle);
  void StopCapture();
  const std::string& NameOrId() const;

  // Set-up state, touched by whichever thread runs an attempt (never two at once).
  std::unique_ptr<audio::PulseLoopback> client_;
  audio::RenderDevice device_;
  std::string device_id_;
  std::string device_name_;
  std::string sample_rate_text_ = "-";
  const bool input_;
  const bool default_;
  std::atomic<bool> active_{false};
  std::atomic<bool> previously_failed_{false};
  std::atomic<bool> reconnecting_{false};
  std::atomic<uint64_t> capture_wakeups_{0};
  uint32_t sample_rate_ = 0;
  uint64_t channel_layout_ = 0;

  win32::UniqueHandle stop_event_;     // manual reset
  win32::UniqueHandle receive_event_;  // auto reset, set when captured data is ready

  std::mutex threads_mutex_;
  bool stopping_ = false;  // guarded by threads_mutex_
  std::thread reconnect_thread_;
  std::thread capture_thread_;

  AudioCallback* const callback_;
  AudioResampler resampler_;
};
