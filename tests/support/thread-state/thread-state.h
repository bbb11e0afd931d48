// Whether another thread of this process sits in a blocking wait, for tests that must act only
// once a thread is waiting on a peer (a reply, a join), read from /proc.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace xo_test {

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process has stayed asleep for `settle_ms` in a row (a short sleep
// on a lock in passing does not last that long).
inline bool StaysAsleep(pid_t tid, int settle_ms) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < settle_ms; ++i) {
    std::ifstream stat(path);
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S') {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace xo_test
