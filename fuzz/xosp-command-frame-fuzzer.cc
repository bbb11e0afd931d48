// The server's reassembly of XoSP command frames, fed chunk by chunk. The frames and the final
// status must be exactly those of a plain reading of the whole byte stream, whatever the chunk
// boundaries; every frame's text then goes through the message parser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "fuzz/fuzz-input.h"

namespace {

using media_server::CommandFrameReceiver;

struct Expected {
  std::vector<std::string> frames;
  bool too_long = false;
  bool stopped = false;
  size_t left = 0;  // bytes of an incomplete frame at the end
};

// A frame whose text starts with '!' makes the handler ask to stop.
bool AsksToStop(const std::string& text) { return !text.empty() && text[0] == '!'; }

Expected ReadWhole(const std::string& stream) {
  Expected e;
  size_t at = 0;
  while (stream.size() - at >= media_server::kCmdLengthSize) {
    const uint32_t len = media_server::ReadBe32(stream.data() + at);
    if (len > media_server::kMaxCmdTextLength) {
      e.too_long = true;
      break;
    }
    if (stream.size() - at - media_server::kCmdLengthSize < len) break;
    e.frames.push_back(stream.substr(at + media_server::kCmdLengthSize, len));
    at += media_server::kCmdLengthSize + len;
    if (AsksToStop(e.frames.back())) {
      e.stopped = true;
      break;
    }
  }
  e.left = stream.size() - at;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const xo_fuzz::ChunkedStream input = xo_fuzz::ReadChunkedStream(data, size);
  const std::vector<std::string>& chunks = input.chunks;
  const std::string& stream = input.stream;

  CommandFrameReceiver receiver;
  std::vector<std::string> got;
  auto status = CommandFrameReceiver::Status::kOk;
  size_t fed = 0;
  for (const std::string& c : chunks) {
    fed += c.size();
    status = receiver.Feed(c.data(), c.size(), [&](const char* text, uint32_t len) {
      if (len > media_server::kMaxCmdTextLength) xo_fuzz::Fail("frame above the text bound");
      got.emplace_back(text, len);
      Json::Value root;
      media_server::ParseMessageText(text, len, &root);
      return !AsksToStop(got.back());
    });
    if (receiver.buffered() > media_server::kCmdBufferSize) xo_fuzz::Fail("buffer overrun");
    if (status != CommandFrameReceiver::Status::kOk) break;
  }

  // Compare with the whole stream, cut where the receiver was last fed.
  const Expected e = ReadWhole(stream.substr(0, fed));
  if (got != e.frames) xo_fuzz::Fail("frames differ from a whole reading of the stream");
  if ((status == CommandFrameReceiver::Status::kFrameTooLong) != e.too_long) {
    xo_fuzz::Fail("too-long verdict differs from a whole reading of the stream");
  }
  if ((status == CommandFrameReceiver::Status::kStopped) != e.stopped) {
    xo_fuzz::Fail("stop differs from a whole reading of the stream");
  }
  if (status == CommandFrameReceiver::Status::kOk && receiver.buffered() != e.left) {
    xo_fuzz::Fail("buffered bytes differ from the incomplete frame's");
  }
  return 0;
}
