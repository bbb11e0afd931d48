#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

#include "fuzz/fuzz-input.h"

namespace xo_fuzz {

void Fail(const char* what) {
  // libFuzzer may have closed standard error for a noisy target; the sanitizer's report file
  // descriptor is the one it keeps for findings.
  __sanitizer_report_error_summary(what);
  std::abort();
}

}  // namespace xo_fuzz
