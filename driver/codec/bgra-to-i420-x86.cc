// Vectorised conversion kernels for x86-64. SSE2 is part of the x86-64 baseline; the AVX2 and
// AVX-512BW kernels are compiled with target attributes and only handed out when the CPU (and
// the OS) support them.
//
// All compute exactly the reference arithmetic; no intermediate value ever saturates. SSE2 forms
// luma in 32-bit lanes. AVX2 and AVX-512 multiply bytes into 16-bit lanes, where the luma sum
// 25 B + 129 G + 66 R + 4224 (up to 60324) does not fit a signed lane: it is formed over
// components biased by -128 (|sum| <= 28160), the bias folded back into the constant, and the
// result read as unsigned before the shift by 8. Chroma averages are exact truncated sums of
// four, shifted before they are weighted.
//
// Each pair of source rows is converted in one pass (both Y rows and the U and V row), so every
// source byte is loaded once.

#include "driver/codec/bgra-to-i420-rows.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#endif

namespace bgra_kernels {

#if defined(__x86_64__)
namespace {

// Bias that turns the sum over (component - 128) back into the sum over components, plus the
// luma offset: 128 * (25 + 129 + 66) + 4224.
constexpr short kLumaBias = 32384;
// The chroma offset 0x8080 as a wrapped 16-bit lane value; the sum is read back unsigned.
constexpr short kChromaBias = static_cast<short>(32896 - 65536);

// ---------------------------------------------------------------------------------------------
// SSE2: 16 pixels per step.
//
// Pixels travel in named registers rather than arrays, which the compiler would keep on the stack.

struct Sse2Quad {
  __m128i p0, p1, p2, p3;
};

inline Sse2Quad Sse2Load16(const uint8_t* src) {
  const __m128i* p = reinterpret_cast<const __m128i*>(src);
  return {_mm_loadu_si128(p), _mm_loadu_si128(p + 1), _mm_loadu_si128(p + 2),
          _mm_loadu_si128(p + 3)};
}

inline void Sse2Store(uint8_t* dst, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), value);
}

// Y of the 4 pixels in `p`, as 4 dwords.
inline __m128i Sse2LumaDwords(__m128i p) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i br_weights = _mm_setr_epi16(25, 66, 25, 66, 25, 66, 25, 66);
  const __m128i ga_weights = _mm_setr_epi16(129, 0, 129, 0, 129, 0, 129, 0);
  const __m128i offset = _mm_set1_epi32(4224);
  const __m128i br = _mm_and_si128(p, low_bytes);  // words B, R
  const __m128i ga = _mm_srli_epi16(p, 8);         // words G, A
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, br_weights), _mm_madd_epi16(ga, ga_weights));
  return _mm_srli_epi32(_mm_add_epi32(sum, offset), 8);
}

inline __m128i Sse2Luma16(const Sse2Quad& q) {
  const __m128i y01 = _mm_packs_epi32(Sse2LumaDwords(q.p0), Sse2LumaDwords(q.p1));
  const __m128i y23 = _mm_packs_epi32(Sse2LumaDwords(q.p2), Sse2LumaDwords(q.p3));
  return _mm_packus_epi16(y01, y23);
}

// Sums over the two rows and the two columns of the 2 blocks in 4 pixels of rows a and b: words
// (B, R) in `br` and (G, A) in `ga`, in the low dword of each qword.
inline void Sse2BlockSums(__m128i a, __m128i b, __m128i* br, __m128i* ga) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i br_rows = _mm_add_epi16(_mm_and_si128(a, low_bytes), _mm_and_si128(b, low_bytes));
  const __m128i ga_rows = _mm_add_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
  *br = _mm_add_epi16(br_rows, _mm_srli_epi64(br_rows, 32));
  *ga = _mm_add_epi16(ga_rows, _mm_srli_epi64(ga_rows, 32));
}

// The low dwords of the qwords of x and y: [x0, x2, y0, y2].
inline __m128i EvenDwords(__m128i x, __m128i y) {
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), _MM_SHUFFLE(2, 0, 2, 0)));
}

// U or V of 4 blocks from their averaged words (B, R) and (G, A), as dwords.
inline __m128i Sse2Chroma(__m128i br, __m128i ga, __m128i br_weights, __m128i ga_weights) {
  const __m128i offset = _mm_set1_epi32(32896);
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, br_weights), _mm_madd_epi16(ga, ga_weights));
  return _mm_srli_epi32(_mm_add_epi32(sum, offset), 8);
}

// 8 U and 8 V bytes from 16 pixels of rows a and b.
inline void Sse2Chroma8(const Sse2Quad& a, const Sse2Quad& b, uint8_t* u, uint8_t* v) {
  __m128i br0, br1, br2, br3, ga0, ga1, ga2, ga3;
  Sse2BlockSums(a.p0, b.p0, &br0, &ga0);
  Sse2BlockSums(a.p1, b.p1, &br1, &ga1);
  Sse2BlockSums(a.p2, b.p2, &br2, &ga2);
  Sse2BlockSums(a.p3, b.p3, &br3, &ga3);
  const __m128i br_lo = _mm_srli_epi16(EvenDwords(br0, br1), 2);
  const __m128i br_hi = _mm_srli_epi16(EvenDwords(br2, br3), 2);
  const __m128i ga_lo = _mm_srli_epi16(EvenDwords(ga0, ga1), 2);
  const __m128i ga_hi = _mm_srli_epi16(EvenDwords(ga2, ga3), 2);
  const __m128i u_br = _mm_setr_epi16(112, -38, 112, -38, 112, -38, 112, -38);
  const __m128i u_ga = _mm_setr_epi16(-74, 0, -74, 0, -74, 0, -74, 0);
  const __m128i v_br = _mm_setr_epi16(-18, 112, -18, 112, -18, 112, -18, 112);
  const __m128i v_ga = _mm_setr_epi16(-94, 0, -94, 0, -94, 0, -94, 0);
  const __m128i u16 =
      _mm_packs_epi32(Sse2Chroma(br_lo, ga_lo, u_br, u_ga), Sse2Chroma(br_hi, ga_hi, u_br, u_ga));
  const __m128i v16 =
      _mm_packs_epi32(Sse2Chroma(br_lo, ga_lo, v_br, v_ga), Sse2Chroma(br_hi, ga_hi, v_br, v_ga));
  const __m128i uv = _mm_packus_epi16(u16, v16);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u), uv);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(uv, 8));
}

// Start of the last full step of `step` pixels, an even column so chroma pairs stay aligned,
// when a row is not a whole number of steps: the step is redone overlapping the one before, which
// rewrites the same bytes and never reads past the row.
inline int LastStepStart(int width, int step) { return (width & ~1) - step; }

// Asks for the source cache line 2 KB ahead of the loads. With two source rows and four
// destination rows in flight the hardware prefetcher alone leaves the loop waiting for memory on
// pictures larger than the cache. Prefetches never fault, so running past the end of the picture
// is harmless; the address is formed as an integer for the same reason.
inline void PrefetchAhead(const uint8_t* p) {
  constexpr uintptr_t kDistance = 2048;
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + kDistance),
               _MM_HINT_T0);
}

void Sse2YRow(const uint8_t* src, uint8_t* y, int width) {
  if (width < 16) {
    ReferenceYRow(src, y, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 16 <= width; x += 16) Sse2Store(y + x, Sse2Luma16(Sse2Load16(src + 4 * x)));
  if (x < width) {
    x = width - 16;
    Sse2Store(y + x, Sse2Luma16(Sse2Load16(src + 4 * x)));
  }
}

inline void Sse2UVStep(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v,
                       ptrdiff_t x) {
  Sse2Chroma8(Sse2Load16(src0 + 4 * x), Sse2Load16(src1 + 4 * x), u + x / 2, v + x / 2);
}

void Sse2UVRow(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v, int width) {
  if (width < 16) {
    ReferenceUVRow(src0, src1, u, v, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 16 <= width; x += 16) Sse2UVStep(src0, src1, u, v, x);
  if (x < (width & ~1)) Sse2UVStep(src0, src1, u, v, LastStepStart(width, 16));
  if (width & 1) {
    const ptrdiff_t last = width - 1;
    ReferenceUVRow(src0 + 4 * last, src1 + 4 * last, u + last / 2, v + last / 2, 1);
  }
}

inline void Sse2PairStep(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1,
                         uint8_t* u, uint8_t* v, ptrdiff_t x) {
  PrefetchAhead(src0 + 4 * x);
  PrefetchAhead(src1 + 4 * x);
  const Sse2Quad a = Sse2Load16(src0 + 4 * x);
  const Sse2Quad b = Sse2Load16(src1 + 4 * x);
  Sse2Store(y0 + x, Sse2Luma16(a));
  Sse2Store(y1 + x, Sse2Luma16(b));
  Sse2Chroma8(a, b, u + x / 2, v + x / 2);
}

// The odd last column of a pair of rows.
inline void LastColumn(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1,
                       uint8_t* u, uint8_t* v, int width) {
  const ptrdiff_t last = width - 1;
  ReferenceUVRow(src0 + 4 * last, src1 + 4 * last, u + last / 2, v + last / 2, 1);
  ReferenceYRow(src0 + 4 * last, y0 + last, 1);
  ReferenceYRow(src1 + 4 * last, y1 + last, 1);
}

void Sse2PairRows(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                  uint8_t* v, int width) {
  if (width < 16) {
    ReferenceUVRow(src0, src1, u, v, width);
    ReferenceYRow(src0, y0, width);
    ReferenceYRow(src1, y1, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 16 <= width; x += 16) Sse2PairStep(src0, src1, y0, y1, u, v, x);
  if (x < (width & ~1)) Sse2PairStep(src0, src1, y0, y1, u, v, LastStepStart(width, 16));
  if (width & 1) LastColumn(src0, src1, y0, y1, u, v, width);
}

const RowSet kSse2Rows = {Sse2YRow, Sse2UVRow, Sse2PairRows};

// ---------------------------------------------------------------------------------------------
// AVX2: 32 pixels per step.

#define XO_AVX2 __attribute__((target("avx2")))

struct Avx2Quad {
  __m256i p0, p1, p2, p3;
};

XO_AVX2 inline Avx2Quad Avx2Load32(const uint8_t* src) {
  const __m256i* p = reinterpret_cast<const __m256i*>(src);
  return {_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1), _mm256_loadu_si256(p + 2),
          _mm256_loadu_si256(p + 3)};
}

XO_AVX2 inline void Avx2Store(uint8_t* dst, __m256i value) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), value);
}

// Luma sums of 8 pixels biased by -128 per component, as two words per pixel to be added.
XO_AVX2 inline __m256i Avx2LumaHalves(__m256i p) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  // Unsigned byte weights per pixel: B 25, G 129, R 66, A 0.
  const __m256i weights = _mm256_set1_epi32(0x00428119);
  return _mm256_maddubs_epi16(weights, _mm256_xor_si256(p, flip));
}

// The two word halves of each dword added up, as a dword. Cheaper than a horizontal add, which
// costs several shuffle operations.
XO_AVX2 inline __m256i Avx2SumPairs(__m256i words) {
  return _mm256_madd_epi16(words, _mm256_set1_epi16(1));
}

// 32 Y bytes, in pixel order, from the 32 pixels in q.
XO_AVX2 inline __m256i Avx2Luma32(const Avx2Quad& q) {
  const __m256i bias = _mm256_set1_epi16(kLumaBias);
  // Biased sums fit a signed word; per 128-bit lane: pixels 0-3 and 8-11 | 4-7 and 12-15, then
  // 16-19 and 24-27 | 20-23 and 28-31.
  const __m256i sum01 =
      _mm256_packs_epi32(Avx2SumPairs(Avx2LumaHalves(q.p0)), Avx2SumPairs(Avx2LumaHalves(q.p1)));
  const __m256i sum23 =
      _mm256_packs_epi32(Avx2SumPairs(Avx2LumaHalves(q.p2)), Avx2SumPairs(Avx2LumaHalves(q.p3)));
  const __m256i y01 = _mm256_srli_epi16(_mm256_add_epi16(sum01, bias), 8);
  const __m256i y23 = _mm256_srli_epi16(_mm256_add_epi16(sum23, bias), 8);
  const __m256i packed = _mm256_packus_epi16(y01, y23);
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Truncated averages of the 4 blocks in 8 pixels of rows a and b: words B, G, R, A per block.
XO_AVX2 inline __m256i Avx2BlockAverages(__m256i a, __m256i b) {
  // Within each lane: B0 B1 G0 G1 R0 R1 A0 A1 B2 B3 ..., so one multiply-add by 1 sums a pair.
  const __m256i group = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sa = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, group), ones);
  const __m256i sb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, group), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(sa, sb), 2);
}

// 16 U and 16 V bytes from 32 pixels of rows a and b.
XO_AVX2 inline void Avx2Chroma16(const Avx2Quad& a, const Avx2Quad& b, uint8_t* u, uint8_t* v) {
  // Averaged pixels as bytes, per lane: blocks 0 1 4 5 | 2 3 6 7 and 8 9 12 13 | 10 11 14 15.
  const __m256i m0 =
      _mm256_packus_epi16(Avx2BlockAverages(a.p0, b.p0), Avx2BlockAverages(a.p1, b.p1));
  const __m256i m1 =
      _mm256_packus_epi16(Avx2BlockAverages(a.p2, b.p2), Avx2BlockAverages(a.p3, b.p3));
  // Signed byte weights per averaged pixel (B, G, R, A).
  const __m256i u_weights = _mm256_set1_epi32(0x00DAB670);  // 112, -74, -38, 0
  const __m256i v_weights = _mm256_set1_epi32(0x0070A2EE);  // -18, -94, 112, 0
  const __m256i bias = _mm256_set1_epi16(kChromaBias);
  // The weighted sums fit a signed word (|sum| <= 28560).
  __m256i u16 = _mm256_packs_epi32(Avx2SumPairs(_mm256_maddubs_epi16(m0, u_weights)),
                                   Avx2SumPairs(_mm256_maddubs_epi16(m1, u_weights)));
  __m256i v16 = _mm256_packs_epi32(Avx2SumPairs(_mm256_maddubs_epi16(m0, v_weights)),
                                   Avx2SumPairs(_mm256_maddubs_epi16(m1, v_weights)));
  u16 = _mm256_srli_epi16(_mm256_add_epi16(u16, bias), 8);
  v16 = _mm256_srli_epi16(_mm256_add_epi16(v16, bias), 8);
  // Per lane: U of blocks 0 1 4 5 8 9 12 13, V of the same | U, V of 2 3 6 7 10 11 14 15.
  __m256i uv = _mm256_packus_epi16(u16, v16);
  uv = _mm256_permute4x64_epi64(uv, _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1,
                                         8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  uv = _mm256_shuffle_epi8(uv, order);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(uv));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(uv, 1));
}

XO_AVX2 void Avx2YRow(const uint8_t* src, uint8_t* y, int width) {
  if (width < 32) {
    Sse2YRow(src, y, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 32 <= width; x += 32) Avx2Store(y + x, Avx2Luma32(Avx2Load32(src + 4 * x)));
  if (x < width) {
    x = width - 32;
    Avx2Store(y + x, Avx2Luma32(Avx2Load32(src + 4 * x)));
  }
}

XO_AVX2 inline void Avx2UVStep(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v,
                               ptrdiff_t x) {
  Avx2Chroma16(Avx2Load32(src0 + 4 * x), Avx2Load32(src1 + 4 * x), u + x / 2, v + x / 2);
}

XO_AVX2 void Avx2UVRow(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v,
                       int width) {
  if (width < 32) {
    Sse2UVRow(src0, src1, u, v, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 32 <= width; x += 32) Avx2UVStep(src0, src1, u, v, x);
  if (x < (width & ~1)) Avx2UVStep(src0, src1, u, v, LastStepStart(width, 32));
  if (width & 1) {
    const ptrdiff_t last = width - 1;
    ReferenceUVRow(src0 + 4 * last, src1 + 4 * last, u + last / 2, v + last / 2, 1);
  }
}

XO_AVX2 inline void Avx2PairStep(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1,
                                 uint8_t* u, uint8_t* v, ptrdiff_t x) {
  // A step reads two cache lines of each row.
  PrefetchAhead(src0 + 4 * x);
  PrefetchAhead(src0 + 4 * x + 64);
  PrefetchAhead(src1 + 4 * x);
  PrefetchAhead(src1 + 4 * x + 64);
  const Avx2Quad a = Avx2Load32(src0 + 4 * x);
  const Avx2Quad b = Avx2Load32(src1 + 4 * x);
  Avx2Store(y0 + x, Avx2Luma32(a));
  Avx2Store(y1 + x, Avx2Luma32(b));
  Avx2Chroma16(a, b, u + x / 2, v + x / 2);
}

XO_AVX2 void Avx2PairRows(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1,
                          uint8_t* u, uint8_t* v, int width) {
  if (width < 32) {
    Sse2PairRows(src0, src1, y0, y1, u, v, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 32 <= width; x += 32) Avx2PairStep(src0, src1, y0, y1, u, v, x);
  if (x < (width & ~1)) Avx2PairStep(src0, src1, y0, y1, u, v, LastStepStart(width, 32));
  if (width & 1) LastColumn(src0, src1, y0, y1, u, v, width);
}

const RowSet kAvx2Rows = {Avx2YRow, Avx2UVRow, Avx2PairRows};

// ---------------------------------------------------------------------------------------------
// AVX-512BW: 64 pixels per step, the AVX2 arithmetic in 512-bit registers. It halves the number
// of instructions per pixel, which is what bounds the conversion while the picture is in cache.

#define XO_AVX512 __attribute__((target("avx512bw")))

struct Avx512Quad {
  __m512i p0, p1, p2, p3;
};

XO_AVX512 inline Avx512Quad Avx512Load64(const uint8_t* src) {
  const __m512i* p = reinterpret_cast<const __m512i*>(src);
  return {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 1), _mm512_loadu_si512(p + 2),
          _mm512_loadu_si512(p + 3)};
}

XO_AVX512 inline __m512i Avx512SumPairs(__m512i words) {
  return _mm512_madd_epi16(words, _mm512_set1_epi16(1));
}

XO_AVX512 inline __m512i Avx512LumaSums(__m512i p) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i weights = _mm512_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  return Avx512SumPairs(_mm512_maddubs_epi16(weights, _mm512_xor_si512(p, flip)));
}

// 64 Y bytes, in pixel order, from the 64 pixels in q.
XO_AVX512 inline __m512i Avx512Luma64(const Avx512Quad& q) {
  const __m512i bias = _mm512_set1_epi16(kLumaBias);
  const __m512i sum01 = _mm512_packs_epi32(Avx512LumaSums(q.p0), Avx512LumaSums(q.p1));
  const __m512i sum23 = _mm512_packs_epi32(Avx512LumaSums(q.p2), Avx512LumaSums(q.p3));
  const __m512i y01 = _mm512_srli_epi16(_mm512_add_epi16(sum01, bias), 8);
  const __m512i y23 = _mm512_srli_epi16(_mm512_add_epi16(sum23, bias), 8);
  // Lane k holds pixels 4k..4k+3 of each of the four registers in turn.
  const __m512i packed = _mm512_packus_epi16(y01, y23);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // The masked forms take an explicit source for unselected lanes (all are selected here); the
  // plain forms trip GCC 12's uninitialised-variable warning inside its own headers.
  return _mm512_mask_permutexvar_epi32(packed, 0xFFFF, order, packed);
}

XO_AVX512 inline __m512i Avx512BlockAverages(__m512i a, __m512i b) {
  const __m512i group =
      _mm512_set_epi32(0x0F0B0E0A, 0x0D090C08, 0x07030602, 0x05010400, 0x0F0B0E0A, 0x0D090C08,
                       0x07030602, 0x05010400, 0x0F0B0E0A, 0x0D090C08, 0x07030602, 0x05010400,
                       0x0F0B0E0A, 0x0D090C08, 0x07030602, 0x05010400);
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i sa = _mm512_maddubs_epi16(_mm512_shuffle_epi8(a, group), ones);
  const __m512i sb = _mm512_maddubs_epi16(_mm512_shuffle_epi8(b, group), ones);
  return _mm512_srli_epi16(_mm512_add_epi16(sa, sb), 2);
}

// 32 U and 32 V bytes from 64 pixels of rows a and b.
XO_AVX512 inline void Avx512Chroma32(const Avx512Quad& a, const Avx512Quad& b, uint8_t* u,
                                     uint8_t* v) {
  const __m512i m0 =
      _mm512_packus_epi16(Avx512BlockAverages(a.p0, b.p0), Avx512BlockAverages(a.p1, b.p1));
  const __m512i m1 =
      _mm512_packus_epi16(Avx512BlockAverages(a.p2, b.p2), Avx512BlockAverages(a.p3, b.p3));
  const __m512i u_weights = _mm512_set1_epi32(0x00DAB670);  // 112, -74, -38, 0
  const __m512i v_weights = _mm512_set1_epi32(0x0070A2EE);  // -18, -94, 112, 0
  const __m512i bias = _mm512_set1_epi16(kChromaBias);
  __m512i u16 = _mm512_packs_epi32(Avx512SumPairs(_mm512_maddubs_epi16(m0, u_weights)),
                                   Avx512SumPairs(_mm512_maddubs_epi16(m1, u_weights)));
  __m512i v16 = _mm512_packs_epi32(Avx512SumPairs(_mm512_maddubs_epi16(m0, v_weights)),
                                   Avx512SumPairs(_mm512_maddubs_epi16(m1, v_weights)));
  u16 = _mm512_srli_epi16(_mm512_add_epi16(u16, bias), 8);
  v16 = _mm512_srli_epi16(_mm512_add_epi16(v16, bias), 8);
  // Lane k: U of block pairs k, 4+k, 8+k, 12+k (one word each), then V of the same.
  const __m512i uv = _mm512_packus_epi16(u16, v16);
  const __m512i order =
      _mm512_set_epi16(31, 23, 15, 7, 30, 22, 14, 6, 29, 21, 13, 5, 28, 20, 12, 4,  // V
                       27, 19, 11, 3, 26, 18, 10, 2, 25, 17, 9, 1, 24, 16, 8, 0);   // U
  const __m512i planar = _mm512_mask_permutexvar_epi16(uv, 0xFFFFFFFF, order, uv);
  const __m256i none = _mm256_setzero_si256();
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u),
                      _mm512_mask_extracti64x4_epi64(none, 0xF, planar, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v),
                      _mm512_mask_extracti64x4_epi64(none, 0xF, planar, 1));
}

XO_AVX512 inline void Avx512Store(uint8_t* dst, __m512i value) {
  _mm512_storeu_si512(reinterpret_cast<__m512i*>(dst), value);
}

XO_AVX512 void Avx512YRow(const uint8_t* src, uint8_t* y, int width) {
  if (width < 64) {
    Avx2YRow(src, y, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 64 <= width; x += 64) Avx512Store(y + x, Avx512Luma64(Avx512Load64(src + 4 * x)));
  if (x < width) {
    x = width - 64;
    Avx512Store(y + x, Avx512Luma64(Avx512Load64(src + 4 * x)));
  }
}

XO_AVX512 inline void Avx512UVStep(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v,
                                   ptrdiff_t x) {
  Avx512Chroma32(Avx512Load64(src0 + 4 * x), Avx512Load64(src1 + 4 * x), u + x / 2, v + x / 2);
}

XO_AVX512 void Avx512UVRow(const uint8_t* src0, const uint8_t* src1, uint8_t* u, uint8_t* v,
                           int width) {
  if (width < 64) {
    Avx2UVRow(src0, src1, u, v, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 64 <= width; x += 64) Avx512UVStep(src0, src1, u, v, x);
  if (x < (width & ~1)) Avx512UVStep(src0, src1, u, v, LastStepStart(width, 64));
  if (width & 1) {
    const ptrdiff_t last = width - 1;
    ReferenceUVRow(src0 + 4 * last, src1 + 4 * last, u + last / 2, v + last / 2, 1);
  }
}

XO_AVX512 inline void Avx512PairStep(const uint8_t* src0, const uint8_t* src1, uint8_t* y0,
                                     uint8_t* y1, uint8_t* u, uint8_t* v, ptrdiff_t x) {
  // A step reads four cache lines of each row.
  for (int line = 0; line < 4; ++line) {
    PrefetchAhead(src0 + 4 * x + 64 * line);
    PrefetchAhead(src1 + 4 * x + 64 * line);
  }
  const Avx512Quad a = Avx512Load64(src0 + 4 * x);
  const Avx512Quad b = Avx512Load64(src1 + 4 * x);
  Avx512Store(y0 + x, Avx512Luma64(a));
  Avx512Store(y1 + x, Avx512Luma64(b));
  Avx512Chroma32(a, b, u + x / 2, v + x / 2);
}

XO_AVX512 void Avx512PairRows(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1,
                              uint8_t* u, uint8_t* v, int width) {
  if (width < 64) {
    Avx2PairRows(src0, src1, y0, y1, u, v, width);
    return;
  }
  ptrdiff_t x = 0;
  for (; x + 64 <= width; x += 64) Avx512PairStep(src0, src1, y0, y1, u, v, x);
  if (x < (width & ~1)) Avx512PairStep(src0, src1, y0, y1, u, v, LastStepStart(width, 64));
  if (width & 1) LastColumn(src0, src1, y0, y1, u, v, width);
}

const RowSet kAvx512Rows = {Avx512YRow, Avx512UVRow, Avx512PairRows};

}  // namespace

const RowSet* Sse2Rows() { return &kSse2Rows; }

// __builtin_cpu_supports also checks that the OS saves the wider registers.
const RowSet* Avx2Rows() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported ? &kAvx2Rows : nullptr;
}

const RowSet* Avx512Rows() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
  return supported ? &kAvx512Rows : nullptr;
}

#else  // not x86-64

const RowSet* Sse2Rows() { return nullptr; }
const RowSet* Avx2Rows() { return nullptr; }
const RowSet* Avx512Rows() { return nullptr; }

#endif

}  // namespace bgra_kernels
