// Keeps an X display number taken after its server died (as a crash leaves it), so no server
// started meanwhile gets the number and a client that opens the name again finds nobody instead of
// another test's server. Released, with the dead server's socket file, by the destructor.
#pragma once

namespace xo_test {

class DisplayHold final {
 public:
  explicit DisplayHold(int number);
  ~DisplayHold();
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;

  // False when the number is in use (its server still runs, or another took it).
  bool ok() const { return fd_ >= 0; }

 private:
  int number_;
  int fd_ = -1;
};

}  // namespace xo_test
