/*
 * Serves the control socket. Start binds and listens, then a thread runs Serve, which waits on the
 * listening socket and an eventfd and handles each accepted connection in turn before closing it.
 * HandleConnection checks the peer's credentials, reads one newline-ended request within a single
 * deadline, passes it to the handler and sends the handler's lines followed by "end". Stop signals
 * the eventfd, joins the thread and only then closes the descriptors and removes the socket file.
 */
#include "platform/iddcx/host/control-server.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/display/display-registry.h"
#include "platform/win32/platform-root.h"

namespace iddhost {
namespace {

// The deadline covers the whole request, not each read.
constexpr int kRequestTimeoutMs = 2000;

bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // continues from where it stopped, and a zero-byte send counts as failure.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ControlServer::ControlServer(Handler handler) : handler_(std::move(handler)) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "xo-idd-host: control socket path too long: %s\n", path.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // Only a socket file is removed; anything else at the path stays and makes bind fail.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // chmod comes after bind because the socket file exists only once bind has made it.
  if (listen_fd_ < 0 || stop_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      chmod(path.c_str(), 0660) != 0 || listen(listen_fd_, 16) != 0) {
    std::fprintf(stderr, "xo-idd-host: cannot listen on %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  path_ = path;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void ControlServer::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // The eventfd write wakes Serve's poll; joining before closing keeps the thread from polling
    // descriptors that are already closed.
    if (write(stop_fd_, &one, sizeof(one)) < 0) std::perror("xo-idd-host: eventfd");
    thread_.join();
  }
  // This also runs after a failed Start, when no thread was made, so descriptors opened there are
  // closed here.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
  }
  if (stop_fd_ >= 0) {
    close(stop_fd_);
    stop_fd_ = -1;
  }
}

void ControlServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A stop signal wins over a pending connection, since it is checked first.
    if (ready < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are handled one at a time, so a slow peer holds the others back for up to the
    // request deadline.
    HandleConnection(fd);
    close(fd);
  }
}

void ControlServer::HandleConnection(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      !win32::IsPeerAdmitted(win32::LoadAccessPolicy(), cred.uid, cred.gid, cred.pid)) {
    std::fprintf(stderr, "xo-idd-host: control peer uid %u refused\n",
                 static_cast<unsigned>(cred.uid));
    return;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char buffer[1024];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline = line.find('\n');
    if (newline != std::string::npos) {
      line.resize(newline);
      break;
    }
    // Without a newline yet, a line past the limit ends the connection at once.
    if (line.size() > display::kMaxControlLine) return;
  }
  if (line.size() > display::kMaxControlLine) return;
  std::string answer;
  for (const std::string& out : handler_(line)) answer += out + "\n";
  answer += "end\n";
  // A failed send is not reported; Serve closes the connection either way.
  SendAll(fd, answer);
}

}  // namespace iddhost
