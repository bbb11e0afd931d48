#pragma once

#include <cstdint>
#include <vector>

#include "platform/iddcx/host/d3d-shim.h"

namespace iddhost {

// Generates the desktop that "Windows" composes for a virtual monitor: a slowly changing
// background, a moving box (so the encoder always has motion to code) and the frame stamp
// (platform/iddcx/stamp). With an orientation of 90, 180 or 270 the desktop is drawn at the turned
// size and rotated into the surface, whose size stays the target mode's.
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
  void DrawDesktop(uint8_t* bits, int64_t pitch, int width, int height, uint32_t frame_number,
                   uint64_t timestamp_us);

  std::vector<uint8_t> scratch_;  // the turned desktop before rotation
};

}  // namespace iddhost
