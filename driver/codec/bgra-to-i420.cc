/*
 * Converts BGRA pictures to I420 through a RowSet of three row functions: a Y row, a UV row, and a
 * two-row pair. ConvertWith walks the picture two source rows at a time, with one chroma row per
 * pair, and treats an odd last row as its own partner. The row set comes from an explicit Kernel,
 * or for the public functions from the kernel chosen once by Selected. The reference functions
 * here fix the bytes that every vectorised set must reproduce.
 */
#include "driver/codec/bgra-to-i420.h"

#include <climits>
#include <cstddef>

#include "driver/codec/bgra-to-i420-kernels.h"
#include "driver/codec/bgra-to-i420-rows.h"

namespace bgra_kernels {
namespace {

// White (255,255,255) gives (220*255 + 4224) >> 8 = 235 and black gives 4224 >> 8 = 16, so every
// result fits a byte.
inline uint8_t LumaOf(int b, int g, int r) {
  return static_cast<uint8_t>((66 * r + 129 * g + 25 * b + 4224) >> 8);
}

// For grey input the colour terms cancel (112-74-38 = 0 and 112-94-18 = 0), so U and V are both
// 32896 >> 8 = 128.
inline void ChromaOf(int b, int g, int r, uint8_t* u, uint8_t* v) {
  *u = static_cast<uint8_t>((112 * b - 74 * g - 38 * r + 32896) >> 8);
  *v = static_cast<uint8_t>((112 * r - 94 * g - 18 * b + 32896) >> 8);
}

void ReferencePairRows(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1,
                       uint8_t* u, uint8_t* v, int width) {
  ReferenceUVRow(src0, src1, u, v, width);
  ReferenceYRow(src0, y0, width);
  ReferenceYRow(src1, y1, width);
}

// Null for a vectorised kernel whose row set is unavailable, and for any value outside the enum.
const RowSet* RowsOf(Kernel kernel) {
  switch (kernel) {
    case Kernel::kReference:
      return &kReferenceRows;
    case Kernel::kSse2:
      return Sse2Rows();
    case Kernel::kAvx2:
      return Avx2Rows();
    case Kernel::kAvx512:
      return Avx512Rows();
  }
  return nullptr;
}

const RowSet& SelectedRows() {
  // Chosen on first use and kept for the process; a function-local static is initialised once even
  // when threads race.
  static const RowSet* const rows = RowsOf(Selected());
  return *rows;
}

int ConvertWith(const RowSet& rows, const uint8_t* src, int src_stride, uint8_t* y, int y_stride,
                uint8_t* u, int u_stride, uint8_t* v, int v_stride, int width, int height) {
  // INT_MIN has no positive counterpart; no picture is that tall anyway.
  if (src == nullptr || y == nullptr || u == nullptr || v == nullptr || width <= 0 || height == 0 ||
      height == INT_MIN) {
    return -1;
  }
  ptrdiff_t src_step = src_stride;
  // Bottom-up: for height -3, src moves to source row 2 and the step is negated, so output row 0
  // reads the last source row.
  if (height < 0) {
    height = -height;
    src += static_cast<ptrdiff_t>(height - 1) * src_step;
    src_step = -src_step;
  }
  // Row addresses are formed from the row number, so no pointer ever steps past the picture.
  int row = 0;
  // Pairs run while two rows remain: height 5 gives pairs 0-1 and 2-3 (chroma rows 0 and 1), and
  // row 4 is handled alone below.
  for (; row + 1 < height; row += 2) {
    const uint8_t* src_row = src + row * src_step;
    uint8_t* y_row = y + row * static_cast<ptrdiff_t>(y_stride);
    const ptrdiff_t chroma_row = row / 2;
    rows.pair_rows(src_row, src_row + src_step, y_row, y_row + y_stride, u + chroma_row * u_stride,
                   v + chroma_row * v_stride, width);
  }
  if (row < height) {
    const uint8_t* src_row = src + row * src_step;
    const ptrdiff_t chroma_row = row / 2;
    rows.uv_row(src_row, src_row, u + chroma_row * u_stride, v + chroma_row * v_stride, width);
    rows.y_row(src_row, y + row * static_cast<ptrdiff_t>(y_stride), width);
  }
  return 0;
}

}  // namespace

void ReferenceYRow(const uint8_t* src, uint8_t* y, int width) {
  for (int x = 0; x < width; ++x, src += 4) {
    y[x] = LumaOf(src[0], src[1], src[2]);
  }
}

void ReferenceUVRow(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v, int width) {
  int x = 0;
  // Each 2x2 block is averaged with truncation; for width 5 two blocks are done here, then column
  // 4 is averaged over its two rows, giving three U and V bytes.
  for (; x + 1 < width; x += 2, src0 += 8, src1 += 8) {
    const int b = (src0[0] + src0[4] + src1[0] + src1[4]) >> 2;
    const int g = (src0[1] + src0[5] + src1[1] + src1[5]) >> 2;
    const int r = (src0[2] + src0[6] + src1[2] + src1[6]) >> 2;
    ChromaOf(b, g, r, u++, v++);
  }
  if (x < width) {
    const int b = (src0[0] + src1[0]) >> 1;
    const int g = (src0[1] + src1[1]) >> 1;
    const int r = (src0[2] + src1[2]) >> 1;
    ChromaOf(b, g, r, u, v);
  }
}

// Positional initialisation, so the order must match RowSet's members.
const RowSet kReferenceRows = {ReferenceYRow, ReferenceUVRow, ReferencePairRows};

bool IsSupported(Kernel kernel) { return RowsOf(kernel) != nullptr; }

// Prefers the widest vector set whose rows are available and falls back to the reference rows,
// which always exist.
Kernel Selected() {
  static const Kernel selected = [] {
    if (Avx512Rows() != nullptr) return Kernel::kAvx512;
    if (Avx2Rows() != nullptr) return Kernel::kAvx2;
    if (Sse2Rows() != nullptr) return Kernel::kSse2;
    return Kernel::kReference;
  }();
  return selected;
}

const char* Name(Kernel kernel) {
  switch (kernel) {
    case Kernel::kReference:
      return "reference";
    case Kernel::kSse2:
      return "sse2";
    case Kernel::kAvx2:
      return "avx2";
    case Kernel::kAvx512:
      return "avx512";
  }
  return "unknown";
}

int Convert(Kernel kernel, const uint8_t* src, int src_stride, uint8_t* y, int y_stride, uint8_t* u,
            int u_stride, uint8_t* v, int v_stride, int width, int height) {
  const RowSet* rows = RowsOf(kernel);
  // An unavailable kernel fails before any argument is checked or any byte is written.
  if (rows == nullptr) return -1;
  return ConvertWith(*rows, src, src_stride, y, y_stride, u, u_stride, v, v_stride, width, height);
}

}  // namespace bgra_kernels

int ConvertBGRAToI420(const uint8_t* src, int src_stride, uint8_t* y, int y_stride, uint8_t* u,
                      int u_stride, uint8_t* v, int v_stride, int width, int height) {
  return bgra_kernels::ConvertWith(bgra_kernels::SelectedRows(), src, src_stride, y, y_stride, u,
                                   u_stride, v, v_stride, width, height);
}

void BGRAToYRow(const uint8_t* src, uint8_t* y, int width) {
  // Only width is checked here; a non-positive width writes nothing.
  if (width > 0) bgra_kernels::SelectedRows().y_row(src, y, width);
}

void BGRAToUVRow(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v, int width) {
  if (width > 0) bgra_kernels::SelectedRows().uv_row(src0, src1, u, v, width);
}
