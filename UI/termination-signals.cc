#include "UI/termination-signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// [0] read by the GUI thread, [1] written by the handler. Never closed: the handler may run at
// any time until the process ends, and a closed number could meanwhile name another file.
int g_fds[2] = {-1, -1};

void OnTerminationSignal(int signal_number) {
  const int saved_errno = errno;
  const char byte = static_cast<char>(signal_number);
  // Non-blocking: a full buffer already holds a pending request to quit.
  [[maybe_unused]] const ssize_t n = ::write(g_fds[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> request, QObject* parent)
    : QObject(parent), request_(std::move(request)) {
  if (g_fds[0] >= 0) {
    std::fprintf(stderr, "TerminationSignals: already installed\n");
    return;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_fds) != 0) {
    std::fprintf(stderr, "TerminationSignals: socketpair failed: %s\n", std::strerror(errno));
    g_fds[0] = g_fds[1] = -1;
    return;
  }
  notifier_ = new QSocketNotifier(g_fds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::OnSignal);
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  // The handlers and the socket pair stay: a later signal only fills the pair's buffer.
  delete notifier_;
  notifier_ = nullptr;
}

void TerminationSignals::OnSignal() {
  char bytes[16];
  while (::read(g_fds[0], bytes, sizeof bytes) > 0) {
  }
  std::fprintf(stderr, "XoExtendScreen: termination requested, shutting down\n");
  if (request_) {
    request_();
  } else {
    QCoreApplication::quit();
  }
}
