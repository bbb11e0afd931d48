#pragma once

// H264Encoder: one x264 encoder for one picture size, tuned for the lowest delay. Each Encode
// call takes one I420 picture and returns that picture as one complete Annex B frame (start
// codes, baseline profile, level 5.1, SPS and PPS in front of every IDR picture). There is no
// look-ahead and no B picture, so nothing is held back between calls.
//
// Owns the x264 handle. Not thread-safe: used by the one thread that created it. A new picture
// size needs a new H264Encoder (Open on an open encoder changes nothing), so every size change
// restarts the stream with parameter sets and an IDR picture.
//
// x264's own log lines go through a callback that passes on only warnings and errors.

#include <cstdint>
#include <memory>

struct x264_t;

class H264Encoder final {
 public:
  H264Encoder();
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Opens the encoder for `width` x `height` (both even for 4:2:0). True on success, and true
  // without any change when already open. False when x264 refuses the parameters (e.g. a size
  // of 0); the object can then be deleted or Open called again.
  bool Open(uint32_t width, uint32_t height);

  // Encodes one picture of the opened size (planes with their strides in bytes) into `out`.
  // Returns the frame's size in bytes, or 0 when nothing is to be published: not open, a library
  // error, no output, or the frame does not fit `out_capacity` (nothing is written beyond it).
  // After a 0 for a picture that the library did encode, the next picture is an IDR picture, so
  // a decoder never sees a P picture whose reference it missed.
  uint32_t Encode(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                  int v_stride, uint8_t* out, uint32_t out_capacity);

  // Makes the next encoded picture an IDR picture with SPS and PPS in front, e.g. after its
  // caller could not deliver the previous frame. Stays requested until a frame is returned.
  void RequestKeyFrame();

  bool IsOpen() const { return encoder_ != nullptr; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  struct Closer {
    void operator()(x264_t* encoder) const;
  };

  std::unique_ptr<x264_t, Closer> encoder_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool key_frame_requested_ = false;
};
