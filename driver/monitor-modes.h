#pragma once

#include <cstdint>
#include <mutex>

namespace xo {

// The modes the virtual monitor offers: the size and refresh rate the host asked for, and one
// secondary mode. The requested values are process-wide and guarded by the mode lock, which
// CreateNewMonitor holds across monitor creation and arrival so that the mode callbacks (IddCx
// threads) never see a half-written request. The mode lock and the device lock are never taken
// one inside the other.

inline constexpr uint32_t kSecondaryModeWidth = 1920;
inline constexpr uint32_t kSecondaryModeHeight = 1080;
inline constexpr uint32_t kSecondaryModeFallbackWidth = 1280;
inline constexpr uint32_t kSecondaryModeFallbackHeight = 720;

struct ModeSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct RequestedMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 0;  // Hz, already clamped
};

// The signal description of one mode: no blanking, so active and total size are equal.
struct ModeSignal {
  uint64_t pixel_rate = 0;
  uint32_t hsync_numerator = 0;
  uint32_t hsync_denominator = 1;
  uint32_t vsync_numerator = 0;
  uint32_t vsync_denominator = 1;
  uint32_t active_width = 0;
  uint32_t active_height = 0;
  uint32_t total_width = 0;
  uint32_t total_height = 0;
  uint32_t video_standard = 0;
  uint32_t vsync_divider = 0;  // 0 in monitor modes, 1 in target modes
};

inline constexpr uint32_t kVideoStandardOther = 255;

// Re-entrant for the thread that holds it; lives as long as the library is loaded.
std::recursive_mutex& ModeLock();

// Both need ModeLock() held by the caller.
RequestedMode GetRequestedModeLocked();
void SetRequestedModeLocked(const RequestedMode& mode);

// 1920x1080 (1280x720 when the request is exactly 1920x1080 or 1080x1920), turned to portrait
// when the request is portrait.
ModeSize SecondaryModeSize(uint32_t width, uint32_t height);

ModeSignal MakeModeSignal(uint32_t width, uint32_t height, uint32_t refresh,
                          uint32_t vsync_divider);

}  // namespace xo
