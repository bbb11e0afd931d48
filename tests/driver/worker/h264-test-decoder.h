#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace xo::test {

// One decoded picture: the luma plane copied out tightly (stride == width).
struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key_frame = false;
  int profile = 0;  // AV_PROFILE_* of the stream
  std::vector<uint8_t> luma;
};

// libavcodec's H.264 decoder with no frame threading, so each published frame (one complete
// Annex B access unit) decodes to one picture at once.
class H264TestDecoder final {
 public:
  H264TestDecoder();
  ~H264TestDecoder();
  H264TestDecoder(const H264TestDecoder&) = delete;
  H264TestDecoder& operator=(const H264TestDecoder&) = delete;

  bool ok() const;
  // Decodes one access unit; false when it yields no picture.
  bool Decode(const uint8_t* data, size_t size, DecodedPicture* picture);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace xo::test
