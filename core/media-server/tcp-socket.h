#pragma once

// A move-only owner of one socket descriptor, with thin wrappers of the calls the server needs.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace media_server {

class NetAddress;

// Owns the descriptor (-1: none). Destroying a socket that holds one shuts it down in both
// directions and closes it. Not copyable; ownership passes by Swap. Sockets are close-on-exec.
// Calls that fail leave errno set. Not thread-safe: one thread at a time.
class TcpSocket final {
 public:
  // shutdown() directions.
  static constexpr int kShutdownRead = SHUT_RD;
  static constexpr int kShutdownWrite = SHUT_WR;
  static constexpr int kShutdownBoth = SHUT_RDWR;
  // Close() without shutdown.
  static constexpr int kNoShutdown = -1;

  TcpSocket() = default;
  TcpSocket(int family, int type, int protocol);
  // Adopts an open descriptor.
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;

  // socket() only when no descriptor is held; whether one is held afterwards.
  bool Create(int family, int type, int protocol);
  bool IsValid() const { return fd_ != -1; }
  int fd() const { return fd_; }
  // shutdown(how) when how >= 0, then close; the descriptor becomes -1.
  void Close(int how);
  void Swap(TcpSocket& other);

  bool Bind(const NetAddress& address);
  bool Listen(int backlog);
  // accept4, non-blocking and close-on-exec; the result holds -1 on failure (errno set).
  TcpSocket Accept();
  // A blocking connect (for clients and tests).
  bool Connect(const NetAddress& address);

  // recv/send; MSG_NOSIGNAL is added to every send, so a send to a broken connection returns -1
  // with EPIPE instead of raising SIGPIPE.
  int Recv(char* buffer, int size, int flags);
  int Send(const char* data, int length, int flags);

  bool SetReuseAddr(bool on);
  // SO_KEEPALIVE; when on, the first probe after `time_ms` idle and further probes every
  // `interval_ms`, each rounded up to whole seconds (the kernel counts seconds, at least 1), and
  // kKeepAliveProbes unanswered probes end the connection. 0 on success, -1 on failure.
  int SetKeepAlive(bool on, uint32_t time_ms, uint32_t interval_ms);
  static constexpr int kKeepAliveProbes = 10;
  bool SetNonBlocking(bool on);
  bool SetRecvBufferSize(int bytes);
  bool SetNoDelay(bool on);

  NetAddress LocalAddress() const;
  NetAddress PeerAddress() const;

 private:
  int fd_ = -1;
};

}  // namespace media_server
