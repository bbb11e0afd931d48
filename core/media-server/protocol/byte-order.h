#pragma once

// Big-endian reads and writes of the 32-bit words that every XoSP length and header field uses.
// The buffers are plain bytes with no alignment promise, so each word is built byte by byte.

#include <cstdint>

namespace media_server {

inline uint32_t ReadBe32(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void WriteBe32(void* dst, uint32_t value) {
  auto* p = static_cast<unsigned char*>(dst);
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// Signed words (packet types) travel as their two's-complement bit pattern.
inline int32_t ReadBe32Signed(const void* src) { return static_cast<int32_t>(ReadBe32(src)); }
inline void WriteBe32Signed(void* dst, int32_t value) {
  WriteBe32(dst, static_cast<uint32_t>(value));
}

}  // namespace media_server
