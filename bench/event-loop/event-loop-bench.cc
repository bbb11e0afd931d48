// The reactor's wake-up latency for a posted task, against a bare condition-variable hand-off
// between two threads, and the loop thread's CPU time while the loop is idle.
//
// XO_BENCH_SMOKE=1 (set under ctest) shortens the run to about a second; the full run keeps the
// loop idle for 5 s.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/runable.h"
#include "core/base/thread.h"
#include "core/media-server/acceptor.h"
#include "core/media-server/event-loop.h"
#include "core/media-server/net-address.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Smoke() { return std::getenv("XO_BENCH_SMOKE") != nullptr; }
int Samples() { return Smoke() ? 200 : 5000; }
int IdleSeconds() { return Smoke() ? 1 : 5; }

// Lets the waiting side fall asleep again between samples, so each sample measures a wake-up from
// idle rather than a hand-off to a thread that is still spinning.
constexpr auto kGap = std::chrono::microseconds(200);

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
};

Percentiles Summarise(std::vector<double> samples_us) {
  Percentiles result;
  if (samples_us.empty()) return result;
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
    size_t index = static_cast<size_t>(q * static_cast<double>(samples_us.size() - 1));
    return samples_us[index];
  };
  result.p50_us = at(0.50);
  result.p99_us = at(0.99);
  double sum = 0;
  for (double v : samples_us) sum += v;
  result.mean_us = sum / static_cast<double>(samples_us.size());
  return result;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Percentiles g_reference;
Percentiles g_loop;
double g_idle_cpu_ms = -1;
double g_idle_seconds = 0;

// An EventLoop on its own thread base thread, stopped and joined on destruction.
class LoopThread {
 public:
  LoopThread() : body_([this] { loop_.Run(); }), thread_(vm_base::CreateWin32Thread()) {
    thread_->Start(&body_);
  }
  ~LoopThread() {
    loop_.Stop();
    thread_->Join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  media_server::EventLoop* loop() { return &loop_; }

 private:
  media_server::EventLoop loop_;
  vm_base::LambdaRunable body_;
  std::unique_ptr<vm_base::ThreadWin32> thread_;
};

void ReportPercentiles(benchmark::State& state, const Percentiles& p) {
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
}

// Reference: one thread notifies a condition variable another thread sleeps on.
void BM_CondVarWakeup(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  bool posted = false;
  bool quit = false;
  Clock::time_point woke;
  std::atomic<int> handled{0};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      cv.wait(hold, [&] { return posted || quit; });
      if (quit) return;
      woke = Clock::now();
      posted = false;
      handled.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    std::this_thread::sleep_for(kGap);
    int before = handled.load(std::memory_order_acquire);
    Clock::time_point start = Clock::now();
    {
      std::lock_guard<std::mutex> hold(mutex);
      posted = true;
    }
    cv.notify_one();
    while (handled.load(std::memory_order_acquire) == before) std::this_thread::yield();
    double us;
    {
      std::lock_guard<std::mutex> hold(mutex);
      us = Micros(woke - start);
    }
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    quit = true;
  }
  cv.notify_one();
  waiter.join();
  g_reference = Summarise(samples);
  ReportPercentiles(state, g_reference);
}

// A task posted to an idle loop (blocked in poll): from PostTask to the task's first line.
void BM_PostedTaskWakeup(benchmark::State& state) {
  LoopThread thread;
  std::vector<double> samples;
  for (auto _ : state) {
    std::this_thread::sleep_for(kGap);
    std::atomic<bool> ran{false};
    Clock::time_point woke;
    Clock::time_point start = Clock::now();
    thread.loop()->PostTask([&] {
      woke = Clock::now();
      ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) std::this_thread::yield();
    double us = Micros(woke - start);
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  g_loop = Summarise(samples);
  ReportPercentiles(state, g_loop);
  if (g_reference.p50_us > 0) {
    state.counters["p50_vs_condvar"] = g_loop.p50_us / g_reference.p50_us;
    state.counters["p99_vs_condvar"] = g_loop.p99_us / g_reference.p99_us;
  }
}

double ThreadCpuMs(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The loop with a listener and nothing happening: its thread should sleep in poll.
void BM_IdleLoopCpu(benchmark::State& state) {
  for (auto _ : state) {
    LoopThread thread;
    media_server::Acceptor acceptor(thread.loop(), nullptr);
    if (!acceptor.Listen("127.0.0.1", 0)) {
      state.SkipWithError("listen failed");
      return;
    }
    std::promise<clockid_t> clock_promise;
    thread.loop()->PostTask([&] {
      clockid_t clock{};
      pthread_getcpuclockid(pthread_self(), &clock);
      clock_promise.set_value(clock);
    });
    clockid_t clock = clock_promise.get_future().get();
    double cpu_before = ThreadCpuMs(clock);
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds()));
    double cpu_ms = ThreadCpuMs(clock) - cpu_before;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_idle_cpu_ms = cpu_ms;
    g_idle_seconds = seconds;
    state.counters["idle_s"] = seconds;
    state.counters["loop_cpu_ms"] = cpu_ms;
    state.counters["loop_cpu_percent"] = cpu_ms / (seconds * 10.0);
    // Destroyed on this thread after the loop has stopped: the acceptor's unwatch is dropped.
    thread.loop()->Stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("CondVarWakeup", BM_CondVarWakeup)
      ->Iterations(Samples())
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("PostedTaskWakeup", BM_PostedTaskWakeup)
      ->Iterations(Samples())
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("IdleLoopCpu", BM_IdleLoopCpu)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf(
      "\nposted task wake-up: p50 %.1f us, p99 %.1f us (condvar hand-off p50 %.1f us, "
      "p99 %.1f us; ratio p50 %.2f, p99 %.2f)\n",
      g_loop.p50_us, g_loop.p99_us, g_reference.p50_us, g_reference.p99_us,
      g_reference.p50_us > 0 ? g_loop.p50_us / g_reference.p50_us : 0.0,
      g_reference.p99_us > 0 ? g_loop.p99_us / g_reference.p99_us : 0.0);
  if (g_idle_cpu_ms >= 0) {
    std::printf("idle loop: %.2f ms of loop-thread CPU over %.1f s (%.3f%%)\n", g_idle_cpu_ms,
                g_idle_seconds, g_idle_cpu_ms / (g_idle_seconds * 10.0));
  }
  return 0;
}
