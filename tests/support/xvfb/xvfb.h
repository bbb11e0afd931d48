// A private Xvfb server for tests: picks a free display number itself (-displayfd), listens on no
// TCP port, and is killed by the destructor.
#pragma once

#include <sys/types.h>

#include <string>

namespace xo_test {

class Xvfb final {
 public:
  explicit Xvfb(const std::string& geometry = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !name_.empty(); }
  // ":N"
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace xo_test
