/*
 * Builds and parses the three pipe records field by field, with little-endian 32-bit stores at
 * fixed offsets, and holds the one rule of monitor sizes. The encoders write every field into a
 * zeroed array. The decoders check only length and, for commands, the type word, and take the
 * other fields as sent.
 */
#include "driver/link/driver-link.h"

#include "driver/link/byte-order.h"

namespace xo {

CreateMonitorCommand MakeCreateMonitorCommand(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t refresh_rate) {
  CreateMonitorCommand command;
  command.width = width;
  command.height = height;
  // The product is 32-bit and wraps; for example, 65536 x 65536 gives 0. IsMonitorSizeMade
  // recomputes it in 64 bits.
  command.pixel_count = width * height;
  command.refresh_rate = refresh_rate;
  return command;
}

std::array<std::uint8_t, kCreateMonitorCommandSize> EncodeCreateMonitorCommand(
    const CreateMonitorCommand& command) {
  std::array<std::uint8_t, kCreateMonitorCommandSize> bytes{};
  StoreLe32(bytes.data(), static_cast<std::uint32_t>(command.type));
  StoreLe32(bytes.data() + 4, command.width);
  StoreLe32(bytes.data() + 8, command.height);
  StoreLe32(bytes.data() + 12, command.pixel_count);
  StoreLe32(bytes.data() + 16, command.refresh_rate);
  return bytes;
}

std::array<std::uint8_t, kFrameConsumedCommandSize> EncodeFrameConsumedCommand() {
  std::array<std::uint8_t, kFrameConsumedCommandSize> bytes{};
  StoreLe32(bytes.data(), static_cast<std::uint32_t>(kFrameConsumed));
  return bytes;
}

std::array<std::uint8_t, kFrameReadyNoticeSize> EncodeFrameReadyNotice(
    const FrameReadyNotice& notice) {
  std::array<std::uint8_t, kFrameReadyNoticeSize> bytes{};
  // The notice carries no type word. Its direction alone tells it apart from the 4-byte consumed
  // command.
  StoreLe32(bytes.data(), notice.frame_size);
  return bytes;
}

bool IsMonitorSizeMade(std::uint32_t width, std::uint32_t height) {
  // For example, 3840 x 2160 = 8294400 passes. 4096 x 2160 = 8847360 fails, even though both sides
  // are within kMaxMonitorSide.
  return width != 0 && height != 0 && width <= kMaxMonitorSide && height <= kMaxMonitorSide &&
         uint64_t{width} * uint64_t{height} <= kMaxMonitorPixels;
}

std::optional<MonitorSize> MonitorSizeFor(int width, int height) {
  // Sides below the step are refused up front, since they would round down to 0. For example, 1366
  // becomes 170 * 8 = 1360.
  if (width < kMonitorSideStep || height < kMonitorSideStep) return std::nullopt;
  const MonitorSize size{static_cast<std::uint32_t>(width / kMonitorSideStep * kMonitorSideStep),
                         static_cast<std::uint32_t>(height / kMonitorSideStep * kMonitorSideStep)};
  // The check runs on the rounded size. For example, 3847 x 2167 rounds to 3840 x 2160 and passes.
  if (!IsMonitorSizeMade(size.width, size.height)) return std::nullopt;
  return size;
}

std::optional<CreateMonitorCommand> DecodeCreateMonitorCommand(const void* data, std::size_t len) {
  if (data == nullptr || len != kCreateMonitorCommandSize) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (LoadLe32(p) != static_cast<std::uint32_t>(kCreateMonitor)) return std::nullopt;
  CreateMonitorCommand command;
  command.width = LoadLe32(p + 4);
  command.height = LoadLe32(p + 8);
  // pixel_count is not compared with width x height here; that check is left to the driver.
  command.pixel_count = LoadLe32(p + 12);
  command.refresh_rate = LoadLe32(p + 16);
  return command;
}

bool DecodeFrameConsumedCommand(const void* data, std::size_t len) {
  return data != nullptr && len == kFrameConsumedCommandSize &&
         LoadLe32(static_cast<const std::uint8_t*>(data)) ==
             static_cast<std::uint32_t>(kFrameConsumed);
}

std::optional<FrameReadyNotice> DecodeFrameReadyNotice(const void* data, std::size_t len) {
  if (data == nullptr || len != kFrameReadyNoticeSize) return std::nullopt;
  FrameReadyNotice notice;
  notice.frame_size = LoadLe32(static_cast<const std::uint8_t*>(data));
  // frame_size must lie within 1..kFrameSectionSize, since a notice outside that range cannot
  // describe bytes in the section.
  if (notice.frame_size == 0 || notice.frame_size > kFrameSectionSize) return std::nullopt;
  return notice;
}

}  // namespace xo
