/*
 * Builds and prints IPv4 socket addresses. Every constructor first delegates to the all-zero
 * default and sets the length to the size of sockaddr_in only once the family is known to be
 * AF_INET, so any refused input leaves length 0.
 */
#include "core/media-server/net-address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace media_server {

NetAddress::NetAddress() { std::memset(&address_, 0, sizeof address_); }

NetAddress::NetAddress(const char* ip, uint16_t port) : NetAddress() {
  // A null pointer or any colon (IPv6 text) keeps the default address, length 0.
  if (ip == nullptr || std::strchr(ip, ':') != nullptr) return;
  if (::inet_pton(AF_INET, ip, &address_.sin_addr) != 1) {
    // Zeroed again on failure, so the result matches a default address.
    std::memset(&address_, 0, sizeof address_);
    return;
  }
  address_.sin_family = AF_INET;
  address_.sin_port = htons(port);
  length_ = static_cast<int>(sizeof address_);
}

NetAddress::NetAddress(uint32_t ip, uint16_t port) : NetAddress() {
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(ip);
  address_.sin_port = htons(port);
  length_ = static_cast<int>(sizeof address_);
}

NetAddress::NetAddress(const sockaddr* address, socklen_t length) : NetAddress() {
  // A shorter length is refused, so the copy of a full sockaddr_in never reads past what the
  // caller passed.
  if (address == nullptr || length < sizeof address_ || address->sa_family != AF_INET) return;
  std::memcpy(&address_, address, sizeof address_);
  length_ = static_cast<int>(sizeof address_);
}

uint16_t NetAddress::Port() const { return ntohs(address_.sin_port); }

std::string NetAddress::ToIp() const {
  if (address_.sin_family != AF_INET) return std::string();
  char text[22] = {};
  if (::inet_ntop(AF_INET, &address_.sin_addr, text, sizeof text) == nullptr) return std::string();
  return text;
}

std::string NetAddress::ToIpPort() const {
  if (address_.sin_family != AF_INET) return std::string();
  // The longest suffix, ":65535", is 7 bytes with its terminator.
  char port[8] = {};
  std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(Port()));
  return ToIp() + port;
}

const sockaddr* NetAddress::SockAddr() const {
  return reinterpret_cast<const sockaddr*>(&address_);
}

}  // namespace media_server
