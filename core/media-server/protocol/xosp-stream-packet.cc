/*
 * Writes and reassembles stream packets. The media header writers fill a header in place in front
 * of a payload the caller lays down, and EncodeStreamPacket builds any packet whole.
 * StreamPacketReceiver collects the peer's bytes in one 4096-byte buffer and hands each complete
 * packet to a handler as a view into that buffer. Feed copies as much as fits and calls Drain,
 * which walks the complete packets from the front and then moves any partial remainder down to
 * offset 0.
 */
#include "core/media-server/protocol/xosp-stream-packet.h"

#include <algorithm>
#include <cstring>

#include "core/media-server/protocol/byte-order.h"

namespace media_server {

void WriteVideoPacketHeader(char* out, uint32_t frame_len, bool first_packet) {
  WriteBe32Signed(out, kPacketVideo);
  // E is the byte count of the expand words, 8 here, so the frame length P lands at offset 8 + 8 =
  // 16.
  WriteBe32(out + 4, sizeof(VideoPacketExpand));
  WriteBe32(out + 8, kVideoSubType);
  WriteBe32(out + 12, first_packet ? 1u : 0u);
  WriteBe32(out + 16, frame_len);
}

void WriteAudioPacketHeader(char* out, uint32_t pcm_bytes) {
  WriteBe32Signed(out, kPacketAudio);
  WriteBe32(out + 4, sizeof(AudioPacketExpand));
  WriteBe32(out + 8, kAudioSubType);
  WriteBe32(out + 12, kAudioSampleRate);
  WriteBe32(out + 16, kAudioChannels);
  WriteBe32(out + 20, kAudioBitsPerSample);
  WriteBe32(out + 24, pcm_bytes);
}

std::string EncodeStreamPacket(int32_t type, const std::vector<uint32_t>& expand,
                               const void* payload, size_t len) {
  const size_t expand_len = expand.size() * 4;
  std::string packet(kStreamHeaderFixedSize + expand_len + len, '\0');
  char* p = packet.data();
  WriteBe32Signed(p, type);
  WriteBe32(p + 4, static_cast<uint32_t>(expand_len));
  for (size_t i = 0; i < expand.size(); ++i) WriteBe32(p + 8 + 4 * i, expand[i]);
  WriteBe32(p + 8 + expand_len, static_cast<uint32_t>(len));
  if (len > 0) std::memcpy(p + kStreamHeaderFixedSize + expand_len, payload, len);
  return packet;
}

uint32_t StreamPacketView::ExpandWord(size_t i) const {
  // Widened to 64 bits so a huge i cannot wrap past the check. Word 1 of an 8-byte expand needs
  // bytes 4..7: 1*4+4 = 8, not above 8, so it is read.
  if (static_cast<uint64_t>(i) * 4 + 4 > expand_len) return 0;
  return ReadBe32(expand + 4 * i);
}

StreamPacketReceiver::StreamPacketReceiver() : buffer_(new char[kStreamBufferSize]) {}

StreamPacketReceiver::Status StreamPacketReceiver::Feed(const char* data, size_t len,
                                                        const PacketHandler& on_packet) {
  while (len > 0) {
    const size_t take = std::min(len, kStreamBufferSize - size_);
    // A full buffer holds a complete packet at its front (longer ones are refused), so Drain
    // always frees room; guard that instead of spinning.
    if (take == 0) return Status::kPacketTooLong;
    std::memcpy(buffer_.get() + size_, data, take);
    size_ += take;
    data += take;
    len -= take;
    const Status status = Drain(on_packet);
    if (status != Status::kOk) return status;
  }
  return Status::kOk;
}

StreamPacketReceiver::Status StreamPacketReceiver::Drain(const PacketHandler& on_packet) {
  size_t offset = 0;
  Status status = Status::kOk;
  while (size_ - offset >= kStreamHeaderFixedSize) {
    const char* p = buffer_.get() + offset;
    const size_t avail = size_ - offset;
    // Sums in 64 bits: E and P are whatever the peer wrote.
    const uint64_t expand_len = ReadBe32(p + 4);
    // Checked before P is read, because P sits at offset 8 + E and must lie inside the buffer.
    if (kStreamHeaderFixedSize + expand_len > kStreamBufferSize) {
      status = Status::kPacketTooLong;
      break;
    }
    if (avail < kStreamHeaderFixedSize + expand_len) break;
    const uint64_t payload_len = ReadBe32(p + 8 + expand_len);
    const uint64_t total = kStreamHeaderFixedSize + expand_len + payload_len;
    // Example: E = 8 and P = 100 give a total of 120, and the packet is handed out once 120 bytes
    // from offset are buffered.
    if (payload_len > kStreamBufferSize || total > kStreamBufferSize) {
      status = Status::kPacketTooLong;
      break;
    }
    if (avail < total) break;
    StreamPacketView view;
    view.type = ReadBe32Signed(p);
    view.expand = p + 8;
    view.expand_len = static_cast<uint32_t>(expand_len);
    view.payload = p + kStreamHeaderFixedSize + expand_len;
    view.payload_len = static_cast<uint32_t>(payload_len);
    // Advanced before the handler runs, so on a stop the packet just handled is still dropped when
    // the buffer is compacted.
    offset += static_cast<size_t>(total);
    if (!on_packet(view)) {
      status = Status::kStopped;
      break;
    }
  }
  if (offset > 0) {
    // Compacted after the loop, not per packet, so each view stays valid while its handler runs; a
    // partial packet then starts at offset 0.
    std::memmove(buffer_.get(), buffer_.get() + offset, size_ - offset);
    size_ -= offset;
  }
  return status;
}

}  // namespace media_server
