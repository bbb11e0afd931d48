// A frame number and a monotonic timestamp, stamped into a picture in blocks big enough to survive
// H.264 encoding, and read back from a decoded picture.
//
// Layout on the desktop picture (before any rotation): 4 rows of 32 square blocks of side
// FrameStampBlockSize(width, height), starting one block from the top-left corner; each block is
// white (1) or black (0). The 128 bits are, most significant first: a 16-bit marker, the 32-bit
// frame number, the 64-bit CLOCK_MONOTONIC time in microseconds, and a 16-bit CRC of the rest.
// A display rotated by 90, 180 or 270 degrees carries the stamp rotated with the picture; the
// readers find it in any of the four orientations.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace framestamp {

struct FrameStamp {
  uint32_t frame_number = 0;
  uint64_t timestamp_us = 0;  // CLOCK_MONOTONIC, microseconds
  int orientation = 0;        // 0, 90, 180 or 270: how the picture was found turned
};

inline constexpr int kColumns = 32;
inline constexpr int kRows = 4;

// CLOCK_MONOTONIC in microseconds; the same clock in every process of the machine.
uint64_t MonotonicMicros();

// Side of one block in pixels for a desktop of this size; 0 when the picture is too small to hold
// the stamp (it needs (kColumns + 2) x (kRows + 2) blocks of at least 2 pixels).
int FrameStampBlockSize(int width, int height);

// Calls `block(x, y, size, one)` for each of the stamp's blocks on a desktop of this size (x, y:
// the block's top-left corner). Nothing when the desktop is too small.
void ForEachFrameStampBlock(int width, int height, uint32_t frame_number, uint64_t timestamp_us,
                            const std::function<void(int x, int y, int size, bool one)>& block);

// Draws the stamp into a B8G8R8A8 desktop picture (stride in bytes). Nothing when too small.
void DrawFrameStamp(uint8_t* bgra, int stride, int width, int height, uint32_t frame_number,
                    uint64_t timestamp_us);

// Reads a stamp from a B8G8R8A8 picture or from an 8-bit luma plane of `width` x `height`
// (the picture as delivered, possibly rotated). nullopt when no valid stamp is found.
std::optional<FrameStamp> ReadFrameStampBgra(const uint8_t* bgra, int stride, int width,
                                             int height);
std::optional<FrameStamp> ReadFrameStampLuma(const uint8_t* luma, int stride, int width,
                                             int height);

}  // namespace framestamp

namespace framestamp {

// Where desktop pixel (x, y) lands in a surface of surface_width x surface_height when the
// display is turned by `orientation` degrees (90: clockwise). The compositor and the readers share
// this convention.
struct Point {
  int x = 0;
  int y = 0;
};
inline Point DesktopToSurface(int orientation, int x, int y, int surface_width,
                              int surface_height) {
  switch (orientation) {
    case 90:
      return {surface_width - 1 - y, x};
    case 180:
      return {surface_width - 1 - x, surface_height - 1 - y};
    case 270:
      return {y, surface_height - 1 - x};
    default:
      return {x, y};
  }
}

}  // namespace framestamp
