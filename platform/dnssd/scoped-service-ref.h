#pragma once

// A move-only owner of one DNSServiceRef.
//
// Resetting or destroying a holder that holds a reference calls DNSServiceRefDeallocate through
// the library that made it (which withdraws whatever the reference registered) and leaves the
// holder empty; an empty holder calls nothing. The library is borrowed: it must outlive every
// holder made with it (the process-wide library lives until exit).
//
// Threads: a holder belongs to one thread at a time, like the reference it holds.

#include <dns_sd.h>

namespace dnssd {

class DnsSdLibrary;

class ScopedServiceRef final {
 public:
  ScopedServiceRef() = default;
  explicit ScopedServiceRef(const DnsSdLibrary* library) : library_(library) {}
  ~ScopedServiceRef();

  ScopedServiceRef(ScopedServiceRef&& other) noexcept;
  ScopedServiceRef& operator=(ScopedServiceRef&& other) noexcept;
  ScopedServiceRef(const ScopedServiceRef&) = delete;
  ScopedServiceRef& operator=(const ScopedServiceRef&) = delete;

  DNSServiceRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

  // Deallocates a held reference, then holds `ref` (made by the same library).
  void reset(DNSServiceRef ref = nullptr);
  // Gives up ownership without deallocating.
  DNSServiceRef release();

 private:
  const DnsSdLibrary* library_ = nullptr;
  DNSServiceRef ref_ = nullptr;
};

}  // namespace dnssd
