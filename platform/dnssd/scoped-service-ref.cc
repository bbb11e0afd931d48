/*
 * Implements ScopedServiceRef's ownership transfers: a move takes the reference and leaves the
 * source empty, and each replacement first deallocates the old reference through the library that
 * made it.
 */
#include "platform/dnssd/scoped-service-ref.h"

#include <cassert>
#include <utility>

#include "platform/dnssd/dns-sd-library.h"

namespace dnssd {

ScopedServiceRef::~ScopedServiceRef() { reset(); }

ScopedServiceRef::ScopedServiceRef(ScopedServiceRef&& other) noexcept
    : library_(other.library_), ref_(std::exchange(other.ref_, nullptr)) {}

ScopedServiceRef& ScopedServiceRef::operator=(ScopedServiceRef&& other) noexcept {
  if (this != &other) {
    reset();
    library_ = other.library_;
    ref_ = std::exchange(other.ref_, nullptr);
  }
  return *this;
}

void ScopedServiceRef::reset(DNSServiceRef ref) {
  DNSServiceRef old = std::exchange(ref_, ref);
  // Resetting to the reference already held keeps it instead of deallocating what is about to be
  // held.
  if (old != nullptr && old != ref) {
    assert(library_ != nullptr);
    library_->RefDeallocate(old);
  }
}

DNSServiceRef ScopedServiceRef::release() { return std::exchange(ref_, nullptr); }

}  // namespace dnssd
