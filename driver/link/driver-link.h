// The contract between the host program and the virtual display driver: the names and constants
// both sides spell identically, and the three records that travel on the pipe. Both programs link
// this (target xo_driver_link); neither calls the other.
//
// On the wire every message is a PipeFrame: a 32-bit big-endian payload length N (1..12284), then
// the payload, one of the records below, whose fields are 32-bit little-endian integers. The
// framing itself is NamedPipeHandle's (named-pipe-handle.h).
//
// Host to driver: one CreateMonitorCommand right after the pipe opens, then a FrameConsumedCommand
// after each FrameReadyNotice it has handed on. Driver to host: a FrameReadyNotice each time a
// frame of frame_size bytes lies at offset 0 of the frame section. The section's bytes belong to
// the host from a notice until its consumed command, to the driver otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace xo {

// The pipe's name; both sides open "\\.\pipe\" followed by it.
inline constexpr char kPipeName[] = "XoVirtualMonitorDriver";
inline constexpr char kPipePathPrefix[] = "\\\\.\\pipe\\";
// The file mapping holding the encoded frame (H.264 Annex B at offset 0, no header).
inline constexpr char kFrameSectionName[] = "Global\\XoVirtualMonitorDriver";
inline constexpr std::uint32_t kFrameSectionSize = 32768000;
// Each side's receive buffer and send buffer, in bytes.
inline constexpr std::uint32_t kMaxBufferSize = 12288;
inline constexpr std::uint32_t kPipeFrameHeaderSize = 4;
// The largest payload either side accepts.
inline constexpr std::uint32_t kMaxPayloadSize = kMaxBufferSize - kPipeFrameHeaderSize;
// Largest width x height the driver accepts (3840 x 2160).
inline constexpr std::uint32_t kMaxMonitorPixels = 8294400;
// Largest side of a monitor: its surface is one Direct3D 11 texture, at most 16384 on a side. A
// larger side would leave the monitor to its secondary mode, another size than the one asked.
inline constexpr std::uint32_t kMaxMonitorSide = 16384;
// The host asks for monitors whose sides are multiples of this.
inline constexpr int kMonitorSideStep = 8;
inline constexpr std::uint32_t kMinRefreshRate = 30;
inline constexpr std::uint32_t kMaxRefreshRate = 60;
// How long the host waits for a free pipe instance.
inline constexpr int kPipeConnectTimeoutMs = 10;
inline constexpr std::int32_t kCreateMonitor = 1;
inline constexpr std::int32_t kFrameConsumed = 2;
// The host takes a display adapter for the virtual display when its device id contains this
// (case-sensitive). The hardware id (INF, install command) must contain it exactly as spelt.
inline constexpr char kDisplayDeviceTag[] = "XoVirtualMonitor";
inline constexpr char kDriverHardwareId[] = "Root\\XoVirtualMonitor";
inline constexpr char kDriverInfFile[] = "XoVirtualMonitor.inf";

// Whether `text` contains `part`; a plain loop so that it also folds in sanitizer builds.
constexpr bool ContainsText(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < part.size() && text[i + j] == part[j]) ++j;
    if (j == part.size()) return true;
  }
  return false;
}
static_assert(ContainsText(kDriverHardwareId, kDisplayDeviceTag),
              "the hardware id must carry the display device tag");
static_assert(sizeof(kDisplayDeviceTag) - 1 == 16);

// Host to driver, payload of 20 bytes.
struct CreateMonitorCommand {
  std::int32_t type = kCreateMonitor;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_count = 0;   // width x height
  std::uint32_t refresh_rate = 0;  // Hz; the host sends the client's frame rate
};
inline constexpr std::size_t kCreateMonitorCommandSize = 20;

// Host to driver, payload of 4 bytes.
struct FrameConsumedCommand {
  std::int32_t type = kFrameConsumed;
};
inline constexpr std::size_t kFrameConsumedCommandSize = 4;

// Driver to host, payload of 4 bytes (no type field).
struct FrameReadyNotice {
  std::uint32_t frame_size = 0;  // 1..kFrameSectionSize
};
inline constexpr std::size_t kFrameReadyNoticeSize = 4;

static_assert(sizeof(CreateMonitorCommand) == kCreateMonitorCommandSize);
static_assert(sizeof(FrameConsumedCommand) == kFrameConsumedCommandSize);
static_assert(sizeof(FrameReadyNotice) == kFrameReadyNoticeSize);

// The command the host sends: pixel_count is the 32-bit product width x height.
CreateMonitorCommand MakeCreateMonitorCommand(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t refresh_rate);

// Payload bytes of each record (the frame header is added by NamedPipeHandle::Send).
std::array<std::uint8_t, kCreateMonitorCommandSize> EncodeCreateMonitorCommand(
    const CreateMonitorCommand& command);
std::array<std::uint8_t, kFrameConsumedCommandSize> EncodeFrameConsumedCommand();
std::array<std::uint8_t, kFrameReadyNoticeSize> EncodeFrameReadyNotice(
    const FrameReadyNotice& notice);

// Whether the driver makes a monitor of width x height: neither is 0 nor above kMaxMonitorSide, and
// the product (in 64 bits, so a wrapped 32-bit product cannot pass) stays within kMaxMonitorPixels.
bool IsMonitorSizeMade(std::uint32_t width, std::uint32_t height);

struct MonitorSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The monitor a device whose screen is width x height gets: each side rounded down to a multiple
// of kMonitorSideStep. Nothing when the driver does not make that monitor; a screen is then
// refused rather than shown on a monitor of other proportions. The one rule of sizes that the
// host, its tests and its fuzz targets ask.
std::optional<MonitorSize> MonitorSizeFor(int width, int height);

// Payload decoders. Each needs its exact length and, where there is one, its type; nothing else
// is checked (the driver's own checks of the monitor size belong to the driver).

std::optional<CreateMonitorCommand> DecodeCreateMonitorCommand(const void* data, std::size_t len);
bool DecodeFrameConsumedCommand(const void* data, std::size_t len);
// Also refuses a frame_size of 0 or above kFrameSectionSize: the host closes the pipe on either.
std::optional<FrameReadyNotice> DecodeFrameReadyNotice(const void* data, std::size_t len);

}  // namespace xo
