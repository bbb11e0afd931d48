#include "driver/codec/h264-encoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/codec/h264-encoder-params.h"

namespace {

// x264 reports its set-up (CPU features, profile, level) and, when closed, its statistics at the
// info level; a driver that opens an encoder per picture size has no use for those. Warnings and
// errors still reach standard error with x264's own prefix.
void LogX264(void* /*private_data*/, int level, const char* format, va_list args) {
  if (level > X264_LOG_WARNING) return;
  // One write per line, so lines of other threads cannot end up inside it.
  char message[512];
  std::vsnprintf(message, sizeof(message), format, args);
  std::fprintf(stderr, "x264 [%s]: %s", level == X264_LOG_ERROR ? "error" : "warning", message);
}

}  // namespace

bool MakeH264EncoderParams(uint32_t width, uint32_t height, x264_param_t* param) {
  // No surface is larger than 16384 (the largest Direct3D 11 texture); the bound also keeps the
  // size within x264's int fields.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return false;
  if (x264_param_default_preset(param, "ultrafast", "zerolatency") < 0) return false;
  param->pf_log = LogX264;
  param->i_log_level = X264_LOG_WARNING;

  param->i_threads = 1;
  param->b_deterministic = 1;
  param->i_width = static_cast<int>(width);
  param->i_height = static_cast<int>(height);
  // Any 4:2:0 layout is accepted for input; pictures arrive as planar I420.
  param->i_csp = X264_CSP_NV12;
  param->i_level_idc = 13;
  param->i_scenecut_threshold = 40;
  param->i_bframe = 0;
  param->b_cabac = 0;
  param->i_cqm_preset = X264_CQM_FLAT;
  param->analyse.b_transform_8x8 = 0;
  param->analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  // Rate control stays the preset's constant rate factor; the constant QP is not used.
  param->rc.i_qp_constant = 23;
  param->b_repeat_headers = 1;
  param->b_annexb = 1;
  param->i_fps_num = 0;
  param->i_fps_den = 1;

  x264_param_apply_profile(param, "baseline");
  x264_param_parse(param, "level", "5.1");
  return true;
}

void H264Encoder::Closer::operator()(x264_t* encoder) const { x264_encoder_close(encoder); }

H264Encoder::H264Encoder() = default;
H264Encoder::~H264Encoder() = default;

bool H264Encoder::Open(uint32_t width, uint32_t height) {
  if (encoder_) return true;
  x264_param_t param;
  if (!MakeH264EncoderParams(width, height, &param)) return false;
  encoder_.reset(x264_encoder_open(&param));
  // The encoder keeps its own copy; whatever x264 allocated for ours goes now.
  x264_param_cleanup(&param);
  if (!encoder_) return false;
  width_ = width;
  height_ = height;
  key_frame_requested_ = false;
  return true;
}

uint32_t H264Encoder::Encode(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride,
                             const uint8_t* v, int v_stride, uint8_t* out, uint32_t out_capacity) {
  if (!encoder_ || y == nullptr || u == nullptr || v == nullptr || out == nullptr) return 0;

  x264_picture_t picture;
  std::memset(&picture, 0, sizeof(picture));
  picture.img.i_csp = X264_CSP_I420;
  picture.img.i_plane = 3;
  // x264 only reads the planes; its picture type is not const-qualified.
  picture.img.plane[0] = const_cast<uint8_t*>(y);
  picture.img.plane[1] = const_cast<uint8_t*>(u);
  picture.img.plane[2] = const_cast<uint8_t*>(v);
  picture.img.i_stride[0] = y_stride;
  picture.img.i_stride[1] = u_stride;
  picture.img.i_stride[2] = v_stride;
  picture.i_type = key_frame_requested_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
  picture.i_pts = 0;

  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t encoded;
  const int result = x264_encoder_encode(encoder_.get(), &nals, &nal_count, &picture, &encoded);
  if (result < 0 || nal_count <= 0 || nals == nullptr) {
    // Whether or not the library kept the picture as a reference, the decoder has not seen it.
    key_frame_requested_ = true;
    return 0;
  }

  uint64_t total = 0;
  for (int i = 0; i < nal_count; ++i) {
    if (nals[i].i_payload < 0) {
      key_frame_requested_ = true;
      return 0;
    }
    total += static_cast<uint64_t>(nals[i].i_payload);
  }
  if (total > out_capacity) {
    key_frame_requested_ = true;
    return 0;
  }
  // The payloads of one call lie one after another in x264's buffer, but nothing in its
  // interface promises that, so they are copied one by one.
  uint8_t* write = out;
  for (int i = 0; i < nal_count; ++i) {
    const size_t size = static_cast<size_t>(nals[i].i_payload);
    std::memcpy(write, nals[i].p_payload, size);
    write += size;
  }
  key_frame_requested_ = false;
  return static_cast<uint32_t>(total);
}

void H264Encoder::RequestKeyFrame() { key_frame_requested_ = true; }
