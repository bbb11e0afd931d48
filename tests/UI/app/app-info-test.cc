/*
 * Checks that RegisterApplicationInfo fills an AppInfo with the program's fixed facts and value
 * types, and that an environment override of a host is taken only as an http URL, a file: URL
 * leaving the default API host in place.
 */
#include "UI/app-info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/kx/interface.h"

namespace {

TEST(ApplicationInfo, RegistersTheProgramsFacts) {
  // Both overrides are cleared so the default hosts are expected.
  unsetenv("XO_WEB_HOST");
  unsetenv("XO_API_HOST");
  kx::AppInfo info;
  RegisterApplicationInfo(&info);
  EXPECT_EQ(info.version(), "1.1.0");
  EXPECT_EQ(info.productName(), "XoExtendScreen");
  EXPECT_EQ(info.buildDate(), "2024.03.28");
  EXPECT_EQ(info.webHost(), kDefaultWebHost);
  // The type checks pin how each fact is stored: channel_id as an int and release as a bool, not
  // as text.
  EXPECT_EQ(info.get("channel_id").type(), kx::Value::kInt);
  EXPECT_EQ(info.get("channel_id").toInt(-1), 0);
  EXPECT_EQ(info.get("product_type").toInt(), 21000);
  EXPECT_EQ(info.get("release").type(), kx::Value::kBool);
  EXPECT_TRUE(info.get("release").toBool());
  EXPECT_FALSE(info.get("user_version_check").toBool(true));
  // The API base is the host with "/goapi" appended.
  EXPECT_EQ(info.get("host").toStdString(), std::string(kDefaultApiHost) + "/goapi");
}

TEST(ApplicationInfo, HostsMayBeReplacedByHttpUrlsOnly) {
  setenv("XO_WEB_HOST", "http://127.0.0.1:8080", 1);
  setenv("XO_API_HOST", "file:///etc/passwd", 1);
  EXPECT_EQ(WebHost(), "http://127.0.0.1:8080");
  EXPECT_EQ(ApiBaseUrl(), std::string(kDefaultApiHost) + "/goapi");
  // Cleared again so later tests in the same process see the defaults.
  unsetenv("XO_WEB_HOST");
  unsetenv("XO_API_HOST");
}

}  // namespace
