// Loop-back capture of an output device through PulseAudio.
//
// The host sends the PC's sound to the phone. On this platform "what the PC plays" is the monitor
// source of a sink; this layer finds the default sink, records its monitor as 32-bit float
// interleaved samples at the sink's own rate and channel count, and reports the stream's failure
// (the sink was removed, the server went away) as the device being invalidated. The stream does
// not follow a change of the default sink: like a captured Windows endpoint, it stays on its
// device until that device fails.
//
// A monitor source runs whether or not anything plays; a Windows loop-back endpoint delivers
// nothing while no stream renders to it. So the record stream of a sink's monitor is corked while
// no stream plays on that sink (no sink input on it, or only paused ones) and uncorked as soon as
// one does: the server says when sink inputs come, go, move or pause. Silence that a playing
// stream plays is still delivered.
//
// Every wait for the server (connecting, a query, opening the stream) ends after kServerWaitMs, or
// sooner when the owner abandons it: a server that accepts and then says nothing is treated as no
// server at all, never a hung caller.
//
// Threads: the object runs PulseAudio's threaded main loop. `on_ready` runs on that loop's thread
// and must only signal; every other method may be called from any one thread at a time (the
// audio source's capture or reconnect thread). The destructor stops the loop at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;

namespace audio {

// Windows speaker bits, as the audio source expects them (front left 0x1, front right 0x2,
// front centre 0x4, low frequency 0x8, back left 0x10, back right 0x20, front left/right of
// centre 0x40/0x80, back centre 0x100, side left/right 0x200/0x400).
uint32_t SpeakerMaskFromPulsePositions(const std::vector<int>& positions);

// How long one wait for the sound server may take.
inline constexpr int kServerWaitMs = 3000;
// The error code of a wait that ran out (or was abandoned).
inline constexpr int kServerWaitExpired = -1;

enum class ReadStatus {
  kOk,
  kLost,              // the stream or the connection failed: the device is gone
  kPacketSizeFailed,  // the readable size could not be read
  kBufferFailed,      // a fragment could not be taken from the stream
};

struct ReadResult {
  ReadStatus status = ReadStatus::kOk;
  int code = 0;  // PulseAudio's error code for the two failures
  // Nothing plays on the recorded sink: nothing is ready before `on_ready` is called again.
  bool idle = false;
};

// No sink: the device is an input source.
inline constexpr uint32_t kNoSink = UINT32_MAX;

struct RenderDevice {
  std::string name;            // the sink's name
  std::string description;     // its friendly name
  std::string monitor_source;  // the source to record: the sink's monitor, or an input source
  // The sink whose monitor is recorded (capture then runs only while something plays on it);
  // kNoSink for an input source.
  uint32_t sink_index = kNoSink;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // Speaker bits of the sink's channel map; 0 when the map is not made of speaker positions.
  uint32_t speaker_mask = 0;
};

class PulseLoopback final {
 public:
  // Connects to the sound server named by the environment (PULSE_SERVER or the user's default),
  // never spawning one. Null when no server answers within kServerWaitMs. `abandon` (may be
  // empty) is asked several times a second during every wait of this object; true ends the wait
  // as a failure.
  static std::unique_ptr<PulseLoopback> Connect(std::function<bool()> abandon = {});
  ~PulseLoopback();
  PulseLoopback(const PulseLoopback&) = delete;
  PulseLoopback& operator=(const PulseLoopback&) = delete;

  // The sink named `name` (the server's default sink when empty), or nothing when there is none.
  // With `input`, a source instead (the default source when empty), captured directly.
  std::optional<RenderDevice> FindDevice(bool input, const std::string& name);

  // Opens the record stream on `device`'s monitor, float32 interleaved at the device's rate and
  // channel count, channels in ascending speaker-bit order. `on_ready` is called whenever data can
  // be read or the stream fails. False with a text and a PulseAudio error code on failure
  // (kServerWaitExpired when the server did not answer in time).
  bool OpenCapture(const RenderDevice& device, std::function<void()> on_ready,
                   std::string* error_text, int* error_code);

  // Hands every ready fragment to `sink` (samples, frames), after the loop's lock is released.
  // A gap that the server reports is delivered as silence of its length, so the stream's time
  // keeps running. Fragments taken before a failure are still handed over. Nothing is ready, and
  // the result is kOk, while nothing plays on a recorded sink.
  ReadResult Read(const std::function<void(const float*, size_t)>& sink);

  // Closes the record stream (nothing when none is open).
  void CloseCapture();

 private:
  PulseLoopback() = default;
  // With the loop's lock held: true once `done` holds; false when the wait bound passes or the
  // owner abandons the wait.
  bool WaitFor(const std::function<bool()>& done);
  bool WaitForOperation(pa_operation* operation);
  // With the loop's lock held: asks the server for the sink inputs, and corks or uncorks the
  // record stream by whether one plays on the recorded sink once the answer is there. Null when
  // the request could not be sent.
  pa_operation* CountPlayers();
  void SetCorked(bool corked);

  std::function<bool()> abandon_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::function<void()> on_ready_;
  uint16_t channels_ = 0;
  // Loop thread (or the loop's lock held): the recorded sink, the sink inputs playing on it
  // counted so far by the pending answer, and whether the record stream is corked.
  uint32_t sink_index_ = kNoSink;
  int players_counted_ = 0;
  bool corked_ = false;
  std::vector<float> scratch_;
};

}  // namespace audio
