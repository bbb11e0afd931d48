// A private configuration and log folder for each test, and the bridge initialised over them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/kx/interface.h"

// Owns a new folder that mkdtemp makes under the system temporary directory, and deletes it with
// everything inside when destroyed; copying is deleted so only one object ever removes the folder.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer; its
    // result becomes the folder path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // Errors from remove_all are dropped so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Points the bridge's config and data folders at the temporary folder through environment
// variables set before InitBridge, so each test starts from an empty store; TearDown shuts the
// bridge down again.
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XO_CONFIG_DIR", ConfigFolder().c_str(), 1);
    setenv("XO_DATA_DIR", (folder_.path() + "/data").c_str(), 1);
    setenv("XO_LOG_STDERR_LEVEL", "0", 1);
    ASSERT_TRUE(kx::InitBridge(0, nullptr));
    ASSERT_NE(CD, nullptr);
  }
  void TearDown() override { kx::UninitBridge(); }

  // Shuts the bridge down, checks that CD was cleared, then brings it back over the same folders
  // so a test can see what lasted across a run.
  void Restart() {
    kx::UninitBridge();
    ASSERT_EQ(CD, nullptr);
    ASSERT_TRUE(kx::InitBridge(0, nullptr));
  }

  std::string ConfigFolder() const { return folder_.path() + "/config"; }
  std::string ConfigFile() const { return ConfigFolder() + "/settings.json"; }

  TempFolder folder_;
};
