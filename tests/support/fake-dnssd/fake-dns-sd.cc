#include "tests/support/fake-dnssd/fake-dns-sd.h"

#include <dlfcn.h>

#include <cstdio>

namespace fake_dnssd {
namespace {

using LiveFunction = int (*)(int index, char* regtype, int size);
LiveFunction g_live = nullptr;

}  // namespace

bool Install() {
  if (g_live != nullptr) return true;
  // Kept until exit, as the host keeps its library.
  void* handle = dlopen(XO_FAKE_DNSSD_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "fake DNS-SD library: %s\n", dlerror());
    return false;
  }
  // A data pointer from dlsym converts to a function pointer (POSIX).
  g_live = reinterpret_cast<LiveFunction>(dlsym(handle, "XoFakeDnsSdLive"));
  if (g_live == nullptr) std::fprintf(stderr, "fake DNS-SD library: no accessor\n");
  return g_live != nullptr;
}

std::vector<Announcement> Live() {
  std::vector<Announcement> live;
  if (g_live == nullptr) return live;
  for (int i = 0;; ++i) {
    char regtype[128] = {};
    const int port = g_live(i, regtype, sizeof(regtype));
    if (port == 0) break;
    live.push_back({regtype, port});
  }
  return live;
}

}  // namespace fake_dnssd
