#include "platform/display/x-server-probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace display {

namespace {

// The local socket of display ":N" (the part after the colon up to a dot), or empty.
std::string LocalSocketPath(const char* display_name) {
  const std::string name = display_name;
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos) return "";
  const std::string host = name.substr(0, colon);
  if (!host.empty() && host != "unix") return "";
  const std::string number = name.substr(colon + 1, name.find('.', colon) - colon - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return "";
  return "/tmp/.X11-unix/X" + number;
}

// A socket connected to the server at `path`: its abstract name first, as Xlib tries, then the
// file.
int ConnectLocal(const std::string& path) {
  for (const bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof(address.sun_path)) return -1;
    path.copy(address.sun_path + offset, path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               path.size() + (abstract ? 0 : 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    close(fd);
  }
  return -1;
}

}  // namespace

bool XServerAnswers(const char* display_name, int timeout_ms) {
  if (display_name == nullptr || display_name[0] == '\0') return false;
  const std::string path = LocalSocketPath(display_name);
  if (path.empty()) return true;
  const int fd = ConnectLocal(path);
  // Nothing to wait for: Xlib finds out at once itself.
  if (fd < 0) return true;
  bool answered = false;
  // Byte order 'l', protocol 11.0, no authorisation: every server answers this at once.
  const uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (send(fd, setup, sizeof(setup), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(setup))) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left > 0 ? left : 0));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 1) {
        uint8_t status = 0;
        answered = recv(fd, &status, 1, 0) == 1;
      }
      break;
    }
  }
  close(fd);
  return answered;
}

}  // namespace display
