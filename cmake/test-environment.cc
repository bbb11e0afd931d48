// Linked into every test binary: sets the variables the build gave the test (XO_TEST_ENVIRONMENT,
// "NAME=value" entries separated by line feeds) before main runs. A variable already set in the
// environment wins, so a hand run can override any of them.
#include <cstdlib>
#include <string>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    const std::string entries = XO_TEST_ENVIRONMENT;
    size_t start = 0;
    while (start < entries.size()) {
      size_t end = entries.find('\n', start);
      if (end == std::string::npos) end = entries.size();
      const std::string entry = entries.substr(start, end - start);
      const size_t equals = entry.find('=');
      if (equals != std::string::npos && equals > 0) {
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 0);
      }
      start = end + 1;
    }
  }
};

const TestEnvironment kTestEnvironment;

}  // namespace
