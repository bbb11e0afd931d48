/*
 * Times three things at 1920x1080: copying a frame row by row between two surface textures,
 * composing into one surface texture at orientations 0 and 90, and reading back a frame stamp
 * drawn into a plain BGRA buffer. A reporter remembers the copy time and prints each compose time
 * as a multiple of it and as a share of a 60 Hz frame. A compose line is printed only if a copy
 * run was reported earlier in the same run.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/iddcx/host/compositor.h"
#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/stamp/frame-stamp.h"

namespace {

constexpr UINT kWidth = 1920;
constexpr UINT kHeight = 1080;

// The reference: copying one frame of the same size, row by row at the padded pitch.
void BM_CopyFrame(benchmark::State& state) {
  ID3D11Texture2D* a = iddhost::CreateSurfaceTexture(kWidth, kHeight);
  ID3D11Texture2D* b = iddhost::CreateSurfaceTexture(kWidth, kHeight);
  iddhost::TextureBits src = iddhost::GetTextureBits(a);
  iddhost::TextureBits dst = iddhost::GetTextureBits(b);
  for (auto _ : state) {
    for (UINT y = 0; y < kHeight; ++y) {
      // Each row moves kWidth * 4 bytes (7680 at 1920 wide), but the row starts step by each
      // texture's own pitch, which can be wider than that.
      std::memcpy(dst.data + static_cast<size_t>(y) * dst.pitch,
                  src.data + static_cast<size_t>(y) * src.pitch, kWidth * 4);
    }
    benchmark::DoNotOptimize(dst.data);
  }
  a->Release();
  b->Release();
}
BENCHMARK(BM_CopyFrame)->Unit(benchmark::kMillisecond);

void BM_Compose(benchmark::State& state) {
  const int orientation = static_cast<int>(state.range(0));
  ID3D11Texture2D* surface = iddhost::CreateSurfaceTexture(kWidth, kHeight);
  iddhost::TextureBits bits = iddhost::GetTextureBits(surface);
  iddhost::Compositor compositor;
  uint32_t frame = 0;
  for (auto _ : state) {
    compositor.Compose(bits, orientation, ++frame, framestamp::MonotonicMicros());
    benchmark::DoNotOptimize(bits.data);
  }
  surface->Release();
}
BENCHMARK(BM_Compose)->Arg(0)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_ReadStamp(benchmark::State& state) {
  std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4, 0);
  // The stamp is drawn once, outside the loop, so each iteration times only the read.
  framestamp::DrawFrameStamp(bgra.data(), kWidth * 4, kWidth, kHeight, 7, 7);
  for (auto _ : state) {
    auto stamp = framestamp::ReadFrameStampBgra(bgra.data(), kWidth * 4, kWidth, kHeight);
    benchmark::DoNotOptimize(stamp);
  }
}
BENCHMARK(BM_ReadStamp)->Unit(benchmark::kMicrosecond);

}  // namespace

// Prints compose time as a multiple of a plain frame copy, so the ratio means something on any
// machine.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  class RatioReporter final : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& run : runs) {
        const double per_iteration = run.GetAdjustedRealTime();
        const std::string name = run.benchmark_name();
        // rfind at position 0 is a prefix test, so it also matches names with an argument suffix,
        // such as BM_Compose/90.
        if (name.rfind("BM_CopyFrame", 0) == 0) copy_ = per_iteration;
        if (name.rfind("BM_Compose", 0) == 0 && copy_ > 0) {
          // Both benchmarks report in milliseconds, so dividing by 16.667 ms gives the share of
          // one 60 Hz frame; 4 ms prints 24.0%.
          std::printf("%s: %.1fx a frame copy (60 Hz budget used: %.1f%%)\n", name.c_str(),
                      per_iteration / copy_, per_iteration / 16.667 * 100.0);
        }
      }
    }

   private:
    double copy_ = 0;
  };
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
