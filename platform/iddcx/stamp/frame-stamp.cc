/*
 * Writes a frame number and a microsecond timestamp into a picture as a grid of black and white
 * blocks, and reads them back from BGRA or luma pixels. Encode packs a marker, the frame number,
 * the timestamp and a CRC into 16 bytes. ForEachFrameStampBlock turns each of the 128 bits into a
 * block position, and DrawFrameStamp fills those blocks. Read samples the same positions, trying
 * four orientations and three block sizes, and returns the first result whose marker and CRC check
 * out.
 */
#include "platform/iddcx/stamp/frame-stamp.h"

#include <time.h>

#include <algorithm>
#include <array>

namespace framestamp {
namespace {

constexpr uint16_t kMarker = 0xA5C3;
constexpr int kBits = kColumns * kRows;
static_assert(kBits == 128, "marker + frame + time + crc");

// Bitwise CRC, most significant bit first, with polynomial 0x1021, starting value 0xFFFF and no
// final XOR. Encode and Decode run it over bytes 0..13 only.
uint16_t Crc16(const uint8_t* data, int size) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < size; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Layout: bytes 0-1 hold the marker, 2-5 the frame number big-endian, 6-13 the timestamp
// big-endian, and 14-15 the CRC. For example, frame 258 gives bytes 2..5 = 00 00 01 02.
std::array<uint8_t, 16> Encode(uint32_t frame_number, uint64_t timestamp_us) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = static_cast<uint8_t>(kMarker >> 8);
  bytes[1] = static_cast<uint8_t>(kMarker);
  for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<uint8_t>(frame_number >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) bytes[6 + i] = static_cast<uint8_t>(timestamp_us >> (56 - 8 * i));
  uint16_t crc = Crc16(bytes.data(), 14);
  bytes[14] = static_cast<uint8_t>(crc >> 8);
  bytes[15] = static_cast<uint8_t>(crc);
  return bytes;
}

// A wrong marker or a wrong CRC rejects the whole read. Otherwise the numbers are rebuilt by
// shifting the bytes in, most significant first. The orientation is left for Read to set.
std::optional<FrameStamp> Decode(const std::array<uint8_t, 16>& bytes) {
  if (((bytes[0] << 8) | bytes[1]) != kMarker) return std::nullopt;
  uint16_t crc = static_cast<uint16_t>((bytes[14] << 8) | bytes[15]);
  if (Crc16(bytes.data(), 14) != crc) return std::nullopt;
  FrameStamp stamp;
  for (int i = 0; i < 4; ++i) stamp.frame_number = (stamp.frame_number << 8) | bytes[2 + i];
  for (int i = 0; i < 8; ++i) stamp.timestamp_us = (stamp.timestamp_us << 8) | bytes[6 + i];
  return stamp;
}

// Reads the bits with `sample(x, y)` giving the brightness (0..255) of surface pixel (x, y).
template <typename Sampler>
std::optional<FrameStamp> Read(int width, int height, Sampler sample) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // The surface may be turned relative to the desktop the stamp was drawn on. For 90 and 270 the
  // width and height swap before the block size is computed, and DesktopToSurface maps each
  // desktop point back to a surface pixel.
  for (int orientation : {0, 90, 180, 270}) {
    bool turned = orientation == 90 || orientation == 270;
    int desktop_w = turned ? height : width;
    int desktop_h = turned ? width : height;
    int nominal = FrameStampBlockSize(desktop_w, desktop_h);
    if (nominal == 0) continue;
    // The encoder may have dropped the last column or row, which can shift the block size by one.
    for (int block : {nominal, nominal - 1, nominal + 1}) {
      // Skips a block size below 2, or one whose grid plus a one-block margin would not fit the
      // desktop.
      if (block < 2 || (kColumns + 1) * block > desktop_w || (kRows + 1) * block > desktop_h) {
        continue;
      }
      std::array<uint8_t, 16> bytes{};
      for (int bit = 0; bit < kBits; ++bit) {
        int x0 = (1 + bit % kColumns) * block;
        int y0 = (1 + bit / kColumns) * block;
        int sum = 0;
        int count = 0;
        // Samples only the block's middle, from block/4 to block - block/4 - 1, so blurred or
        // scaled edges stay out. For example, a block of 8 samples offsets 2..5, which is 16
        // pixels.
        const int lo = block / 4;
        const int hi = std::max(lo, block - block / 4 - 1);
        for (int dy = lo; dy <= hi; ++dy) {
          for (int dx = lo; dx <= hi; ++dx) {
            Point p = DesktopToSurface(orientation, x0 + dx, y0 + dy, width, height);
            sum += sample(p.x, p.y);
            ++count;
          }
        }
        // A bit is one when the mean brightness is above 128. Bits fill each byte most significant
        // first, matching ForEachFrameStampBlock.
        if (sum > 128 * count)
          bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | (0x80 >> (bit % 8)));
      }
      if (auto stamp = Decode(bytes)) {
        stamp->orientation = orientation;
        return stamp;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Uses the monotonic clock, so timestamps compare within one boot but are not wall-clock times.
uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Starts at a fortieth of the shorter side, at least 8 (1920x1080 starts at 27). It is then capped
// so the grid plus a block of margin on each side fits. A result under 2 returns 0, which means no
// stamp.
int FrameStampBlockSize(int width, int height) {
  int block = std::max(std::min(width, height) / 40, 8);
  block = std::min(block, width / (kColumns + 2));
  block = std::min(block, height / (kRows + 2));
  return block >= 2 ? block : 0;
}

void ForEachFrameStampBlock(int width, int height, uint32_t frame_number, uint64_t timestamp_us,
                            const std::function<void(int x, int y, int size, bool one)>& block) {
  const int size = FrameStampBlockSize(width, height);
  if (size == 0) return;
  const std::array<uint8_t, 16> bytes = Encode(frame_number, timestamp_us);
  for (int bit = 0; bit < kBits; ++bit) {
    const bool one = (bytes[bit / 8] & (0x80 >> (bit % 8))) != 0;
    block((1 + bit % kColumns) * size, (1 + bit / kColumns) * size, size, one);
  }
}

// The caller's buffer needs height rows of stride bytes, at 4 bytes per pixel. Every written pixel
// is opaque, pure white or pure black.
void DrawFrameStamp(uint8_t* bgra, int stride, int width, int height, uint32_t frame_number,
                    uint64_t timestamp_us) {
  ForEachFrameStampBlock(
      width, height, frame_number, timestamp_us, [&](int x0, int y0, int size, bool one) {
        const uint8_t value = one ? 255 : 0;
        for (int y = y0; y < y0 + size; ++y) {
          uint8_t* row = bgra + static_cast<int64_t>(y) * stride + static_cast<int64_t>(x0) * 4;
          for (int x = 0; x < size; ++x) {
            row[4 * x + 0] = value;
            row[4 * x + 1] = value;
            row[4 * x + 2] = value;
            row[4 * x + 3] = 255;
          }
        }
      });
}

// Brightness is (B + 2G + R) / 4, so full white gives 255 and black gives 0.
std::optional<FrameStamp> ReadFrameStampBgra(const uint8_t* bgra, int stride, int width,
                                             int height) {
  return Read(width, height, [&](int x, int y) {
    const uint8_t* p = bgra + static_cast<int64_t>(y) * stride + static_cast<int64_t>(x) * 4;
    return (p[0] + 2 * p[1] + p[2]) / 4;
  });
}

std::optional<FrameStamp> ReadFrameStampLuma(const uint8_t* luma, int stride, int width,
                                             int height) {
  return Read(width, height, [&](int x, int y) {
    return static_cast<int>(luma[static_cast<int64_t>(y) * stride + x]);
  });
}

}  // namespace framestamp
