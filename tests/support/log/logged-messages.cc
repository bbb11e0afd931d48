/*
 * Splits captured text into lines. A log-format line keeps what lies between its first `: "` and
 * its final quote; other lines are kept whole.
 */
#include "tests/support/log/logged-messages.h"

#include <sstream>

namespace xo_test {

std::vector<std::string> LoggedMessages(const std::string& text) {
  // <time>[<level>][kx] <file> <line>: "<message>"
  std::vector<std::string> messages;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t open = line.find(": \"");
    const bool logged = open != std::string::npos && line.find("][kx] ") != std::string::npos &&
                        line.size() >= open + 4 && line.back() == '"';
    // For `...][kx] a.cc 9: "hi"`, the text starts at `open` plus 3 and is 2 characters long.
    messages.push_back(logged ? line.substr(open + 3, line.size() - open - 4) : line);
  }
  return messages;
}

}  // namespace xo_test
