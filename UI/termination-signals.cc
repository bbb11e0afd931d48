#include "UI/termination-signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// One signal as the handler saw it.
struct SignalRecord {
  int32_t number;
  // The sending process, or 0 for the kernel (a terminal's Ctrl-C or hang-up).
  int32_t sender;
};

// [0] read by the thread, [1] written by the handler: one record per packet. Never closed: the
// handler may run at any time until the process ends, and a closed number could meanwhile name
// another file.
int g_fds[2] = {-1, -1};

void OnTerminationSignal(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  const bool from_process =
      info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE);
  const SignalRecord record{signal_number, from_process ? info->si_pid : 0};
  // Non-blocking: a full buffer already holds requests enough.
  [[maybe_unused]] const ssize_t n = ::send(g_fds[1], &record, sizeof record, MSG_DONTWAIT);
  errno = saved_errno;
}

// For the moment the process ends at once: straight to the descriptor, no buffer or lock.
void Say(const char* text) { [[maybe_unused]] const ssize_t n = ::write(2, text, strlen(text)); }

}  // namespace

TerminationSignals::TerminationSignals() {
  if (g_fds[0] >= 0) {
    std::fprintf(stderr, "TerminationSignals: already installed\n");
    return;
  }
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_fds) != 0 ||
      ::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::fprintf(stderr, "TerminationSignals: cannot make its sockets: %s\n", std::strerror(errno));
    return;
  }
  thread_ = std::thread([this] { Run(); });
  struct sigaction action {};
  action.sa_sigaction = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TerminationSignals::Attach(std::function<void()> request, std::function<bool()> save,
                                std::function<void()> tell) {
  std::lock_guard<std::mutex> lock(mu_);
  request_ = std::move(request);
  save_ = std::move(save);
  tell_ = std::move(tell);
  if (requested_) PostRequest();
}

void TerminationSignals::LoopEnded() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop_ended_ = true;
    request_ = nullptr;
    tell_ = nullptr;
    StartBound();
  }
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

void TerminationSignals::StartBound() {
  if (!deadline_) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopBoundMs);
  }
}

void TerminationSignals::PostRequest() {
  if (!told_ && tell_) {
    // Under mu_: the application object outlives this call (LoopEnded waits for it).
    told_ = true;
    tell_();
  }
  if (posted_ || !request_ || loop_ended_) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  posted_ = true;
  QMetaObject::invokeMethod(
      app,
      [this] {
        std::function<void()> request;
        {
          std::lock_guard<std::mutex> lock(mu_);
          request = request_;
        }
        if (request) request();
        // Said once the phone has been told and the settings saved: a further request now ends
        // the program at once and loses nothing.
        std::fprintf(stderr, "XoExtendScreen: termination requested, shutting down\n");
      },
      Qt::QueuedConnection);
}

void TerminationSignals::Run() {
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) return;
      if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) EndNow("the stop did not end within the time it may take");
        timeout_ms = static_cast<int>(left.count()) + 1;
      }
    }
    pollfd fds[2] = {{g_fds[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      std::fprintf(stderr, "TerminationSignals: poll failed: %s\n", std::strerror(errno));
      return;
    }
    char bytes[16];
    while (::read(wake_[0], bytes, sizeof bytes) > 0) {
    }
    SignalRecord record{};
    while (::recv(g_fds[0], &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record)) {
      std::lock_guard<std::mutex> lock(mu_);
      // A hang-up is the terminal going away, which the kernel may deliver more than once (at the
      // close and again when the terminal's shell ends): nobody asks again through it.
      if (record.number != SIGHUP && !senders_.insert(record.sender).second) {
        EndNow("asked again while stopping");
      }
      if (!requested_) {
        std::fprintf(stderr,
                     "XoExtendScreen: stop requested (%s); asking again ends the program at once\n",
                     record.number == SIGINT   ? "SIGINT"
                     : record.number == SIGHUP ? "SIGHUP"
                                               : "SIGTERM");
      }
      requested_ = true;
      StartBound();
      PostRequest();
    }
  }
}

void TerminationSignals::EndNow(const char* why) {
  // Under mu_: nothing else of this object runs meanwhile.
  const bool saved = !save_ || save_();
  Say("XoExtendScreen: ");
  Say(why);
  Say(saved ? "; settings saved, ending now\n" : "; the settings could not be saved, ending now\n");
  ::_exit(0);
}
