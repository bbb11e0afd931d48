/*
 * Wraps libavcodec's send/receive API: Decode() copies each access unit into a padded buffer,
 * sends it and drains every finished picture through Receive(), which updates the counters and the
 * list of sizes; Flush() sends the end-of-stream packet and drains what is left.
 */
#include "tools/xosp-client/h264-decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>

namespace xosp_client {

std::unique_ptr<H264Decoder> H264Decoder::Create() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return nullptr;
  std::unique_ptr<H264Decoder> d(new H264Decoder());
  d->ctx_ = avcodec_alloc_context3(codec);
  d->frame_ = av_frame_alloc();
  d->packet_ = av_packet_alloc();
  // An early null return destroys the half-built object, whose destructor frees whichever of the
  // three allocations succeeded.
  if (d->ctx_ == nullptr || d->frame_ == nullptr || d->packet_ == nullptr) return nullptr;
  d->ctx_->thread_count = 1;
  if (avcodec_open2(d->ctx_, codec, nullptr) < 0) return nullptr;
  return d;
}

H264Decoder::~H264Decoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

bool H264Decoder::Decode(const void* data, size_t len) {
  // The limit keeps len plus the padding within int, the type of the packet's size field.
  if (len == 0 || len > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return false;
  }
  // libavcodec reads a little past the end of a packet: give it zeroed padding.
  padded_.assign(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded_.data(), data, len);
  packet_->data = padded_.data();
  packet_->size = static_cast<int>(len);
  const int r = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  // EAGAIN is not counted as an error; Receive() below drains pending pictures in either case.
  if (r < 0 && r != AVERROR(EAGAIN)) {
    ++errors_;
    return false;
  }
  Receive();
  return true;
}

void H264Decoder::Flush() {
  avcodec_send_packet(ctx_, nullptr);
  Receive();
}

void H264Decoder::Receive() {
  while (avcodec_receive_frame(ctx_, frame_) == 0) {
    ++frames_;
    width_ = frame_->width;
    height_ = frame_->height;
    const std::pair<int, int> size(width_, height_);
    if (std::find(sizes_.begin(), sizes_.end(), size) == sizes_.end()) sizes_.push_back(size);
    av_frame_unref(frame_);
  }
}

}  // namespace xosp_client
