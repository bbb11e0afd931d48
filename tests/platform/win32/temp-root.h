// A private XO_PLATFORM_ROOT for one test, removed with everything below it afterwards.
#pragma once

#include <string>

namespace win32_test {

class TempRoot final {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace win32_test
