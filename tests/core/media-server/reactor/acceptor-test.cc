#include "core/media-server/acceptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/media-server/net-address.h"
#include "core/media-server/tcp-socket.h"
#include "tests/core/media-server/reactor/loop-thread.h"

namespace media_server {
namespace {

using testing_support::kDeadline;
using testing_support::LoopThread;

class Counter final : public AcceptorCallback {
 public:
  ~Counter() override = default;
  void OnNewConnection(TcpSocket* socket) override {
    ++calls;
    if (keep) kept.emplace_back(std::move(*socket));
  }
  std::atomic<int> calls{0};
  bool keep = false;
  std::vector<TcpSocket> kept;  // loop thread
};

template <typename Predicate>
bool WaitFor(Predicate predicate) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AcceptorTest : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(loop_.RunSync([&] {
      acceptor_.reset();
      counter_.kept.clear();
    }));
  }

  // Made and started on the test thread before its registration reaches the loop, as the stream
  // server starts its command listener.
  void Listen() {
    acceptor_ = std::make_unique<Acceptor>(loop_.loop(), &counter_);
    ASSERT_TRUE(acceptor_->Listen("127.0.0.1", 0));
    port_ = acceptor_->LocalAddress().Port();
    ASSERT_NE(port_, 0);
  }

  TcpSocket Client() {
    TcpSocket client(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_TRUE(client.Connect(NetAddress(INADDR_LOOPBACK, port_)));
    return client;
  }

  Counter counter_;
  LoopThread loop_;
  std::unique_ptr<Acceptor> acceptor_;
  uint16_t port_ = 0;
};

TEST_F(AcceptorTest, ASocketTheCallbackDoesNotTakeIsClosedAtOnce) {
  Listen();
  testing::internal::CaptureStderr();
  TcpSocket client = Client();
  ASSERT_TRUE(WaitFor([&] { return counter_.calls.load() == 1; }));
  char byte = 0;
  EXPECT_EQ(client.Recv(&byte, 1, 0), 0);  // the server side is gone: end of stream
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Acceptor read event\n");
}

TEST_F(AcceptorTest, PendingConnectionsAreAcceptedOnePerEvent) {
  counter_.keep = true;
  TcpSocket first;
  TcpSocket second;
  // Both connect before the listener is registered, so both are pending at the first poll.
  acceptor_ = std::make_unique<Acceptor>(loop_.loop(), &counter_);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(loop_.RunSync([&] {
    ASSERT_TRUE(acceptor_->Listen("127.0.0.1", 0));
    port_ = acceptor_->LocalAddress().Port();
    first = Client();
    second = Client();
  }));
  ASSERT_TRUE(WaitFor([&] { return counter_.calls.load() == 2; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Acceptor read event\nAcceptor read event\n");
}

struct ListenCase {
  const char* name;
  const char* ip;
  bool taken_port;
};

class AcceptorListenTest : public AcceptorTest, public testing::WithParamInterface<ListenCase> {};

TEST_P(AcceptorListenTest, FailsWithoutRegistering) {
  const ListenCase& c = GetParam();
  TcpSocket holder(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  uint16_t port = 0;
  if (c.taken_port) {
    ASSERT_TRUE(holder.Bind(NetAddress("127.0.0.1", 0)));
    ASSERT_TRUE(holder.Listen(1));
    port = holder.LocalAddress().Port();
  }
  acceptor_ = std::make_unique<Acceptor>(loop_.loop(), &counter_);
  EXPECT_FALSE(acceptor_->Listen(c.ip, port));
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptorListenTest,
                         testing::Values(ListenCase{"HostName", "localhost", false},
                                         ListenCase{"Ipv6", "::1", false},
                                         ListenCase{"PortInUse", "127.0.0.1", true}),
                         [](const testing::TestParamInfo<ListenCase>& param) {
                           return param.param.name;
                         });

// With the descriptor table full, accept fails with EMFILE; the acceptor pauses instead of
// being woken for the same pending connection on every pass, and accepts it once descriptors
// are free again.
TEST_F(AcceptorTest, RunningOutOfDescriptorsDoesNotSpinTheLoop) {
  Listen();
  ASSERT_TRUE(loop_.Settle(1));
  TcpSocket client(AF_INET, SOCK_STREAM, IPPROTO_TCP);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  testing::internal::CaptureStderr();
  std::vector<int> fillers;
  rlimit tight = saved;
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd == -1) break;
    fillers.push_back(fd);
  }
  ASSERT_TRUE(client.Connect(NetAddress(INADDR_LOOPBACK, port_)));
  const auto full_since = std::chrono::steady_clock::now();
  // The loop meets the pending connection at its next pass, and again after a pause: passes the
  // test waits for, since a loaded machine may not run the loop thread during a fixed sleep.
  EXPECT_TRUE(loop_.Settle(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // the span being measured
  EXPECT_TRUE(loop_.Settle(2));
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(WaitFor([&] { return counter_.calls.load() == 1; }));
  const auto full_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - full_since)
                           .count();
  std::string err = testing::internal::GetCapturedStderr();

  size_t events = 0;
  for (size_t at = err.find("Acceptor read event"); at != std::string::npos;
       at = err.find("Acceptor read event", at + 1)) {
    ++events;
  }
  // About one attempt per pause, however long the span really took; a loop that spun would have
  // tried thousands of times.
  EXPECT_GE(events, 2u);
  EXPECT_LE(events, static_cast<size_t>(full_ms / Acceptor::kPauseMs) + 3u) << full_ms << " ms";
  EXPECT_NE(err.find("Too many open files"), std::string::npos);
}

}  // namespace
}  // namespace media_server
