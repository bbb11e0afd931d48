#include "core/media-server/protocol/xosp-command-frame.h"

#include <algorithm>
#include <cstring>

#include "core/media-server/protocol/byte-order.h"

namespace media_server {

std::string EncodeCommandFrame(const std::string& text) {
  std::string frame(kCmdLengthSize + text.size(), '\0');
  WriteBe32(frame.data(), static_cast<uint32_t>(text.size()));
  std::memcpy(frame.data() + kCmdLengthSize, text.data(), text.size());
  return frame;
}

CommandFrameReceiver::CommandFrameReceiver() : buffer_(new char[kCmdBufferSize]) {}

CommandFrameReceiver::Status CommandFrameReceiver::Feed(const char* data, size_t len,
                                                        const FrameHandler& on_frame) {
  while (len > 0) {
    const size_t room = kCmdBufferSize - size_;
    const size_t take = std::min(len, room);
    // A full buffer always holds a complete frame at its front (a frame is at most
    // kCmdBufferSize bytes and longer ones are refused), so Drain below frees room; this guards
    // that reasoning rather than spinning.
    if (take == 0) return Status::kFrameTooLong;
    std::memcpy(buffer_.get() + size_, data, take);
    size_ += take;
    data += take;
    len -= take;
    const Status status = Drain(on_frame);
    if (status != Status::kOk) return status;
  }
  return Status::kOk;
}

CommandFrameReceiver::Status CommandFrameReceiver::Drain(const FrameHandler& on_frame) {
  size_t offset = 0;
  Status status = Status::kOk;
  while (size_ - offset >= kCmdLengthSize) {
    const uint32_t text_len = ReadBe32(buffer_.get() + offset);
    if (text_len > kMaxCmdTextLength) {
      status = Status::kFrameTooLong;
      break;
    }
    if (size_ - offset - kCmdLengthSize < text_len) break;
    const char* text = buffer_.get() + offset + kCmdLengthSize;
    offset += kCmdLengthSize + text_len;
    if (!on_frame(text, text_len)) {
      status = Status::kStopped;
      break;
    }
  }
  if (offset > 0) {
    std::memmove(buffer_.get(), buffer_.get() + offset, size_ - offset);
    size_ -= offset;
  }
  return status;
}

}  // namespace media_server
