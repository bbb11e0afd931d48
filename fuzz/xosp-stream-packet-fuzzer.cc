// The server's reassembly of the client's XoSP stream packets, fed chunk by chunk. Packets and the
// final status must be those of a plain reading of the whole stream; each view must lie inside the
// packet's bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "fuzz/fuzz-input.h"

namespace {

using media_server::kStreamBufferSize;
using media_server::kStreamHeaderFixedSize;
using media_server::StreamPacketReceiver;

// One packet as owned copies of its bytes, so the receiver's views, which do not outlive the
// handler, can be kept and compared by value with the whole reading's packets.
struct Packet {
  int32_t type;
  std::string expand;
  std::string payload;
  bool operator==(const Packet& o) const {
    return type == o.type && expand == o.expand && payload == o.payload;
  }
};

// Type -1 (skip) makes the handler ask to stop.
bool AsksToStop(int32_t type) { return type == media_server::kPacketSkip; }

// The result of one plain pass over the stream: the packets in order, whether a header declared
// more than kStreamBufferSize, whether a skip packet ended the pass, and how many bytes were left
// unconsumed.
struct Expected {
  std::vector<Packet> packets;
  bool too_long = false;
  bool stopped = false;
  size_t left = 0;
};

// Header layout as read here: a signed 32-bit big-endian type, then the expand length at 4, the
// expand at 8, then the payload length. Lengths are held in uint64_t so that the fixed size plus a
// 32-bit length cannot wrap.
Expected ReadWhole(const std::string& s) {
  Expected e;
  size_t at = 0;
  while (s.size() - at >= kStreamHeaderFixedSize) {
    const uint64_t expand_len = media_server::ReadBe32(s.data() + at + 4);
    // The expand alone is checked before the payload length is read, so a huge expand counts as
    // too long even when its bytes never arrive.
    if (kStreamHeaderFixedSize + expand_len > kStreamBufferSize) {
      e.too_long = true;
      break;
    }
    // An incomplete header or packet just ends the pass; its bytes count in left.
    if (s.size() - at < kStreamHeaderFixedSize + expand_len) break;
    const uint64_t payload_len = media_server::ReadBe32(s.data() + at + 8 + expand_len);
    const uint64_t total = kStreamHeaderFixedSize + expand_len + payload_len;
    if (total > kStreamBufferSize) {
      e.too_long = true;
      break;
    }
    if (s.size() - at < total) break;
    e.packets.push_back(Packet{
        media_server::ReadBe32Signed(s.data() + at),
        s.substr(at + 8, static_cast<size_t>(expand_len)),
        s.substr(at + kStreamHeaderFixedSize + expand_len, static_cast<size_t>(payload_len))});
    at += static_cast<size_t>(total);
    // A skip packet is kept and consumed before the pass stops, just as the handler sees it before
    // asking to stop.
    if (AsksToStop(e.packets.back().type)) {
      e.stopped = true;
      break;
    }
  }
  e.left = s.size() - at;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const xo_fuzz::ChunkedStream input = xo_fuzz::ReadChunkedStream(data, size);
  const std::vector<std::string>& chunks = input.chunks;
  const std::string& stream = input.stream;

  StreamPacketReceiver receiver;
  std::vector<Packet> got;
  auto status = StreamPacketReceiver::Status::kOk;
  size_t fed = 0;
  // fed counts only the chunks that reached the receiver. After a non-kOk status the loop breaks,
  // so the whole reading below is cut to that prefix.
  for (const std::string& c : chunks) {
    fed += c.size();
    status = receiver.Feed(c.data(), c.size(), [&](const media_server::StreamPacketView& v) {
      // The widening to uint64_t keeps the sum of the two lengths from wrapping.
      if (kStreamHeaderFixedSize + static_cast<uint64_t>(v.expand_len) + v.payload_len >
          kStreamBufferSize) {
        xo_fuzz::Fail("packet view beyond the buffer bound");
      }
      got.push_back(Packet{v.type, std::string(v.expand, v.expand_len),
                           std::string(v.payload, v.payload_len)});
      // Every word the server may ask for, in and beyond the expand.
      uint32_t sum = 0;
      // For a short expand, words 0 to 5 reach past it. When fewer than 4 expand bytes exist, word
      // 0 must read as zero, not as payload bytes.
      for (size_t i = 0; i < 6; ++i) sum += v.ExpandWord(i);
      if (v.expand_len < 4 && v.ExpandWord(0) != 0) xo_fuzz::Fail("word read past the expand");
      (void)sum;
      return !AsksToStop(v.type);
    });
    // The receiver must never hold more than one packet's bound, whatever the chunking.
    if (receiver.buffered() > kStreamBufferSize) xo_fuzz::Fail("buffer overrun");
    if (status != StreamPacketReceiver::Status::kOk) break;
  }

  const Expected e = ReadWhole(stream.substr(0, fed));
  if (!(got == e.packets)) xo_fuzz::Fail("packets differ from a whole reading of the stream");
  if ((status == StreamPacketReceiver::Status::kPacketTooLong) != e.too_long) {
    xo_fuzz::Fail("too-long verdict differs from a whole reading of the stream");
  }
  if ((status == StreamPacketReceiver::Status::kStopped) != e.stopped) {
    xo_fuzz::Fail("stop differs from a whole reading of the stream");
  }
  // Leftover bytes are compared only on kOk. After a stop or a too-long verdict the whole reading
  // defines no remainder to match.
  if (status == StreamPacketReceiver::Status::kOk && receiver.buffered() != e.left) {
    xo_fuzz::Fail("buffered bytes differ from the incomplete packet's");
  }
  return 0;
}
