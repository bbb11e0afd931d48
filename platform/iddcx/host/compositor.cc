#include "platform/iddcx/host/compositor.h"

#include <algorithm>

#include "platform/iddcx/stamp/frame-stamp.h"

namespace iddhost {
namespace {

uint32_t Bgra(uint32_t r, uint32_t g, uint32_t b) {
  return 0xFF000000u | ((r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
}

uint32_t* Row(const TextureBits& surface, int y) {
  return reinterpret_cast<uint32_t*>(surface.data + static_cast<int64_t>(y) * surface.pitch);
}

// Fills the desktop rectangle (x, y, w, h) as it lands in the turned surface.
void FillDesktopRect(const TextureBits& surface, int orientation, int x, int y, int w, int h,
                     uint32_t color) {
  if (w <= 0 || h <= 0) return;
  const int sw = static_cast<int>(surface.width);
  const int sh = static_cast<int>(surface.height);
  const framestamp::Point a = framestamp::DesktopToSurface(orientation, x, y, sw, sh);
  const framestamp::Point b =
      framestamp::DesktopToSurface(orientation, x + w - 1, y + h - 1, sw, sh);
  const int x0 = std::max(std::min(a.x, b.x), 0);
  const int x1 = std::min(std::max(a.x, b.x) + 1, sw);
  const int y0 = std::max(std::min(a.y, b.y), 0);
  const int y1 = std::min(std::max(a.y, b.y) + 1, sh);
  for (int row = y0; row < y1; ++row) {
    uint32_t* p = Row(surface, row);
    std::fill(p + x0, p + x1, color);
  }
}

}  // namespace

void Compositor::Compose(const TextureBits& surface, int orientation, uint32_t frame_number,
                         uint64_t timestamp_us) {
  if (surface.data == nullptr || surface.width == 0 || surface.height == 0) return;
  if (orientation != 90 && orientation != 180 && orientation != 270) orientation = 0;
  const int sw = static_cast<int>(surface.width);
  const int sh = static_cast<int>(surface.height);
  const bool turned = orientation == 90 || orientation == 270;
  const int dw = turned ? sh : sw;
  const int dh = turned ? sw : sh;

  // Background: a vertical gradient (in desktop rows) whose tint drifts with the frame number.
  const uint32_t drift = frame_number & 0xFF;
  row_colors_.resize(static_cast<size_t>(dh));
  for (int y = 0; y < dh; ++y) {
    const uint32_t shade = static_cast<uint32_t>((static_cast<int64_t>(y) * 160) / dh) + 40;
    row_colors_[static_cast<size_t>(y)] = Bgra(40 + drift / 4, shade / 2 + drift / 8, shade);
  }
  for (int sy = 0; sy < sh; ++sy) {
    uint32_t* p = Row(surface, sy);
    switch (orientation) {
      case 0:  // a desktop row
        std::fill(p, p + sw, row_colors_[static_cast<size_t>(sy)]);
        break;
      case 180:  // desktop row sh-1-sy
        std::fill(p, p + sw, row_colors_[static_cast<size_t>(sh - 1 - sy)]);
        break;
      case 90:  // a desktop column: desktop row sw-1-sx at surface column sx
        std::reverse_copy(row_colors_.begin(), row_colors_.end(), p);
        break;
      default:  // 270: desktop row sx at surface column sx
        std::copy(row_colors_.begin(), row_colors_.end(), p);
        break;
    }
  }
  // A box that slides from left to right and back, a sixth of the desktop in size.
  const int box_w = std::max(dw / 6, 1);
  const int box_h = std::max(dh / 6, 1);
  const int travel = std::max(dw - box_w, 1);
  const int step = static_cast<int>((static_cast<int64_t>(frame_number) * 8) % (2 * travel));
  const int box_x = step < travel ? step : 2 * travel - step;
  FillDesktopRect(surface, orientation, box_x, (dh - box_h) / 2, std::min(box_w, dw - box_x), box_h,
                  Bgra(250, 170, 30));
  framestamp::ForEachFrameStampBlock(dw, dh, frame_number, timestamp_us,
                                     [&](int x, int y, int size, bool one) {
                                       FillDesktopRect(surface, orientation, x, y, size, size,
                                                       one ? Bgra(255, 255, 255) : Bgra(0, 0, 0));
                                     });
}

}  // namespace iddhost
