// Composition-to-client latency of a whole session, and the frame rate the client gets.
//
// Starts the system as a user runs it: a private X display and sound server, the host program as
// a child process (it installs the driver and starts the driver host itself), and the reference
// client as the phone, asking for 1920x1080 at 60 Hz. Every composed frame carries the
// compositor's stamp (frame number and CLOCK_MONOTONIC time); the client notes when each video
// packet's last byte arrived, decodes it and reads the stamp back, so one clock measures the whole
// path: capture, conversion, encoding, the frame section and its pipe notice, the stream server
// and loopback TCP.
//
// Before the session it times, in this process and on the compositor's own pictures, the stages
// that can be taken apart: the composition that follows the stamp, the capture copy, BGRA to I420
// conversion, H.264 encoding and the pipe's notice (half of a notice/consumed round trip); after
// it, the stream server and loopback TCP on the session's mean frame size, with audio blocks
// between the frames as in a session. What the stamps measure beyond those is hand-offs between
// threads and processes, the frame section's copies and waiting. Each is printed in milliseconds
// and as a share of the median latency.
//
// It runs the session twice when it can: with the generated desktop (Xvfb), and with the X
// desktop as the source (a private Xorg with the dummy video driver; the driver host makes the
// monitor part of it), where an X client paints the stamp into the monitor's region at 60 Hz, so
// the stamp's time is when the picture changed on the desktop. The driver host notes when each
// frame passed its stages (XO_IDD_FRAME_TRACE), which takes "the rest" apart.
//
// Run it inside tests/support/netns/avahi-netns.sh: the host starts an avahi-daemon it finds
// stopped, which must only ever happen in a private network namespace. XO_APP_DIR names the
// program folder. With XO_BENCH_SMOKE=1 (the ctest run) the session is short and small, so CI
// only checks that the measurement works. The exit code says whether it could measure (77: no
// private namespace here, skipped), never whether a target was met.
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/pipe-ends.h"
#include "core/media-server/impl/xosp-server.h"
#include "driver/codec/bgra-to-i420.h"
#include "driver/codec/h264-encoder.h"
#include "driver/link/driver-link.h"
#include "driver/link/named-pipe-handle.h"
#include "platform/iddcx/host/compositor.h"
#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "platform/kx/packet-pool.h"
#include "platform/win32/pipe.h"
#include "platform/win32/sync.h"
#include "tests/driver/worker/h264-test-decoder.h"
#include "tests/support/pulse/pulse-server.h"
#include "tests/support/xorg/xorg-server.h"
#include "tests/support/xvfb/xvfb.h"
#include "tools/xosp-client/xosp-client.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>

namespace {

using xo_bench::DriverEnd;
using xo_bench::HostEnd;

using Clock = std::chrono::steady_clock;

struct Config {
  int width = 1920;
  int height = 1080;
  int fps = 60;
  double warmup_s = 2.0;  // frames received before this are not counted
  double measure_s = 20.0;
  int stage_frames = 120;  // pictures for the in-process stage timings
  int pipe_round_trips = 2000;
  int stream_packets = 300;
  double idle_s = 10.0;  // still desktop, client connected
};

Config MakeConfig() {
  Config config;
  if (std::getenv("XO_BENCH_SMOKE") != nullptr) {
    config.width = 640;
    config.height = 360;
    config.warmup_s = 0.5;
    config.measure_s = 2.0;
    config.stage_frames = 10;
    config.pipe_round_trips = 50;
    config.stream_packets = 30;
    config.idle_s = 1.0;
  }
  return config;
}

std::string AppDir() {
  const char* dir = std::getenv("XO_APP_DIR");
  return dir != nullptr ? dir : "";
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// A private temporary folder, removed with everything in it.
class TempDir final {
 public:
  explicit TempDir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// The stages timed in this process.

struct StageTimes {
  double compose_ms = 0;  // medians per frame
  double capture_ms = 0;
  double convert_ms = 0;
  double encode_ms = 0;
  double encoded_kb = 0;  // mean frame size
};

// The compositor's pictures (what the session's monitor shows), converted and encoded frame by
// frame as the driver's worker does.
std::optional<StageTimes> TimeCodecStages(const Config& config) {
  const auto width = static_cast<UINT>(config.width);
  const auto height = static_cast<UINT>(config.height);
  ID3D11Texture2D* surface = iddhost::CreateSurfaceTexture(width, height);
  if (surface == nullptr) return std::nullopt;
  const iddhost::TextureBits bits = iddhost::GetTextureBits(surface);
  iddhost::Compositor compositor;
  H264Encoder encoder;
  if (bits.data == nullptr || !encoder.Open(width, height)) {
    surface->Release();
    return std::nullopt;
  }
  const size_t luma = static_cast<size_t>(width) * height;
  std::vector<uint8_t> y(luma), u(luma / 4), v(luma / 4);
  const uint32_t capacity = static_cast<uint32_t>(4 * luma);
  std::vector<uint8_t> out(capacity);
  // The worker's copy of the acquired surface into its staging texture: a row-by-row copy.
  std::vector<uint8_t> staging(static_cast<size_t>(bits.pitch) * height);
  std::vector<double> compose_ms, capture_ms, convert_ms, encode_ms;
  double bytes = 0;
  const int w = config.width;
  for (int i = 0; i < config.stage_frames; ++i) {
    auto start = Clock::now();
    compositor.Compose(bits, 0, static_cast<uint32_t>(i + 1), framestamp::MonotonicMicros());
    compose_ms.push_back(MillisSince(start));
    start = Clock::now();
    for (UINT row = 0; row < height; ++row) {
      std::memcpy(staging.data() + static_cast<size_t>(row) * bits.pitch,
                  bits.data + static_cast<size_t>(row) * bits.pitch, static_cast<size_t>(w) * 4);
    }
    capture_ms.push_back(MillisSince(start));
    start = Clock::now();
    ConvertBGRAToI420(staging.data(), static_cast<int>(bits.pitch), y.data(), w, u.data(), w / 2,
                      v.data(), w / 2, w, config.height);
    convert_ms.push_back(MillisSince(start));
    start = Clock::now();
    const uint32_t size =
        encoder.Encode(y.data(), w, u.data(), w / 2, v.data(), w / 2, out.data(), capacity);
    encode_ms.push_back(MillisSince(start));
    bytes += size;
  }
  surface->Release();
  StageTimes times;
  times.compose_ms = Percentile(compose_ms, 0.5);
  times.capture_ms = Percentile(capture_ms, 0.5);
  times.convert_ms = Percentile(convert_ms, 0.5);
  times.encode_ms = Percentile(encode_ms, 0.5);
  times.encoded_kb = bytes / 1000.0 / config.stage_frames;
  return times;
}

// Median notice/consumed round trip over the driver link's pipe, in ms, with the same polling
// periods as the host's pipe thread (10 ms) and the driver's IO thread (1 ms).
std::optional<double> TimePipeRoundTrip(const Config& config) {
  TempDir root("xo-session-bench-pipe");
  if (!root.ok()) return std::nullopt;
  const char* previous = std::getenv("XO_PLATFORM_ROOT");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("XO_PLATFORM_ROOT", root.path().c_str(), 1);
  std::optional<double> result;
  {
    DriverEnd driver;
    if (driver.Listen()) {
      std::atomic<bool> stop{false};
      std::thread host_thread([&] {
        HostEnd host;
        if (!host.Connect()) return;
        while (!stop.load(std::memory_order_relaxed) && host.IsOpen()) host.WaitIO(10);
      });
      if (driver.WaitConnected()) {
        std::vector<double> samples;
        const auto notice = xo::EncodeFrameReadyNotice(xo::FrameReadyNotice{5000});
        for (int i = 0; i < config.pipe_round_trips && driver.IsOpen(); ++i) {
          const int before = driver.consumed;
          const auto start = Clock::now();
          driver.Send(notice.data(), notice.size());
          const auto deadline = start + std::chrono::seconds(2);
          while (driver.consumed == before && driver.IsOpen() && Clock::now() < deadline) {
            driver.WaitIO(1);
          }
          if (driver.consumed == before) break;
          samples.push_back(MillisSince(start));
        }
        if (!samples.empty()) result = Percentile(samples, 0.5);
      }
      stop = true;
      host_thread.join();
      driver.Close();
    }
  }
  if (previous != nullptr) {
    setenv("XO_PLATFORM_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("XO_PLATFORM_ROOT");
  }
  return result;
}

// Median time from pushing one frame of `bytes` into a stream server of this process to the
// reference client having read it whole over loopback, in ms. As in a session, frames come at the
// frame rate and audio blocks (10 ms of 48000 Hz stereo) go out on the same connection between
// them: small packets in flight change how long a frame waits in the sockets.
std::optional<double> TimeStreamServer(const Config& config, size_t bytes) {
  pp::Abstract_PacketPool* pool = pp::create_pktpool(64u << 20);
  if (pool == nullptr) return std::nullopt;
  std::optional<double> result;
  {
    std::unique_ptr<media_server::XoSPServer> server;
    std::mt19937 random(static_cast<unsigned>(framestamp::MonotonicMicros()));
    uint16_t port = 0;
    for (int i = 0; i < 50 && port == 0; ++i) {
      const auto candidate = static_cast<uint16_t>(20000 + random() % 40000);
      server = media_server::CreateXoSPServer(pool, nullptr);
      if (server->Start(candidate)) port = candidate;
    }
    xosp_client::XoSPClient client;
    std::optional<xosp_client::HelloReply> hello;
    if (port != 0 && client.ConnectCommand("127.0.0.1", port)) {
      hello = client.Hello("latency bench", config.width, config.height, config.fps);
    }
    if (hello && client.ConnectStream("127.0.0.1", hello->port) && client.PresentKey(hello->key)) {
      std::atomic<bool> stop{false};
      // The pusher: a video frame carrying its push time every frame period, audio every 10 ms.
      std::thread pusher([&] {
        std::string frame(std::max<size_t>(bytes, 16), '\x33');
        const std::vector<char> pcm(480 * 4, 0);
        const auto period = std::chrono::microseconds(1000000 / config.fps);
        auto next_video = Clock::now();
        auto next_audio = Clock::now();
        for (int pushed = 0; pushed < config.stream_packets && !stop;) {
          const auto now = Clock::now();
          if (now >= next_audio) {
            server->PushAudioPacket(server->OpenSessionId(), pcm.data(), 480);
            next_audio += std::chrono::milliseconds(10);
          }
          if (now >= next_video) {
            const uint64_t t = framestamp::MonotonicMicros();
            std::memcpy(frame.data(), &t, sizeof(t));
            server->PushH264Packet(server->OpenSessionId(), frame.data(), static_cast<int>(frame.size()));
            next_video += period;
            ++pushed;
          }
          std::this_thread::sleep_until(std::min(next_audio, next_video));
        }
      });
      std::vector<double> samples;
      while (static_cast<int>(samples.size()) < config.stream_packets) {
        xosp_client::StreamPacket packet;
        if (client.ReadPacket(5000, &packet) != xosp_client::ReadStatus::kOk) break;
        const uint64_t now = framestamp::MonotonicMicros();
        if (packet.type != 1 || packet.payload.size() < sizeof(uint64_t)) continue;
        uint64_t pushed_us = 0;
        std::memcpy(&pushed_us, packet.payload.data(), sizeof(pushed_us));
        samples.push_back(static_cast<double>(now - pushed_us) / 1000.0);
      }
      stop = true;
      pusher.join();
      if (!samples.empty()) result = Percentile(samples, 0.5);
    }
    server.reset();
  }
  pp::destroy_pktpool(&pool);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The session.

// The host program as a child process. A thread keeps reading its standard output, so the host
// never blocks on a full pipe, and remembers it for WaitFor.
class HostProcess final {
 public:
  HostProcess() = default;
  ~HostProcess() { Stop(); }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool Start(const std::vector<std::string>& env) {
    int out[2];
    if (pipe(out) != 0) return false;
    const std::string program = AppDir() + "/XoExtendScreen";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return false;
    }
    out_ = out[0];
    reader_ = std::thread([this] { ReadOutput(); });
    return true;
  }

  // The first match of `pattern` in what the host printed since the last match, or nothing by
  // the deadline.
  std::optional<std::smatch> WaitFor(const std::regex& pattern, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::smatch match;
      if (std::regex_search(unread_, match, pattern)) {
        matched_ = unread_;
        unread_ = match.suffix();
        std::regex_search(matched_, match, pattern);
        return match;
      }
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (std::regex_search(unread_, match, pattern)) continue;
        return std::nullopt;
      }
    }
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();  // the pipe ends with the process
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  void ReadOutput() {
    char buffer[1024];
    for (;;) {
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      unread_.append(buffer, static_cast<size_t>(n));
      if (unread_.size() > (1u << 20)) unread_.erase(0, unread_.size() - (1u << 16));
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string unread_;
  std::string matched_;
  bool eof_ = false;
};

struct Arrival {
  uint64_t received_us = 0;  // CLOCK_MONOTONIC when the packet's last byte had been read
  std::string payload;
};

// Reads the stream (and drains the command connection's notices) on its own thread, so a packet's
// arrival time never waits for the decoding of the one before it.
class Receiver final {
 public:
  explicit Receiver(xosp_client::XoSPClient* client)
      : client_(client), thread_([this] { Run(); }) {}
  ~Receiver() {
    stop_ = true;
    thread_.join();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The next video packet, or nothing within the time (or once the connection failed).
  std::optional<Arrival> Next(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [this] { return !queue_.empty() || failed_; });
    if (queue_.empty()) return std::nullopt;
    Arrival arrival = std::move(queue_.front());
    queue_.pop_front();
    return arrival;
  }

  bool failed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }
  int audio_packets() const { return audio_packets_.load(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd fds[2] = {{client_->stream_fd(), POLLIN, 0}, {client_->command_fd(), POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      bool ok = true;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        xosp_client::StreamPacket packet;
        ok = client_->ReadPacket(5000, &packet) == xosp_client::ReadStatus::kOk;
        const uint64_t now = framestamp::MonotonicMicros();
        if (ok && packet.type == 1) {
          std::lock_guard<std::mutex> lock(mu_);
          queue_.push_back({now, std::move(packet.payload)});
          cv_.notify_one();
        } else if (ok && packet.type == 2) {
          ++audio_packets_;
        }
      }
      if (ok && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Json::Value message;
        ok = client_->ReadMessage(5000, &message) == xosp_client::ReadStatus::kOk;
      }
      if (!ok) {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
        cv_.notify_all();
        return;
      }
    }
  }

  xosp_client::XoSPClient* const client_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Arrival> queue_;
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> audio_packets_{0};
  std::thread thread_;  // last: starts once the rest is built
};

struct SessionResult {
  std::vector<double> latency_ms;  // of the frames received in the measured window
  int packets = 0;                 // video packets received in the window
  int undecoded = 0;               // of those, no picture or no stamp
  int skipped = 0;  // composed frames that never reached the client (gaps in the frame numbers)
  int decoded_width = 0;
  int decoded_height = 0;
  int audio_packets = 0;
  double payload_bytes = 0;  // mean video packet payload in the window
  double window_s = 0;
};

// Runs the client side of one session against a host listening on `port`.
// Runs the client side of one session against a host listening on `port`; `before_bye` runs while
// the session is still open, after the measured window.
std::optional<SessionResult> RunSession(const Config& config, uint16_t port,
                                        const std::function<void()>& before_bye = nullptr) {
  xosp_client::XoSPClient client;
  if (!client.ConnectCommand("127.0.0.1", port)) return std::nullopt;
  const auto hello = client.Hello("latency bench", config.width, config.height, config.fps);
  if (!hello || hello->status != 0) {
    std::fprintf(stderr, "session-latency: the host refused the hello\n");
    return std::nullopt;
  }
  if (!client.ConnectStream("127.0.0.1", hello->port) || !client.PresentKey(hello->key)) {
    return std::nullopt;
  }
  xo::test::H264TestDecoder decoder;
  if (!decoder.ok()) return std::nullopt;

  SessionResult result;
  {
    Receiver receiver(&client);
    const uint64_t connected_us = framestamp::MonotonicMicros();
    const auto window_start = connected_us + static_cast<uint64_t>(config.warmup_s * 1e6);
    const auto window_end = window_start + static_cast<uint64_t>(config.measure_s * 1e6);
    std::optional<uint32_t> last_frame;
    // Arrivals are timed by the receiver, so the decoding here may lag behind without changing
    // a figure; it only has to catch up with the window's last packet.
    const uint64_t hard_end = window_end + 10000000;
    while (framestamp::MonotonicMicros() < hard_end) {
      const auto arrival = receiver.Next(200);
      if (!arrival) {
        if (receiver.failed() || framestamp::MonotonicMicros() > window_end + 1000000) break;
        continue;
      }
      // Every packet is decoded, in the window or not: each P picture needs the ones before.
      xo::test::DecodedPicture picture;
      const bool decoded = decoder.Decode(reinterpret_cast<const uint8_t*>(arrival->payload.data()),
                                          arrival->payload.size(), &picture);
      if (arrival->received_us < window_start) continue;
      if (arrival->received_us >= window_end) break;
      ++result.packets;
      result.payload_bytes += static_cast<double>(arrival->payload.size());
      std::optional<framestamp::FrameStamp> stamp;
      if (decoded) {
        stamp = framestamp::ReadFrameStampLuma(picture.luma.data(), picture.width, picture.width,
                                               picture.height);
        result.decoded_width = picture.width;
        result.decoded_height = picture.height;
      }
      if (!stamp) {
        ++result.undecoded;
        continue;
      }
      // A new swap chain numbers its frames from the start again.
      if (last_frame && stamp->frame_number > *last_frame) {
        result.skipped += static_cast<int>(stamp->frame_number - *last_frame - 1);
      }
      last_frame = stamp->frame_number;
      result.latency_ms.push_back(
          (static_cast<double>(arrival->received_us) - static_cast<double>(stamp->timestamp_us)) /
          1000.0);
    }
    if (result.packets > 0) result.payload_bytes /= result.packets;
    result.audio_packets = receiver.audio_packets();
    result.window_s = config.measure_s;
    if (before_bye) before_bye();
  }
  client.SendRequest(2);  // bye
  client.WaitCommandClosed(2000);
  return result;
}

// An X client that paints the stamp into the virtual monitor's region at the frame rate, once the
// driver host has made the monitor part of the desktop (the screen grew right of the primary).
// Only the stamp's blocks change, so each frame is a small change, as typing is.
class StampPainter final {
 public:
  StampPainter(const std::string& display, const Config& config)
      : display_(display), config_(config), thread_([this] { Run(); }) {}
  ~StampPainter() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  StampPainter(const StampPainter&) = delete;
  StampPainter& operator=(const StampPainter&) = delete;

  // When each frame was painted (CLOCK_MONOTONIC microseconds), in order.
  std::vector<uint64_t> paint_times() const {
    std::lock_guard<std::mutex> lock(mu_);
    return paint_times_;
  }

 private:
  void Run() {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (dpy == nullptr) return;
    const Window root = DefaultRootWindow(dpy);
    constexpr int primary_width = 1920;  // scripts/xorg-dummy.conf's screen
    for (;;) {
      Window ignored = 0;
      int x = 0, y = 0;
      unsigned w = 0, h = 0, border = 0, depth = 0;
      XGetGeometry(dpy, root, &ignored, &x, &y, &w, &h, &border, &depth);
      if (static_cast<int>(w) > primary_width) break;
      if (stop_) {
        XCloseDisplay(dpy);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x606060;
    const Window window =
        XCreateWindow(dpy, root, primary_width, 0, static_cast<unsigned>(config_.width),
                      static_cast<unsigned>(config_.height), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(dpy, window);
    GC gc = XCreateGC(dpy, window, 0, nullptr);
    XSync(dpy, False);
    const auto period = std::chrono::microseconds(1000000 / config_.fps);
    auto next = Clock::now();
    std::vector<XRectangle> ones, zeros;
    for (uint32_t frame = 1; !stop_; ++frame) {
      ones.clear();
      zeros.clear();
      const uint64_t painted = framestamp::MonotonicMicros();
      framestamp::ForEachFrameStampBlock(
          config_.width, config_.height, frame, painted, [&](int x, int y, int size, bool one) {
            (one ? ones : zeros)
                .push_back({static_cast<short>(x), static_cast<short>(y),
                            static_cast<unsigned short>(size), static_cast<unsigned short>(size)});
          });
      XSetForeground(dpy, gc, 0xFFFFFF);
      XFillRectangles(dpy, window, gc, ones.data(), static_cast<int>(ones.size()));
      XSetForeground(dpy, gc, 0x000000);
      XFillRectangles(dpy, window, gc, zeros.data(), static_cast<int>(zeros.size()));
      XFlush(dpy);
      {
        std::lock_guard<std::mutex> lock(mu_);
        paint_times_.push_back(painted);
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, window);
    XCloseDisplay(dpy);
  }

  const std::string display_;
  const Config config_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<uint64_t> paint_times_;
  std::thread thread_;  // last: starts once the rest is built
};

// Medians of the driver host's stages, from its frame trace, in ms.
struct DriverHostStages {
  int frames = 0;
  double paint_to_change = -1;  // X source: the X server and its damage report (-1: unknown)
  double change_to_composed = 0;
  double composed_to_acquired = 0;
  double acquired_to_finished = 0;
};

std::optional<DriverHostStages> ReadFrameTrace(const std::string& path,
                                               const std::vector<uint64_t>& paint_times) {
  std::ifstream in(path);
  std::vector<double> paint, compose, acquire, finish;
  unsigned long long frame = 0, changed = 0, composed = 0, acquired = 0, finished = 0;
  while (in >> frame >> changed >> composed >> acquired >> finished) {
    if (changed == 0 || composed < changed || acquired < composed || finished < acquired) continue;
    compose.push_back(static_cast<double>(composed - changed) / 1000.0);
    acquire.push_back(static_cast<double>(acquired - composed) / 1000.0);
    finish.push_back(static_cast<double>(finished - acquired) / 1000.0);
    // The paint a change belongs to: the last one before it was seen.
    auto after = std::upper_bound(paint_times.begin(), paint_times.end(), changed);
    if (after != paint_times.begin()) {
      paint.push_back(static_cast<double>(changed - *(after - 1)) / 1000.0);
    }
  }
  if (compose.empty()) return std::nullopt;
  DriverHostStages stages;
  stages.frames = static_cast<int>(compose.size());
  if (!paint.empty()) stages.paint_to_change = Percentile(paint, 0.5);
  stages.change_to_composed = Percentile(compose, 0.5);
  stages.composed_to_acquired = Percentile(acquire, 0.5);
  stages.acquired_to_finished = Percentile(finish, 0.5);
  return stages;
}

// CPU time (user and system) a process has used so far, in seconds; -1 when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The share of one core the driver host and the host program use while the desktop is still and
// a client stays connected.
struct IdleLoad {
  double driver_host = -1;  // % of one core
  double host = -1;
};

struct SystemRun {
  SessionResult session;
  std::optional<DriverHostStages> driver_host;
  std::optional<IdleLoad> idle;
  int painted = 0;  // X source: paints of the X client in the whole session
};

// The private display, sound server, folders and host program of one run. `x_source`: a private
// Xorg whose desktop holds the monitor, painted by a StampPainter; otherwise Xvfb and the generated
// desktop.
std::optional<SystemRun> RunSystem(const Config& config, bool x_source) {
  if (AppDir().empty()) {
    std::fprintf(stderr, "session-latency: XO_APP_DIR must name the program folder\n");
    return std::nullopt;
  }
  if (std::getenv("XO_AVAHI_NETNS") == nullptr) {
    std::fprintf(stderr,
                 "session-latency: run inside tests/support/netns/avahi-netns.sh (the host may "
                 "start an avahi-daemon)\n");
    return std::nullopt;
  }
  std::unique_ptr<xo_test::Xvfb> xvfb;
  std::unique_ptr<xo_test::XorgServer> xorg;
  std::string display;
  if (x_source) {
    xorg = std::make_unique<xo_test::XorgServer>();
    if (!xorg->ok()) {
      std::printf("session-latency: no X desktop source measured: %s\n", xorg->why().c_str());
      return std::nullopt;
    }
    display = xorg->name();
  } else {
    xvfb = std::make_unique<xo_test::Xvfb>("1920x1080x24");
    display = xvfb->ok() ? xvfb->name() : "";
  }
  xo_test::PulseServer pulse("xobench", 44100);
  TempDir dir("xo-session-bench");
  if (display.empty() || !pulse.ok() || !dir.ok()) {
    std::fprintf(stderr, "session-latency: no private X display, sound server or folder\n");
    return std::nullopt;
  }
  // Not a first run: no update notice and no driver self-test; no question before the session
  // (nobody answers it here).
  mkdir((dir.path() + "/config").c_str(), 0700);
  std::ofstream(dir.path() + "/config/settings.json")
      << R"({"1.1.0":"0","device_invalid":"0","broadcast_servre":"1","device_name":"Bench PC",)"
      << R"("ask_before_connect":"0"})";
  const std::string trace = dir.path() + "/frame-trace";
  const std::vector<std::string> env = {"XO_PLATFORM_ROOT=" + dir.path() + "/root",
                                        "XO_CONFIG_DIR=" + dir.path() + "/config",
                                        "DISPLAY=" + display,
                                        "QT_QPA_PLATFORM=offscreen",
                                        "PULSE_SERVER=" + pulse.server(),
                                        "XDG_RUNTIME_DIR=" + dir.path(),
                                        "XO_IDD_FRAME_TRACE=" + trace};
  std::optional<SystemRun> result;
  std::vector<uint64_t> paint_times;
  {
    HostProcess host;
    if (host.Start(env)) {
      const auto listening = host.WaitFor(std::regex("listening on [^:]*:(\\d+)"), 30000);
      if (listening) {
        std::unique_ptr<StampPainter> painter;
        if (x_source) painter = std::make_unique<StampPainter>(display, config);
        std::optional<IdleLoad> idle;
        auto measure_idle = [&] {
          painter->Stop();
          paint_times = painter->paint_times();
          pid_t driver_host = 0;
          std::ifstream(dir.path() + "/root/control/iddhost.lock") >> driver_host;
          if (driver_host <= 0) return;
          // The last frames go through first; then nothing changes on the desktop.
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          const double seconds = config.idle_s;
          const double driver_before = CpuSeconds(driver_host),
                       host_before = CpuSeconds(host.pid());
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          IdleLoad load;
          load.driver_host = 100.0 * (CpuSeconds(driver_host) - driver_before) / seconds;
          load.host = 100.0 * (CpuSeconds(host.pid()) - host_before) / seconds;
          idle = load;
        };
        auto session = RunSession(config, static_cast<uint16_t>(std::stoi((*listening)[1].str())),
                                  x_source ? std::function<void()>(measure_idle) : nullptr);
        if (session) result = SystemRun{std::move(*session), std::nullopt, idle};
      } else {
        std::fprintf(stderr, "session-latency: the host never listened\n");
      }
    }
  }
  const std::string quit = "XO_PLATFORM_ROOT='" + dir.path() + "/root' '" + AppDir() +
                           "/driver/" XO_DRIVER_ARCH "/xo-idd-host' --quit >/dev/null 2>&1";
  if (std::system(quit.c_str()) != 0) {
    std::fprintf(stderr, "session-latency: could not stop the driver host\n");
  }
  // The driver host writes a swap chain's trace when it ends: it has stopped now.
  if (result) {
    result->driver_host = ReadFrameTrace(trace, paint_times);
    result->painted = static_cast<int>(paint_times.size());
  }
  return result;
}

void PrintShare(const char* what, double ms, double p50) {
  std::printf("  %-52s %7.2f ms  %5.1f %%\n", what, ms, p50 > 0 ? 100.0 * ms / p50 : 0.0);
}

// Prints one session's figures and the shares of its stages.
// `generated_p50`: the generated desktop's median in the same run, for the X desktop's session.
void PrintSession(const char* source, const Config& config, const SystemRun& run,
                  const StageTimes& stages, double pipe_round_trip, double stream_ms,
                  double load_before, double load_after, std::optional<double> generated_p50) {
  const SessionResult& s = run.session;
  const double p50 = Percentile(s.latency_ms, 0.5);
  const double p95 = Percentile(s.latency_ms, 0.95);
  const double max = *std::max_element(s.latency_ms.begin(), s.latency_ms.end());
  const double fps = s.packets / s.window_s;
  const double delivered = static_cast<double>(s.latency_ms.size());
  const double composed = delivered + s.skipped;
  const double pipe_ms = pipe_round_trip / 2;

  std::printf(
      "\nSession with %s at %dx%d, %d Hz asked, %.1f s measured after %.1f s of warm-up "
      "(1-minute load average %.1f before, %.1f after, on %ld CPUs)\n",
      source, config.width, config.height, config.fps, s.window_s, config.warmup_s, load_before,
      load_after, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "frames received   %d (%.1f fps, %.1f %% of %d Hz), %d without a readable stamp; "
      "decoded %dx%d; %d audio packets\n",
      s.packets, fps, 100.0 * fps / config.fps, config.fps, s.undecoded, s.decoded_width,
      s.decoded_height, s.audio_packets);
  std::printf("frames composed   %.0f in the window, %.1f %% of them delivered\n", composed,
              composed > 0 ? 100.0 * delivered / composed : 0.0);
  std::printf("latency           p50 %.2f ms, p95 %.2f ms, max %.2f ms (composition to client)\n",
              p50, p95, max);
  std::printf(
      "stages (medians; codec stages timed alone in this process on the compositor's pictures, "
      "%.1f kB per encoded frame; %.1f kB per frame in the session):\n",
      stages.encoded_kb, s.payload_bytes / 1000.0);
  double known = 0;
  const char* biggest = "";
  double biggest_ms = -1;
  auto share = [&](const char* what, double ms) {
    PrintShare(what, ms, p50);
    known += ms;
    if (ms > biggest_ms) {
      biggest_ms = ms;
      biggest = what;
    }
  };
  if (run.driver_host) {
    std::printf("frames presented  %d by the driver host in the whole session",
                run.driver_host->frames);
    // A few more frames than paints: the region before the first paint, the painter's window
    // appearing.
    if (run.painted > 0) std::printf(", for %d paints of the X client", run.painted);
    std::printf("\n");
  }
  if (run.driver_host) {
    const DriverHostStages& d = *run.driver_host;
    if (d.paint_to_change >= 0)
      share("X server: paint to damage seen by the driver host", d.paint_to_change);
    share(d.paint_to_change >= 0 ? "capture: damage seen to frame presented"
                                 : "composition of the generated desktop",
          d.change_to_composed);
    share("hand-off: presented to acquired by the worker", d.composed_to_acquired);
    share("worker: acquired to finished (staging copy)", d.acquired_to_finished);
  } else {
    share("composition after the stamp", stages.compose_ms);
    share("capture copy of the surface", stages.capture_ms);
  }
  share("conversion BGRA to I420", stages.convert_ms);
  share("encoding H.264", stages.encode_ms);
  share("pipe notice (half the median round trip)", pipe_ms);
  share("stream server and loopback TCP, with audio", stream_ms);
  const double rest_ms = p50 - known;
  PrintShare("the rest: waits for a ready host, section copies", rest_ms, p50);
  if (rest_ms > biggest_ms) biggest = "the rest";
  std::printf("biggest stage     %s\n", biggest);
  if (run.idle) {
    std::printf(
        "still desktop     %.2f %% of one core for the driver host (its 1 ms poll while a host "
        "is connected), %.2f %% for the host, over %.0f s with the client connected\n",
        run.idle->driver_host, run.idle->host, config.idle_s);
  }
  // Goals, as ratios to the bound (at most 1 meets it; fps at least 1).
  auto verdict = [](bool met) { return met ? "met" : "missed"; };
  const double min_fps = config.fps - 0.5;
  std::printf(
      "targets           p50 <= 6 ms: %s (%.2f); p95 <= 10 ms: %s (%.2f); >= %.1f fps: %s "
      "(%.3f)\n",
      verdict(p50 <= 6.0), p50 / 6.0, verdict(p95 <= 10.0), p95 / 10.0, min_fps,
      verdict(fps >= min_fps), fps / min_fps);
  if (generated_p50 && *generated_p50 > 0) {
    std::printf("                  p50 no worse than the generated desktop's: %s (%.2f)\n",
                verdict(p50 <= *generated_p50), p50 / *generated_p50);
  }
  if (run.idle) {
    std::printf("                  still desktop, host under 0.5 %% of a core: %s (%.2f)\n",
                verdict(run.idle->host < 0.5), run.idle->host / 0.5);
  }
}

}  // namespace

int main() {
  if (const char* why = std::getenv("XO_AVAHI_SKIP")) {
    std::printf("session-latency: skipped, no private network namespace: %s\n", why);
    return 77;
  }
  const Config config = MakeConfig();
  const auto stages = TimeCodecStages(config);
  const auto pipe_round_trip = TimePipeRoundTrip(config);
  if (!stages || !pipe_round_trip) {
    std::fprintf(stderr, "session-latency: could not time the %s\n",
                 !stages ? "conversion and encoding" : "pipe");
    return 1;
  }
  // The generated desktop first (the figure earlier runs compare with), then the X desktop.
  std::optional<double> generated_p50;
  for (const bool x_source : {false, true}) {
    double load_before[1] = {0};
    getloadavg(load_before, 1);
    const auto run = RunSystem(config, x_source);
    double load_after[1] = {0};
    getloadavg(load_after, 1);
    if (x_source && !run) continue;  // no Xorg here: said by RunSystem
    if (!run || run->session.latency_ms.empty()) {
      std::fprintf(stderr, "session-latency: no stamped frame reached the client (%s)\n",
                   x_source ? "X desktop" : "generated desktop");
      return 1;
    }
    // The session's own frame size, so the stream server is timed on what it really carried.
    const auto stream_ms =
        TimeStreamServer(config, static_cast<size_t>(run->session.payload_bytes));
    if (!stream_ms) {
      std::fprintf(stderr, "session-latency: could not time the stream server\n");
      return 1;
    }
    PrintSession(x_source ? "the X desktop as the source (Xorg, dummy video driver)"
                          : "the generated desktop (Xvfb)",
                 config, *run, *stages, *pipe_round_trip, *stream_ms, load_before[0], load_after[0],
                 x_source ? generated_p50 : std::nullopt);
    if (!x_source) generated_p50 = Percentile(run->session.latency_ms, 0.5);
  }
  return 0;
}
