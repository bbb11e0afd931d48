// The client's end of one XoSP session, as the fuzz targets that talk to a stream server play it:
// raw bytes on either connection, a hello whose reply's key is presented on a new stream
// connection, and every reply checked to be a well-formed message (a finding otherwise).
// Blocking loopback sockets, closed with a reset; one thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Json {
class Value;
}

namespace xo_fuzz {

// Takes every complete reply frame off the front of `buffer` and hands each to `on_reply`; a
// partial one stays. A frame beyond the bound, or one that is not a message with a type, is a
// finding.
void TakeReplyFrames(std::string* buffer,
                     const std::function<void(const Json::Value& reply)>& on_reply);

class XoSPFuzzClient final {
 public:
  // Connects the command connection to 127.0.0.1:port, from `local_address` (any 127.x.y.z, so
  // one process can be several devices) when one is given; see ok(). The stream connection comes
  // from the same address.
  explicit XoSPFuzzClient(uint16_t port, const std::string& local_address = std::string());
  ~XoSPFuzzClient();
  XoSPFuzzClient(const XoSPFuzzClient&) = delete;
  XoSPFuzzClient& operator=(const XoSPFuzzClient&) = delete;

  bool ok() const { return cmd_ >= 0; }
  // Why the command connection could not be made (an errno value).
  int connect_error() const { return connect_error_; }
  // Whether a hello reply came: the server then took the connection as its client's.
  bool greeted() const { return greeted_; }
  // Whether the server has closed the command connection (what has come is read first).
  bool Closed() {
    Drain(0);
    return cmd_eof_;
  }

  void SendCmd(const std::string& bytes);
  // Dropped when no stream connection is open.
  void SendStream(const std::string& bytes);

  // A hello (the query form when `query`), its reply, and the reply's key on a new stream
  // connection. False when no key came within `wait`: the server closed, or earlier bytes left it
  // inside a frame, which the hello then only extends (the session goes on without a key).
  bool Hello(const std::string& name, int width, int height, int fps, bool query,
             std::chrono::milliseconds wait);

  // An echo request and its reply: once it is back, every frame sent before it has been handled.
  // False when it did not come back within `wait` (the same reasons as for the hello).
  bool Sync(std::chrono::milliseconds wait);

  // Ends the session from the client's side; a finding when the server keeps the command
  // connection for more than 10 s.
  void Leave();

 private:
  const char* LocalAddress() const {
    return local_address_.empty() ? nullptr : local_address_.c_str();
  }
  static void Send(int fd, const std::string& bytes);
  // Reads whatever both connections have, waiting up to `ms` for the first bytes.
  void Drain(int ms);
  // Every complete reply must be a frame within the bound holding a JSON object with a type.
  void TakeReplies();

  const std::string local_address_;
  int cmd_ = -1;
  int connect_error_ = 0;
  int stream_ = -1;
  bool cmd_eof_ = false;
  bool greeted_ = false;
  std::string replies_;
  std::string key_;
  uint16_t stream_port_ = 0;
  long echoes_ = 0;
};

}  // namespace xo_fuzz
