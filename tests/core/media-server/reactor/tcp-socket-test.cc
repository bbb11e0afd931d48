/*
 * Checks the TcpSocket wrapper against the kernel, reading keep-alive options back with getsockopt
 * and descriptor flags with fcntl. The tests cover ownership moved by Swap, Close, a loopback
 * listen-connect-accept round, and a bind that fails because NetAddress refuses its text.
 */
#include "core/media-server/tcp-socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>

#include "core/media-server/net-address.h"

namespace media_server {
namespace {

// Reads one int socket option; -1 is returned if the call fails, and the failure is only a
// non-fatal expectation, so the test continues.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// command is F_GETFD for descriptor flags such as FD_CLOEXEC, or F_GETFL for status flags such as
// O_NONBLOCK.
bool HasFlag(int fd, int command, int flag) { return (::fcntl(fd, command) & flag) != 0; }

// One keep-alive case: the millisecond values passed in, and the whole seconds expected back for
// TCP_KEEPIDLE and TCP_KEEPINTVL.
struct KeepAliveCase {
  const char* name;
  bool on;
  uint32_t time_ms;
  uint32_t interval_ms;
  int idle_s;
  int interval_s;
};

class KeepAliveTest : public testing::TestWithParam<KeepAliveCase> {};

// The kernel counts whole seconds: times are rounded up, never below one second.
TEST_P(KeepAliveTest, ValuesReadBack) {
  const KeepAliveCase& c = GetParam();
  TcpSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(socket.IsValid());
  ASSERT_EQ(socket.SetKeepAlive(c.on, c.time_ms, c.interval_ms), 0);
  EXPECT_EQ(IntOption(socket.fd(), SOL_SOCKET, SO_KEEPALIVE), c.on ? 1 : 0);
  if (!c.on) return;
  EXPECT_EQ(IntOption(socket.fd(), IPPROTO_TCP, TCP_KEEPIDLE), c.idle_s);
  EXPECT_EQ(IntOption(socket.fd(), IPPROTO_TCP, TCP_KEEPINTVL), c.interval_s);
  EXPECT_EQ(IntOption(socket.fd(), IPPROTO_TCP, TCP_KEEPCNT), TcpSocket::kKeepAliveProbes);
}

// RoundedUp turns 1500 ms into 2 s and 2001 ms into 3 s, and AtLeastOneSecond lifts 0 to 1 s. Off
// reads back SO_KEEPALIVE 0 and skips the TCP options.
INSTANTIATE_TEST_SUITE_P(Values, KeepAliveTest,
                         testing::Values(KeepAliveCase{"ServerValues", true, 1000, 500, 1, 1},
                                         KeepAliveCase{"RoundedUp", true, 1500, 2001, 2, 3},
                                         KeepAliveCase{"AtLeastOneSecond", true, 0, 0, 1, 1},
                                         KeepAliveCase{"TwoHours", true, 7200000, 1000, 7200, 1},
                                         KeepAliveCase{"Off", false, 1000, 500, 0, 0}),
                         [](const testing::TestParamInfo<KeepAliveCase>& param) {
                           return param.param.name;
                         });

TEST(TcpSocketTest, OwnershipMovesBySwapAndCloseEmptiesIt) {
  TcpSocket a(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  TcpSocket b;
  ASSERT_TRUE(a.IsValid());
  EXPECT_FALSE(b.IsValid());
  EXPECT_TRUE(HasFlag(a.fd(), F_GETFD, FD_CLOEXEC));
  int fd = a.fd();
  EXPECT_TRUE(a.Create(AF_INET, SOCK_STREAM, 0));  // already holds one: unchanged
  EXPECT_EQ(a.fd(), fd);
  // Swap trades descriptors, so the single descriptor is closed only once, through b.
  a.Swap(b);
  EXPECT_EQ(a.fd(), -1);
  EXPECT_EQ(b.fd(), fd);
  b.Close(TcpSocket::kShutdownBoth);
  EXPECT_FALSE(b.IsValid());
  // F_GETFD failing on the old number shows that Close released the descriptor rather than just
  // dropping it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
}

TEST(TcpSocketTest, AcceptedSocketsAreNonBlockingAndCloseOnExec) {
  TcpSocket listener(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Port 0 lets the kernel choose a free port, which LocalAddress then reports for the connect.
  ASSERT_TRUE(listener.Bind(NetAddress("127.0.0.1", 0)));
  ASSERT_TRUE(listener.Listen(4));
  TcpSocket client(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(client.Connect(listener.LocalAddress()));
  TcpSocket accepted = listener.Accept();
  ASSERT_TRUE(accepted.IsValid());
  EXPECT_TRUE(HasFlag(accepted.fd(), F_GETFL, O_NONBLOCK));
  EXPECT_TRUE(HasFlag(accepted.fd(), F_GETFD, FD_CLOEXEC));
  EXPECT_EQ(accepted.PeerAddress().ToIpPort(), client.LocalAddress().ToIpPort());
  char byte = 0;
  // Nothing has been sent, so a non-blocking Recv returns -1 with EAGAIN instead of waiting.
  EXPECT_EQ(accepted.Recv(&byte, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);

  // The one pending connection is already taken, so a non-blocking listener's Accept gives back an
  // invalid socket and EAGAIN.
  ASSERT_TRUE(listener.SetNonBlocking(true));
  TcpSocket none = listener.Accept();
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(errno, EAGAIN);
}

TEST(TcpSocketTest, BindFailsForAnInvalidAddress) {
  TcpSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // localhost is not dotted IPv4, so the NetAddress is empty and Bind must fail.
  EXPECT_FALSE(socket.Bind(NetAddress("localhost", 0)));
}

}  // namespace
}  // namespace media_server
