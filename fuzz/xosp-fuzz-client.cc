/*
 * Plays the client's end of one session over blocking loopback sockets. The constructor opens the
 * command connection, and Hello later adds a stream connection keyed by the reply. Every read goes
 * through Drain, which polls both sockets without blocking. Command bytes build up in replies_ and
 * are parsed by TakeReplyFrames, which updates echoes_, key_, stream_port_ and greeted_. Hello,
 * Sync and Leave each send their request, then call Drain in 10 ms polls until that state changes,
 * the server closes, or their deadline passes.
 */
#include "fuzz/xosp-fuzz-client.h"

#include <json/value.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "fuzz/fuzz-input.h"

namespace xo_fuzz {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCloseDeadline = std::chrono::seconds(10);

std::string Request(const Json::Value& message) {
  return media_server::EncodeCommandFrame(media_server::WriteMessageText(message));
}

}  // namespace

XoSPFuzzClient::XoSPFuzzClient(uint16_t port, const std::string& local_address)
    : local_address_(local_address),
      cmd_(ConnectLoopback(port, LocalAddress())),
      connect_error_(cmd_ < 0 ? errno : 0) {}

XoSPFuzzClient::~XoSPFuzzClient() {
  CloseWithReset(&cmd_);
  CloseWithReset(&stream_);
}

void XoSPFuzzClient::SendCmd(const std::string& bytes) {
  Send(cmd_, bytes);
  Drain(0);
}

void XoSPFuzzClient::SendStream(const std::string& bytes) {
  if (stream_ < 0) return;
  Send(stream_, bytes);
  Drain(0);
}

bool XoSPFuzzClient::Hello(const std::string& name, int width, int height, int fps, bool query,
                           std::chrono::milliseconds wait) {
  Json::Value message(Json::objectValue);
  message["type"] = query ? media_server::kHelloQuery : media_server::kHello;
  message["data"]["name"] = name;
  message["data"]["width"] = width;
  message["data"]["height"] = height;
  message["data"]["fps"] = fps;
  // Clearing the key makes the loop below wait for this hello's reply, not a key left from an
  // earlier one.
  key_.clear();
  Send(cmd_, Request(message));
  const auto deadline = Clock::now() + wait;
  while (key_.empty() && !cmd_eof_ && Clock::now() < deadline) Drain(10);
  if (key_.empty()) return false;
  // Each hello's key goes on a new stream connection, to the port its reply named; an older
  // connection is dropped with a reset.
  CloseWithReset(&stream_);
  stream_ = ConnectLoopback(stream_port_, LocalAddress());
  Send(stream_,
       media_server::EncodeStreamPacket(media_server::kPacketToken, {}, key_.data(), key_.size()));
  Drain(0);
  return true;
}

bool XoSPFuzzClient::Sync(std::chrono::milliseconds wait) {
  // An echo is detected by the counter passing its value from before the send, so replies to
  // earlier echoes do not count.
  const long before = echoes_;
  Json::Value message(Json::objectValue);
  message["type"] = media_server::kEcho;
  Send(cmd_, Request(message));
  const auto deadline = Clock::now() + wait;
  while (echoes_ == before && !cmd_eof_ && Clock::now() < deadline) Drain(10);
  return echoes_ > before;
}

void XoSPFuzzClient::Leave() {
  ::shutdown(cmd_, SHUT_WR);
  if (stream_ >= 0) ::shutdown(stream_, SHUT_WR);
  const auto deadline = Clock::now() + kCloseDeadline;
  while (!cmd_eof_ && Clock::now() < deadline) Drain(10);
  if (!cmd_eof_) Fail("the server kept the command connection after the client left");
}

void XoSPFuzzClient::Send(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server has gone: what is left is not wanted
    at += static_cast<size_t>(n);
  }
}

void XoSPFuzzClient::Drain(int ms) {
  pollfd fds[2] = {{cmd_, POLLIN, 0}, {stream_, POLLIN, 0}};
  // Drain(0) only checks for ready data; when no stream connection is open, only the command
  // socket is polled.
  if (::poll(fds, stream_ >= 0 ? 2 : 1, ms) <= 0) return;
  char buffer[65536];
  if (!cmd_eof_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const ssize_t n = ::recv(cmd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      replies_.append(buffer, static_cast<size_t>(n));
      TakeReplies();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      cmd_eof_ = true;
    }
  }
  if (stream_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const ssize_t n = ::recv(stream_, buffer, sizeof buffer, MSG_DONTWAIT);
    // Stream bytes are read and thrown away; only a close is acted on.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) CloseWithReset(&stream_);
  }
}

void XoSPFuzzClient::TakeReplies() {
  TakeReplyFrames(&replies_, [this](const Json::Value& reply) {
    if (reply["type"].asInt() == media_server::kEcho) ++echoes_;
    const Json::Value& data = reply["data"];
    // Any reply whose data holds a string key and an unsigned port counts as a hello reply,
    // whatever its type.
    if (data.isObject() && data["key"].isString() && data["port"].isUInt()) {
      greeted_ = true;
      key_ = data["key"].asString();
      stream_port_ = static_cast<uint16_t>(data["port"].asUInt());
    }
  });
}

void TakeReplyFrames(std::string* buffer,
                     const std::function<void(const Json::Value& reply)>& on_reply) {
  size_t at = 0;
  // Example: one whole frame followed by half of the next. The first is handed on and at moves
  // past it; the second breaks the loop, and the erase keeps its half for the next read.
  while (buffer->size() - at >= media_server::kCmdLengthSize) {
    const uint32_t len = media_server::ReadBe32(buffer->data() + at);
    if (len > media_server::kMaxCmdTextLength) Fail("reply frame beyond the bound");
    // The loop condition keeps size - at at least the prefix size, so this subtraction cannot
    // wrap.
    if (buffer->size() - at - media_server::kCmdLengthSize < len) break;
    Json::Value reply;
    if (!media_server::ParseMessageText(buffer->data() + at + media_server::kCmdLengthSize, len,
                                        &reply) ||
        !reply.isObject() || !reply["type"].isInt()) {
      Fail("a reply that is not a message");
    }
    on_reply(reply);
    at += media_server::kCmdLengthSize + len;
  }
  // Consumed frames are erased once, after the loop, rather than one by one.
  buffer->erase(0, at);
}

}  // namespace xo_fuzz
