/*
 * Implements the blocking two-socket client. Connect opens and tunes each TCP socket, SendAll
 * writes whole buffers, and ReadExact reads an exact byte count against an absolute deadline,
 * which all reads of one frame or packet share. ReadFrameText and ReadPacket parse the
 * length-prefixed framing of the command and stream connections, and they check each length
 * against the client's bounds before allocating. ReadMessage and Hello add JSON parsing and reply
 * checks on top. The descriptors start at -1, and ConnectCommand and ConnectStream close the old
 * socket of their kind before connecting.
 */
#include "tools/xosp-client/xosp-client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"

namespace xosp_client {

using media_server::ReadBe32;

// The steady clock is used so that deadlines do not move when the wall clock is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* ReadStatusText(ReadStatus status) {
  switch (status) {
    case ReadStatus::kOk:
      return "ok";
    case ReadStatus::kTimeout:
      return "timed out";
    case ReadStatus::kClosed:
      return "closed by the host";
    case ReadStatus::kError:
      return "error";
    case ReadStatus::kTooLong:
      return "length over the client's bound";
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  return "?";
}

// Both Close calls skip a descriptor of -1, so destroying a client that never connected closes
// nothing.
XoSPClient::~XoSPClient() {
  CloseStream();
  CloseCommand();
}

// Writes *fd only on success; every failure path after socket() closes s, so no descriptor leaks.
bool XoSPClient::Connect(const std::string& host, uint16_t port, int* fd) const {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "xosp-client: not an IPv4 address: %s\n", host.c_str());
    return false;
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::fprintf(stderr, "xosp-client: socket: %s\n", std::strerror(errno));
    return false;
  }
  if (!local_address_.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, local_address_.c_str(), &local.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      std::fprintf(stderr, "xosp-client: bind %s: %s\n", local_address_.c_str(),
                   std::strerror(errno));
      ::close(s);
      return false;
    }
  }
  // Before connect, so the window is small from the start.
  if (receive_buffer_ > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof(receive_buffer_));
  }
  // Set before connect because the maximum segment size is announced in the handshake; setsockopt
  // results are ignored, so a refused value leaves the default in place.
  if (max_segment_ > 0) {
    ::setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &max_segment_, sizeof(max_segment_));
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "xosp-client: connect %s:%u: %s\n", host.c_str(), port,
                 std::strerror(errno));
    ::close(s);
    return false;
  }
  // Turns off Nagle's coalescing so small command frames leave at once instead of waiting for
  // earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  *fd = s;
  return true;
}

bool XoSPClient::ConnectCommand(const std::string& host, uint16_t port) {
  // Closing first means a reconnect never leaks the old socket, and a failed connect leaves
  // cmd_fd_ at -1.
  CloseCommand();
  return Connect(host, port, &cmd_fd_);
}

bool XoSPClient::ConnectStream(const std::string& host, uint16_t port) {
  CloseStream();
  return Connect(host, port, &stream_fd_);
}

void XoSPClient::CloseCommand() {
  if (cmd_fd_ >= 0) ::close(cmd_fd_);
  // Resetting to -1 keeps a second close, or the destructor, from closing a descriptor number the
  // process has since reused.
  cmd_fd_ = -1;
}

void XoSPClient::CloseStream() {
  if (stream_fd_ >= 0) ::close(stream_fd_);
  stream_fd_ = -1;
}

// Loops because send may accept only part of the buffer; MSG_NOSIGNAL turns a peer that has gone
// away into an error return instead of SIGPIPE.
bool XoSPClient::SendAll(int fd, const char* data, size_t len) {
  if (fd < 0) return false;
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool XoSPClient::SendCommandBytes(const std::string& bytes) {
  return SendAll(cmd_fd_, bytes.data(), bytes.size());
}

bool XoSPClient::SendStreamBytes(const std::string& bytes) {
  return SendAll(stream_fd_, bytes.data(), bytes.size());
}

bool XoSPClient::SendMessage(const Json::Value& message) {
  return SendCommandBytes(
      media_server::EncodeCommandFrame(media_server::WriteMessageText(message)));
}

bool XoSPClient::SendRequest(int type, const Json::Value& data) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  message["version"] = media_server::kProtocolVersion;
  message["data"] = data;
  return SendMessage(message);
}

// The deadline is absolute, so repeated polls share one budget: with 5000 ms given and 3200 ms
// spent on a first short read, the next poll waits at most 1800 ms. An orderly EOF and ECONNRESET
// both report kClosed.
ReadStatus XoSPClient::ReadExact(int fd, char* out, size_t len, int64_t deadline_ms) {
  if (fd < 0) return ReadStatus::kError;
  while (len > 0) {
    const int64_t left = deadline_ms - NowMs();
    if (left <= 0) return ReadStatus::kTimeout;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kError;
    }
    if (r == 0) return ReadStatus::kTimeout;
    const ssize_t n = ::recv(fd, out, len, 0);
    if (n == 0) return ReadStatus::kClosed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? ReadStatus::kClosed : ReadStatus::kError;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return ReadStatus::kOk;
}

// Both reads share one deadline, so the whole frame must arrive within timeout_ms. A length prefix
// of 0xFFFFFFFF returns kTooLong before anything is allocated; a length of 0 yields an empty text
// and kOk.
ReadStatus XoSPClient::ReadFrameText(int timeout_ms, std::string* text) {
  const int64_t deadline = NowMs() + timeout_ms;
  char prefix[4];
  ReadStatus status = ReadExact(cmd_fd_, prefix, sizeof(prefix), deadline);
  if (status != ReadStatus::kOk) return status;
  const uint32_t len = ReadBe32(prefix);
  if (len > kMaxReplyTextLength) return ReadStatus::kTooLong;
  text->assign(len, '\0');
  return ReadExact(cmd_fd_, text->data(), len, deadline);
}

ReadStatus XoSPClient::ReadMessage(int timeout_ms, Json::Value* message) {
  std::string text;
  const ReadStatus status = ReadFrameText(timeout_ms, &text);
  if (status != ReadStatus::kOk) return status;
  if (!media_server::ParseMessageText(text.data(), text.size(), message)) return ReadStatus::kError;
  return ReadStatus::kOk;
}

std::optional<HelloReply> XoSPClient::Hello(const std::string& name, int width, int height, int fps,
                                            bool query, int timeout_ms) {
  Json::Value data(Json::objectValue);
  data["name"] = name;
  data["width"] = width;
  data["height"] = height;
  data["fps"] = fps;
  // A failed send is reported the same way as a missing reply, as nullopt.
  if (!SendRequest(query ? media_server::kHelloQuery : media_server::kHello, data)) {
    return std::nullopt;
  }
  HelloReply reply;
  if (ReadMessage(timeout_ms, &reply.message) != ReadStatus::kOk) return std::nullopt;
  // The host's own text; anything else in it is a broken peer, reported as no reply.
  const Json::Value& m = reply.message;
  if (!m.isObject() || !m["type"].isInt()) return std::nullopt;
  // A hello turned away: the failed status without the stream's port and key.
  if (m["type"].asInt() != media_server::kStatusOk && !m.isMember("data")) {
    reply.status = m["type"].asInt();
    return reply;
  }
  if (!m["data"].isObject()) return std::nullopt;
  const Json::Value& d = m["data"];
  // The port must be an unsigned integer that fits in 16 bits, so 70000 is refused.
  if (!d["port"].isUInt() || d["port"].asUInt() > 65535 || !d["key"].isString()) {
    return std::nullopt;
  }
  reply.status = m["type"].asInt();
  reply.port = static_cast<uint16_t>(d["port"].asUInt());
  reply.key = d["key"].asString();
  // appVersion is optional: it is left empty when absent or not a string.
  reply.app_version = d["appVersion"].isString() ? d["appVersion"].asString() : std::string();
  return reply;
}

bool XoSPClient::PresentKey(const std::string& key) {
  // A token packet with no expand words and the key bytes as payload.
  return SendStreamBytes(
      media_server::EncodeStreamPacket(media_server::kPacketToken, {}, key.data(), key.size()));
}

// The layout is a type word, an expand length, the expand bytes, then a payload length and the
// payload. If the call fails partway, the packet may hold partly updated fields.
ReadStatus XoSPClient::ReadPacket(int timeout_ms, StreamPacket* packet) {
  const int64_t deadline = NowMs() + timeout_ms;
  char head[8];
  ReadStatus status = ReadExact(stream_fd_, head, sizeof(head), deadline);
  if (status != ReadStatus::kOk) return status;
  packet->type = static_cast<int32_t>(ReadBe32(head));
  const uint32_t expand_len = ReadBe32(head + 4);
  if (expand_len > kMaxPacketExpandLength) return ReadStatus::kTooLong;
  // The expand is read together with the four bytes after it, which hold the payload length. With
  // expand_len 8, 12 bytes are read: the words at offsets 0 and 4, and the length at offset 8. The
  // bound keeps expand_len + 4 from overflowing.
  std::string expand(expand_len + 4, '\0');
  status = ReadExact(stream_fd_, expand.data(), expand.size(), deadline);
  if (status != ReadStatus::kOk) return status;
  packet->expand.clear();
  // Only whole words are kept: with expand_len 6, one word is stored, bytes 4 and 5 are dropped,
  // and the length is read at offset 6.
  for (uint32_t i = 0; i + 4 <= expand_len; i += 4) packet->expand.push_back(ReadBe32(&expand[i]));
  const uint32_t payload_len = ReadBe32(&expand[expand_len]);
  if (payload_len > kMaxPacketPayloadLength) return ReadStatus::kTooLong;
  packet->payload.assign(payload_len, '\0');
  return ReadExact(stream_fd_, packet->payload.data(), payload_len, deadline);
}

// A one-byte ReadExact waits until the socket is readable, then a non-blocking drain empties it;
// the one deadline bounds the total wait, and a read error counts as closed.
bool XoSPClient::WaitClosed(int fd, int timeout_ms) {
  if (fd < 0) return true;
  const int64_t deadline = NowMs() + timeout_ms;
  char sink[4096];
  for (;;) {
    const ReadStatus status = ReadExact(fd, sink, 1, deadline);
    if (status == ReadStatus::kClosed) return true;
    if (status == ReadStatus::kTimeout) return false;
    if (status == ReadStatus::kError) return true;
    // Drain what is there without waiting byte by byte.
    while (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
  }
}

// A connection never opened, or already closed, counts as closed at once.
bool XoSPClient::WaitCommandClosed(int timeout_ms) { return WaitClosed(cmd_fd_, timeout_ms); }
bool XoSPClient::WaitStreamClosed(int timeout_ms) { return WaitClosed(stream_fd_, timeout_ms); }

}  // namespace xosp_client
