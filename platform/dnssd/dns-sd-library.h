#pragma once

// The DNS-SD client library, bound at run time.
//
// The host does not link the DNS-SD library: it loads it when first needed, as a table of entry
// points, so a PC without the service still runs (it is simply not announced). When the library
// or any entry point that the host uses is missing, every call answers
// kDNSServiceErr_ServiceNotRunning and does nothing else.
//
// On this platform the library is Avahi's compatibility library "libdns_sd.so.1". Three of its
// habits matter to callers: it answers DNSServiceCreateConnection with kDNSServiceErr_Unsupported
// (this binding answers so for it without asking, because every such call prints a warning);
// it refuses a name that another client of the same daemon holds with
// kDNSServiceErr_NameConflict instead of renaming; and it handles the daemon's answers
// (registration results, renaming on a name conflict) only inside DNSServiceProcessResult, so its
// owner must call that whenever DNSServiceRefSockFD turns readable.
//
// Threads: a DnsSdLibrary is immutable after loading; its calls may come from any thread, with
// the library's own rule that one DNSServiceRef is used by one thread at a time.

#include <dns_sd.h>

#include <memory>
#include <string>

namespace dnssd {

// Avahi's header lacks this code; the value is the one the DNS-SD API defines.
inline constexpr DNSServiceErrorType kDNSServiceErr_ServiceNotRunning = -65563;

// The name under which the host loads the library.
inline constexpr char kDefaultLibraryName[] = "libdns_sd.so.1";

// The entry points the host uses. A table with any null member is unusable as a whole.
struct EntryPoints {
  DNSServiceErrorType (*create_connection)(DNSServiceRef* ref) = nullptr;
  DNSServiceErrorType (*register_service)(DNSServiceRef* ref, DNSServiceFlags flags,
                                          uint32_t interface_index, const char* name,
                                          const char* regtype, const char* domain, const char* host,
                                          uint16_t port_network_order, uint16_t txt_length,
                                          const void* txt_record, DNSServiceRegisterReply callback,
                                          void* context) = nullptr;
  int (*ref_sock_fd)(DNSServiceRef ref) = nullptr;
  DNSServiceErrorType (*process_result)(DNSServiceRef ref) = nullptr;
  void (*ref_deallocate)(DNSServiceRef ref) = nullptr;

  bool Complete() const;
};

class DnsSdLibrary final {
 public:
  // Loads `library_name` (a soname or a path). Never null: a library that cannot be loaded, or
  // lacks an entry point, gives an unavailable object (logged once here).
  static std::unique_ptr<DnsSdLibrary> Load(const std::string& library_name);

  // A library made of the given entry points (tests use fakes); unavailable when incomplete.
  static std::unique_ptr<DnsSdLibrary> FromEntryPoints(const EntryPoints& entry_points);

  // The process-wide library, kDefaultLibraryName, loaded on first use and kept until exit.
  static const DnsSdLibrary& System();

  ~DnsSdLibrary();
  DnsSdLibrary(const DnsSdLibrary&) = delete;
  DnsSdLibrary& operator=(const DnsSdLibrary&) = delete;

  bool available() const { return available_; }

  // The DNS-SD calls, with the library's meaning; kDNSServiceErr_ServiceNotRunning (or -1 for
  // the socket) when unavailable.
  DNSServiceErrorType CreateConnection(DNSServiceRef* ref) const;
  DNSServiceErrorType Register(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interface_index,
                               const char* name, const char* regtype, const char* domain,
                               const char* host, uint16_t port_network_order, uint16_t txt_length,
                               const void* txt_record, DNSServiceRegisterReply callback,
                               void* context) const;
  int RefSockFD(DNSServiceRef ref) const;
  DNSServiceErrorType ProcessResult(DNSServiceRef ref) const;
  void RefDeallocate(DNSServiceRef ref) const;

 private:
  DnsSdLibrary(void* handle, const EntryPoints& entry_points);

  void* handle_ = nullptr;  // dlopen handle, closed in the destructor; null for fakes
  EntryPoints entry_points_;
  bool available_ = false;
  bool shared_connections_ = true;  // false for Avahi's library
};

// A readable name for a DNS-SD error code, for log lines.
const char* ErrorName(DNSServiceErrorType error);

}  // namespace dnssd
