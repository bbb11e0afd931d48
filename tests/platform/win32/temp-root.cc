/*
 * Makes a unique directory under /tmp for each test, points XO_PLATFORM_ROOT at it, and removes
 * both the tree and the variable afterwards.
 */
#include "tests/platform/win32/temp-root.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace win32_test {
namespace {

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

}  // namespace

TempRoot::TempRoot() {
  char pattern[] = "/tmp/xo-win32-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = made;
  setenv("XO_PLATFORM_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  // FTW_DEPTH empties each directory before removing it; FTW_PHYS removes links themselves instead
  // of following them.
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  unsetenv("XO_PLATFORM_ROOT");
}

}  // namespace win32_test
