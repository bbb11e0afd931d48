// A raw TCP peer for the HTTP kit's tests: sends exact bytes (also split, half-closed or
// malformed) and collects what comes back, running the kit's poll between its own turns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace xo_test {

class RawHttpPeer {
 public:
  // Connects to 127.0.0.1:port (non-blocking socket; the connect completes during the turns),
  // from the loopback address `source` (another peer than 127.0.0.1, e.g. "127.0.0.2").
  explicit RawHttpPeer(uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      connect_failed_ = true;
      return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    connect_failed_ = rc != 0 && errno != EINPROGRESS;
  }
  ~RawHttpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  // Closes the peer's socket (the server sees EOF).
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

  bool connect_failed() const { return connect_failed_; }

  // Queues bytes to send during the next turns.
  void Send(const std::string& bytes) { out_ += bytes; }
  // Shuts the write side once everything queued is sent.
  void ShutdownWriteWhenSent() { shutdown_after_send_ = true; }

  // Runs turns (peer I/O, then `poll`) until `done` holds, the server closes, or the deadline.
  // True when `done` held.
  bool RunUntil(const std::function<bool()>& done, const std::function<void()>& poll,
                int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      Turn();
      if (done()) return true;
      if (closed_ || std::chrono::steady_clock::now() > deadline) return done();
      poll();
    }
  }
  // Runs turns until the server closes the connection (or the deadline). True when it closed.
  bool RunUntilClosed(const std::function<void()>& poll, int timeout_ms = 5000) {
    return RunUntil([this] { return closed_; }, poll, timeout_ms);
  }

  const std::string& received() const { return in_; }
  bool closed() const { return closed_; }
  bool reset() const { return reset_; }

 private:
  void Turn() {
    if (fd_ < 0 || closed_) return;
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, 1);
    while (!out_.empty()) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out_.erase(0, static_cast<size_t>(n));
    }
    if (out_.empty() && shutdown_after_send_) {
      ::shutdown(fd_, SHUT_WR);
      shutdown_after_send_ = false;
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) closed_ = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closed_ = true;
        reset_ = errno == ECONNRESET;
      }
      break;
    }
  }

  int fd_ = -1;
  bool connect_failed_ = false;
  std::string out_;
  std::string in_;
  bool shutdown_after_send_ = false;
  bool closed_ = false;
  bool reset_ = false;
};

// The number of complete "HTTP/1.1 " status lines in `bytes`.
inline int CountResponses(const std::string& bytes) {
  int count = 0;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace xo_test
