// A private PulseAudio daemon for tests: its own runtime folder, one null sink, anonymous access
// on a unix socket, and PULSE_SERVER pointed at it for this process. Stopped by the destructor.
#pragma once

#include <string>

namespace xo_test {

class PulseServer final {
 public:
  // Starts the daemon with a null sink called `sink` at `rate` Hz (stereo).
  explicit PulseServer(const std::string& sink = "xotest", int rate = 44100);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& server() const { return server_; }

  // Runs pactl against this server; returns its exit code and, optionally, its output.
  int Pactl(const std::string& args, std::string* output = nullptr) const;

  // Plays `seconds` of a sine of `frequency` Hz into `sink` at `rate` Hz, float stereo, through
  // pacat; returns once pacat has been handed all of it (it plays in real time).
  bool PlayTone(const std::string& sink, int rate, double frequency, double seconds) const;

 private:
  std::string dir_;
  std::string server_;
  bool ok_ = false;
};

}  // namespace xo_test
