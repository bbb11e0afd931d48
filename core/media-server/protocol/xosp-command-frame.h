#pragma once

// XoSPCommandFrame: a 32-bit big-endian byte count N followed by N bytes of JSON text (one
// XoSPMessage, its trailing line feed counted in N). The encoder serves both ends; the receiver
// is the server's bounded reassembly of frames from the command connection's chunks.
//
// CommandFrameReceiver is not thread-safe: its owner (the server's loop thread) drives it alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace media_server {

// The server holds at most this many bytes of one command connection, length prefixes included,
// so a frame is at most 4096 bytes and its text at most 4092.
inline constexpr size_t kCmdBufferSize = 4096;
inline constexpr size_t kCmdLengthSize = 4;
inline constexpr uint32_t kMaxCmdTextLength = kCmdBufferSize - kCmdLengthSize;

// Length prefix and text, ready for one send.
std::string EncodeCommandFrame(const std::string& text);

class CommandFrameReceiver final {
 public:
  enum class Status {
    kOk,            // every complete frame was handled; a partial one stays buffered
    kFrameTooLong,  // a length prefix above kMaxCmdTextLength
    kStopped,       // the handler asked to stop; bytes behind its frame stay buffered
  };
  // Called with each complete frame's text (not NUL-terminated); returns false to stop.
  using FrameHandler = std::function<bool(const char* text, uint32_t len)>;

  CommandFrameReceiver();
  CommandFrameReceiver(const CommandFrameReceiver&) = delete;
  CommandFrameReceiver& operator=(const CommandFrameReceiver&) = delete;

  // Appends the chunk as far as it fits, hands out every complete frame, and repeats with the
  // rest of the chunk until it is used up: a burst of well-formed frames larger than the buffer
  // is taken in turn, never refused.
  Status Feed(const char* data, size_t len, const FrameHandler& on_frame);

  void Clear() { size_ = 0; }
  size_t buffered() const { return size_; }
  // Exchanges the buffered bytes with `other` (a connection changing hands keeps what it sent).
  void Swap(CommandFrameReceiver& other) {
    buffer_.swap(other.buffer_);
    std::swap(size_, other.size_);
  }

 private:
  // Hands out complete frames from the front; consumed bytes are dropped by moving the rest.
  Status Drain(const FrameHandler& on_frame);

  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
};

}  // namespace media_server
