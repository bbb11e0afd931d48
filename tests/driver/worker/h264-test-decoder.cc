/*
 * Wraps libavcodec's H.264 decoder for tests. The constructor opens a single-threaded, low-delay
 * decoder, ok() reports whether setup fully succeeded, and each Decode call sends one access unit
 * and copies the resulting luma plane out tightly.
 */
#include "tests/driver/worker/h264-test-decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>

namespace xo::test {

// Keeps the libav types out of the header.
struct H264TestDecoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

H264TestDecoder::H264TestDecoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  // Each early return leaves at least one pointer null, so ok() reports the failure and Decode
  // refuses to run.
  if (codec == nullptr) return;
  state_->context = avcodec_alloc_context3(codec);
  if (state_->context == nullptr) return;
  state_->context->thread_count = 1;
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // On failure the context is freed and nulled, so the destructor has nothing left to free there.
  if (avcodec_open2(state_->context, codec, nullptr) < 0) {
    avcodec_free_context(&state_->context);
    return;
  }
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

H264TestDecoder::~H264TestDecoder() {
  av_frame_free(&state_->frame);
  av_packet_free(&state_->packet);
  avcodec_free_context(&state_->context);
}

bool H264TestDecoder::ok() const {
  return state_->context != nullptr && state_->packet != nullptr && state_->frame != nullptr;
}

bool H264TestDecoder::Decode(const uint8_t* data, size_t size, DecodedPicture* picture) {
  // The upper bound keeps the cast of size to int below in range.
  if (!ok() || size == 0 || size > (1u << 30)) return false;
  // The decoder may read past the end: give it a padded copy.
  std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), data, size);
  // The packet only borrows padded, which stays alive until the frame has been received.
  av_packet_unref(state_->packet);
  state_->packet->data = padded.data();
  state_->packet->size = static_cast<int>(size);
  if (avcodec_send_packet(state_->context, state_->packet) < 0) return false;
  // A unit that yields no picture yet fails here, so each successful call returns exactly one
  // picture.
  if (avcodec_receive_frame(state_->context, state_->frame) < 0) return false;
  const AVFrame* f = state_->frame;
  picture->width = f->width;
  picture->height = f->height;
  picture->key_frame = f->key_frame != 0;
  picture->profile = state_->context->profile;
  picture->luma.resize(static_cast<size_t>(f->width) * static_cast<size_t>(f->height));
  // Copied row by row because linesize[0] can be wider than the picture.
  for (int row = 0; row < f->height; ++row) {
    std::memcpy(picture->luma.data() + static_cast<size_t>(row) * static_cast<size_t>(f->width),
                f->data[0] + static_cast<ptrdiff_t>(row) * f->linesize[0],
                static_cast<size_t>(f->width));
  }
  // Hands the frame's buffers back to the decoder before the next call.
  av_frame_unref(state_->frame);
  return true;
}

}  // namespace xo::test
