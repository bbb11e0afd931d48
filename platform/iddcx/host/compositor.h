#pragma once

#include <cstdint>
#include <vector>

#include "platform/iddcx/host/d3d-shim.h"

namespace iddhost {

// Generates the desktop that "Windows" composes for a virtual monitor: a vertical gradient whose
// tint drifts, a moving box (so the encoder always has motion to code) and the frame stamp
// (platform/iddcx/stamp). With an orientation of 90, 180 or 270 the desktop has the turned size
// and is drawn rotated straight into the surface, whose size stays the target mode's.
//
// One compositor per swap chain; used only by that swap chain's present thread.
class Compositor final {
 public:
  Compositor() = default;
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  void Compose(const TextureBits& surface, int orientation, uint32_t frame_number,
               uint64_t timestamp_us);

 private:
  std::vector<uint32_t> row_colors_;  // the gradient, one colour per desktop row
};

}  // namespace iddhost
