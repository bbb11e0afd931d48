#pragma once

// An IPv4 socket address.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace media_server {

// A sockaddr_in and its length: 16 for a valid IPv4 address, 0 otherwise (a default address is
// all zero with length 0). Only dotted IPv4 text is parsed: host names, IPv6 forms and
// incomplete text give length 0.
class NetAddress final {
 public:
  NetAddress();
  NetAddress(const char* ip, uint16_t port);
  // `ip` in host byte order (for example INADDR_LOOPBACK).
  NetAddress(uint32_t ip, uint16_t port);
  // From what accept/getsockname/getpeername returned; length 0 unless it is AF_INET.
  NetAddress(const sockaddr* address, socklen_t length);

  int Length() const { return length_; }
  uint16_t Port() const;
  // Dotted text when the family is AF_INET, else "".
  std::string ToIp() const;
  // "a.b.c.d:port" when the family is AF_INET, else "".
  std::string ToIpPort() const;

  const sockaddr* SockAddr() const;
  const sockaddr_in& SockAddrIn() const { return address_; }

 private:
  sockaddr_in address_;
  int length_ = 0;
};

}  // namespace media_server
