#pragma once

// XoSPStreamPacket: header words {type, expand_len E, E bytes of expand words, payload length P},
// all 32-bit big-endian, then P payload bytes. The host sends video and audio packets built in
// place by the header writers; the client sends its key. StreamPacketReceiver is the server's
// bounded reassembly of the client's packets (not thread-safe: the loop thread drives it alone).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media_server {

enum XoSPPacketType : int32_t {
  kPacketSkip = -1,
  kPacketToken = 0,
  kPacketVideo = 1,
  kPacketAudio = 2,
};

inline constexpr uint32_t kVideoSubType = 1;
inline constexpr uint32_t kAudioSubType = 2;
inline constexpr uint32_t kAudioSampleRate = 48000;
inline constexpr uint32_t kAudioChannels = 2;
inline constexpr uint32_t kAudioBitsPerSample = 16;
inline constexpr uint32_t kAudioBytesPerFrame = kAudioChannels * kAudioBitsPerSample / 8;

// Expand words of the media packets, as laid out on the wire (each word big-endian).
struct VideoPacketExpand {
  uint32_t sub_type;
  uint32_t first_packet;
};
struct AudioPacketExpand {
  uint32_t sub_type;
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t bits_per_sample;
};
static_assert(sizeof(VideoPacketExpand) == 8, "video expand is two words");
static_assert(sizeof(AudioPacketExpand) == 16, "audio expand is four words");

// Fixed header part: type, expand_len and P.
inline constexpr size_t kStreamHeaderFixedSize = 12;
inline constexpr size_t kVideoHeaderSize = kStreamHeaderFixedSize + sizeof(VideoPacketExpand);
inline constexpr size_t kAudioHeaderSize = kStreamHeaderFixedSize + sizeof(AudioPacketExpand);
static_assert(kVideoHeaderSize == 20 && kAudioHeaderSize == 28, "media header sizes");

// The server holds at most this many bytes of the client's stream data: 12 + E + P <= 4096.
inline constexpr size_t kStreamBufferSize = 4096;

// Writes the 20-byte header of a video packet carrying frame_len bytes.
void WriteVideoPacketHeader(char* out, uint32_t frame_len, bool first_packet);
// Writes the 28-byte header of an audio packet carrying pcm_bytes bytes of 16-bit stereo PCM.
void WriteAudioPacketHeader(char* out, uint32_t pcm_bytes);

// Any packet, whole. The client's key packet is EncodeStreamPacket(kPacketToken, {}, key).
std::string EncodeStreamPacket(int32_t type, const std::vector<uint32_t>& expand,
                               const void* payload, size_t len);

// One complete packet inside the receive buffer; valid during the handler call only.
struct StreamPacketView {
  int32_t type = 0;
  const char* expand = nullptr;
  uint32_t expand_len = 0;
  const char* payload = nullptr;
  uint32_t payload_len = 0;

  // Expand word i, or 0 when the expand is too short to hold it.
  uint32_t ExpandWord(size_t i) const;
};

class StreamPacketReceiver final {
 public:
  enum class Status {
    kOk,             // every complete packet was handled; a partial one stays buffered
    kPacketTooLong,  // 12 + E + P above kStreamBufferSize
    kStopped,        // the handler asked to stop; the rest of the chunk is not taken
  };
  using PacketHandler = std::function<bool(const StreamPacketView& packet)>;

  StreamPacketReceiver();
  StreamPacketReceiver(const StreamPacketReceiver&) = delete;
  StreamPacketReceiver& operator=(const StreamPacketReceiver&) = delete;

  // Appends the chunk as far as it fits, hands out every complete packet, and repeats with the
  // rest of the chunk until it is used up.
  Status Feed(const char* data, size_t len, const PacketHandler& on_packet);

  void Clear() { size_ = 0; }
  size_t buffered() const { return size_; }

 private:
  Status Drain(const PacketHandler& on_packet);

  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
};

}  // namespace media_server
