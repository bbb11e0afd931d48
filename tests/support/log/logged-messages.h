// The messages of the program's log lines in a text a test captured (standard error of a binary
// that links tests/support/log/log-on-stderr.cc): what stands between each line's quotes, in
// order; a line that is none of the log's is taken whole.
#pragma once

#include <string>
#include <vector>

namespace xo_test {

std::vector<std::string> LoggedMessages(const std::string& text);

}  // namespace xo_test
