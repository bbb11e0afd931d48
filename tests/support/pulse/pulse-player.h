// A playback stream of this process on a sink of the server that PULSE_SERVER names, which can be
// paused (corked) and resumed like a media player's: the kind of stream pactl and pacat cannot
// pause. It plays a steady tone for as long as it lives.
#pragma once

#include <string>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace xo_test {

class PulsePlayer final {
 public:
  // Connects and starts playing stereo float at `rate` Hz into `sink`; with `paused`, the stream
  // is there from the start but corked.
  PulsePlayer(const std::string& sink, int rate, bool paused);
  ~PulsePlayer();
  PulsePlayer(const PulsePlayer&) = delete;
  PulsePlayer& operator=(const PulsePlayer&) = delete;

  // The stream is on the sink (paused or not).
  bool ok() const { return ok_; }
  // Pauses or resumes; true once the server has done it.
  bool SetPaused(bool paused);

 private:
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  int rate_ = 0;
  double phase_ = 0;  // of the tone, in cycles; loop thread only
  bool ok_ = false;
};

}  // namespace xo_test
