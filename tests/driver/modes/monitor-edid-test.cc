/*
 * Checks the built-in kMonitorEdid block against the EDID layout, and checks IsMonitorEdid, which
 * must accept only an exact 128-byte copy of it. Where the edid-decode tool is installed, the
 * block is also run through its conformity check.
 */
#include "driver/monitor-edid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

namespace xo {
namespace {

TEST(MonitorEdidTest, HeaderVersionAndChecksum) {
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), kMonitorEdid.begin()));
  EXPECT_EQ(kMonitorEdid[18], 1);
  EXPECT_EQ(kMonitorEdid[19], 4);
  EXPECT_EQ(kMonitorEdid[126], 0);  // no extension block
  // The EDID rule is that all 128 bytes, the checksum byte included, add up to a multiple of 256.
  const unsigned sum = std::accumulate(kMonitorEdid.begin(), kMonitorEdid.end(), 0u);
  EXPECT_EQ(sum % 256, 0u);
}

TEST(MonitorEdidTest, TimingsAndRangeLimitsDescribeTheReferencePanel) {
  // Preferred detailed timing: 582.00 MHz, 2560x1440, blanking 160/41.
  const uint8_t dtd[18] = {0x58, 0xE3, 0x00, 0xA0, 0xA0, 0xA0, 0x29, 0x50, 0x30,
                           0x20, 0x35, 0x00, 0x55, 0x50, 0x21, 0x00, 0x00, 0x1A};
  EXPECT_TRUE(std::equal(std::begin(dtd), std::end(dtd), kMonitorEdid.begin() + 54));
  // Range limits: 40-155 Hz, 250-250 kHz, 640 MHz, no formula.
  const uint8_t range[10] = {0x00, 0x00, 0x00, 0xFD, 0x00, 0x28, 0x9B, 0xFA, 0xFA, 0x40};
  EXPECT_TRUE(std::equal(std::begin(range), std::end(range), kMonitorEdid.begin() + 108));
  // Established 1024x768@75 only; standard 1920x1080@60 then seven empty slots.
  EXPECT_EQ(kMonitorEdid[35], 0x00);
  EXPECT_EQ(kMonitorEdid[36], 0x02);
  EXPECT_EQ(kMonitorEdid[38], 0xD1);
  EXPECT_EQ(kMonitorEdid[39], 0xC0);
}

// Changing only the last byte, adding bytes or dropping one must each break the match, so the
// comparison has to cover both the full length and the final byte.
TEST(MonitorEdidTest, IsMonitorEdidComparesEveryByteAndTheLength) {
  EXPECT_TRUE(IsMonitorEdid(kMonitorEdid.data(), kMonitorEdid.size()));
  auto last_differs = kMonitorEdid;
  last_differs[127] ^= 1;
  EXPECT_FALSE(IsMonitorEdid(last_differs.data(), last_differs.size()));
  uint8_t twice[256];
  std::copy(kMonitorEdid.begin(), kMonitorEdid.end(), twice);
  std::copy(kMonitorEdid.begin(), kMonitorEdid.end(), twice + 128);
  EXPECT_FALSE(IsMonitorEdid(twice, sizeof twice));
  EXPECT_FALSE(IsMonitorEdid(kMonitorEdid.data(), 127));
  EXPECT_FALSE(IsMonitorEdid(nullptr, 128));
}

TEST(MonitorEdidTest, PassesEdidDecodeConformityCheck) {
  // std::system returns nonzero when the shell cannot find the tool, and the test is skipped
  // instead of failed.
  if (std::system("command -v edid-decode >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "edid-decode is not installed";
  }
  char path[] = "/tmp/xo-edid-XXXXXX";
  // mkstemp creates and opens a uniquely named file and fills in path, which the edid-decode
  // command line then reuses.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kMonitorEdid.data(), kMonitorEdid.size()),
            static_cast<ssize_t>(kMonitorEdid.size()));
  close(fd);
  const std::string command = std::string("edid-decode --check ") + path + " >/dev/null 2>&1";
  const int rc = std::system(command.c_str());
  // Deleted before the result is checked, so a failing check still removes the file.
  unlink(path);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace xo
