// Cost of taking and returning a packet-pool node against a plain aligned_alloc/free of the same
// size, for an audio-sized packet (4 KiB), a typical P-frame (64 KiB) and a key frame (1 MiB),
// from one thread and from four. Prints the time ratio pool/malloc per case at the end. The free
// lists should keep one thread well below 1.0; with four threads on one pool its single lock
// brings the ratio near 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/kx/packet-pool.h"

namespace {

pp::Abstract_PacketPool* SharedPool() {
  static pp::Abstract_PacketPool* pool = pp::create_pktpool(std::size_t{256} << 20);
  return pool;
}

void BM_PoolNode(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  pp::Abstract_PacketPool* pool = SharedPool();
  for (auto _ : state) {
    pp::FLMemNode* node = pool->alloc(bytes);
    if (node == nullptr) {
      state.SkipWithError("pool refused");
      break;
    }
    node->data[0] = 1;
    node->data[bytes - 1] = 2;
    benchmark::DoNotOptimize(node->data);
    pp::release_pnode(&node);
  }
}

void BM_AlignedMalloc(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto* data = static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    data[0] = 1;
    data[bytes - 1] = 2;
    benchmark::DoNotOptimize(data);
    std::free(data);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const double ns = run.GetAdjustedRealTime();
      const std::size_t slash = name.find('/');
      const std::string args = slash == std::string::npos ? name : name.substr(slash + 1);
      if (name.rfind("BM_PoolNode", 0) == 0) pool_[args] = ns;
      if (name.rfind("BM_AlignedMalloc", 0) == 0) malloc_[args] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\npool/malloc time ratio (lower is better)\n");
    for (const auto& [args, pool_ns] : pool_) {
      const auto it = malloc_.find(args);
      if (it == malloc_.end() || it->second <= 0) continue;
      std::printf("  %-28s %.2f\n", args.c_str(), pool_ns / it->second);
    }
  }

 private:
  std::map<std::string, double> pool_;
  std::map<std::string, double> malloc_;
};

void Sizes(benchmark::internal::Benchmark* b) {
  if (std::getenv("XO_BENCH_SMOKE") != nullptr) {
    b->Arg(64 << 10);
    return;
  }
  b->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
}

BENCHMARK(BM_PoolNode)->Apply(Sizes)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AlignedMalloc)->Apply(Sizes)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
