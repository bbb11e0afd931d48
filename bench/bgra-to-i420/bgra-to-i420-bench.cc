// Time per picture of ConvertBGRAToI420 (and each of its kernels) against libyuv's ARGBToI420 at
// 720p, 1080p and 2160p, with the time ratios printed at the end. libyuv runs close to the memory
// bandwidth floor; the goal is a ratio of at most 1.1 at 1080p and 2160p.
//
// With XO_BENCH_SMOKE=1 (the ctest run) only 720p is measured, briefly.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/codec/bgra-to-i420-kernels.h"
#include "driver/codec/bgra-to-i420.h"

namespace {

struct Size {
  int width;
  int height;
};

std::string Label(Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// One source picture and one destination per size, shared by every contender so they all see
// the same memory.
struct Buffers {
  explicit Buffers(Size s) : size(s) {
    const size_t pixels = static_cast<size_t>(s.width) * static_cast<size_t>(s.height);
    src.resize(pixels * 4);
    std::mt19937 random(7);
    for (auto& b : src) b = static_cast<uint8_t>(random());
    y.resize(pixels);
    u.resize(pixels / 4);
    v.resize(pixels / 4);
  }
  Size size;
  std::vector<uint8_t> src, y, u, v;
};

enum class Contender { kOurs, kLibyuv, kKernel };

void Run(benchmark::State& state, Buffers* b, Contender contender, bgra_kernels::Kernel kernel) {
  const int w = b->size.width;
  const int h = b->size.height;
  for (auto _ : state) {
    int result = 0;
    switch (contender) {
      case Contender::kOurs:
        result = ConvertBGRAToI420(b->src.data(), w * 4, b->y.data(), w, b->u.data(), w / 2,
                                   b->v.data(), w / 2, w, h);
        break;
      case Contender::kLibyuv:
        result = libyuv::ARGBToI420(b->src.data(), w * 4, b->y.data(), w, b->u.data(), w / 2,
                                    b->v.data(), w / 2, w, h);
        break;
      case Contender::kKernel:
        result = bgra_kernels::Convert(kernel, b->src.data(), w * 4, b->y.data(), w, b->u.data(),
                                       w / 2, b->v.data(), w / 2, w, h);
        break;
    }
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
}

// Keeps the fastest repetition of every benchmark, by name, beside the console output. CPU time,
// not wall time: the conversion is single-threaded, and on a busy machine the time the process
// spends waiting for a core says nothing about the kernel.
class BestTimeReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double time = run.GetAdjustedCPUTime();
      auto it = best_.find(run.run_name.function_name);
      if (it == best_.end() || time < it->second) best_[run.run_name.function_name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the benchmark did not run.
  double Best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = std::getenv("XO_BENCH_SMOKE") != nullptr;
  std::vector<Size> sizes = {{1280, 720}};
  if (!smoke) {
    sizes.push_back({1920, 1080});
    sizes.push_back({3840, 2160});
  }
  std::vector<std::unique_ptr<Buffers>> buffers;
  const bgra_kernels::Kernel selected = bgra_kernels::Selected();
  for (Size size : sizes) {
    buffers.push_back(std::make_unique<Buffers>(size));
    Buffers* b = buffers.back().get();
    const std::string label = Label(size);
    benchmark::RegisterBenchmark(("ours/" + label).c_str(), Run, b, Contender::kOurs, selected)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("libyuv/" + label).c_str(), Run, b, Contender::kLibyuv, selected)
        ->Unit(benchmark::kMicrosecond);
    if (smoke) continue;
    for (bgra_kernels::Kernel k : {bgra_kernels::Kernel::kReference, bgra_kernels::Kernel::kSse2,
                                   bgra_kernels::Kernel::kAvx2, bgra_kernels::Kernel::kAvx512}) {
      if (k == selected || !bgra_kernels::IsSupported(k)) continue;
      benchmark::RegisterBenchmark((std::string(bgra_kernels::Name(k)) + "/" + label).c_str(), Run,
                                   b, Contender::kKernel, k)
          ->Unit(benchmark::kMicrosecond);
    }
  }

  // Repetitions in random order, so a slow spell of the machine does not fall on one contender;
  // the ratio uses each contender's fastest repetition. Command-line flags still override.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = smoke ? "--benchmark_repetitions=2" : "--benchmark_repetitions=7";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string min_time = smoke ? "--benchmark_min_time=0.01" : "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), min_time.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  BestTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\nBGRA to I420 against libyuv ARGBToI420, CPU time of the fastest repetition; "
      "ConvertBGRAToI420 "
      "uses the %s kernel (target: ratio <= 1.10 at 1080p and 2160p)\n",
      bgra_kernels::Name(selected));
  std::printf("%-10s %-10s %12s %12s %8s\n", "size", "kernel", "ours us", "libyuv us", "ratio");
  for (Size size : sizes) {
    const std::string label = Label(size);
    const double reference = reporter.Best("libyuv/" + label);
    if (reference <= 0) continue;
    for (bgra_kernels::Kernel k : {bgra_kernels::Kernel::kAvx512, bgra_kernels::Kernel::kAvx2,
                                   bgra_kernels::Kernel::kSse2, bgra_kernels::Kernel::kReference}) {
      const double ours = reporter.Best(
          (k == selected ? std::string("ours") : std::string(bgra_kernels::Name(k))) + "/" + label);
      if (ours <= 0) continue;
      std::printf("%-10s %-10s %12.1f %12.1f %8.3f\n", label.c_str(), bgra_kernels::Name(k), ours,
                  reference, ours / reference);
    }
  }
  return 0;
}
