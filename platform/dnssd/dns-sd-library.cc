#include "platform/dnssd/dns-sd-library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace dnssd {
namespace {

// Looks up one symbol and stores it into a function pointer of the right type.
template <typename Fn>
bool Bind(void* handle, const char* symbol, Fn*& out) {
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    std::fprintf(stderr, "[dnssd] entry point %s missing\n", symbol);
    return false;
  }
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  out = reinterpret_cast<Fn*>(address);
  return true;
}

}  // namespace

bool EntryPoints::Complete() const {
  return create_connection != nullptr && register_service != nullptr && ref_sock_fd != nullptr &&
         process_result != nullptr && ref_deallocate != nullptr;
}

DnsSdLibrary::DnsSdLibrary(void* handle, const EntryPoints& entry_points)
    : handle_(handle), entry_points_(entry_points), available_(entry_points.Complete()) {}

DnsSdLibrary::~DnsSdLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::unique_ptr<DnsSdLibrary> DnsSdLibrary::Load(const std::string& library_name) {
  // Avahi's library otherwise prints a compatibility warning on every use; an explicit setting
  // of the user is kept.
  setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  void* handle = dlopen(library_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    std::fprintf(stderr, "[dnssd] cannot load %s: %s; services are not announced\n",
                 library_name.c_str(), reason != nullptr ? reason : "unknown error");
    return std::unique_ptr<DnsSdLibrary>(new DnsSdLibrary(nullptr, EntryPoints{}));
  }
  EntryPoints table;
  bool complete = Bind(handle, "DNSServiceCreateConnection", table.create_connection);
  complete = Bind(handle, "DNSServiceRegister", table.register_service) && complete;
  complete = Bind(handle, "DNSServiceRefSockFD", table.ref_sock_fd) && complete;
  complete = Bind(handle, "DNSServiceProcessResult", table.process_result) && complete;
  complete = Bind(handle, "DNSServiceRefDeallocate", table.ref_deallocate) && complete;
  if (!complete) {
    std::fprintf(stderr, "[dnssd] %s is incomplete; services are not announced\n",
                 library_name.c_str());
    dlclose(handle);
    return std::unique_ptr<DnsSdLibrary>(new DnsSdLibrary(nullptr, EntryPoints{}));
  }
  auto library = std::unique_ptr<DnsSdLibrary>(new DnsSdLibrary(handle, table));
  // Avahi's library marks itself with its warning helpers; it has no shared connections.
  library->shared_connections_ = dlsym(handle, "avahi_warn_unsupported") == nullptr;
  return library;
}

std::unique_ptr<DnsSdLibrary> DnsSdLibrary::FromEntryPoints(const EntryPoints& entry_points) {
  return std::unique_ptr<DnsSdLibrary>(new DnsSdLibrary(nullptr, entry_points));
}

const DnsSdLibrary& DnsSdLibrary::System() {
  // Kept until exit on purpose: unloading would race with the library's own threads that a
  // late-destroyed reference may still be joining.
  static const DnsSdLibrary* const library = Load(kDefaultLibraryName).release();
  return *library;
}

DNSServiceErrorType DnsSdLibrary::CreateConnection(DNSServiceRef* ref) const {
  if (!available_) return kDNSServiceErr_ServiceNotRunning;
  if (!shared_connections_) return kDNSServiceErr_Unsupported;
  return entry_points_.create_connection(ref);
}

DNSServiceErrorType DnsSdLibrary::Register(DNSServiceRef* ref, DNSServiceFlags flags,
                                           uint32_t interface_index, const char* name,
                                           const char* regtype, const char* domain,
                                           const char* host, uint16_t port_network_order,
                                           uint16_t txt_length, const void* txt_record,
                                           DNSServiceRegisterReply callback,
                                           void* context) const {
  if (!available_) return kDNSServiceErr_ServiceNotRunning;
  return entry_points_.register_service(ref, flags, interface_index, name, regtype, domain, host,
                                        port_network_order, txt_length, txt_record, callback,
                                        context);
}

int DnsSdLibrary::RefSockFD(DNSServiceRef ref) const {
  if (!available_) return -1;
  return entry_points_.ref_sock_fd(ref);
}

DNSServiceErrorType DnsSdLibrary::ProcessResult(DNSServiceRef ref) const {
  if (!available_) return kDNSServiceErr_ServiceNotRunning;
  return entry_points_.process_result(ref);
}

void DnsSdLibrary::RefDeallocate(DNSServiceRef ref) const {
  if (!available_) return;
  entry_points_.ref_deallocate(ref);
}

const char* ErrorName(DNSServiceErrorType error) {
  switch (error) {
    case kDNSServiceErr_NoError: return "no error";
    case kDNSServiceErr_Unknown: return "unknown";
    case kDNSServiceErr_NoSuchName: return "no such name";
    case kDNSServiceErr_NoMemory: return "no memory";
    case kDNSServiceErr_BadParam: return "bad parameter";
    case kDNSServiceErr_BadReference: return "bad reference";
    case kDNSServiceErr_BadState: return "bad state";
    case kDNSServiceErr_BadFlags: return "bad flags";
    case kDNSServiceErr_Unsupported: return "unsupported";
    case kDNSServiceErr_NotInitialized: return "not initialized";
    case kDNSServiceErr_AlreadyRegistered: return "already registered";
    case kDNSServiceErr_NameConflict: return "name conflict";
    case kDNSServiceErr_Invalid: return "invalid";
    case kDNSServiceErr_Firewall: return "firewall";
    case kDNSServiceErr_Incompatible: return "incompatible";
    case kDNSServiceErr_BadInterfaceIndex: return "bad interface index";
    case kDNSServiceErr_Refused: return "refused";
    case kDNSServiceErr_NoSuchRecord: return "no such record";
    case kDNSServiceErr_NoAuth: return "no auth";
    case kDNSServiceErr_NoSuchKey: return "no such key";
    case kDNSServiceErr_NATTraversal: return "NAT traversal";
    case kDNSServiceErr_DoubleNAT: return "double NAT";
    case kDNSServiceErr_BadTime: return "bad time";
    case kDNSServiceErr_ServiceNotRunning: return "service not running";
    default: return "other error";
  }
}

}  // namespace dnssd
