// The stand-in DNS-SD library: the entry points the host binds, recording each registration while
// it lives, and a C accessor through which the test reads them. Shared connections are refused as
// Avahi's library refuses them, so the host takes the same road as on a real PC.
#include <arpa/inet.h>
#include <dns_sd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

struct _DNSServiceRef_t {
  std::string name;
  std::string regtype;
  int port = 0;
  int fd = -1;  // never readable: the stand-in has no answers to give
};

namespace {

std::mutex g_mutex;
std::vector<_DNSServiceRef_t*> g_live;  // in the order they were registered

}  // namespace

extern "C" {

__attribute__((visibility("default"))) DNSServiceErrorType DNSSD_API
DNSServiceCreateConnection(DNSServiceRef* /*ref*/) {
  return kDNSServiceErr_Unsupported;
}

__attribute__((visibility("default"))) DNSServiceErrorType DNSSD_API
DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags /*flags*/, uint32_t /*interface_index*/,
                   const char* name, const char* regtype, const char* /*domain*/,
                   const char* /*host*/, uint16_t port, uint16_t /*txt_length*/,
                   const void* /*txt*/, DNSServiceRegisterReply /*callback*/, void* /*context*/) {
  if (ref == nullptr || regtype == nullptr) return kDNSServiceErr_BadParam;
  auto* service = new _DNSServiceRef_t;
  service->name = name != nullptr ? name : "";
  service->regtype = regtype;
  service->port = ntohs(port);
  service->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_live.push_back(service);
  *ref = service;
  return kDNSServiceErr_NoError;
}

__attribute__((visibility("default"))) int DNSSD_API DNSServiceRefSockFD(DNSServiceRef ref) {
  return ref != nullptr ? ref->fd : -1;
}

__attribute__((visibility("default"))) DNSServiceErrorType DNSSD_API
DNSServiceProcessResult(DNSServiceRef /*ref*/) {
  return kDNSServiceErr_NoError;
}

__attribute__((visibility("default"))) void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef ref) {
  if (ref == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), ref), g_live.end());
  }
  if (ref->fd >= 0) close(ref->fd);
  delete ref;
}

// The live registration at `index`: its port, its type copied into regtype (cut to size bytes);
// 0 when there is none.
__attribute__((visibility("default"))) int XoFakeDnsSdLive(int index, char* regtype, int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (index < 0 || static_cast<size_t>(index) >= g_live.size()) return 0;
  const _DNSServiceRef_t* service = g_live[static_cast<size_t>(index)];
  if (regtype != nullptr && size > 0) {
    const size_t n = std::min(service->regtype.size(), static_cast<size_t>(size) - 1);
    std::memcpy(regtype, service->regtype.data(), n);
    regtype[n] = '\0';
  }
  return service->port;
}

}  // extern "C"
