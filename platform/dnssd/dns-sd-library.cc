/*
 * Loads the DNS-SD client library at run time and binds the five entry points the host uses into
 * an EntryPoints table. Each wrapper first checks the availability fixed at construction, so an
 * object with an incomplete table answers ServiceNotRunning (or -1) without calling anything.
 * Load, FromEntryPoints and System are the only ways to get an object; System keeps one for the
 * whole process. ErrorName turns codes into log text.
 */
#include "platform/dnssd/dns-sd-library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace dnssd {
namespace {

// Looks up one symbol and stores it into a function pointer of the right type.
template <typename Fn>
bool Bind(void* handle, const char* symbol, Fn*& out) {
  // A missing symbol is logged by name and leaves `out` as it was.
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

// Every one of the five pointers must be set; a single null makes the whole table unusable.
bool EntryPoints::Complete() const {
  return create_connection != nullptr && register_service != nullptr && ref_sock_fd != nullptr &&
         process_result != nullptr && ref_deallocate != nullptr;
}

// available_ is decided once here, so a fake table with one null pointer still gives an object
// whose calls all short-circuit.
DnsSdLibrary::DnsSdLibrary(void* handle, const EntryPoints& entry_points)
    : handle_(handle), entry_points_(entry_points), available_(entry_points.Complete()) {}

// Only a successful Load stores a handle; failed loads and fakes hold null and close nothing.
DnsSdLibrary::~DnsSdLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::unique_ptr<DnsSdLibrary> DnsSdLibrary::Load(const std::string& library_name) {
  // Avahi's library otherwise prints a compatibility warning on every use; an explicit setting
  // of the user is kept.
  setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  // RTLD_NOW resolves the library's symbols at load, so a broken library fails here rather than on
  // a later call.
  void* handle = dlopen(library_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    std::fprintf(stderr, "[dnssd] cannot load %s: %s; services are not announced\n",
                 library_name.c_str(), reason != nullptr ? reason : "unknown error");
    // Failure still yields an object, empty and unavailable, so callers never get null.
    return std::unique_ptr<DnsSdLibrary>(new DnsSdLibrary(nullptr, EntryPoints{}));
  }
  EntryPoints table;
  bool complete = Bind(handle, "DNSServiceCreateConnection", table.create_connection);
  // Bind runs before `&& complete`, so every missing entry point is logged, not only the first.
  complete = Bind(handle, "DNSServiceRegister", table.register_service) && complete;
  complete = Bind(handle, "DNSServiceRefSockFD", table.ref_sock_fd) && complete;
  complete = Bind(handle, "DNSServiceProcessResult", table.process_result) && complete;
  complete = Bind(handle, "DNSServiceRefDeallocate", table.ref_deallocate) && complete;
  if (!complete) {
    std::fprintf(stderr, "[dnssd] %s is incomplete; services are not announced\n",
                 library_name.c_str());
    // The object made below holds no handle, so the library is closed here.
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
  // An unavailable library answers ServiceNotRunning first; only a loaded Avahi library reaches
  // the Unsupported answer.
  if (!available_) return kDNSServiceErr_ServiceNotRunning;
  if (!shared_connections_) return kDNSServiceErr_Unsupported;
  return entry_points_.create_connection(ref);
}

DNSServiceErrorType DnsSdLibrary::Register(DNSServiceRef* ref, DNSServiceFlags flags,
                                           uint32_t interface_index, const char* name,
                                           const char* regtype, const char* domain,
                                           const char* host, uint16_t port_network_order,
                                           uint16_t txt_length, const void* txt_record,
                                           DNSServiceRegisterReply callback, void* context) const {
  if (!available_) return kDNSServiceErr_ServiceNotRunning;
  return entry_points_.register_service(ref, flags, interface_index, name, regtype, domain, host,
                                        port_network_order, txt_length, txt_record, callback,
                                        context);
}

int DnsSdLibrary::RefSockFD(DNSServiceRef ref) const {
  // -1 tells the caller there is no socket to wait on.
  if (!available_) return -1;
  return entry_points_.ref_sock_fd(ref);
}

DNSServiceErrorType DnsSdLibrary::ProcessResult(DNSServiceRef ref) const {
  if (!available_) return kDNSServiceErr_ServiceNotRunning;
  return entry_points_.process_result(ref);
}

void DnsSdLibrary::RefDeallocate(DNSServiceRef ref) const {
  // Nothing is released when no library is bound.
  if (!available_) return;
  entry_points_.ref_deallocate(ref);
}

// Codes missing from the table, including any the library adds, read "other error".
const char* ErrorName(DNSServiceErrorType error) {
  static const struct {
    DNSServiceErrorType code;
    const char* text;
  } kNames[] = {
      {kDNSServiceErr_NoError, "no error"},
      {kDNSServiceErr_Unknown, "unknown"},
      {kDNSServiceErr_NoSuchName, "no such name"},
      {kDNSServiceErr_NoMemory, "no memory"},
      {kDNSServiceErr_BadParam, "bad parameter"},
      {kDNSServiceErr_BadReference, "bad reference"},
      {kDNSServiceErr_BadState, "bad state"},
      {kDNSServiceErr_BadFlags, "bad flags"},
      {kDNSServiceErr_Unsupported, "unsupported"},
      {kDNSServiceErr_NotInitialized, "not initialized"},
      {kDNSServiceErr_AlreadyRegistered, "already registered"},
      {kDNSServiceErr_NameConflict, "name conflict"},
      {kDNSServiceErr_Invalid, "invalid"},
      {kDNSServiceErr_Firewall, "firewall"},
      {kDNSServiceErr_Incompatible, "incompatible"},
      {kDNSServiceErr_BadInterfaceIndex, "bad interface index"},
      {kDNSServiceErr_Refused, "refused"},
      {kDNSServiceErr_NoSuchRecord, "no such record"},
      {kDNSServiceErr_NoAuth, "no auth"},
      {kDNSServiceErr_NoSuchKey, "no such key"},
      {kDNSServiceErr_NATTraversal, "NAT traversal"},
      {kDNSServiceErr_DoubleNAT, "double NAT"},
      {kDNSServiceErr_BadTime, "bad time"},
      {kDNSServiceErr_ServiceNotRunning, "service not running"},
  };
  for (const auto& name : kNames) {
    if (name.code == error) return name.text;
  }
  return "other error";
}

}  // namespace dnssd
