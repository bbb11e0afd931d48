/*
 * Gives the run a private network made of loopback only, then starts the server there. It first
 * tries a plain network namespace, then a user namespace plus a network namespace with identity id
 * maps. It then raises lo, and tries random ports until a server starts. Any step that fails is a
 * finding.
 */
#include "fuzz/xosp-fuzz-server.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "core/media-server/impl/xosp-server.h"
#include "fuzz/fuzz-input.h"

namespace xo_fuzz {

namespace {

// Maps the user and group to themselves in a new user namespace (unprivileged runs), so files
// keep their owner.
bool WriteIdentityMap(const char* file, unsigned id) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // This maps the one id inside the namespace to the same id outside.
  const std::string map = std::to_string(id) + " " + std::to_string(id) + " 1\n";
  const bool written = ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
  ::close(fd);
  return written;
}

void EnterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) == 0) return;
  // The first error is kept so that both failures can be reported if the fallback also fails.
  const int privileged_error = errno;
  // The ids are read before the user namespace exists, because until a map is written, ids inside
  // it are unmapped.
  const unsigned uid = ::getuid();
  const unsigned gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
    // Linux lets an unprivileged process write gid_map only after "deny" has been written to
    // setgroups.
    const int fd = ::open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      const bool denied = ::write(fd, "deny", 4) == 4;
      ::close(fd);
      if (denied && WriteIdentityMap("/proc/self/uid_map", uid) &&
          WriteIdentityMap("/proc/self/gid_map", gid)) {
        return;
      }
    }
  }
  std::fprintf(stderr, "no network namespace of the run's own: %s, then %s\n",
               std::strerror(privileged_error), std::strerror(errno));
  Fail("no loopback-only network for the run's servers");
}

void BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("no socket to bring loopback up with");
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  // The current flags are read first, so only IFF_UP is added and the rest stay as they were.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  if (!up) Fail("loopback of the run's network does not come up");
}

}  // namespace

void UseLoopbackOnlyNetwork() {
  // A function-local static runs its initializer once, even when several threads call this.
  static const bool entered = [] {
    EnterNetworkNamespace();
    BringLoopbackUp();
    return true;
  }();
  (void)entered;
}

std::unique_ptr<media_server::XoSPServer> StartXoSPServer(
    pp::Abstract_PacketPool* pool, media_server::XoSPServerCallback* callback, uint16_t* port) {
  UseLoopbackOnlyNetwork();
  std::mt19937 rng(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Candidates fall in 20000 to 59999; a server whose Start fails is destroyed at the end of the
    // loop body.
    const auto candidate = static_cast<uint16_t>(20000 + rng() % 40000);
    auto server = media_server::CreateXoSPServer(pool, callback);
    if (server->Start(candidate)) {
      *port = candidate;
      return server;
    }
  }
  Fail("no free command port");
}

}  // namespace xo_fuzz
