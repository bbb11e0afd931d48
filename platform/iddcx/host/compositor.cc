#include "platform/iddcx/host/compositor.h"

#include <algorithm>

#include "platform/iddcx/stamp/frame-stamp.h"

namespace iddhost {
namespace {

uint32_t Bgra(uint32_t r, uint32_t g, uint32_t b) {
  return 0xFF000000u | ((r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
}

void FillRow(uint8_t* row, int x0, int x1, uint32_t pixel) {
  uint32_t* p = reinterpret_cast<uint32_t*>(row) + x0;
  std::fill(p, p + (x1 - x0), pixel);
}

}  // namespace

void Compositor::DrawDesktop(uint8_t* bits, int64_t pitch, int width, int height,
                             uint32_t frame_number, uint64_t timestamp_us) {
  // Background: a vertical gradient whose tint drifts with the frame number.
  const uint32_t drift = frame_number & 0xFF;
  for (int y = 0; y < height; ++y) {
    const uint32_t shade = static_cast<uint32_t>((static_cast<int64_t>(y) * 160) / height) + 40;
    FillRow(bits + y * pitch, 0, width, Bgra(40 + drift / 4, shade / 2 + drift / 8, shade));
  }
  // A box that slides from left to right and back, a sixth of the desktop in size.
  const int box_w = std::max(width / 6, 1);
  const int box_h = std::max(height / 6, 1);
  const int travel = std::max(width - box_w, 1);
  const int step = static_cast<int>((static_cast<int64_t>(frame_number) * 8) % (2 * travel));
  const int box_x = step < travel ? step : 2 * travel - step;
  const int box_y = (height - box_h) / 2;
  for (int y = box_y; y < box_y + box_h && y < height; ++y) {
    FillRow(bits + y * pitch, box_x, std::min(box_x + box_w, width), Bgra(250, 170, 30));
  }
  framestamp::DrawFrameStamp(bits, static_cast<int>(pitch), width, height, frame_number,
                             timestamp_us);
}

void Compositor::Compose(const TextureBits& surface, int orientation, uint32_t frame_number,
                         uint64_t timestamp_us) {
  if (surface.data == nullptr || surface.width == 0 || surface.height == 0) return;
  const int sw = static_cast<int>(surface.width);
  const int sh = static_cast<int>(surface.height);
  if (orientation != 90 && orientation != 180 && orientation != 270) {
    DrawDesktop(surface.data, surface.pitch, sw, sh, frame_number, timestamp_us);
    return;
  }
  const bool turned = orientation != 180;
  const int dw = turned ? sh : sw;
  const int dh = turned ? sw : sh;
  const int64_t dpitch = static_cast<int64_t>(dw) * 4;
  scratch_.resize(static_cast<size_t>(dpitch) * static_cast<size_t>(dh));
  DrawDesktop(scratch_.data(), dpitch, dw, dh, frame_number, timestamp_us);
  const uint32_t* src = reinterpret_cast<const uint32_t*>(scratch_.data());
  uint8_t* const dst = surface.data;
  const int64_t pitch = surface.pitch;
  // Tiles keep both the reads and the (strided) writes within a few cache lines.
  constexpr int kTile = 32;
  for (int ty = 0; ty < dh; ty += kTile) {
    const int y_end = std::min(ty + kTile, dh);
    for (int tx = 0; tx < dw; tx += kTile) {
      const int x_end = std::min(tx + kTile, dw);
      for (int y = ty; y < y_end; ++y) {
        const uint32_t* row = src + static_cast<int64_t>(y) * dw;
        // Where (tx, y) lands and how one step along the desktop row moves in the surface.
        const framestamp::Point p0 = framestamp::DesktopToSurface(orientation, tx, y, sw, sh);
        const framestamp::Point p1 = framestamp::DesktopToSurface(orientation, tx + 1, y, sw, sh);
        const int64_t step = static_cast<int64_t>(p1.y - p0.y) * pitch + (p1.x - p0.x) * 4;
        uint8_t* out = dst + static_cast<int64_t>(p0.y) * pitch + static_cast<int64_t>(p0.x) * 4;
        for (int x = tx; x < x_end; ++x, out += step) {
          *reinterpret_cast<uint32_t*>(out) = row[x];
        }
      }
    }
  }
}

}  // namespace iddhost
