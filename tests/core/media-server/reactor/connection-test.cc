#include "core/media-server/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/media-server/acceptor.h"
#include "core/media-server/net-address.h"
#include "core/media-server/tcp-socket.h"
#include "tests/core/media-server/reactor/loop-thread.h"

namespace media_server {
namespace {

using testing_support::kDeadline;
using testing_support::LoopThread;

// What a connection reported, in order. Written on the loop thread, read by the test.
class Recorder final : public ConnectionCallback {
 public:
  ~Recorder() override = default;

  void OnData(const char* data, int length) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (length > 0) {
      chunks_.push_back(length);
      bytes_.append(data, static_cast<size_t>(length));
    } else if (data != nullptr) {
      ++orderly_ends_;
    } else {
      ++error_ends_;
    }
    if (on_data) on_data(length);
    cv_.notify_all();
  }
  void OnWritable() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++writables_;
    if (on_writable) on_writable();
    cv_.notify_all();
  }

  template <typename Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, kDeadline, [&] { return predicate(*this); });
  }
  std::vector<int> chunks() {
    std::lock_guard<std::mutex> hold(mutex_);
    return chunks_;
  }
  std::string bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
  }
  int orderly_ends() {
    std::lock_guard<std::mutex> hold(mutex_);
    return orderly_ends_;
  }
  int error_ends() {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_ends_;
  }
  int writables() {
    std::lock_guard<std::mutex> hold(mutex_);
    return writables_;
  }

  // Hooks run on the loop thread under the recorder's lock; set before the connection exists.
  std::function<void(int)> on_data;
  std::function<void()> on_writable;

  // Unlocked views for predicates (called with the lock held).
  size_t received() const { return bytes_.size(); }
  int ends() const { return orderly_ends_ + error_ends_; }
  int writable_count() const { return writables_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> chunks_;
  std::string bytes_;
  int orderly_ends_ = 0;
  int error_ends_ = 0;
  int writables_ = 0;
};

// A real client over loopback and the server side's Connection on a running loop. The
// connection is made, changed and destroyed on the loop thread.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Bind(NetAddress(INADDR_LOOPBACK, 0)));
    ASSERT_TRUE(listener_.Listen(4));
    ASSERT_TRUE(client_.Connect(listener_.LocalAddress()));
  }
  void TearDown() override {
    EXPECT_TRUE(loop_.RunSync([&] { connection_.reset(); }));
  }

  // Accepts the client, waits until the server side holds `expect_buffered` bytes, then makes
  // the connection on the loop thread and calls `setup` there.
  void Connect(size_t expect_buffered, const std::function<void(Connection*)>& setup) {
    TcpSocket accepted = listener_.Accept();
    ASSERT_TRUE(accepted.IsValid());
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int buffered = 0;
    while (static_cast<size_t>(buffered) < expect_buffered) {
      ASSERT_EQ(::ioctl(accepted.fd(), FIONREAD, &buffered), 0);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
    ASSERT_TRUE(loop_.RunSync([&] {
      connection_ = std::make_unique<Connection>(loop_.loop(), &accepted, &recorder_);
      setup(connection_.get());
    }));
    EXPECT_FALSE(accepted.IsValid());
  }

  void SendAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      int n = client_.Send(bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      ASSERT_GT(n, 0) << errno;
      sent += static_cast<size_t>(n);
    }
  }

  void ResetClient() {
    linger hard{1, 0};
    ASSERT_EQ(::setsockopt(client_.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    client_.Close(TcpSocket::kNoShutdown);
  }

  static std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
  }

  Recorder recorder_;
  TcpSocket listener_{AF_INET, SOCK_STREAM, IPPROTO_TCP};
  TcpSocket client_{AF_INET, SOCK_STREAM, IPPROTO_TCP};
  LoopThread loop_;
  std::unique_ptr<Connection> connection_;
};

TEST_F(ConnectionTest, TenThousandBytesArriveInChunksOfAtMostTheBufferSize) {
  std::string bytes = Pattern(10000);
  Connect(0, [](Connection* c) { c->EnableEvents(false); });
  SendAll(bytes);
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.received() == 10000; }));
  EXPECT_EQ(recorder_.bytes(), bytes);
  for (int chunk : recorder_.chunks()) EXPECT_LE(chunk, Connection::kDefaultBufferSize);
  EXPECT_EQ(recorder_.ends(), 0);
}

TEST_F(ConnectionTest, ASmallerBufferGivesSmallerChunks) {
  std::string bytes = Pattern(3000);
  SendAll(bytes);  // before the connection exists: it all waits in the socket
  Connect(bytes.size(), [](Connection* c) {
    c->SetBufferSize(700);
    c->EnableEvents(false);
  });
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.received() == 3000; }));
  EXPECT_EQ(recorder_.bytes(), bytes);
  EXPECT_EQ(recorder_.chunks(), (std::vector<int>{700, 700, 700, 700, 200}));
}

TEST_F(ConnectionTest, AFloodIsReadInBoundedSlicesSoPostedTasksStillRun) {
  constexpr int kChunk = 100;
  constexpr size_t kTotal = size_t{64} * 1024;
  std::atomic<int> chunks_when_task_ran{-1};
  int chunks_seen = 0;  // loop thread only
  recorder_.on_data = [&](int length) {
    if (length <= 0) return;
    if (++chunks_seen == 1) {
      loop_.loop()->PostTask([&] { chunks_when_task_ran = chunks_seen; });
    }
  };
  SendAll(Pattern(kTotal));
  Connect(kTotal, [](Connection* c) {
    c->SetBufferSize(kChunk);
    c->EnableEvents(false);
  });
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.received() == kTotal; }));
  ASSERT_TRUE(loop_.Settle(1));  // the posted task has run
  // Everything was readable at once, yet the task posted during the first read event ran after
  // at most one bounded slice of reads.
  EXPECT_EQ(chunks_when_task_ran.load(), Connection::kMaxReadsPerEvent);
  EXPECT_EQ(recorder_.bytes(), Pattern(kTotal));
}

struct EndCase {
  const char* name;
  size_t bytes_before;
  bool reset;
};

class ConnectionEndTest : public ConnectionTest, public testing::WithParamInterface<EndCase> {};

// The end is reported once, in the form that tells an orderly close from a reset, and the
// connection stops waking the loop while its owner has not yet destroyed it.
TEST_P(ConnectionEndTest, EndIsReportedOnce) {
  const EndCase& c = GetParam();
  Connect(0, [](Connection* conn) { conn->EnableEvents(false); });
  std::string bytes = Pattern(c.bytes_before);
  SendAll(bytes);
  if (!c.reset) {
    ASSERT_TRUE(recorder_.WaitFor([&](Recorder& r) { return r.received() == bytes.size(); }));
    client_.Close(TcpSocket::kNoShutdown);
  } else {
    ResetClient();
  }
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.ends() > 0; }));
  ASSERT_TRUE(loop_.Settle(5));
  EXPECT_EQ(recorder_.orderly_ends(), c.reset ? 0 : 1);
  EXPECT_EQ(recorder_.error_ends(), c.reset ? 1 : 0);
  bool closed = false;
  ASSERT_TRUE(loop_.RunSync([&] { closed = connection_->IsClosed(); }));
  EXPECT_TRUE(closed);
  if (!c.reset) {
    EXPECT_EQ(recorder_.bytes(), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ConnectionEndTest,
    testing::Values(EndCase{"Orderly", 0, false}, EndCase{"OrderlyAfterData", 5000, false},
                    EndCase{"Reset", 0, true}, EndCase{"ResetAfterData", 5000, true}),
    [](const testing::TestParamInfo<EndCase>& param) { return param.param.name; });

// With bytes from the peer still unread, an orderly close lets the peer read the last bytes sent
// and then the end, without a reset; destroying the connection instead resets it (on this system
// the peer still reads everything and sees the reset as the socket's pending error; other systems
// drop what the peer has not read yet).
TEST_F(ConnectionTest, OrderlyCloseEndsWithoutAResetDespiteUnreadBytes) {
  struct Case {
    const char* what;
    bool orderly;
  };
  for (const Case& c : {Case{"orderly", true}, Case{"destroyed", false}}) {
    SCOPED_TRACE(c.what);
    if (connection_ != nullptr) {
      ASSERT_TRUE(loop_.RunSync([&] { connection_.reset(); }));
      client_ = TcpSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      ASSERT_TRUE(client_.Connect(listener_.LocalAddress()));
    }
    const timeval wait{5, 0};
    ASSERT_EQ(::setsockopt(client_.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    SendAll(Pattern(3000));
    // No events: the bytes stay unread on the server side.
    Connect(3000, [](Connection*) {});
    const std::string last = "last words";
    ASSERT_TRUE(loop_.RunSync([&] {
      ASSERT_EQ(connection_->Send(last.data(), static_cast<int>(last.size())),
                static_cast<int>(last.size()));
      if (c.orderly) {
        connection_->CloseOrderly();
      } else {
        connection_.reset();
      }
    }));
    char buffer[64];
    std::string received;
    int n = 0;
    while ((n = client_.Recv(buffer, static_cast<int>(sizeof buffer), 0)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, last);
    EXPECT_EQ(n, 0) << std::strerror(errno);
    int error = 0;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(client_.fd(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
    if (c.orderly) {
      EXPECT_EQ(error, 0) << std::strerror(error);
    } else {
      EXPECT_NE(error, 0);
    }
  }
  EXPECT_EQ(recorder_.ends(), 0);
}

TEST_F(ConnectionTest, SendToAResetPeerFailsAndTheProcessLives) {
  struct sigaction previous {};
  struct sigaction fatal_default {};
  fatal_default.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &fatal_default, &previous), 0);

  Connect(0, [](Connection* c) { c->EnableEvents(false); });
  ResetClient();
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.ends() == 1; }));
  std::vector<int> results;
  std::vector<int> errors;
  ASSERT_TRUE(loop_.RunSync([&] {
    const char payload[] = "after the reset";
    for (int i = 0; i < 3; ++i) {
      results.push_back(connection_->Send(payload, sizeof payload));
      errors.push_back(errno);
    }
  }));
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], -1);
    EXPECT_TRUE(errors[i] == EPIPE || errors[i] == ECONNRESET) << errors[i];
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(ConnectionTest, WriteInterestCanBeClearedAgain) {
  Connect(0, [](Connection* c) { c->EnableEvents(true); });
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.writable_count() >= 3; }));

  // Read interest alone afterwards keeps the write interest.
  bool write_interest = false;
  ASSERT_TRUE(loop_.RunSync([&] {
    connection_->EnableEvents(false);
    write_interest = connection_->IsWriteInterest();
  }));
  EXPECT_TRUE(write_interest);

  ASSERT_TRUE(loop_.RunSync([&] {
    connection_->SetWriteInterest(false);
    write_interest = connection_->IsWriteInterest();
  }));
  EXPECT_FALSE(write_interest);
  int settled = recorder_.writables();
  ASSERT_TRUE(loop_.Settle(5));
  EXPECT_EQ(recorder_.writables(), settled);

  // Reading still works without write interest, and write interest comes back on request.
  SendAll("ping");
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.received() == 4; }));
  ASSERT_TRUE(loop_.RunSync([&] { connection_->SetWriteInterest(true); }));
  ASSERT_TRUE(recorder_.WaitFor([&](Recorder& r) { return r.writable_count() > settled; }));
}

TEST_F(ConnectionTest, SendReturnsWhatTheSocketTookWithoutBlocking) {
  Connect(0, [](Connection* c) { c->EnableEvents(false); });
  std::string big(8 << 20, 'x');
  long total = 0;
  int last = 0;
  int last_errno = 0;
  ASSERT_TRUE(loop_.RunSync([&] {
    do {
      last = connection_->Send(big.data(), static_cast<int>(big.size()));
      last_errno = errno;
      if (last > 0) total += last;
    } while (last > 0);
  }));
  EXPECT_EQ(last, -1);
  EXPECT_EQ(last_errno, EAGAIN);
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace media_server
