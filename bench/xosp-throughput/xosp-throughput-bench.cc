// Loopback throughput of video packets through the stream server (MB/s, against a plain TCP
// socket pair as the reference) and push-to-receive latency (p50/p99) with a reader keeping up.
// XO_BENCH_SMOKE=1 keeps every run short.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "platform/kx/packet-pool.h"
#include "tools/xosp-client/xosp-client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Only presence is checked, so XO_BENCH_SMOKE=0 also enables smoke mode.
bool Smoke() { return std::getenv("XO_BENCH_SMOKE") != nullptr; }

// Bytes per second of the plain socket pair, by frame size, for the server's ratio.
std::map<int64_t, double>& RawRates() {
  // BM_RawLoopback fills this map and BM_VideoThroughput reads it. The ratio exists only because
  // main registers the raw run before the server run of the same size, and benchmarks run in
  // registration order.
  static std::map<int64_t, double> rates;
  return rates;
}

// The same clock seeds the port choice and stamps frames. Sender and reader share the process, so
// stamps compare directly.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A server with one streaming client; the client is read by the benchmark's own thread.
struct Session {
  pp::Abstract_PacketPool* pool = nullptr;
  std::unique_ptr<media_server::XoSPServer> server;
  xosp_client::XoSPClient client;

  bool Open() {
    // 256u << 20 is 268435456 bytes, or 256 MiB.
    pool = pp::create_pktpool(256u << 20);
    std::mt19937 rng(static_cast<unsigned>(NowNs()));
    uint16_t port = 0;
    // Up to 100 random ports in 20000..59999 are tried. Each attempt replaces server, which
    // destroys the previous instance.
    for (int i = 0; i < 100 && port == 0; ++i) {
      const auto p = static_cast<uint16_t>(20000 + rng() % 40000);
      server = media_server::CreateXoSPServer(pool, nullptr);
      if (server->Start(p)) port = p;
    }
    // A port of 0 here means every attempt failed to start.
    if (port == 0 || !client.ConnectCommand("127.0.0.1", port)) return false;
    // Hello must return a stream port and key. The stream connection and the key presentation must
    // then both succeed.
    const auto hello = client.Hello("bench", 1920, 1080, 60);
    return hello && client.ConnectStream("127.0.0.1", hello->port) && client.PresentKey(hello->key);
  }
  ~Session() {
    // The server was created on the pool, so it must go before the pool is destroyed.
    server.reset();
    pp::destroy_pktpool(&pool);
  }
};

void BM_VideoThroughput(benchmark::State& state) {
  Session s;
  if (!s.Open()) {
    state.SkipWithError("no session");
    return;
  }
  const std::string frame(static_cast<size_t>(state.range(0)), '\x5a');
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  // The reader drains the client so the server never backs up. The 100 ms read timeout lets it
  // notice stop.
  std::thread reader([&] {
    xosp_client::StreamPacket packet;
    while (!stop) {
      if (s.client.ReadPacket(100, &packet) == xosp_client::ReadStatus::kOk) {
        received += static_cast<int64_t>(packet.payload.size());
      }
    }
  });
  int64_t pushed = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    while (s.server->IsVideoQueueBusy()) std::this_thread::yield();
    s.server->PushH264Packet(s.server->OpenSessionId(), frame.data(),
                             static_cast<int>(frame.size()));
    pushed += static_cast<int64_t>(frame.size());
  }
  // Count what arrived, not what was queued.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (received < pushed && Clock::now() < deadline) std::this_thread::yield();
  // The reader stops once every pushed byte arrived or 10 s passed.
  stop = true;
  reader.join();
  state.SetBytesProcessed(received.load());
  // Elapsed time includes the drain, so the rate is received bytes over the whole run. For
  // example, 1000 × 1 MiB in 2 s gives about 524 MB/s.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = static_cast<double>(received.load()) / seconds;
  state.counters["MB_per_s"] = rate / 1e6;
  const auto raw = RawRates().find(state.range(0));
  // vs_raw appears only if the raw run for this size already recorded a positive rate.
  if (raw != RawRates().end() && raw->second > 0) state.counters["vs_raw"] = rate / raw->second;
}

// The reference: the same bytes over a plain loopback TCP connection.
void BM_RawLoopback(benchmark::State& state) {
  // The address is bound to port 0, so the kernel picks a port and getsockname writes it back into
  // addr for connect.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    state.SkipWithError("listen");
    return;
  }
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    state.SkipWithError("connect");
    return;
  }
  const int in = ::accept(listener, nullptr, nullptr);
  const std::string frame(static_cast<size_t>(state.range(0)), '\x5a');
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    // recv returns 0 after the sender's shutdown, which ends the reader.
    while (::recv(in, buf.data(), buf.size(), 0) > 0) {
    }
  });
  int64_t sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // send may take only part of the frame, so the loop resends the rest. MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    size_t off = 0;
    while (off < frame.size()) {
      const ssize_t n = ::send(out, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    sent += static_cast<int64_t>(frame.size());
  }
  ::shutdown(out, SHUT_WR);
  reader.join();
  const double rate =
      static_cast<double>(sent) / std::chrono::duration<double>(Clock::now() - start).count();
  RawRates()[state.range(0)] = rate;
  state.counters["MB_per_s"] = rate / 1e6;
  ::close(out);
  ::close(in);
  ::close(listener);
  state.SetBytesProcessed(sent);
}

// One frame at a time: pushed with its time stamp, timed when the reader has it whole.
void BM_PushToReceiveLatency(benchmark::State& state) {
  Session s;
  if (!s.Open()) {
    state.SkipWithError("no session");
    return;
  }
  std::string frame(static_cast<size_t>(state.range(0)), '\x33');
  std::vector<double> latencies_us;
  for (auto _ : state) {
    // The stamp fills the first 8 bytes. The smallest size registered is 1 KiB, so it fits.
    const int64_t t0 = NowNs();
    std::memcpy(frame.data(), &t0, sizeof(t0));
    s.server->PushH264Packet(s.server->OpenSessionId(), frame.data(),
                             static_cast<int>(frame.size()));
    xosp_client::StreamPacket packet;
    if (s.client.ReadPacket(5000, &packet) != xosp_client::ReadStatus::kOk) {
      state.SkipWithError("no packet");
      return;
    }
    int64_t stamp = 0;
    // The stamp comes from the received payload, so each latency belongs to the packet that
    // actually arrived.
    std::memcpy(&stamp, packet.payload.data(), sizeof(stamp));
    latencies_us.push_back(static_cast<double>(NowNs() - stamp) / 1000.0);
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  // Nearest rank by truncation: with 2000 samples, p50 is index 999 and p99 is index floor(0.99 ×
  // 1999) = 1979.
  auto at = [&](double q) {
    return latencies_us[static_cast<size_t>(q * static_cast<double>(latencies_us.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool smoke = Smoke();
  // 16 KiB, 256 KiB and 1 MiB frames.
  for (int64_t size : {16 << 10, 256 << 10, 1 << 20}) {
    // The reference first: the server's run reports its ratio to it.
    auto* r = benchmark::RegisterBenchmark("BM_RawLoopback", BM_RawLoopback)->Arg(size);
    auto* b = benchmark::RegisterBenchmark("BM_VideoThroughput", BM_VideoThroughput)->Arg(size);
    // Smoke mode fixes 20 iterations. Otherwise the library picks the count.
    if (smoke) {
      b->Iterations(20);
      r->Iterations(20);
    }
    // Real time is used because the work runs on other threads, which the main thread's CPU time
    // would miss.
    b->UseRealTime();
    r->UseRealTime();
  }
  // 1 KiB and 64 KiB frames, 2000 samples each outside smoke mode.
  for (int64_t size : {1 << 10, 64 << 10}) {
    benchmark::RegisterBenchmark("BM_PushToReceiveLatency", BM_PushToReceiveLatency)
        ->Arg(size)
        ->Iterations(smoke ? 20 : 2000)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
