// Frames per second of H264Encoder at 1080p for desktop-like content (windows of text, one of
// them scrolling, a moving pointer) and for full-motion content (a panning textured scene), and
// the wrapper's overhead against calling x264 directly with the same parameters on the same
// frames (goal: under 5%).
//
// With XO_BENCH_SMOKE=1 (the ctest run) the pictures are 320x180 and only a few are encoded.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/codec/h264-encoder-params.h"
#include "driver/codec/h264-encoder.h"

namespace {

struct Frame {
  std::vector<uint8_t> y, u, v;
};

struct Clip {
  int width = 0;
  int height = 0;
  std::vector<Frame> frames;
};

uint8_t Clamp(int value) { return static_cast<uint8_t>(std::min(255, std::max(0, value))); }

size_t At(int x, int y, int stride) {
  return static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x);
}

// A desktop: flat background, three windows with lines of glyph-like marks, the middle one
// scrolling by two lines' worth of pixels per frame, and a pointer crossing the screen.
Clip MakeDesktop(int width, int height, int count) {
  Clip clip{width, height, {}};
  std::mt19937 random(11);
  // A tall page of "text" that the scrolling window shows a slice of.
  const int page_w = width / 3;
  const int page_h = height * 4;
  std::vector<uint8_t> page(static_cast<size_t>(page_w) * static_cast<size_t>(page_h), 245);
  for (int line = 0; line + 14 < page_h; line += 18) {
    for (int x = 8; x + 8 < page_w; x += 9) {
      if (random() % 7 == 0) continue;  // spaces
      const uint32_t glyph = static_cast<uint32_t>(random());
      for (int gy = 0; gy < 12; ++gy) {
        for (int gx = 0; gx < 7; ++gx) {
          if ((glyph >> ((gy * 7 + gx) % 31)) & 1) page[At(x + gx, line + gy, page_w)] = 30;
        }
      }
    }
  }
  for (int f = 0; f < count; ++f) {
    Frame frame;
    frame.y.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 90);
    frame.u.assign(frame.y.size() / 4, 140);
    frame.v.assign(frame.y.size() / 4, 110);
    for (int w = 0; w < 3; ++w) {
      const int left = width / 24 + w * (width / 3);
      const int top = height / 10 + w * height / 12;
      const int scroll = (w == 1) ? (f * 4) % (page_h - height) : w * 300;
      for (int y = 0; y < height * 2 / 3; ++y) {
        for (int x = 0; x < page_w - width / 24; ++x) {
          frame.y[At(left + x, top + y, width)] =
              y < 24 ? 200 : page[At(x, (y + scroll) % page_h, page_w)];
        }
      }
    }
    const int px = (f * 23) % (width - 16);
    const int py = (f * 11) % (height - 24);
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 16 && x <= y; ++x) frame.y[At(px + x, py + y, width)] = 0;
    }
    clip.frames.push_back(std::move(frame));
  }
  return clip;
}

// Full motion: a textured scene (smooth shapes plus fine grain) panning diagonally, with light
// that changes from frame to frame, the way video or a game looks.
Clip MakeMotion(int width, int height, int count) {
  Clip clip{width, height, {}};
  std::mt19937 random(5);
  const int scene_w = width + 4 * count + 8;
  const int scene_h = height + 2 * count + 8;
  std::vector<uint8_t> scene(static_cast<size_t>(scene_w) * static_cast<size_t>(scene_h));
  for (int y = 0; y < scene_h; ++y) {
    for (int x = 0; x < scene_w; ++x) {
      const double shape = 60 * std::sin(x * 0.013) * std::cos(y * 0.021) +
                           40 * std::sin((x + y) * 0.047) + 25 * std::sin(x * 0.11 - y * 0.07);
      scene[At(x, y, scene_w)] =
          Clamp(128 + static_cast<int>(shape) + static_cast<int>(random() % 17) - 8);
    }
  }
  for (int f = 0; f < count; ++f) {
    Frame frame;
    frame.y.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    frame.u.resize(frame.y.size() / 4);
    frame.v.resize(frame.y.size() / 4);
    const int light = static_cast<int>(12 * std::sin(f * 0.2));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        frame.y[At(x, y, width)] = Clamp(scene[At(x + 4 * f, y + 2 * f, scene_w)] + light);
      }
    }
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        const uint8_t s = scene[At(2 * x + 4 * f, 2 * y + 2 * f, scene_w)];
        frame.u[At(x, y, width / 2)] = Clamp(128 + (s - 128) / 4);
        frame.v[At(x, y, width / 2)] = Clamp(128 - (s - 128) / 5 + light / 2);
      }
    }
    clip.frames.push_back(std::move(frame));
  }
  return clip;
}

// x264 driven directly, the way H264Encoder drives it but without the wrapper.
class RawX264 {
 public:
  RawX264(int width, int height) {
    x264_param_t param;
    if (MakeH264EncoderParams(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                              &param)) {
      encoder_ = x264_encoder_open(&param);
      x264_param_cleanup(&param);
    }
  }
  ~RawX264() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }
  RawX264(const RawX264&) = delete;
  RawX264& operator=(const RawX264&) = delete;

  bool ok() const { return encoder_ != nullptr; }

  int Encode(const Frame& frame, int width) {
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<uint8_t*>(frame.y.data());
    in.img.plane[1] = const_cast<uint8_t*>(frame.u.data());
    in.img.plane[2] = const_cast<uint8_t*>(frame.v.data());
    in.img.i_stride[0] = width;
    in.img.i_stride[1] = width / 2;
    in.img.i_stride[2] = width / 2;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    benchmark::DoNotOptimize(nals);
    return size;
  }

 private:
  x264_t* encoder_ = nullptr;
};

const Clip* g_desktop = nullptr;
const Clip* g_motion = nullptr;

// Frames per second of H264Encoder alone.
void EncodeFps(benchmark::State& state, const Clip* const* clip_ptr) {
  const Clip& clip = **clip_ptr;
  H264Encoder encoder;
  if (!encoder.Open(static_cast<uint32_t>(clip.width), static_cast<uint32_t>(clip.height))) {
    state.SkipWithError("encoder refused the size");
    return;
  }
  const uint32_t capacity = static_cast<uint32_t>(4 * clip.width * clip.height);
  std::vector<uint8_t> out(capacity);
  size_t i = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const Frame& f = clip.frames[i++ % clip.frames.size()];
    bytes += encoder.Encode(f.y.data(), clip.width, f.u.data(), clip.width / 2, f.v.data(),
                            clip.width / 2, out.data(), capacity);
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kB/frame"] =
      static_cast<double>(bytes) / 1000.0 / static_cast<double>(state.iterations());
}

// H264Encoder and raw x264 on the same frames, alternating frame by frame. Reports the median
// over frames of the ratio of their times: even two raw encoders differ by a few per cent in
// total from where their buffers happen to lie, so each pass also swaps which one is made first.
void Overhead(benchmark::State& state, const Clip* const* clip_ptr) {
  const Clip& clip = **clip_ptr;
  using Clock = std::chrono::steady_clock;
  double wrapper_s = 0;
  double raw_s = 0;
  std::vector<double> ratios;
  const uint32_t capacity = static_cast<uint32_t>(4 * clip.width * clip.height);
  std::vector<uint8_t> out(capacity);
  int pass = 0;
  for (auto _ : state) {
    // Fresh encoders per pass over the clip, so both start with an IDR picture.
    std::unique_ptr<H264Encoder> encoder;
    std::unique_ptr<RawX264> raw;
    if (pass++ % 2 == 0) {
      encoder = std::make_unique<H264Encoder>();
      raw = std::make_unique<RawX264>(clip.width, clip.height);
    } else {
      raw = std::make_unique<RawX264>(clip.width, clip.height);
      encoder = std::make_unique<H264Encoder>();
    }
    if (!encoder->Open(static_cast<uint32_t>(clip.width), static_cast<uint32_t>(clip.height)) ||
        !raw->ok()) {
      state.SkipWithError("encoder refused the size");
      return;
    }
    for (size_t i = 0; i < clip.frames.size(); ++i) {
      const Frame& f = clip.frames[i];
      double times[2] = {0, 0};  // wrapper, raw
      // Alternate which one goes first, so neither always meets the other's cache leftovers.
      for (int turn = 0; turn < 2; ++turn) {
        const bool wrapper_turn = (turn == 0) == (i % 2 == 0);
        const auto start = Clock::now();
        if (wrapper_turn) {
          benchmark::DoNotOptimize(encoder->Encode(f.y.data(), clip.width, f.u.data(),
                                                   clip.width / 2, f.v.data(), clip.width / 2,
                                                   out.data(), capacity));
        } else {
          benchmark::DoNotOptimize(raw->Encode(f, clip.width));
        }
        times[wrapper_turn ? 0 : 1] = std::chrono::duration<double>(Clock::now() - start).count();
      }
      wrapper_s += times[0];
      raw_s += times[1];
      if (times[1] > 0) ratios.push_back(times[0] / times[1]);
    }
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<ptrdiff_t>(ratios.size() / 2),
                   ratios.end());
  state.counters["wrapper_s"] = wrapper_s;
  state.counters["x264_s"] = raw_s;
  state.counters["overhead_%"] = 100.0 * (ratios[ratios.size() / 2] - 1.0);
}

// Keeps the counters of every benchmark, summed over its repetitions, by name.
class CounterReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto& counters = counters_[run.run_name.function_name];
      for (const auto& [name, counter] : run.counters) counters[name] += counter.value;
      counters["runs"] += 1;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Sum over repetitions; 0 when absent.
  double Sum(const std::string& bench, const std::string& counter) const {
    auto it = counters_.find(bench);
    if (it == counters_.end()) return 0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? 0 : c->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = std::getenv("XO_BENCH_SMOKE") != nullptr;
  const int width = smoke ? 320 : 1920;
  const int height = smoke ? 180 : 1080;
  const int frames = smoke ? 6 : 60;
  const Clip desktop = MakeDesktop(width, height, frames);
  const Clip motion = MakeMotion(width, height, frames);
  g_desktop = &desktop;
  g_motion = &motion;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);

  benchmark::RegisterBenchmark(("fps/desktop/" + size).c_str(), EncodeFps, &g_desktop)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("fps/motion/" + size).c_str(), EncodeFps, &g_motion)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("overhead/desktop/" + size).c_str(), Overhead, &g_desktop)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(smoke ? 1 : 6);
  benchmark::RegisterBenchmark(("overhead/motion/" + size).c_str(), Overhead, &g_motion)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(smoke ? 1 : 6);

  std::vector<char*> args(argv, argv + argc);
  std::string min_time = smoke ? "--benchmark_min_time=0.01" : "--benchmark_min_time=2";
  args.insert(args.begin() + 1, min_time.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nH264Encoder at %s (targets: overhead against raw x264 under 5%%)\n", size.c_str());
  std::printf("%-10s %10s %12s %12s\n", "content", "fps", "kB/frame", "overhead %");
  for (const char* content : {"desktop", "motion"}) {
    const std::string fps_name = std::string("fps/") + content + "/" + size;
    const std::string overhead_name = std::string("overhead/") + content + "/" + size;
    const double runs = reporter.Sum(fps_name, "runs");
    const double overhead_runs = reporter.Sum(overhead_name, "runs");
    if (runs <= 0 || overhead_runs <= 0) continue;
    std::printf("%-10s %10.1f %12.1f %12.2f\n", content, reporter.Sum(fps_name, "fps") / runs,
                reporter.Sum(fps_name, "kB/frame") / runs,
                reporter.Sum(overhead_name, "overhead_%") / overhead_runs);
  }
  return 0;
}
