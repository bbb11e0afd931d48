/*
 * Keeps the host's requested mode in one process-wide value behind a recursive lock, derives the
 * secondary mode's size from a request, and fills a blanking-free signal description, so pixel
 * rate is width × height × refresh.
 */
#include "driver/monitor-modes.h"

namespace xo {
namespace {

RequestedMode g_requested_mode;

}  // namespace

std::recursive_mutex& ModeLock() {
  // A function-local static is built on first call, so callers never use an unconstructed lock.
  static std::recursive_mutex lock;
  return lock;
}

RequestedMode GetRequestedModeLocked() { return g_requested_mode; }

void SetRequestedModeLocked(const RequestedMode& mode) { g_requested_mode = mode; }

ModeSize SecondaryModeSize(uint32_t width, uint32_t height) {
  // Example: 1080x1920 matches the swapped 1920x1080 case, giving 1280x720, then portrait {720,
  // 1280}.
  const bool full_hd = (width == kSecondaryModeWidth && height == kSecondaryModeHeight) ||
                       (width == kSecondaryModeHeight && height == kSecondaryModeWidth);
  const uint32_t s1 = full_hd ? kSecondaryModeFallbackWidth : kSecondaryModeWidth;
  const uint32_t s2 = full_hd ? kSecondaryModeFallbackHeight : kSecondaryModeHeight;
  if (width < height) return {s2, s1};
  return {s1, s2};
}

ModeSignal MakeModeSignal(uint32_t width, uint32_t height, uint32_t refresh,
                          uint32_t vsync_divider) {
  ModeSignal s;
  // Each factor is widened first, so the product is taken in 64 bits.
  s.pixel_rate = uint64_t{width} * uint64_t{height} * uint64_t{refresh};
  s.hsync_numerator = height * refresh;  // at most 8294400 pixels at 60 Hz: fits 32 bits
  s.hsync_denominator = 1;
  s.vsync_numerator = refresh;
  s.vsync_denominator = 1;
  s.active_width = width;
  s.active_height = height;
  s.total_width = width;
  s.total_height = height;
  s.video_standard = kVideoStandardOther;
  s.vsync_divider = vsync_divider;
  return s;
}

}  // namespace xo
