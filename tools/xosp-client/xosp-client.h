#pragma once

// XoSPClient: the client side of the XoSP protocol over two blocking TCP sockets, as a phone app
// speaks it: a command connection (hello, input, commands and their replies, the host's notices)
// and a stream connection (the key packet out, video and audio packets in). Every read waits at
// most a given time. It is the reference client of the command-line tool and the real peer of
// the server's tests.
//
// Not thread-safe; one thread drives it. The descriptors are closed by the destructor.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xosp_client {

// Client-side bounds on what the host may send: a command text and a media payload (the host's
// frame section is 32768000 bytes) are refused above these, so a broken peer cannot make the
// client allocate without limit.
inline constexpr uint32_t kMaxReplyTextLength = 1u << 20;
inline constexpr uint32_t kMaxPacketExpandLength = 4096;
inline constexpr uint32_t kMaxPacketPayloadLength = 64u << 20;

enum class ReadStatus { kOk, kTimeout, kClosed, kError, kTooLong };
const char* ReadStatusText(ReadStatus status);

struct HelloReply {
  int status = -1;
  uint16_t port = 0;
  std::string key;
  std::string app_version;
  Json::Value message;  // the whole reply as it came
};

struct StreamPacket {
  int32_t type = 0;
  std::vector<uint32_t> expand;  // whole 32-bit words of the expand
  std::string payload;

  uint32_t Expand(size_t i) const { return i < expand.size() ? expand[i] : 0; }
};

class XoSPClient final {
 public:
  XoSPClient() = default;
  ~XoSPClient();
  XoSPClient(const XoSPClient&) = delete;
  XoSPClient& operator=(const XoSPClient&) = delete;

  // SO_RCVBUF for the sockets connected from now on (0: the system's default). A small window
  // makes the host's sends come short, as over a slow wireless link.
  void SetReceiveBufferSize(int bytes) { receive_buffer_ = bytes; }
  // TCP_MAXSEG for the sockets connected from now on (0: the default). Small segments keep the
  // host's socket buffer small too, which loopback otherwise sizes for 64 KiB segments.
  void SetMaxSegmentSize(int bytes) { max_segment_ = bytes; }

  // The IPv4 address (dotted) the sockets connected from now on come from; empty: the system's
  // choice. Any 127.x.y.z works on loopback, so a test can be a second device.
  void SetLocalAddress(const std::string& address) { local_address_ = address; }

  // IPv4 dotted address and port. False (with a line on standard error) when connect fails.
  bool ConnectCommand(const std::string& host, uint16_t port);
  bool ConnectStream(const std::string& host, uint16_t port);
  void CloseCommand();
  void CloseStream();
  int command_fd() const { return cmd_fd_; }
  int stream_fd() const { return stream_fd_; }

  // Raw bytes on either connection, sent whole (blocking).
  bool SendCommandBytes(const std::string& bytes);
  bool SendStreamBytes(const std::string& bytes);

  // One command frame with the message's Json::FastWriter text.
  bool SendMessage(const Json::Value& message);
  // {"type": type, "version": "1.0", "data": data}.
  bool SendRequest(int type, const Json::Value& data = Json::Value());

  // The next command frame's text (its trailing line feed included), or why none came.
  ReadStatus ReadFrameText(int timeout_ms, std::string* text);
  // The next frame parsed as JSON; kError when it does not parse.
  ReadStatus ReadMessage(int timeout_ms, Json::Value* message);

  // kHello (or kHelloQuery) with name, width, height and fps, then its reply.
  std::optional<HelloReply> Hello(const std::string& name, int width, int height, int fps,
                                  bool query = false, int timeout_ms = 5000);
  // The key packet on the stream connection.
  bool PresentKey(const std::string& key);

  // The next packet of the stream connection.
  ReadStatus ReadPacket(int timeout_ms, StreamPacket* packet);

  // Reads and discards until the peer closes; true when it did within the time.
  bool WaitCommandClosed(int timeout_ms);
  bool WaitStreamClosed(int timeout_ms);

 private:
  bool Connect(const std::string& host, uint16_t port, int* fd) const;
  static bool SendAll(int fd, const char* data, size_t len);
  static ReadStatus ReadExact(int fd, char* out, size_t len, int64_t deadline_ms);
  static bool WaitClosed(int fd, int timeout_ms);

  int cmd_fd_ = -1;
  int stream_fd_ = -1;
  int receive_buffer_ = 0;
  int max_segment_ = 0;
  std::string local_address_;
};

// Monotonic milliseconds, for deadlines.
int64_t NowMs();

}  // namespace xosp_client
