// Load on the cores a test's programs run on: the calling thread (and so every process it starts
// from then on) is held to a few of its cores, and processes that only spin keep those cores busy.
// A machine under load, made by the test on the cores it uses, without loading the rest of the
// machine.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <vector>

namespace xo_test {

class CpuPinning final {
 public:
  // Holds the calling thread to the first `cores` cores it may run on (all of them if it has
  // fewer); the destructor gives the thread its cores back.
  explicit CpuPinning(int cores);
  ~CpuPinning();
  CpuPinning(const CpuPinning&) = delete;
  CpuPinning& operator=(const CpuPinning&) = delete;

  int cores() const { return CPU_COUNT(&pinned_); }

 private:
  cpu_set_t previous_{};
  cpu_set_t pinned_{};
};

// `count` spinning processes on the calling thread's cores, ended (by their pids) and reaped in
// the destructor; they also end with the process that made them.
class CpuBurners final {
 public:
  explicit CpuBurners(int count);
  ~CpuBurners();
  CpuBurners(const CpuBurners&) = delete;
  CpuBurners& operator=(const CpuBurners&) = delete;

  bool ok() const { return ok_; }

 private:
  std::vector<pid_t> pids_;
  bool ok_ = true;
};

}  // namespace xo_test
