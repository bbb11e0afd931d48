/*
 * Starts a private PulseAudio daemon through the shell, using a fresh temporary folder as both its
 * runtime folder and its home, then points PULSE_SERVER at its unix socket and polls pactl until
 * the daemon answers. The destructor kills that daemon and removes the folder. Pactl and PlayTone
 * each run a command with PULSE_SERVER set to the socket: Pactl reads the command's output, and
 * PlayTone writes a generated stereo float sine into pacat.
 */
#include "tests/support/pulse/pulse-server.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace xo_test {
namespace {

std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

PulseServer::PulseServer(const std::string& sink, int rate) {
  // mkdtemp fills in the Xs in place, so templ must be a writable array; on failure dir_ stays
  // empty and the destructor does nothing.
  char templ[] = "/tmp/xo-pulse-XXXXXX";
  if (mkdtemp(templ) == nullptr) return;
  dir_ = templ;
  server_ = "unix:" + dir_ + "/pulse/native";
  // Both variables point at dir_, so this daemon keeps its socket and state in the private folder,
  // apart from any other daemon.
  const std::string env = "XDG_RUNTIME_DIR=" + Quote(dir_) + " HOME=" + Quote(dir_) + " ";
  // -D makes system return once the daemon has forked, -n skips the default script so only the two
  // loaded modules exist, and an idle time of -1 keeps it alive with no clients.
  const std::string command =
      env +
      "pulseaudio -D -n --exit-idle-time=-1 --log-level=error "
      "--load=" +
      Quote("module-null-sink sink_name=" + sink + " rate=" + std::to_string(rate)) +
      " --load=" + Quote("module-native-protocol-unix auth-anonymous=1") + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return;
  // Overwrites any existing value, so libpulse clients in this process reach this daemon.
  setenv("PULSE_SERVER", server_.c_str(), 1);
  // Up to 100 tries 50 ms apart (about 5 s); ok_ stays false if pactl never succeeds.
  for (int i = 0; i < 100 && !ok_; ++i) {
    ok_ = Pactl("info >/dev/null 2>&1") == 0;
    if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseServer::~PulseServer() {
  if (dir_.empty()) return;
  // -k with the same folder settings addresses the daemon that this folder's socket belongs to.
  const std::string kill =
      "XDG_RUNTIME_DIR=" + Quote(dir_) + " HOME=" + Quote(dir_) + " pulseaudio -k 2>/dev/null";
  if (std::system(kill.c_str()) != 0) {
    // Already gone, or never started: nothing more to stop.
  }
  const std::string remove = "rm -rf " + Quote(dir_);
  if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

int PulseServer::Pactl(const std::string& args, std::string* output) const {
  const std::string command = "PULSE_SERVER=" + Quote(server_) + " pactl " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n = 0;
  // Drained even when output is null, so pactl writes to its end instead of meeting a closed pipe.
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    if (output != nullptr) output->append(buffer, n);
  }
  const int status = pclose(pipe);
  // A pactl that did not exit normally reports -1, like a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PulseServer::PlayTone(const std::string& sink, int rate, double frequency,
                           double seconds) const {
  const std::string command = "PULSE_SERVER=" + Quote(server_) + " pacat --playback -d " +
                              Quote(sink) + " --rate=" + std::to_string(rate) +
                              " --channels=2 --format=float32le --latency-msec=250";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  // E.g. 2 s at 44100 Hz gives 88200 frames, so 176400 interleaved floats, left then right.
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<float> samples(frames * 2);
  const double kTwoPi = 6.283185307179586;
  for (size_t i = 0; i < frames; ++i) {
    const auto value =
        static_cast<float>(0.5 * std::sin(kTwoPi * frequency * static_cast<double>(i) / rate));
    samples[2 * i] = value;
    samples[2 * i + 1] = value;
  }
  const bool written =
      fwrite(samples.data(), sizeof(float), samples.size(), pipe) == samples.size();
  const int status = pclose(pipe);
  // pclose waits for pacat to exit; success needs every sample written and an exit status of 0.
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace xo_test
