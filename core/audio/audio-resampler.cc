/*
 * Wraps one FFmpeg frame in AVFrameHolder and drives one libswresample context in AudioResampler.
 * Convert compares the input rate, layout and format with the last ones it saw and calls Configure
 * only when one differs, so a steady stream keeps one context and its buffered samples. Configure
 * leaves context_ null when it fails, and Convert then returns an empty holder. Convert lends the
 * caller's planes to a temporary input frame and lets swr_convert_frame allocate the output. It
 * returns a clone of that output and frees the temporary frame.
 */
#include "core/audio/audio-resampler.h"

#include <memory>
#include <utility>

#include "platform/kx/log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

AVFrameHolder::AVFrameHolder(const AVFrame* frame)
    : frame_(frame != nullptr ? av_frame_clone(frame) : nullptr) {}

AVFrameHolder::AVFrameHolder(const AVFrameHolder& other) : AVFrameHolder(other.frame_) {}

// The self-check matters: without it, freeing frame_ first would free the very frame about to be
// cloned.
AVFrameHolder& AVFrameHolder::operator=(const AVFrameHolder& other) {
  if (this != &other) {
    av_frame_free(&frame_);
    frame_ = other.frame_ != nullptr ? av_frame_clone(other.frame_) : nullptr;
  }
  return *this;
}

AVFrameHolder::AVFrameHolder(AVFrameHolder&& other) noexcept
    : frame_(std::exchange(other.frame_, nullptr)) {}

// The source is left empty, so its destructor frees nothing that this holder now owns.
AVFrameHolder& AVFrameHolder::operator=(AVFrameHolder&& other) noexcept {
  if (this != &other) {
    av_frame_free(&frame_);
    frame_ = std::exchange(other.frame_, nullptr);
  }
  return *this;
}

AVFrameHolder::~AVFrameHolder() { av_frame_free(&frame_); }

void AVFrameHolder::swap(AVFrameHolder& other) noexcept { std::swap(frame_, other.frame_); }

// The bound 8 matches the fixed size of AVFrame's data and linesize arrays, so an out-of-range
// index reads nothing.
uint8_t* AVFrameHolder::data(int i) const {
  return frame_ != nullptr && i >= 0 && i < 8 ? frame_->data[i] : nullptr;
}
int AVFrameHolder::linesize(int i) const {
  return frame_ != nullptr && i >= 0 && i < 8 ? frame_->linesize[i] : 0;
}
int AVFrameHolder::format() const { return frame_ != nullptr ? frame_->format : -1; }
int AVFrameHolder::width() const { return frame_ != nullptr ? frame_->width : 0; }
int AVFrameHolder::height() const { return frame_ != nullptr ? frame_->height : 0; }
int AVFrameHolder::nb_samples() const { return frame_ != nullptr ? frame_->nb_samples : 0; }

namespace {

// An FFmpeg channel layout from 64-bit channel bits; an empty mask gives an unspecified layout
// that swresample refuses, which is the right outcome for a device without channels.
AVChannelLayout LayoutFromMask(uint64_t mask) {
  AVChannelLayout layout{};
  // A stereo mask (two bits) gives nb_channels 2. The zeroed fallback has no channels, which
  // swr_init then rejects.
  if (av_channel_layout_from_mask(&layout, mask) < 0) layout = AVChannelLayout{};
  return layout;
}

// Frees a frame description without freeing the caller's sample memory it points to.
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

}  // namespace

AudioResampler::AudioResampler(int output_sample_rate, uint64_t output_channel_layout,
                               int output_sample_format)
    : output_sample_rate_(output_sample_rate),
      output_channel_layout_(output_channel_layout),
      output_sample_format_(output_sample_format) {}

AudioResampler::~AudioResampler() { Reset(); }

// Any real sample format is at least 0, so the stored -1 differs from it and the next Convert
// reconfigures.
void AudioResampler::Reset() {
  swr_free(&context_);
  input_sample_format_ = -1;
}

void AudioResampler::Configure() {
  // Counted before the outcome is known: failed attempts count too.
  ++configure_count_;
  AVChannelLayout out_layout = LayoutFromMask(output_channel_layout_);
  AVChannelLayout in_layout = LayoutFromMask(input_channel_layout_);
  // swr_alloc_set_opts2 frees the context and nulls the pointer when it fails, so a failed
  // configuration can never leave a half-built context in use.
  int result = swr_alloc_set_opts2(
      &context_, &out_layout, static_cast<AVSampleFormat>(output_sample_format_),
      output_sample_rate_, &in_layout, static_cast<AVSampleFormat>(input_sample_format_),
      input_sample_rate_, 0, nullptr);
  // Setting the options only allocates the context, and it cannot convert until swr_init succeeds.
  if (result >= 0) result = swr_init(context_);
  if (result < 0) {
    char text[1024] = {};
    av_strerror(result, text, sizeof(text));
    XO_LOGE("avresample_open failed! input: %d-%d-%d, output: %d-%d-%d, error[%s]",
            input_sample_rate_, in_layout.nb_channels, input_sample_format_, output_sample_rate_,
            out_layout.nb_channels, output_sample_format_, text);
    // A context that got options but failed swr_init is freed too, so context_ being non-null
    // always means a usable context.
    swr_free(&context_);
  }
  // Both local layouts are released on success and failure alike.
  av_channel_layout_uninit(&out_layout);
  av_channel_layout_uninit(&in_layout);
}

AVFrameHolder AudioResampler::Convert(const uint8_t* const planes[8], int samples,
                                      int input_sample_rate, uint64_t input_channel_layout,
                                      int input_sample_format) {
  // On the first call the stored format is -1, so a real format configures. The new values are
  // stored even when Configure fails, so later packets in the same format do not retry and each
  // returns empty until the format changes or Reset is called.
  if (input_sample_rate != input_sample_rate_ || input_channel_layout != input_channel_layout_ ||
      input_sample_format != input_sample_format_) {
    input_sample_rate_ = input_sample_rate;
    input_channel_layout_ = input_channel_layout;
    input_sample_format_ = input_sample_format;
    Configure();
  }
  if (context_ == nullptr || planes == nullptr || samples < 0) return AVFrameHolder();

  std::unique_ptr<AVFrame, FrameDeleter> in(av_frame_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> out(av_frame_alloc());
  if (!in || !out) return AVFrameHolder();

  const auto in_format = static_cast<AVSampleFormat>(input_sample_format);
  in->sample_rate = input_sample_rate;
  in->ch_layout = LayoutFromMask(input_channel_layout);
  in->nb_samples = samples;
  in->format = input_sample_format;
  // For planar input each plane holds one channel: s16p with 480 samples gives 480 × 2 = 960 bytes
  // per plane. For packed input plane 0 holds every channel: stereo s16 with 480 samples gives 2 ×
  // 480 × 2 = 1920 bytes.
  if (av_sample_fmt_is_planar(in_format)) {
    for (int i = 0; i < 8; ++i) {
      in->data[i] = const_cast<uint8_t*>(planes[i]);
      in->linesize[i] =
          planes[i] != nullptr ? av_samples_get_buffer_size(nullptr, 1, samples, in_format, 1) : 0;
    }
  } else {
    in->data[0] = const_cast<uint8_t*>(planes[0]);
    in->linesize[0] =
        av_samples_get_buffer_size(nullptr, in->ch_layout.nb_channels, samples, in_format, 1);
  }
  // swr_convert_frame reads the planes through extended_data, and eight channels or fewer fit in
  // data itself.
  in->extended_data = in->data;

  // No output buffer is set, so swr_convert_frame allocates one sized for the converted samples.
  out->sample_rate = output_sample_rate_;
  out->ch_layout = LayoutFromMask(output_channel_layout_);
  out->format = output_sample_format_;

  AVFrameHolder result;
  // Zero means success. The holder clones out, and the unique_ptr then frees this function's own
  // reference.
  if (swr_convert_frame(context_, out.get(), in.get()) == 0) result = AVFrameHolder(out.get());
  // The input frame only borrows the caller's memory: detach it before the frame is freed.
  for (auto& plane : in->data) plane = nullptr;
  return result;
}
