// Compiled into a test binary whose components log through the bridge library's log and whose
// tests read those lines from standard error: before the tests run, the bridge is started over a
// private configuration and log folder with every level on standard error, and it is released
// after them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/kx/interface.h"

namespace {

class LogOnStderr final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "xo-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("XO_CONFIG_DIR", (folder_ + "/config").c_str(), 1);
    setenv("XO_DATA_DIR", (folder_ + "/data").c_str(), 1);
    setenv("XO_LOG_STDERR_LEVEL", "5", 1);
    ASSERT_TRUE(kx::InitBridge(0, nullptr));
  }
  void TearDown() override {
    kx::UninitBridge();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};

[[maybe_unused]] ::testing::Environment* const kLogOnStderr =
    ::testing::AddGlobalTestEnvironment(new LogOnStderr);

}  // namespace
