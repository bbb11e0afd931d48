/*
 * Checks that frame stamps survive their round trips. The compositor writes a stamp into a
 * row-padded surface in each orientation, and the BGRA reader recovers its number, timestamp and
 * turn. The luma reader must still find a stamp in noisy, cropped video-range data. A plain
 * picture or one too small for a stamp must give no result.
 */
#include "platform/iddcx/stamp/frame-stamp.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/iddcx/host/compositor.h"
#include "platform/iddcx/host/d3d-shim.h"

namespace {

TEST(FrameStampTest, ComposedFramesCarryTheirStampInEveryOrientation) {
  struct Case {
    uint32_t width, height;
    int orientation;
  };
  const Case cases[] = {{640, 480, 0},     {1920, 1080, 0},  {1920, 1080, 90},
                        {1080, 1920, 270}, {1366, 768, 180}, {320, 200, 0}};
  iddhost::Compositor compositor;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                 std::to_string(c.orientation));
    ID3D11Texture2D* surface = iddhost::CreateSurfaceTexture(c.width, c.height);
    ASSERT_NE(surface, nullptr);
    iddhost::TextureBits bits = iddhost::GetTextureBits(surface);
    // Rows are padded, so the reader must step by `bits.pitch` and not by width times four.
    EXPECT_GT(bits.pitch, c.width * 4);  // always padded
    compositor.Compose(bits, c.orientation, 123456789u, 0x0123456789ABCDEFull);
    auto stamp =
        framestamp::ReadFrameStampBgra(bits.data, static_cast<int>(bits.pitch),
                                       static_cast<int>(c.width), static_cast<int>(c.height));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->frame_number, 123456789u);
    EXPECT_EQ(stamp->timestamp_us, 0x0123456789ABCDEFull);
    EXPECT_EQ(stamp->orientation, c.orientation);
    surface->Release();
  }
}

TEST(FrameStampTest, LumaReaderToleratesCodingNoiseAndACroppedEdge) {
  const int w = 1366, h = 768;
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4, 0);
  framestamp::DrawFrameStamp(bgra.data(), w * 4, w, h, 42, 1000);
  // Luma in video range with noise, and the last 6 columns dropped as an encoder at 1360 would.
  const int cw = 1360;
  std::vector<uint8_t> luma(static_cast<size_t>(cw) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < cw; ++x) {
      // The green channel of the drawn stamp picks white (235) or black (16), and each pixel then
      // gets an offset in [-20, 20].
      int v = bgra[(static_cast<size_t>(y) * w + x) * 4 + 1] ? 235 : 16;
      v += ((x * 7 + y * 13) % 41) - 20;
      luma[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(v);
    }
  }
  // Stride and width are both 1360, so each row of the cropped copy is read whole, and the 6
  // columns past it are missing.
  auto stamp = framestamp::ReadFrameStampLuma(luma.data(), cw, cw, h);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->frame_number, 42u);
  EXPECT_EQ(stamp->timestamp_us, 1000u);
}

TEST(FrameStampTest, APictureWithoutAStampOrTooSmallGivesNothing) {
  std::vector<uint8_t> gray(640 * 480, 128);
  EXPECT_FALSE(framestamp::ReadFrameStampLuma(gray.data(), 640, 640, 480));
  // A block size of 0 means no stamp fits in 40x40, so drawing may write nothing and reading must
  // fail.
  EXPECT_EQ(framestamp::FrameStampBlockSize(40, 40), 0);
  std::vector<uint8_t> tiny(40 * 40 * 4, 0);
  framestamp::DrawFrameStamp(tiny.data(), 160, 40, 40, 1, 1);  // must not write out of bounds
  EXPECT_FALSE(framestamp::ReadFrameStampBgra(tiny.data(), 160, 40, 40));
}

}  // namespace
