/*
 * Checks that only the x86_64 machine string counts as x64, and that the default device name is
 * the host name wrapped in XOES[...].
 */
#include "core/system/system-info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

TEST(SystemInfoTest, OnlyX64MachinesAreNativeX64) {
  struct Case {
    const char* machine;
    bool x64;
  };
  for (const Case& c : {Case{"x86_64", true}, Case{"i686", false}, Case{"i386", false},
                        Case{"aarch64", false}, Case{"armv7l", false}, Case{"", false}}) {
    EXPECT_EQ(IsX64Machine(c.machine), c.x64) << c.machine;
  }
#if defined(__x86_64__)
  EXPECT_TRUE(IsNativeX64());
#endif
}

TEST(SystemInfoTest, DefaultDeviceNameWrapsTheHostName) {
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer leaves a final zero, so host always ends in a
  // terminator.
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(GetDefaultDeviceName().toStdString(), std::string("XOES[") + host + "]");
}

}  // namespace
