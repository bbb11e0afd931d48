#include "tests/scripts/cpu-load.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xo_test {

CpuPinning::CpuPinning(int cores) {
  CPU_ZERO(&previous_);
  CPU_ZERO(&pinned_);
  sched_getaffinity(0, sizeof previous_, &previous_);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (!CPU_ISSET(cpu, &previous_)) continue;
    CPU_SET(cpu, &pinned_);
    ++taken;
  }
  sched_setaffinity(0, sizeof pinned_, &pinned_);
}

CpuPinning::~CpuPinning() { sched_setaffinity(0, sizeof previous_, &previous_); }

CpuBurners::CpuBurners(int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Nothing of the test's process runs here: only a spin until the KILL, which also comes
      // when the test's process ends without its destructors (a crash, a time-out).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) ::_exit(0);
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    if (pid < 0) {
      ok_ = false;
      break;
    }
    pids_.push_back(pid);
  }
}

CpuBurners::~CpuBurners() {
  for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

}  // namespace xo_test
