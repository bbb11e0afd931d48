/*
 * Tests ParseHostCommand on payloads made of little-endian 32-bit fields. A payload whose first
 * field is 1 and that is exactly 20 bytes long is a create command with width, height, pixel count
 * and refresh. One whose first field is 2 and that is exactly 4 bytes long is consumed. Any other
 * type or length, and a null pointer, gives kInvalid.
 */
#include "driver/host-command.h"

#include <gtest/gtest.h>

#include <vector>

namespace xo {
namespace {

// Writes each field low byte first; for example 640 (0x280) becomes 80 02 00 00.
std::vector<uint8_t> Payload(std::initializer_list<uint32_t> fields) {
  std::vector<uint8_t> bytes;
  for (uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(f >> (8 * i)));
  }
  return bytes;
}

TEST(HostCommandTest, CreateMonitorChecks) {
  struct Case {
    uint32_t width, height, pixel_count, refresh;
    bool accepted;
    uint32_t clamped;
  };
  // In the accepted rows, width and height are nonzero and their 64-bit product equals the pixel
  // count and is at most 3840*2160 = 8294400. Rows with a width of 16392 or of 1036800 are refused
  // even when the product fits. Refresh is expected to be clamped to 30..60, so 0 gives 30, 45
  // stays 45, and 200 or UINT32_MAX gives 60.
  const Case cases[] = {
      {1920, 1080, 1920u * 1080u, 60, true, 60},
      {3840, 2160, 8294400, 60, true, 60},
      {2160, 3840, 8294400, 60, true, 60},
      {0, 1080, 0, 60, false, 0},
      {1920, 0, 0, 60, false, 0},
      {0, 0, 0, 60, false, 0},
      {1920, 1080, 1920u * 1080u + 1, 60, false, 0},
      {8294401, 1, 8294401, 60, false, 0},
      {16384, 504, 16384u * 504u, 60, true, 60},
      {16392, 8, 16392u * 8u, 60, false, 0},
      {1036800, 8, 8294400, 60, false, 0},
      // 65536 x 65537 wraps to 65536 in 32 bits: the 64-bit product refuses it.
      {65536, 65537, 65536, 60, false, 0},
      {65536, 65536, 0, 60, false, 0},
      {640, 480, 640u * 480u, 0, true, 30},
      {640, 480, 640u * 480u, 30, true, 30},
      {640, 480, 640u * 480u, 45, true, 45},
      {640, 480, 640u * 480u, 200, true, 60},
      {640, 480, 640u * 480u, 4294967295u, true, 60},
  };
  for (const auto& c : cases) {
    // The leading 1 is the create type, which makes a 5-field, 20-byte payload.
    const auto bytes = Payload({1, c.width, c.height, c.pixel_count, c.refresh});
    const HostCommand command = ParseHostCommand(bytes.data(), static_cast<int>(bytes.size()));
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " count " << c.pixel_count
                                    << " @" << c.refresh);
    if (!c.accepted) {
      EXPECT_EQ(command.kind, HostCommandKind::kInvalid);
      continue;
    }
    // ASSERT rather than EXPECT, because reading monitor fields from a refused command would only
    // produce noise.
    ASSERT_EQ(command.kind, HostCommandKind::kCreate);
    EXPECT_EQ(command.monitor.width, c.width);
    EXPECT_EQ(command.monitor.height, c.height);
    EXPECT_EQ(command.monitor.refresh, c.clamped);
  }
}

TEST(HostCommandTest, TypeAndLengthMustMatch) {
  struct Case {
    std::vector<uint8_t> payload;
    HostCommandKind kind;
  };
  // Three bytes: the type 2 is intact, but the length is wrong.
  auto short_payload = Payload({2});
  short_payload.pop_back();
  // 21 bytes: a valid create payload with one byte too many, which must be refused outright rather
  // than accepted with the byte ignored.
  auto long_payload = Payload({1, 640, 480, 640 * 480, 60});
  long_payload.push_back(0);
  const Case cases[] = {
      {Payload({2}), HostCommandKind::kConsumed},
      {Payload({1, 640, 480, 640 * 480, 60}), HostCommandKind::kCreate},
      {Payload({1}), HostCommandKind::kInvalid},
      {Payload({2, 0, 0, 0, 0}), HostCommandKind::kInvalid},
      {Payload({2, 0}), HostCommandKind::kInvalid},
      {Payload({3}), HostCommandKind::kInvalid},
      {Payload({0}), HostCommandKind::kInvalid},
      {short_payload, HostCommandKind::kInvalid},
      {long_payload, HostCommandKind::kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHostCommand(c.payload.data(), static_cast<int>(c.payload.size())).kind, c.kind)
        << "length " << c.payload.size();
  }
  // A null pointer with a length that looks valid must still be refused.
  EXPECT_EQ(ParseHostCommand(nullptr, 4).kind, HostCommandKind::kInvalid);
}

TEST(HostCommandTest, GoldenCreateMonitorFrame) {
  // The host's 1920x1080 at 60 Hz command, framing removed.
  const uint8_t payload[] = {0x01, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x38, 0x04,
                             0x00, 0x00, 0x00, 0xA4, 0x1F, 0x00, 0x3C, 0x00, 0x00, 0x00};
  // sizeof gives the byte count directly, since payload is a byte array.
  const HostCommand command = ParseHostCommand(payload, sizeof payload);
  ASSERT_EQ(command.kind, HostCommandKind::kCreate);
  EXPECT_EQ(command.monitor.width, 1920u);
  EXPECT_EQ(command.monitor.height, 1080u);
  EXPECT_EQ(command.monitor.refresh, 60u);
}

}  // namespace
}  // namespace xo
