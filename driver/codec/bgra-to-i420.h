#pragma once

// BGRA (4 bytes per pixel, memory order B, G, R, A; alpha ignored) to I420 (full-size Y plane,
// quarter-size U and V planes) with fixed BT.601 studio-range integer arithmetic:
//   Y = (66 R + 129 G + 25 B + 4224) >> 8
//   U = (112 B' - 74 G' - 38 R' + 32896) >> 8
//   V = (112 R' - 94 G' - 18 B' + 32896) >> 8
// where B', G', R' are the truncated (not rounded) averages of each 2x2 block; an odd last column
// is averaged over its two rows, an odd last row is its own partner. The result is exact: every
// kernel (plain or vectorised, chosen at run time) gives the same bytes for the same input.
//
// Plain functions with no state; safe to call from any thread. Strides are in bytes and may be
// negative or wider than the row; nothing is read beyond the last pixel of the last row.

#include <cstdint>

// Converts `width` x |`height`| pixels. A negative height reads the source bottom-up (the
// first Y row comes from the last source row). U and V planes are ceil(width/2) x
// ceil(|height|/2). Returns 0, or -1 (and writes nothing) when a pointer is null, width <= 0 or
// height == 0.
int ConvertBGRAToI420(const uint8_t* src, int src_stride, uint8_t* y, int y_stride, uint8_t* u,
                      int u_stride, uint8_t* v, int v_stride, int width, int height);

// One Y byte per pixel of one source row.
void BGRAToYRow(const uint8_t* src, uint8_t* y, int width);

// One U and one V byte per pair of columns over rows `src0` and `src1` (the same row twice for an
// odd last row); ceil(width/2) bytes each.
void BGRAToUVRow(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v, int width);
