#pragma once

// Internal: the row functions of one conversion kernel. Every set computes exactly the bytes of
// the reference set; the vectorised sets differ only in speed.

#include <cstdint>

namespace bgra_kernels {

struct RowSet {
  // One Y byte per pixel.
  void (*y_row)(const uint8_t* src, uint8_t* y, int width);
  // ceil(width/2) U and V bytes from rows src0 and src1.
  void (*uv_row)(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v, int width);
  // Both Y rows and the U and V row of one pair of source rows in one pass, so each source byte
  // is loaded once.
  void (*pair_rows)(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                    uint8_t* v, int width);
};

extern const RowSet kReferenceRows;

// Null where the target is not x86-64.
const RowSet* Sse2Rows();
const RowSet* Avx2Rows();
const RowSet* Avx512Rows();

// The plain arithmetic, shared by the reference kernel and the vector kernels' tails.
void ReferenceYRow(const uint8_t* src, uint8_t* y, int width);
void ReferenceUVRow(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v, int width);

}  // namespace bgra_kernels
