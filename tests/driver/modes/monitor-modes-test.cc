/*
 * Tests the mode helpers: the secondary mode size chosen for a requested size, the signal
 * description built for a mode, and the recursive mode lock.
 */
#include "driver/monitor-modes.h"

#include <gtest/gtest.h>

namespace xo {
namespace {

struct SecondaryCase {
  uint32_t width, height;
  uint32_t expected_width, expected_height;
};

TEST(SecondaryModeSizeTest, FollowsRequestedSizeAndOrientation) {
  // Expected results: a request of 1920x1080 gets 1280x720, and any other landscape or square
  // request gets 1920x1080. Portrait requests get the same sizes turned, so 1200x2000 gets
  // 1080x1920.
  const SecondaryCase cases[] = {
      {1920, 1080, 1280, 720},  {1080, 1920, 720, 1280},  {2560, 1440, 1920, 1080},
      {1200, 2000, 1080, 1920}, {1920, 1920, 1920, 1080}, {1280, 720, 1920, 1080},
      {720, 1280, 1080, 1920},  {1, 1, 1920, 1080},
  };
  for (const auto& c : cases) {
    const ModeSize s = SecondaryModeSize(c.width, c.height);
    EXPECT_EQ(s.width, c.expected_width) << c.width << "x" << c.height;
    EXPECT_EQ(s.height, c.expected_height) << c.width << "x" << c.height;
  }
}

TEST(MakeModeSignalTest, NoBlankingAndSixtyFourBitPixelRate) {
  struct Case {
    uint32_t width, height, refresh, divider;
    uint64_t pixel_rate;
    uint32_t hsync;
  };
  // The totals equal the active size (no blanking), so pixel_rate is width*height*refresh and
  // hsync is height*refresh. For example 1920*1080*60 = 124416000, 1080*60 = 64800, and 1*60 = 60
  // for the 8294400x1 row.
  const Case cases[] = {
      {1920, 1080, 60, 1, 124416000u, 64800},
      {1280, 720, 60, 1, 55296000u, 43200},
      {3840, 2160, 60, 0, 497664000u, 129600},
      {2160, 3840, 60, 0, 497664000u, 230400},
      {8294400, 1, 60, 0, 497664000u, 60},
  };
  for (const auto& c : cases) {
    const ModeSignal s = MakeModeSignal(c.width, c.height, c.refresh, c.divider);
    EXPECT_EQ(s.pixel_rate, c.pixel_rate);
    EXPECT_EQ(s.hsync_numerator, c.hsync);
    EXPECT_EQ(s.hsync_denominator, 1u);
    EXPECT_EQ(s.vsync_numerator, c.refresh);
    EXPECT_EQ(s.vsync_denominator, 1u);
    EXPECT_EQ(s.active_width, c.width);
    EXPECT_EQ(s.active_height, c.height);
    EXPECT_EQ(s.total_width, c.width);
    EXPECT_EQ(s.total_height, c.height);
    EXPECT_EQ(s.video_standard, 255u);
    EXPECT_EQ(s.vsync_divider, c.divider);
  }
}

TEST(ModeLockTest, IsReentrantForItsHolder) {
  // Taking the lock twice on one thread must not deadlock; the setter and getter also expect the
  // caller to hold it.
  std::lock_guard<std::recursive_mutex> outer(ModeLock());
  std::lock_guard<std::recursive_mutex> inner(ModeLock());
  SetRequestedModeLocked({800, 600, 30});
  const RequestedMode m = GetRequestedModeLocked();
  EXPECT_EQ(m.width, 800u);
  EXPECT_EQ(m.height, 600u);
  EXPECT_EQ(m.refresh, 30u);
}

}  // namespace
}  // namespace xo
