// The XoSP stream server as a stranger on the LAN sees it: one session per input over loopback
// TCP against a server that lives for the whole run. The input is a sequence of tagged chunks:
//   'C' bytes   sent on the command connection as one send
//   'H' name    a well-formed hello with that name; the reply's key is then presented on a new
//               stream connection, so the fuzzer reaches the authorised states
//   'S' bytes   sent on the stream connection (when one is open)
//   'V' / 'A'   the bytes pushed as an encoded frame / as PCM by the producers
// anything else sends the chunk on the command connection too. At the end the client closes its
// side; the server must close the command connection and report exactly one departure when a
// hello was taken (the client read a hello reply), none otherwise.
//
// The fake callback checks what the server lets through: input and application commands only
// after an accepted hello, mouse actions 0 to 4, client media within the receive bound.

#include <arpa/inet.h>
#include <json/value.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "fuzz/fuzz-input.h"
#include "platform/kx/packet-pool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSessionDeadline = std::chrono::seconds(10);
constexpr auto kReplyWait = std::chrono::milliseconds(200);

class FakeCallback final : public media_server::XoSPServerCallback {
 public:
  bool On_Device_ClientConnected(const char* name, bool hello_query, int /*width*/, int /*height*/,
                                 int /*fps*/) override {
    const bool accept = std::string(name).rfind("refuse", 0) != 0;
    std::lock_guard<std::mutex> hold(mutex_);
    session_ = accept && !hello_query;
    return accept;
  }
  void On_Device_ClientDisconnected() override {
    std::lock_guard<std::mutex> hold(mutex_);
    session_ = false;
    ++departures_;
    changed_.notify_all();
  }
  bool On_Device_Command(int type, const Json::Value& data, Json::Value& response) override {
    RequireSession("application command before an accepted hello");
    if (type < media_server::kFirstAppCommand) xo_fuzz::Fail("command of a reserved type");
    if (type == 5) response["echo"] = data;
    return type != 7;  // 7 is refused, as an application may
  }
  void On_Device_VideoPacket(const char* data, int len, int /*flag*/) override {
    CheckMedia(data, len);
  }
  void On_Device_AudioPacket(const char* data, int len, int /*rate*/, int /*channels*/,
                             int /*bits*/) override {
    CheckMedia(data, len);
  }
  void On_Device_MouseEvent(int action, double /*x*/, double /*y*/) override {
    RequireSession("mouse input before an accepted hello");
    if (action < media_server::kMouseLeftPress || action > media_server::kMouseRightRelease) {
      xo_fuzz::Fail("mouse event with an action outside 0..4");
    }
  }
  void On_Device_MouseWheel(int /*delta*/) override {
    RequireSession("wheel input before an accepted hello");
  }

  long departures() {
    std::lock_guard<std::mutex> hold(mutex_);
    return departures_;
  }
  bool WaitDepartures(long count, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline, [&] { return departures_ >= count; });
  }

 private:
  void RequireSession(const char* what) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!session_) xo_fuzz::Fail(what);
  }
  static void CheckMedia(const char* data, int len) {
    if (len < 0 || static_cast<size_t>(len) > media_server::kStreamBufferSize) {
      xo_fuzz::Fail("client media beyond the receive bound");
    }
    if (len > 0 && data == nullptr) xo_fuzz::Fail("client media without bytes");
    volatile char touch = 0;
    for (int i = 0; i < len; ++i) touch = static_cast<char>(touch ^ data[i]);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool session_ = false;
  long departures_ = 0;
};

struct Fixture {
  pp::Abstract_PacketPool* pool = nullptr;
  FakeCallback callback;
  std::unique_ptr<media_server::XoSPServer> server;
  uint16_t port = 0;
  long sessions = 0;
};

Fixture* fixture = nullptr;

// The client's end of one session.
class Session final {
 public:
  explicit Session(uint16_t port)
      : cmd_(xo_fuzz::ConnectLoopback(port)), connect_error_(cmd_ < 0 ? errno : 0) {}
  ~Session() {
    xo_fuzz::CloseWithReset(&cmd_);
    xo_fuzz::CloseWithReset(&stream_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return cmd_ >= 0; }
  int connect_error() const { return connect_error_; }

  void SendCmd(const std::string& bytes) {
    Send(cmd_, bytes);
    Drain(0);
  }
  void SendStream(const std::string& bytes) {
    if (stream_ < 0) return;
    Send(stream_, bytes);
    Drain(0);
  }

  // A hello, its reply, and the key on a new stream connection.
  void Hello(const std::string& name) {
    Json::Value message(Json::objectValue);
    message["type"] = media_server::kHello;
    message["data"]["name"] = name;
    message["data"]["width"] = 1280;
    message["data"]["height"] = 720;
    message["data"]["fps"] = 30;
    key_.clear();
    Send(cmd_, media_server::EncodeCommandFrame(media_server::WriteMessageText(message)));
    // The reply comes at once unless earlier bytes left the server inside a frame, which the
    // hello then only extends: no key comes, and the session goes on without one.
    const auto deadline = Clock::now() + kReplyWait;
    while (key_.empty() && !cmd_eof_ && Clock::now() < deadline) Drain(10);
    if (key_.empty()) return;
    xo_fuzz::CloseWithReset(&stream_);
    stream_ = xo_fuzz::ConnectLoopback(stream_port_);
    Send(stream_, media_server::EncodeStreamPacket(media_server::kPacketToken, {}, key_.data(),
                                                   key_.size()));
    Drain(0);
  }

  // Whether a hello reply came: the server then took the connection as its client's.
  bool greeted() const { return greeted_; }

  // Ends the session from the client's side and waits for the server's close.
  void Leave() {
    ::shutdown(cmd_, SHUT_WR);
    if (stream_ >= 0) ::shutdown(stream_, SHUT_WR);
    const auto deadline = Clock::now() + kSessionDeadline;
    while (!cmd_eof_ && Clock::now() < deadline) Drain(10);
    if (!cmd_eof_) xo_fuzz::Fail("the server kept the command connection after the client left");
  }

 private:
  static void Send(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server has gone: what is left is not wanted
      at += static_cast<size_t>(n);
    }
  }

  // Reads whatever both connections have, waiting up to `ms` for the first bytes.
  void Drain(int ms) {
    pollfd fds[2] = {{cmd_, POLLIN, 0}, {stream_, POLLIN, 0}};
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
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) xo_fuzz::CloseWithReset(&stream_);
    }
  }

  // Every complete reply must be a frame within the bound holding a JSON object with a type.
  void TakeReplies() {
    size_t at = 0;
    while (replies_.size() - at >= media_server::kCmdLengthSize) {
      const uint32_t len = media_server::ReadBe32(replies_.data() + at);
      if (len > media_server::kMaxCmdTextLength) xo_fuzz::Fail("reply frame beyond the bound");
      if (replies_.size() - at - media_server::kCmdLengthSize < len) break;
      Json::Value reply;
      if (!media_server::ParseMessageText(replies_.data() + at + media_server::kCmdLengthSize, len,
                                          &reply) ||
          !reply.isObject() || !reply["type"].isInt()) {
        xo_fuzz::Fail("a reply that is not a message");
      }
      const Json::Value& data = reply["data"];
      if (data.isObject() && data["key"].isString() && data["port"].isUInt()) {
        greeted_ = true;
        key_ = data["key"].asString();
        stream_port_ = static_cast<uint16_t>(data["port"].asUInt());
      }
      at += media_server::kCmdLengthSize + len;
    }
    replies_.erase(0, at);
  }

  int cmd_ = -1;
  int connect_error_ = 0;
  int stream_ = -1;
  bool cmd_eof_ = false;
  bool greeted_ = false;
  std::string replies_;
  std::string key_;
  uint16_t stream_port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fixture = new Fixture;
  fixture->pool = pp::create_pktpool(16u << 20);
  std::mt19937 rng(static_cast<unsigned>(getpid()) ^
                   static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100 && fixture->port == 0; ++attempt) {
    const auto port = static_cast<uint16_t>(20000 + rng() % 40000);
    fixture->server.reset();
    fixture->server = media_server::CreateXoSPServer(fixture->pool, &fixture->callback);
    if (fixture->server->Start(port)) fixture->port = port;
  }
  if (fixture->port == 0) xo_fuzz::Fail("no free command port");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = *fixture;
  if (f.callback.departures() != f.sessions) xo_fuzz::Fail("a departure reported twice");
  Session session(f.port);
  if (!session.ok()) {
    const std::string why = std::string("the server does not accept connections: ") +
                            std::strerror(session.connect_error());
    xo_fuzz::Fail(why.c_str());
  }

  xo_fuzz::ChunkReader reader(data, size, true);
  xo_fuzz::Chunk chunk;
  while (reader.Next(&chunk)) {
    const std::string bytes(reinterpret_cast<const char*>(chunk.data), chunk.size);
    switch (chunk.tag) {
      case 'H':
        session.Hello(bytes);
        break;
      case 'S':
        session.SendStream(bytes);
        break;
      case 'V':
        f.server->PushH264Packet(bytes.data(), static_cast<int>(bytes.size()));
        break;
      case 'A':
        f.server->PushAudioPacket(bytes.data(), static_cast<int>(bytes.size() / 4));
        break;
      default:
        session.SendCmd(bytes);
        break;
    }
  }
  session.Leave();
  // A connection that never said hello was nobody's session: nothing is reported for it.
  if (session.greeted()) ++f.sessions;
  if (!f.callback.WaitDepartures(f.sessions, Clock::now() + kSessionDeadline)) {
    xo_fuzz::Fail("the departure was never reported");
  }
  return 0;
}
