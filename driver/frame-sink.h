#pragma once

#include <cstdint>

namespace xo {

// The swap-chain worker's view of the device context: whether the host can take a frame, and
// the hand-over of one encoded frame. Implemented by IndirectDeviceContext; both operations take
// the device lock and are called on worker threads.
class FrameSink {
 public:
  // True while the host has consumed the last frame (a published frame would be taken).
  virtual bool IsReady() = 0;

  // Publishes one encoded frame of `size` bytes. False when it was dropped (no section, the
  // frame does not fit it, or the host is not ready): the caller then makes its next frame a
  // key frame, since the host never saw this one.
  virtual bool WriteFrame(const uint8_t* data, uint32_t size) = 0;

 protected:
  virtual ~FrameSink() = default;
};

}  // namespace xo
