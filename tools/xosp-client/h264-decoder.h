#pragma once

// H264Decoder: libavcodec's H.264 decoder fed with Annex B access units as the host sends them,
// counting decoded pictures and remembering the last picture size. One thread uses it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace xosp_client {

class H264Decoder final {
 public:
  // Null when libavcodec has no H.264 decoder or cannot open it.
  static std::unique_ptr<H264Decoder> Create();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // One encoded frame; false when the decoder reports an error for it (counted in errors()).
  bool Decode(const void* data, size_t len);
  // Drains pictures the decoder still holds.
  void Flush();

  int frames() const { return frames_; }
  int errors() const { return errors_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Every picture size seen, in order of first appearance.
  const std::vector<std::pair<int, int>>& sizes() const { return sizes_; }

 private:
  H264Decoder() = default;
  void Receive();

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> padded_;
  int frames_ = 0;
  int errors_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::pair<int, int>> sizes_;
};

}  // namespace xosp_client
