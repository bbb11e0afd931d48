/*
 * Replaces the array forms of operator new and delete with malloc and free, so a test can make the
 * one next nothrow array allocation of an exact size return null, and count such failures.
 */
#include "tests/driver/device/allocation-failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace xo::test {
namespace {

std::atomic<std::size_t> g_fail_size{0};
std::atomic<int> g_failed{0};

void* Allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

}  // namespace

void FailNextArrayAllocation(std::size_t size) { g_fail_size.store(size); }
int FailedArrayAllocations() { return g_failed.load(); }

}  // namespace xo::test

void* operator new[](std::size_t size) {
  void* p = xo::test::Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  std::size_t armed = size;
  // The swap to 0 disarms after one match; size 0 is excluded because 0 means disarmed.
  if (size != 0 && xo::test::g_fail_size.compare_exchange_strong(armed, 0)) {
    xo::test::g_failed.fetch_add(1);
    return nullptr;
  }
  return xo::test::Allocate(size);
}

void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
