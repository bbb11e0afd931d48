// Conversion of captured audio packets to the stream's fixed format with libswresample.
//
// AudioResampler keeps one resampling context for as long as the input format (rate, channel
// layout, sample format) stays the same, so consecutive packets are resampled as one continuous
// stream; a new input format reconfigures it. It belongs to one audio source and is called only
// from that source's capture thread: no lock.
//
// Channel layouts are FFmpeg's channel bits (AV_CH_*), 64-bit.
#pragma once

#include <cstdint>

struct AVFrame;
struct SwrContext;

// Owns one FFmpeg frame (may be empty). Copies clone the frame (reference-counted buffers).
class AVFrameHolder final {
 public:
  AVFrameHolder() = default;
  // Clones `frame`; null gives an empty holder.
  explicit AVFrameHolder(const AVFrame* frame);
  AVFrameHolder(const AVFrameHolder& other);
  AVFrameHolder& operator=(const AVFrameHolder& other);
  AVFrameHolder(AVFrameHolder&& other) noexcept;
  AVFrameHolder& operator=(AVFrameHolder&& other) noexcept;
  ~AVFrameHolder();

  void swap(AVFrameHolder& other) noexcept;

  AVFrame* frame() const { return frame_; }
  explicit operator bool() const { return frame_ != nullptr; }
  // Plane i and its line size for i in 0..7; null and 0 otherwise or when empty.
  uint8_t* data(int i) const;
  int linesize(int i) const;
  // -1 when empty.
  int format() const;
  int width() const;
  int height() const;
  // Samples per channel; 0 when empty.
  int nb_samples() const;

 private:
  AVFrame* frame_ = nullptr;
};

class AudioResampler final {
 public:
  AudioResampler(int output_sample_rate, uint64_t output_channel_layout, int output_sample_format);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  // Converts `samples` samples per channel. For a packed format only planes[0] is read; for a
  // planar one each non-null planes[i] is one channel. The input is read during the call only.
  // Empty result when the input format cannot be configured or the conversion fails.
  AVFrameHolder Convert(const uint8_t* const planes[8], int samples, int input_sample_rate,
                        uint64_t input_channel_layout, int input_sample_format);

  // For tests and diagnostics: how many times a context was configured.
  int configure_count() const { return configure_count_; }

  // Frees the resampling context (also done by the destructor); the next call reconfigures.
  void Reset();

 private:
  void Configure();

  const int output_sample_rate_;
  const uint64_t output_channel_layout_;
  const int output_sample_format_;
  int input_sample_rate_ = 0;
  uint64_t input_channel_layout_ = 0;
  int input_sample_format_ = -1;
  SwrContext* context_ = nullptr;
  int configure_count_ = 0;
};
