#include "fuzz/temporary-folder.h"

#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace xo_fuzz {
namespace {

int RemoveEntry(const char* path, const struct stat* /*info*/, int /*type*/, FTW* /*at*/) {
  return ::remove(path);
}

// The watcher's life: it waits until the fuzzer's end of the pipe closes (a process's descriptors
// all close when it ends, whatever ends it), then removes the folder.
[[noreturn]] void WatchAndRemove(int read_end, const std::string& folder,
                                 const sigset_t& unblocked) {
  // Out of the fuzzer's process group, and deaf to the signals that end a session, so that what
  // ends the fuzzer (a Ctrl-C at the terminal, a kill of its group, even with SIGKILL) leaves the
  // watcher to clean up after it. Those signals were blocked since before the fork: one that came
  // meanwhile is dropped here, not taken.
  ::setpgid(0, 0);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
  ::pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
  // Nothing of the fuzzer's stays open here: a pipe or a socket it holds must close when it ends.
  if (read_end > 0) ::close_range(0, static_cast<unsigned>(read_end) - 1, 0);
  ::close_range(static_cast<unsigned>(read_end) + 1, ~0U, 0);
  char byte = 0;
  while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
  }
  ::nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  ::_exit(0);
}

}  // namespace

std::string TemporaryFolder(const char* name) {
  std::string folder = std::string("/tmp/xo-fuzz-") + name + "-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return "";
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ::rmdir(folder.c_str());
    return "";
  }
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t watcher = ::fork();
  if (watcher == 0) WatchAndRemove(ends[0], folder, previous);
  // Either side may move it first; a signal to the group from now on misses it.
  if (watcher > 0) ::setpgid(watcher, watcher);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(ends[0]);
  if (watcher < 0) {
    ::close(ends[1]);
    ::rmdir(folder.c_str());
    return "";
  }
  // The write end stays open, never written, until this process ends.
  return folder;
}

}  // namespace xo_fuzz
