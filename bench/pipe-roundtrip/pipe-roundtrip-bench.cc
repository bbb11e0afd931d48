// The driver link's notice/consumed round trip over the pipe: the driver side sends a
// FrameReadyNotice, the host side (its own thread, polling as the host's pipe thread does)
// answers with a FrameConsumedCommand, and the driver side times until the answer is delivered.
// Reference: the same two 4-byte messages ping-ponged over a bare socketpair with blocking I/O.
// Prints p50 and p99 in microseconds and their ratio to the reference.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/pipe-ends.h"
#include "driver/link/driver-link.h"
#include "driver/link/named-pipe-handle.h"
#include "platform/win32/pipe.h"
#include "platform/win32/sync.h"

namespace {

using xo_bench::DriverEnd;
using xo_bench::HostEnd;

using Clock = std::chrono::steady_clock;

// As the host's pipe thread and the driver's IO thread poll.
constexpr int kHostPollMs = 10;
constexpr int kDriverPollMs = 1;

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

Percentiles g_pipe;
Percentiles g_reference;

int Samples() { return std::getenv("XO_BENCH_SMOKE") != nullptr ? 200 : 20000; }

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the samples by value because it sorts them. p50 is the element at index size/2 and p99 the
// one at size*99/100, clamped to the last index: 20000 samples give indices 10000 and 19800, 200
// give 100 and 198, and a single sample gives index 0 for both. With no samples both stay zero.
Percentiles Summarise(std::vector<double> samples) {
  Percentiles result;
  if (samples.empty()) return result;
  std::sort(samples.begin(), samples.end());
  result.p50_us = samples[samples.size() / 2];
  result.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return result;
}

// nftw callback. With FTW_DEPTH each folder is visited after its contents, so remove() finds it
// already empty; FTW_PHYS makes the walk remove links rather than follow them.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// A private platform root for the run.
class BenchRoot {
 public:
  BenchRoot() {
    char pattern[] = "/tmp/xo-pipe-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
    // XO_PLATFORM_ROOT is set here, so a BenchRoot must be built before any DriverEnd or HostEnd
    // that should use the private folder.
    setenv("XO_PLATFORM_ROOT", path_.c_str(), 1);
  }
  ~BenchRoot() {
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

 private:
  std::string path_;
};

void BM_PipeNoticeConsumedRoundTrip(benchmark::State& state) {
  // Declared first so it is destroyed last, after the driver end and the host thread are gone.
  BenchRoot root;
  DriverEnd driver;
  if (!driver.Listen()) {
    state.SkipWithError("cannot create the pipe");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> host_failed{false};
  std::thread host_thread([&] {
    HostEnd host;
    if (!host.Connect()) {
      host_failed = true;
      return;
    }
    while (!stop.load(std::memory_order_relaxed) && host.IsOpen()) host.WaitIO(kHostPollMs);
  });
  // The host thread has to be stopped and joined before returning, because destroying a joinable
  // std::thread calls std::terminate.
  if (!driver.WaitConnected()) {
    stop = true;
    host_thread.join();
    state.SkipWithError("the host end did not connect");
    return;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(Samples()));
  const auto notice = xo::EncodeFrameReadyNotice(xo::FrameReadyNotice{5000});
  for (auto _ : state) {
    // One round trip ends once driver.consumed differs from the value read just before the send.
    const int before = driver.consumed;
    const Clock::time_point start = Clock::now();
    driver.Send(notice.data(), notice.size());
    while (driver.consumed == before && driver.IsOpen()) driver.WaitIO(kDriverPollMs);
    const double us = Micros(Clock::now() - start);
    if (!driver.IsOpen()) {
      state.SkipWithError("the pipe closed");
      break;
    }
    samples.push_back(us);
    // With UseManualTime, the reported time is this measured span in seconds, not the loop's wall
    // time.
    state.SetIterationTime(us / 1e6);
  }
  stop = true;
  host_thread.join();
  driver.Close();
  g_pipe = Summarise(samples);
  state.counters["p50_us"] = g_pipe.p50_us;
  state.counters["p99_us"] = g_pipe.p99_us;
  // The ratios are added only when the socketpair benchmark has already filled g_reference. main
  // registers it first for this reason.
  if (g_reference.p50_us > 0) {
    state.counters["p50_vs_socketpair"] = g_pipe.p50_us / g_reference.p50_us;
    state.counters["p99_vs_socketpair"] = g_pipe.p99_us / g_reference.p99_us;
  }
}

void BM_SocketpairPingPong(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // The echo thread returns each 8-byte block. It leaves its loop as soon as a read yields
  // anything but 8 bytes, such as 0 after the shutdown below.
  std::thread echo([fd = fds[1]] {
    char buffer[8];
    while (read(fd, buffer, sizeof buffer) == 8) {
      if (write(fd, buffer, 8) != 8) break;
    }
  });
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(Samples()));
  // Eight bytes in all, matching the two 4-byte messages the pipe benchmark exchanges.
  char message[8] = {0, 0, 0, 4, 2, 0, 0, 0};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (write(fds[0], message, 8) != 8 || read(fds[0], message, 8) != 8) {
      state.SkipWithError("socketpair I/O failed");
      break;
    }
    const double us = Micros(Clock::now() - start);
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  // shutdown wakes the echo thread's blocked read so that join can finish; the descriptors are
  // closed only after the join.
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  g_reference = Summarise(samples);
  state.counters["p50_us"] = g_reference.p50_us;
  state.counters["p99_us"] = g_reference.p99_us;
}

}  // namespace

int main(int argc, char** argv) {
  // Both benchmarks run a fixed Samples() iterations, so each sample vector holds exactly what was
  // reserved.
  benchmark::RegisterBenchmark("SocketpairPingPong", BM_SocketpairPingPong)
      ->Iterations(Samples())
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("PipeNoticeConsumedRoundTrip", BM_PipeNoticeConsumedRoundTrip)
      ->Iterations(Samples())
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The ratios print as 0 when the reference produced no samples.
  std::printf(
      "\nnotice/consumed round trip over the pipe: p50 %.1f us, p99 %.1f us "
      "(bare socketpair p50 %.1f us, p99 %.1f us; ratio p50 %.2f, p99 %.2f)\n",
      g_pipe.p50_us, g_pipe.p99_us, g_reference.p50_us, g_reference.p99_us,
      g_reference.p50_us > 0 ? g_pipe.p50_us / g_reference.p50_us : 0.0,
      g_reference.p99_us > 0 ? g_pipe.p99_us / g_reference.p99_us : 0.0);
  return 0;
}
