/*
 * Tests the H.264 encoder end to end with a synthetic I420 desktop scene that is drawn per frame,
 * encoded into a caller buffer, split into Annex B NAL units to check the frame structure, and
 * decoded by libavcodec to compare with the input by PSNR. Each Encode call must yield one whole
 * picture that the decoder returns at once: the first call gives SPS, PPS and an IDR slice, later
 * calls give P slices, and a lost frame or a key frame request restarts the stream. Other tests
 * check the effective x264 parameters, determinism, size handling, and what the library writes to
 * standard error, which is captured by redirecting fd 2.
 */
#include "driver/codec/h264-encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/codec/h264-encoder-params.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// x264 does not free its copies of the option strings when it refuses parameters (the odd size
// below); that is the library's, not ours, and would otherwise fail leak-checking builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx264.so\n"; }

namespace {

// H.264 nal_unit_type values, read from the low five bits of the NAL header: non-IDR slice, IDR
// slice, sequence parameter set and picture parameter set.
constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

// A planar I420 picture: a desktop-like scene (gradient background, text-like stripes and a
// window that moves with `frame`).
struct Picture {
  Picture(int w, int h) : width(w), height(h) {
    y.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    // Chroma planes are half width and half height (4:2:0), and integer division rounds odd sizes
    // down, so a width of 321 gives 160 chroma columns.
    u.resize(static_cast<size_t>(w / 2) * static_cast<size_t>(h / 2));
    v.resize(u.size());
  }
  void Draw(int frame) {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // Gradient background, e.g. 40 + 60 + 0 = 100 at mid-width on the top row; it stays below
        // 220 because col < width and row < height.
        int value = 40 + (col * 120) / width + (row * 60) / height;
        // The window's left edge moves 7 px per frame and wraps within the left half, e.g. frame 3
        // at width 320 puts it at column 21.
        const int wx = col - (frame * 7) % (width / 2);
        const int wy = row - height / 4;
        if (wx >= 0 && wx < width / 3 && wy >= 0 && wy < height / 3) {
          // Rows alternate in bands of 6, and in the dark bands every fourth 3-px column group
          // stays bright, giving sharp text-like edges.
          value = ((wy / 6) % 2 == 0 && (wx / 3) % 4 != 0) ? 30 : 220;
        }
        y[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)] =
            static_cast<uint8_t>(value);
      }
    }
    for (int row = 0; row < height / 2; ++row) {
      for (int col = 0; col < width / 2; ++col) {
        const size_t i =
            static_cast<size_t>(row) * static_cast<size_t>(width / 2) + static_cast<size_t>(col);
        // Both chroma planes vary around 128, u across columns and v down rows, e.g. u stays in
        // 118..137, so swapped planes lower the PSNR.
        u[i] = static_cast<uint8_t>(128 + (col * 40) / width - 10);
        v[i] = static_cast<uint8_t>(128 + (row * 40) / height - 10);
      }
    }
  }
  int width;
  int height;
  std::vector<uint8_t> y, u, v;
};

uint32_t EncodeInto(H264Encoder* encoder, const Picture& p, std::vector<uint8_t>* out,
                    uint32_t capacity) {
  // The 0xCD fill shows any byte the encoder did not write; the resize keeps only the n bytes
  // Encode reports.
  out->assign(capacity, 0xCD);
  // The strides equal the plane widths because Picture rows are tightly packed.
  const uint32_t n = encoder->Encode(p.y.data(), p.width, p.u.data(), p.width / 2, p.v.data(),
                                     p.width / 2, out->data(), capacity);
  out->resize(n);
  return n;
}

uint32_t Encode(H264Encoder* encoder, const Picture& p, std::vector<uint8_t>* out) {
  // The capacity is four bytes per luma pixel, e.g. 1,228,800 for 640x480.
  return EncodeInto(encoder, p, out, static_cast<uint32_t>(4 * p.width * p.height));
}

struct Nal {
  int type;
  size_t offset;  // of the NAL header, after the start code
};

// The NAL units of an Annex B byte stream; fails the test when the stream does not open with a
// start code.
std::vector<Nal> SplitNals(const std::vector<uint8_t>& stream) {
  std::vector<Nal> nals;
  EXPECT_GE(stream.size(), 4u);
  if (stream.size() < 4) return nals;
  EXPECT_TRUE((stream[0] == 0 && stream[1] == 0 && stream[2] == 1) ||
              (stream[0] == 0 && stream[1] == 0 && stream[2] == 0 && stream[3] == 1))
      << "no start code at the front";
  // Matching the 3-byte pattern also finds 4-byte start codes, whose extra leading zero is left at
  // the end of the previous unit; the loop bound keeps the header byte at i + 3 in range, and i +=
  // 2 together with ++i resumes scanning at that header.
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      nals.push_back({stream[i + 3] & 0x1F, i + 3});
      i += 2;
    }
  }
  return nals;
}

std::vector<int> NalTypes(const std::vector<uint8_t>& stream) {
  std::vector<int> types;
  for (const Nal& nal : SplitNals(stream)) types.push_back(nal.type);
  return types;
}

// True only when SPS and PPS come first, no non-IDR slice appears anywhere and the last unit is an
// IDR slice; other units may sit between them.
bool StartsWithParameterSetsAndIdr(const std::vector<uint8_t>& stream) {
  const std::vector<int> types = NalTypes(stream);
  if (types.size() < 3 || types[0] != kNalSps || types[1] != kNalPps) return false;
  for (int t : types) {
    if (t == kNalSlice) return false;
  }
  return types.back() == kNalIdr;
}

// A frame counts as a P frame when its last unit is a non-IDR slice and it carries no SPS.
bool IsPFrame(const std::vector<uint8_t>& stream) {
  const std::vector<int> types = NalTypes(stream);
  return !types.empty() && types.back() == kNalSlice &&
         std::find(types.begin(), types.end(), kNalSps) == types.end();
}

// libavcodec's H.264 decoder, fed one encoded frame at a time as a client would.
class Decoder {
 public:
  // If no H.264 decoder is found or opening fails, context_ stays or becomes null and ok() is
  // false. One thread and the low-delay flag make each packet give its picture at once instead of
  // holding it back for frame threading.
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return;
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ok() const { return context_ != nullptr && frame_ != nullptr && packet_ != nullptr; }

  // Decodes one frame; the decoded picture must come out at once (no delay).
  bool Decode(const std::vector<uint8_t>& data) {
    // av_new_packet allocates the data with libavcodec's padding; the packet is unreferenced right
    // after sending, and receive must return 0 immediately, with no draining.
    if (av_new_packet(packet_, static_cast<int>(data.size())) < 0) return false;
    std::memcpy(packet_->data, data.data(), data.size());
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    return avcodec_receive_frame(context_, frame_) == 0;
  }

  const AVFrame& frame() const { return *frame_; }
  const AVCodecContext& context() const { return *context_; }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// Sums squared differences over width x height, reading decoded rows by their stride, which may
// exceed width. A zero MSE returns 99 instead of infinity; an MSE of 6.5 gives 10 * log10(65025 /
// 6.5) ≈ 40.0 dB.
double PlanePsnr(const std::vector<uint8_t>& plane, int width, int height, const uint8_t* decoded,
                 int decoded_stride) {
  double squared = 0;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const int a =
          plane[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)];
      const int b = decoded[static_cast<ptrdiff_t>(row) * decoded_stride + col];
      squared += (a - b) * (a - b);
    }
  }
  const double mse = squared / (static_cast<double>(width) * height);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The lowest PSNR of the three planes, so swapped or misplaced chroma shows too.
double Psnr(const Picture& p, const AVFrame& frame) {
  // data[0..2] are the Y, U and V planes for the YUV420P format that the tests check.
  const double y = PlanePsnr(p.y, p.width, p.height, frame.data[0], frame.linesize[0]);
  const double u = PlanePsnr(p.u, p.width / 2, p.height / 2, frame.data[1], frame.linesize[1]);
  const double v = PlanePsnr(p.v, p.width / 2, p.height / 2, frame.data[2], frame.linesize[2]);
  return std::min(y, std::min(u, v));
}

TEST(H264EncoderTest, StreamIsBaselineLevel51AnnexBAndDecodesCloseToTheInput) {
  struct Size {
    int width, height;
  };
  // 1360x768 is what the driver sends for a 1366x768 monitor.
  for (const Size size : {Size{320, 240}, Size{1360, 768}, Size{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    H264Encoder encoder;
    ASSERT_TRUE(
        encoder.Open(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height)));
    Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    Picture picture(size.width, size.height);
    std::vector<uint8_t> out;
    const int frames = size.width > 1000 ? 3 : 12;
    for (int i = 0; i < frames; ++i) {
      picture.Draw(i);
      ASSERT_GT(Encode(&encoder, picture, &out), 0u) << "frame " << i;
      if (i == 0) {
        ASSERT_TRUE(StartsWithParameterSetsAndIdr(out));
        // The SPS: profile_idc 66 (baseline), level_idc 51.
        const Nal sps = SplitNals(out)[0];
        // The SPS header byte is followed by profile_idc, the constraint flags and level_idc,
        // hence offsets 1 and 3.
        EXPECT_EQ(66, out[sps.offset + 1]);
        EXPECT_EQ(51, out[sps.offset + 3]);
      } else {
        EXPECT_TRUE(IsPFrame(out)) << "frame " << i;
      }
      // One call, one picture: the decoder returns it from this frame alone.
      ASSERT_TRUE(decoder.Decode(out)) << "frame " << i;
      EXPECT_EQ(size.width, decoder.frame().width);
      EXPECT_EQ(size.height, decoder.frame().height);
      EXPECT_EQ(AV_PIX_FMT_YUV420P, decoder.frame().format);
      EXPECT_GT(Psnr(picture, decoder.frame()), 35.0) << "frame " << i;
    }
    // libavcodec adds constraint flags above the low byte, e.g. constrained baseline is 66 | 512;
    // the mask leaves 66.
    EXPECT_EQ(66, decoder.context().profile & 0xFF);
    EXPECT_EQ(51, decoder.context().level);
  }
}

TEST(H264EncoderTest, StaticSceneGivesSmallPFrames) {
  H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(640, 360));
  Picture picture(640, 360);
  picture.Draw(3);
  std::vector<uint8_t> first;
  ASSERT_GT(Encode(&encoder, picture, &first), 0u);
  std::vector<uint8_t> out;
  for (int i = 0; i < 5; ++i) {
    ASSERT_GT(Encode(&encoder, picture, &out), 0u);
    EXPECT_TRUE(IsPFrame(out));
    // Repeating an unchanged picture must give P frames smaller than one eighth of the first
    // frame.
    EXPECT_LT(out.size() * 8, first.size()) << "frame " << i + 1;
  }
}

// Each new encoder must restart with parameter sets and an IDR slice so the shared decoder can
// switch size mid-stream; the i == 0 comparison also rejects a restart on later frames.
TEST(H264EncoderTest, SizeChangeRestartsTheStreamWithParameterSets) {
  // One decoder across both encoders, as the client sees the stream.
  Decoder decoder;
  ASSERT_TRUE(decoder.ok());
  std::vector<uint8_t> out;
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{640, 360}, Size{320, 240}, Size{1280, 720}}) {
    H264Encoder encoder;
    ASSERT_TRUE(
        encoder.Open(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height)));
    Picture picture(size.width, size.height);
    for (int i = 0; i < 3; ++i) {
      picture.Draw(i);
      ASSERT_GT(Encode(&encoder, picture, &out), 0u);
      EXPECT_EQ(i == 0, StartsWithParameterSetsAndIdr(out));
      ASSERT_TRUE(decoder.Decode(out));
      EXPECT_EQ(size.width, decoder.frame().width);
      EXPECT_EQ(size.height, decoder.frame().height);
      EXPECT_GT(Psnr(picture, decoder.frame()), 35.0);
    }
  }
}

TEST(H264EncoderTest, OpenKeepsTheFirstSizeAndRefusesBadOnes) {
  H264Encoder encoder;
  EXPECT_FALSE(encoder.IsOpen());
  ASSERT_TRUE(encoder.Open(320, 240));
  // A second Open with a different size still returns true but keeps 320x240, as the next checks
  // and the decoded width show.
  EXPECT_TRUE(encoder.Open(640, 480));
  EXPECT_EQ(320u, encoder.width());
  EXPECT_EQ(240u, encoder.height());
  Picture picture(320, 240);
  picture.Draw(0);
  std::vector<uint8_t> out;
  ASSERT_GT(Encode(&encoder, picture, &out), 0u);
  Decoder decoder;
  ASSERT_TRUE(decoder.Decode(out));
  EXPECT_EQ(320, decoder.frame().width);

  // A zero width or height is refused, and Encode on a refused encoder returns 0.
  for (const auto& size : {std::make_pair(0u, 240u), std::make_pair(320u, 0u)}) {
    H264Encoder refused;
    EXPECT_FALSE(refused.Open(size.first, size.second));
    EXPECT_FALSE(refused.IsOpen());
    EXPECT_EQ(0u, refused.Encode(picture.y.data(), 320, picture.u.data(), 160, picture.v.data(),
                                 160, out.data(), 1000));
  }
}

// A frame that is not delivered, because it did not fit or because its caller could not publish
// it, must not leave the decoder without a reference: the next frame is an IDR picture.
TEST(H264EncoderTest, LostFrameIsFollowedByAnIdrPicture) {
  H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(640, 360));
  Decoder decoder;
  ASSERT_TRUE(decoder.ok());
  Picture picture(640, 360);
  std::vector<uint8_t> out;
  int frame = 0;
  // Draws the next scene frame, advancing the counter, and encodes it into a buffer of the given
  // capacity.
  auto next = [&](uint32_t capacity) {
    picture.Draw(frame++);
    return EncodeInto(&encoder, picture, &out, capacity);
  };

  ASSERT_GT(next(1 << 20), 0u);
  ASSERT_TRUE(decoder.Decode(out));
  ASSERT_GT(next(1 << 20), 0u);
  EXPECT_TRUE(IsPFrame(out));
  ASSERT_TRUE(decoder.Decode(out));

  // Too small: nothing is written, not even within the capacity.
  out.assign(64, 0xCD);
  picture.Draw(frame++);
  // A capacity of 32 is too small for the frame, so Encode returns 0, and none of the 64 bytes
  // change, not even the first 32.
  EXPECT_EQ(0u, encoder.Encode(picture.y.data(), 640, picture.u.data(), 320, picture.v.data(), 320,
                               out.data(), 32));
  EXPECT_EQ(std::vector<uint8_t>(64, 0xCD), out);

  ASSERT_GT(next(1 << 20), 0u);
  EXPECT_TRUE(StartsWithParameterSetsAndIdr(out));
  ASSERT_TRUE(decoder.Decode(out));
  EXPECT_GT(Psnr(picture, decoder.frame()), 35.0);
  ASSERT_GT(next(1 << 20), 0u);
  EXPECT_TRUE(IsPFrame(out));

  // The caller could not publish the last frame.
  encoder.RequestKeyFrame();
  ASSERT_GT(next(1 << 20), 0u);
  EXPECT_TRUE(StartsWithParameterSetsAndIdr(out));
  ASSERT_TRUE(decoder.Decode(out));
  EXPECT_GT(Psnr(picture, decoder.frame()), 35.0);
  ASSERT_GT(next(1 << 20), 0u);
  EXPECT_TRUE(IsPFrame(out));
  ASSERT_TRUE(decoder.Decode(out));
  EXPECT_GT(Psnr(picture, decoder.frame()), 35.0);
}

TEST(H264EncoderTest, SameInputGivesTheSameBytes) {
  std::vector<std::vector<uint8_t>> streams(2);
  for (auto& stream : streams) {
    H264Encoder encoder;
    ASSERT_TRUE(encoder.Open(320, 240));
    Picture picture(320, 240);
    std::vector<uint8_t> out;
    for (int i = 0; i < 5; ++i) {
      picture.Draw(i);
      ASSERT_GT(Encode(&encoder, picture, &out), 0u);
      stream.insert(stream.end(), out.begin(), out.end());
    }
  }
  // Two independent encoders fed the same frames must give byte-identical streams.
  EXPECT_EQ(streams[0], streams[1]);
}

// What the library made of the parameters after the preset, the profile and the level: the
// settings that decide delay and compatibility.
TEST(H264EncoderTest, EffectiveParametersAreLowDelayBaseline) {
  x264_param_t param;
  // A successful call must be followed by x264_param_cleanup; a zero width is refused.
  ASSERT_TRUE(MakeH264EncoderParams(1920, 1080, &param));
  // One thread, no B-frames and no lookahead let each call give its own picture at once.
  EXPECT_EQ(1, param.i_threads);
  EXPECT_EQ(0, param.i_bframe);
  EXPECT_EQ(0, param.rc.i_lookahead);
  EXPECT_EQ(0, param.i_sync_lookahead);
  // CAVLC, no 8x8 transform, no weighted prediction and flat quantiser matrices keep the stream
  // within baseline.
  EXPECT_EQ(0, param.b_cabac);
  EXPECT_EQ(0, param.analyse.b_transform_8x8);
  EXPECT_EQ(X264_WEIGHTP_NONE, param.analyse.i_weighted_pred);
  EXPECT_EQ(X264_CQM_FLAT, param.i_cqm_preset);
  EXPECT_EQ(51, param.i_level_idc);
  EXPECT_EQ(X264_RC_CRF, param.rc.i_rc_method);
  EXPECT_FLOAT_EQ(23.0f, param.rc.f_rf_constant);
  EXPECT_EQ(0, param.rc.i_vbv_max_bitrate);
  EXPECT_EQ(250, param.i_keyint_max);
  EXPECT_EQ(40, param.i_scenecut_threshold);
  // Repeated headers put SPS and PPS before every IDR, which the restart tests depend on;
  // deterministic output is what the same-bytes test checks.
  EXPECT_EQ(1, param.b_repeat_headers);
  EXPECT_EQ(1, param.b_annexb);
  EXPECT_EQ(1, param.b_deterministic);
  x264_param_cleanup(&param);
  EXPECT_FALSE(MakeH264EncoderParams(0, 1080, &param));
}

// Reads what is written to standard error (fd 2) while it is alive.
class StderrCapture {
 public:
  StderrCapture() {
    // Flushing first sends earlier buffered output to the real stderr; fd 2 then points at a
    // temporary file, or stays as it was if tmpfile fails.
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    if (file_ != nullptr) dup2(fileno(file_), 2);
  }
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Finish() {
    // fd 2 is restored before reading so later output is not captured; a second call returns an
    // empty string because file_ is then null.
    Restore();
    std::string text;
    if (file_ == nullptr) return text;
    std::rewind(file_);
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) text.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    // Flushing moves stdio-buffered text into the temporary file before fd 2 switches back;
    // resetting saved_ to -1 makes the destructor's call after Finish a no-op.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(H264EncoderTest, LibraryIsQuietInNormalUseButReportsErrors) {
  {
    StderrCapture capture;
    {
      // The encoder is closed inside the capture, so its closing statistics would show up if
      // logging above the error level were enabled.
      H264Encoder encoder;
      ASSERT_TRUE(encoder.Open(320, 240));
      Picture picture(320, 240);
      std::vector<uint8_t> out;
      for (int i = 0; i < 3; ++i) {
        picture.Draw(i);
        ASSERT_GT(Encode(&encoder, picture, &out), 0u);
      }
    }  // closing prints the statistics at the info level
    EXPECT_EQ("", capture.Finish());
  }
  {
    // 4:2:0 needs an even width; the library's reason reaches the log.
    StderrCapture capture;
    H264Encoder encoder;
    EXPECT_FALSE(encoder.Open(321, 240));
    const std::string log = capture.Finish();
    // The log must start with the library's error prefix, not merely contain it.
    EXPECT_EQ(0u, log.find("x264 [error]: ")) << log;
  }
}

}  // namespace
