// The folders fuzz targets keep files in (a platform root, a configuration file, a socket): each
// goes with its fuzzer however the fuzzer ends. A fuzzer that ends by a finding (an abort, a
// sanitizer's report) or by a signal runs no exit handlers, so a process of the folder's own
// removes it once the fuzzer's process has ended.
#pragma once

#include <string>

namespace xo_fuzz {

// A new folder /tmp/xo-fuzz-<name>-XXXXXX, removed with all it holds once this process has ended;
// "" when it cannot be made. Call it before the process starts threads: the watcher is forked.
std::string TemporaryFolder(const char* name);

}  // namespace xo_fuzz
