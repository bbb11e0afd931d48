#include "UI/winsock-guard.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int IgnoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) {
    const int error = errno;
    std::fprintf(stderr, "WinsockGuard: cannot ignore SIGPIPE: %s\n", std::strerror(error));
    return error;
  }
  return 0;
}

}  // namespace

WinsockGuard::WinsockGuard() : result_(IgnoreBrokenPipes()) {}

// SIGPIPE stays ignored: code that runs at process exit may still write to sockets.
WinsockGuard::~WinsockGuard() = default;
