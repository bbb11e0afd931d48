#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace xo {

// The one 128-byte EDID (version 1.4, no extension block) that every virtual monitor presents.
// Its timings are not the monitor's modes (those are computed from the host's request, see
// monitor-modes.h); the bytes are the monitor's identity and the key the parse callback checks.
inline constexpr std::size_t kMonitorEdidSize = 128;
extern const std::array<uint8_t, kMonitorEdidSize> kMonitorEdid;

// True when the description is exactly kMonitorEdid, byte for byte.
bool IsMonitorEdid(const void* data, std::size_t size);

}  // namespace xo
