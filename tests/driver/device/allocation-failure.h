#pragma once

// Lets a test make one array allocation of an exact size fail, as a machine out of memory would.
// The test binary replaces the array forms of operator new and delete (with malloc and free, so
// every array allocation of the process goes the same way).

#include <cstddef>

namespace xo::test {

// The next nothrow array allocation of exactly `size` bytes returns null (once).
void FailNextArrayAllocation(std::size_t size);
// How many allocations were made to fail so far.
int FailedArrayAllocations();

}  // namespace xo::test
