/*
 * Checks every conversion kernel the CPU supports, turning BGRA pixels into I420 planes. Results
 * are compared with fixed colours, with integer formulas over all 2^24 colours, and byte for byte
 * with the reference kernel. The I420 and SolidPicture helpers build packed planes and pictures.
 * SupportedKernels limits each loop to what the machine can run. GuardedBuffer ends each buffer at
 * an inaccessible page, so any out-of-range read or write crashes. The public ConvertBGRAToI420
 * and row functions are checked for argument rejection and agreement with the reference.
 */
#include "driver/codec/bgra-to-i420.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/codec/bgra-to-i420-kernels.h"

namespace {

using bgra_kernels::Kernel;

// One colour in the source's byte order, without alpha.
struct Bgr {
  uint8_t b;
  uint8_t g;
  uint8_t r;
};

// A tightly packed I420 picture, prefilled with 0xEE so unwritten bytes show.
struct I420 {
  // Chroma sizes round up: a 5x3 picture has 3x2 chroma samples. Every plane is prefilled with
  // 0xEE.
  I420(int w, int h)
      : width(w),
        height(h),
        chroma_width((w + 1) / 2),
        chroma_height((h + 1) / 2),
        y(static_cast<size_t>(w) * static_cast<size_t>(h), 0xEE),
        u(static_cast<size_t>(chroma_width) * static_cast<size_t>(chroma_height), 0xEE),
        v(u.size(), 0xEE) {}
  int width;
  int height;
  int chroma_width;
  int chroma_height;
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
};

// Uses packed strides (width for luma, chroma_width for chroma). The height is passed separately,
// so it can be negative.
int Convert(Kernel kernel, const uint8_t* src, int stride, int height, I420* out) {
  return bgra_kernels::Convert(kernel, src, stride, out->y.data(), out->width, out->u.data(),
                               out->chroma_width, out->v.data(), out->chroma_width, out->width,
                               height);
}

// Four bytes per pixel and no row padding, so the stride is width * 4.
std::vector<uint8_t> SolidPicture(int width, int height, Bgr colour) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = colour.b;
    pixels[i + 1] = colour.g;
    pixels[i + 2] = colour.r;
    pixels[i + 3] = 0x5A;  // alpha must not matter
  }
  return pixels;
}

// The reference comes first and is always included, so each loop checks it too. The vector kernels
// follow only where IsSupported allows.
std::vector<Kernel> SupportedKernels() {
  std::vector<Kernel> kernels;
  for (Kernel k : {Kernel::kReference, Kernel::kSse2, Kernel::kAvx2, Kernel::kAvx512}) {
    if (bgra_kernels::IsSupported(k)) kernels.push_back(k);
  }
  return kernels;
}

TEST(BgraToI420Test, KnownColoursInEveryKernel) {
  struct Case {
    const char* name;
    Bgr colour;
    uint8_t y, u, v;
  };
  // The exact luma and chroma values each solid colour must give in every kernel.
  const Case cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128}, {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {0, 0, 255}, 82, 90, 240},         {"green", {0, 255, 0}, 144, 54, 34},
      {"blue", {255, 0, 0}, 41, 240, 110},       {"grey", {128, 128, 128}, 126, 128, 128},
  };
  // 70 columns reach the vector kernels' main loops and their tails.
  const int width = 70;
  const int height = 4;
  for (Kernel kernel : SupportedKernels()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(bgra_kernels::Name(kernel)) + " " + c.name);
      const std::vector<uint8_t> src = SolidPicture(width, height, c.colour);
      I420 out(width, height);
      // A return of 0 means success. -1 is what rejected arguments give.
      ASSERT_EQ(0, Convert(kernel, src.data(), width * 4, height, &out));
      EXPECT_EQ(std::vector<uint8_t>(out.y.size(), c.y), out.y);
      EXPECT_EQ(std::vector<uint8_t>(out.u.size(), c.u), out.u);
      EXPECT_EQ(std::vector<uint8_t>(out.v.size(), c.v), out.v);
    }
  }
}

// The integer chroma formulas the kernels must match exactly, fed with the averaged colour. For
// example, ExpectedV(0, 0, 255) = (28560 + 32896) >> 8 = 240, the red case's V.
int ExpectedU(int b, int g, int r) { return (112 * b - 74 * g - 38 * r + 32896) >> 8; }
int ExpectedV(int b, int g, int r) { return (112 * r - 94 * g - 18 * b + 32896) >> 8; }

TEST(BgraToI420Test, ChromaAveragesAreTruncated) {
  // Blue 12, 12 / 13, 14 sums to 51: truncated 12 gives U 133, a rounded 13 would give 134.
  // Blue 10, 11 / 12, 14 sums to 47: 11.
  struct Case {
    uint8_t b00, b01, b10, b11;
    int average;
  };
  const Case cases[] = {{12, 12, 13, 14, 12}, {10, 11, 12, 14, 11}};
  ASSERT_EQ(133, ExpectedU(12, 0, 0));
  ASSERT_EQ(134, ExpectedU(13, 0, 0));
  for (const Case& c : cases) {
    // 40 columns of the same 2x2 block reach the vector kernels' loops too.
    const int width = 40;
    // Two zeroed rows, so only the blue channels set below differ.
    std::vector<uint8_t> src(static_cast<size_t>(width) * 2 * 4, 0);
    for (int x = 0; x < width; x += 2) {
      src[static_cast<size_t>(x) * 4] = c.b00;
      src[static_cast<size_t>(x + 1) * 4] = c.b01;
      // Index width + x is column x of the second row.
      src[static_cast<size_t>(width + x) * 4] = c.b10;
      src[static_cast<size_t>(width + x + 1) * 4] = c.b11;
    }
    for (Kernel kernel : SupportedKernels()) {
      SCOPED_TRACE(bgra_kernels::Name(kernel));
      I420 out(width, 2);
      ASSERT_EQ(0, Convert(kernel, src.data(), width * 4, 2, &out));
      EXPECT_EQ(
          std::vector<uint8_t>(out.u.size(), static_cast<uint8_t>(ExpectedU(c.average, 0, 0))),
          out.u);
      EXPECT_EQ(
          std::vector<uint8_t>(out.v.size(), static_cast<uint8_t>(ExpectedV(c.average, 0, 0))),
          out.v);
    }
  }
}

TEST(BgraToI420Test, OddWidthAndHeightUseTheirOwnColumnAndRow) {
  // Width 1 and 33: the last column averaged over its two rows alone, (12 + 15) >> 1 = 13.
  for (int width : {1, 33}) {
    std::vector<uint8_t> src(static_cast<size_t>(width) * 2 * 4, 0);
    src[static_cast<size_t>(width - 1) * 4] = 12;
    src[static_cast<size_t>(2 * width - 1) * 4] = 15;
    for (Kernel kernel : SupportedKernels()) {
      I420 out(width, 2);
      ASSERT_EQ(0, Convert(kernel, src.data(), width * 4, 2, &out));
      // With two rows there is one chroma row, and its last sample belongs to the unpaired last
      // column.
      EXPECT_EQ(ExpectedU(13, 0, 0), out.u.back()) << bgra_kernels::Name(kernel) << " " << width;
    }
  }
  // Height 3: the third row is its own partner, so its chroma is its own colour exactly, and the
  // chroma planes have two rows.
  {
    const int width = 40;
    std::vector<uint8_t> src = SolidPicture(width, 3, {0, 0, 0});
    // Byte offset 2 is red, so the third row is pure red (82, 90, 240 in the colour table) and the
    // first two stay black.
    for (int x = 0; x < width; ++x) src[static_cast<size_t>(2 * width + x) * 4 + 2] = 255;
    for (Kernel kernel : SupportedKernels()) {
      I420 out(width, 3);
      ASSERT_EQ(2, out.chroma_height);
      ASSERT_EQ(0, Convert(kernel, src.data(), width * 4, 3, &out));
      EXPECT_EQ(128, out.u[0]) << bgra_kernels::Name(kernel);
      // Index chroma_width is the first sample of the second chroma row, which comes from the
      // third row alone.
      EXPECT_EQ(90, out.u[static_cast<size_t>(out.chroma_width)]) << bgra_kernels::Name(kernel);
      EXPECT_EQ(240, out.v[static_cast<size_t>(out.chroma_width)]) << bgra_kernels::Name(kernel);
      EXPECT_EQ(82, out.y[static_cast<size_t>(2 * width)]) << bgra_kernels::Name(kernel);
    }
  }
}

// A negative height makes the first output row come from the last source row: y[0] is white's 235
// and the next row black's 16.
TEST(BgraToI420Test, NegativeHeightReadsBottomUp) {
  const int width = 36;
  std::vector<uint8_t> src = SolidPicture(width, 2, {0, 0, 0});
  // Second (last) row white.
  std::fill(src.begin() + width * 4, src.end(), uint8_t{255});
  for (Kernel kernel : SupportedKernels()) {
    I420 out(width, 2);
    ASSERT_EQ(0, Convert(kernel, src.data(), width * 4, -2, &out));
    EXPECT_EQ(235, out.y[0]) << bgra_kernels::Name(kernel);
    EXPECT_EQ(16, out.y[static_cast<size_t>(width)]) << bgra_kernels::Name(kernel);
  }
}

// Each case breaks exactly one argument. The call must return -1 before writing anything, so every
// plane keeps its 0xEE fill.
TEST(BgraToI420Test, InvalidArgumentsWriteNothing) {
  const std::vector<uint8_t> src = SolidPicture(4, 4, {1, 2, 3});
  struct Case {
    const char* name;
    bool null_src, null_y, null_u, null_v;
    int width, height;
  };
  const Case cases[] = {
      {"null src", true, false, false, false, 4, 4},
      {"null y", false, true, false, false, 4, 4},
      {"null u", false, false, true, false, 4, 4},
      {"null v", false, false, false, true, 4, 4},
      {"width 0", false, false, false, false, 0, 4},
      {"width -4", false, false, false, false, -4, 4},
      {"height 0", false, false, false, false, 4, 0},
  };
  for (const Case& c : cases) {
    I420 out(4, 4);
    const int result =
        ConvertBGRAToI420(c.null_src ? nullptr : src.data(), 16, c.null_y ? nullptr : out.y.data(),
                          4, c.null_u ? nullptr : out.u.data(), 2,
                          c.null_v ? nullptr : out.v.data(), 2, c.width, c.height);
    EXPECT_EQ(-1, result) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(out.y.size(), 0xEE), out.y) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(out.u.size(), 0xEE), out.u) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(out.v.size(), 0xEE), out.v) << c.name;
  }
}

// Every colour, as uniform 2x2 blocks (so each block's average is the colour itself): every
// kernel's luma and chroma arithmetic against the formulas, over the whole input range.
TEST(BgraToI420Test, EveryColourMatchesTheFormulas) {
  // Each pass fills one row pair. Green is i & 255, and red adds i >> 8 (0 to 15) to r_base.
  // Sixteen passes of r_base times 256 blue values cover every colour.
  const int blocks = 4096;  // per row pair: 16 values of red x 256 of green
  const int width = blocks * 2;
  std::vector<uint8_t> src(static_cast<size_t>(width) * 2 * 4);
  for (Kernel kernel : SupportedKernels()) {
    SCOPED_TRACE(bgra_kernels::Name(kernel));
    int failures = 0;
    I420 out(width, 2);
    // Stops moving to the next blue value once a kernel has failed, and the inner check reports at
    // most five failures, which bounds the output.
    for (int b = 0; b < 256 && failures == 0; ++b) {
      for (int r_base = 0; r_base < 256; r_base += 16) {
        for (int i = 0; i < blocks; ++i) {
          const uint8_t g = static_cast<uint8_t>(i & 255);
          const uint8_t r = static_cast<uint8_t>(r_base + (i >> 8));
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
              // Pixel (2i + dx) in row dy: all four pixels of a block get the same colour.
              uint8_t* p = &src[(static_cast<size_t>(dy) * width + 2 * i + dx) * 4];
              p[0] = static_cast<uint8_t>(b);
              p[1] = g;
              p[2] = r;
              // Alpha takes varying values, and the output must not depend on it.
              p[3] = static_cast<uint8_t>(i);
            }
          }
        }
        ASSERT_EQ(0, Convert(kernel, src.data(), width * 4, 2, &out));
        for (int i = 0; i < blocks && failures < 5; ++i) {
          const int g = i & 255;
          const int r = r_base + (i >> 8);
          // For white: 220 * 255 + 4224 = 60324, and 60324 >> 8 = 235, the table's value.
          const int y = (66 * r + 129 * g + 25 * b + 4224) >> 8;
          const size_t yi = static_cast<size_t>(2 * i);
          // Checks both luma bytes of the block's top row and one of its bottom row against the
          // formula, plus its single U and V sample.
          if (out.y[yi] != y || out.y[yi + 1] != y || out.y[yi + width] != y ||
              out.u[static_cast<size_t>(i)] != ExpectedU(b, g, r) ||
              out.v[static_cast<size_t>(i)] != ExpectedV(b, g, r)) {
            ADD_FAILURE() << "colour b=" << b << " g=" << g << " r=" << r;
            ++failures;
          }
        }
      }
    }
  }
}

// Memory that ends at a page edge: the page after `size` bytes is inaccessible, so a kernel that
// reads or writes one byte too far crashes the test.
class GuardedBuffer {
 public:
  // Whole pages for size, plus one guard page. With 4096-byte pages, 5000 bytes take 2 + 1 = 3
  // pages, 12288 bytes mapped.
  explicit GuardedBuffer(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (size + page - 1) / page + 1;
    mapping_len_ = pages_ * page;
    void* mapping =
        mmap(nullptr, mapping_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure base_ stays null and data() returns null, which the test asserts against.
    if (mapping == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(mapping);
    // The last page becomes inaccessible. If that fails, the mapping is released and data()
    // returns null.
    if (mprotect(base_ + (pages_ - 1) * page, page, PROT_NONE) != 0) {
      munmap(base_, mapping_len_);
      base_ = nullptr;
    }
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, mapping_len_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // The `size` usable bytes, ending at the guard page.
  uint8_t* data() const {
    // The usable bytes end right before the guard page. For 5000 bytes: 12288 - 4096 - 5000 =
    // 3192, so bytes 3192 to 8191.
    return base_ == nullptr ? nullptr : base_ + (mapping_len_ - GuardSize()) - size_;
  }
  size_t size() const { return size_; }

 private:
  size_t GuardSize() const { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

  size_t size_;
  size_t pages_ = 0;
  size_t mapping_len_ = 0;
  uint8_t* base_ = nullptr;
};

// Each vector kernel against the reference on odd sizes, padded and negative source pitches and
// padded plane strides, with every buffer ending at a page edge.
TEST(BgraToI420Test, VectorKernelsMatchTheReferenceByteForByte) {
  // Widths on both sides of multiples of 16, 32, 64 and 128, plus tiny and odd ones, so main loops
  // and tails both run.
  const int widths[] = {1,  2,  3,  7,  8,  15, 16,  17,  30,  31,  32,  33,  34,  47,
                        63, 64, 65, 66, 95, 97, 127, 128, 129, 130, 191, 200, 1366};
  const int heights[] = {1, 2, 3, 4, 5, 8};
  struct Layout {
    const char* name;
    int src_pad;    // bytes after each source row
    int plane_pad;  // bytes after each plane row
    bool bottom_up;
  };
  const Layout layouts[] = {
      {"packed", 0, 0, false},
      {"padded pitch", 60, 0, false},
      {"unaligned pitch", 3, 5, false},
      {"bottom-up", 12, 3, true},
  };
  // A fixed seed makes any failure repeat identically.
  std::mt19937 random(1234);
  for (Kernel kernel : SupportedKernels()) {
    // Comparing the reference with itself would prove nothing.
    if (kernel == Kernel::kReference) continue;
    for (const Layout& layout : layouts) {
      for (int width : widths) {
        for (int height : heights) {
          SCOPED_TRACE(std::string(bgra_kernels::Name(kernel)) + " " + layout.name + " " +
                       std::to_string(width) + "x" + std::to_string(height));
          const int src_stride = width * 4 + layout.src_pad;
          // The last row has no padding after it, so it ends right at the guard page.
          GuardedBuffer src(static_cast<size_t>(src_stride) * static_cast<size_t>(height - 1) +
                            static_cast<size_t>(width) * 4);
          ASSERT_NE(nullptr, src.data());
          // Mostly random bytes, with runs of extremes where 16-bit sums are tightest.
          for (size_t i = 0; i < src.size(); ++i) {
            const uint32_t bits = static_cast<uint32_t>(random());
            // When bits 8 and 9 are both clear (one byte in four), the byte becomes 0 or 255
            // instead of a random value.
            src.data()[i] = (bits & 0x300) == 0 ? static_cast<uint8_t>((bits & 1) ? 255 : 0)
                                                : static_cast<uint8_t>(bits);
          }
          const int chroma_width = (width + 1) / 2;
          const int chroma_height = (height + 1) / 2;
          const int y_stride = width + layout.plane_pad;
          const int uv_stride = chroma_width + layout.plane_pad;
          // Same layout rule as the source: padded rows, except the last one, which ends at the
          // guard.
          auto plane_size = [](int stride, int w, int h) {
            return static_cast<size_t>(stride) * static_cast<size_t>(h - 1) +
                   static_cast<size_t>(w);
          };
          GuardedBuffer y(plane_size(y_stride, width, height));
          GuardedBuffer u(plane_size(uv_stride, chroma_width, chroma_height));
          GuardedBuffer v(plane_size(uv_stride, chroma_width, chroma_height));
          // The reference writes into ordinary vectors of the same sizes and the same 0xEE fill,
          // so memcmp compares padding as well as pixels.
          std::vector<uint8_t> ref_y(y.size(), 0xEE);
          std::vector<uint8_t> ref_u(u.size(), 0xEE);
          std::vector<uint8_t> ref_v(v.size(), 0xEE);
          std::memset(y.data(), 0xEE, y.size());
          std::memset(u.data(), 0xEE, u.size());
          std::memset(v.data(), 0xEE, v.size());
          // Both kernels get the same source pointer and negative height for bottom-up, so the
          // source is read from its last row back to the first.
          const int signed_height = layout.bottom_up ? -height : height;
          ASSERT_EQ(0, bgra_kernels::Convert(Kernel::kReference, src.data(), src_stride,
                                             ref_y.data(), y_stride, ref_u.data(), uv_stride,
                                             ref_v.data(), uv_stride, width, signed_height));
          ASSERT_EQ(
              0, bgra_kernels::Convert(kernel, src.data(), src_stride, y.data(), y_stride, u.data(),
                                       uv_stride, v.data(), uv_stride, width, signed_height));
          // Padding bytes between rows stay untouched (0xEE) in both.
          ASSERT_EQ(0, std::memcmp(ref_y.data(), y.data(), y.size()));
          ASSERT_EQ(0, std::memcmp(ref_u.data(), u.data(), u.size()));
          ASSERT_EQ(0, std::memcmp(ref_v.data(), v.data(), v.size()));
        }
      }
    }
  }
}

// BGRAToYRow converts one row to luma. BGRAToUVRow averages two rows into chroma. Both must match
// the reference run on a two-row picture.
TEST(BgraToI420Test, PublicRowFunctionsMatchTheReference) {
  std::mt19937 random(99);
  for (int width : {1, 5, 31, 32, 33, 200, 1921}) {
    std::vector<uint8_t> row0(static_cast<size_t>(width) * 4);
    std::vector<uint8_t> row1(row0.size());
    for (auto& b : row0) b = static_cast<uint8_t>(random());
    for (auto& b : row1) b = static_cast<uint8_t>(random());
    const size_t chroma = static_cast<size_t>((width + 1) / 2);
    std::vector<uint8_t> y(static_cast<size_t>(width)), u(chroma), v(chroma);
    BGRAToYRow(row0.data(), y.data(), width);
    BGRAToUVRow(row0.data(), row1.data(), u.data(), v.data(), width);

    // The reference through a two-row picture.
    std::vector<uint8_t> both(row0);
    both.insert(both.end(), row1.begin(), row1.end());
    I420 ref(width, 2);
    // Only the first luma row of the reference corresponds to what BGRAToYRow produced from row0.
    ASSERT_EQ(0, Convert(Kernel::kReference, both.data(), width * 4, 2, &ref));
    EXPECT_EQ(std::vector<uint8_t>(ref.y.begin(), ref.y.begin() + width), y) << width;
    EXPECT_EQ(ref.u, u) << width;
    EXPECT_EQ(ref.v, v) << width;
  }
}

// The order of preference is AVX-512, then AVX2. On x86_64 the test also requires that some vector
// kernel is selected rather than the reference.
TEST(BgraToI420Test, SelectedKernelIsTheFastestSupported) {
  const Kernel selected = bgra_kernels::Selected();
  EXPECT_TRUE(bgra_kernels::IsSupported(selected));
  if (bgra_kernels::IsSupported(Kernel::kAvx512)) {
    EXPECT_EQ(Kernel::kAvx512, selected);
  } else if (bgra_kernels::IsSupported(Kernel::kAvx2)) {
    EXPECT_EQ(Kernel::kAvx2, selected);
  }
#if defined(__x86_64__)
  EXPECT_NE(Kernel::kReference, selected);
#endif
}

}  // namespace
