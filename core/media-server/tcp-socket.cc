/*
 * Wraps one socket descriptor with move-only ownership. The destructor and move assignment shut
 * down any held descriptor in both directions and close it, and a move hands the descriptor over
 * and leaves -1 behind. The system-call wrappers pass fd_ straight to the kernel and report its
 * result, retrying accept, recv and send when a signal interrupts them. Accepted sockets come back
 * non-blocking and close-on-exec, and keep-alive times are converted to the kernel's whole
 * seconds.
 */
#include "core/media-server/tcp-socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/media-server/net-address.h"

namespace media_server {

namespace {

bool SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Whole seconds, rounded up, at least 1: the kernel counts keep-alive times in seconds.
int KeepAliveSeconds(uint32_t ms) {
  // Rounds up: 1500 ms gives 1 + 1 = 2 s and 500 ms gives 1 s, while 0 ms gives 0, which is raised
  // to 1 below.
  uint32_t seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  if (seconds == 0) seconds = 1;
  constexpr uint32_t kMaxSeconds = 32767;  // the kernel's limit for idle and interval
  return static_cast<int>(seconds > kMaxSeconds ? kMaxSeconds : seconds);
}

}  // namespace

TcpSocket::TcpSocket(int family, int type, int protocol) { Create(family, type, protocol); }

TcpSocket::~TcpSocket() { Close(kShutdownBoth); }

// The source is left holding -1, so its destructor closes nothing.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // A self-move is skipped; otherwise the descriptor would be closed and then taken from itself.
    Close(kShutdownBoth);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool TcpSocket::Create(int family, int type, int protocol) {
  // SOCK_CLOEXEC is ORed into type so the descriptor does not pass into a program started by exec.
  // A descriptor already held is kept as it is.
  if (fd_ == -1) fd_ = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd_ != -1;
}

void TcpSocket::Close(int how) {
  if (fd_ == -1) return;
  // With how < 0 (kNoShutdown) the descriptor is only closed.
  if (how >= 0) ::shutdown(fd_, how);  // ENOTCONN on a socket that never connected is fine
  ::close(fd_);
  fd_ = -1;
}

void TcpSocket::Swap(TcpSocket& other) { std::swap(fd_, other.fd_); }

bool TcpSocket::Bind(const NetAddress& address) {
  return ::bind(fd_, address.SockAddr(), static_cast<socklen_t>(address.Length())) == 0;
}

bool TcpSocket::Listen(int backlog) { return ::listen(fd_, backlog) == 0; }

TcpSocket TcpSocket::Accept() {
  int fd = -1;
  do {
    // Retried only on EINTR. Any other failure, including EAGAIN on a non-blocking listener,
    // returns a socket holding -1 with errno kept.
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  return TcpSocket(fd);
}

bool TcpSocket::Connect(const NetAddress& address) {
  return ::connect(fd_, address.SockAddr(), static_cast<socklen_t>(address.Length())) == 0;
}

int TcpSocket::Recv(char* buffer, int size, int flags) {
  // A negative size is refused before the cast to size_t would turn it into a huge length.
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n = 0;
  do {
    n = ::recv(fd_, buffer, static_cast<size_t>(size), flags);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int TcpSocket::Send(const char* data, int length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n = 0;
  do {
    n = ::send(fd_, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

bool TcpSocket::SetReuseAddr(bool on) {
  return SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

int TcpSocket::SetKeepAlive(bool on, uint32_t time_ms, uint32_t interval_ms) {
  if (!SetIntOption(fd_, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0)) return -1;
  // Turning keep-alive off needs no timing options.
  if (!on) return 0;
  // Stops at the first option that fails; the options set before it stay set.
  if (!SetIntOption(fd_, IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveSeconds(time_ms)) ||
      !SetIntOption(fd_, IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveSeconds(interval_ms)) ||
      !SetIntOption(fd_, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes)) {
    return -1;
  }
  return 0;
}

bool TcpSocket::SetNonBlocking(bool on) {
  // Reads the current flags first so that only O_NONBLOCK changes.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags == -1) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd_, F_SETFL, flags) == 0;
}

bool TcpSocket::SetRecvBufferSize(int bytes) {
  return SetIntOption(fd_, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool TcpSocket::SetNoDelay(bool on) {
  return SetIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

NetAddress TcpSocket::LocalAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // If getsockname fails, the result is a default-constructed NetAddress.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return NetAddress();
  return NetAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

NetAddress TcpSocket::PeerAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return NetAddress();
  return NetAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

}  // namespace media_server
