/*
 * Tests vm_base logging and fatal errors. Log formats printf-style and goes either to a default
 * sink that picks stdout or stderr by level, or to a handler installed with SetLogHandler together
 * with a user pointer. Fatal runs an optional handler and then always ends the process with fixed
 * exit codes, which the death tests check in child processes so their installed handlers stay out
 * of other tests.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vm_base {
namespace {

// Expected stdout and stderr text for one level.
struct Routing {
  int level;
  std::string out;
  std::string err;
};

class LogRoutingTest : public testing::TestWithParam<Routing> {};

TEST_P(LogRoutingTest, DefaultSinkChoosesTheStreamByLevel) {
  const Routing& routing = GetParam();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Log(routing.level, "value %d of %s", 7, "seven");
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, routing.out);
  EXPECT_EQ(err, routing.err);
}

// Level 10 goes to stderr, levels 20, 30 and 40 go to stdout, and levels 0, 15 and 50 print
// nothing. Every printed message gains a trailing newline.
INSTANTIATE_TEST_SUITE_P(Levels, LogRoutingTest,
                         testing::Values(Routing{10, "", "value 7 of seven\n"},
                                         Routing{20, "value 7 of seven\n", ""},
                                         Routing{30, "value 7 of seven\n", ""},
                                         Routing{40, "value 7 of seven\n", ""}, Routing{0, "", ""},
                                         Routing{15, "", ""}, Routing{50, "", ""}),
                         [](const testing::TestParamInfo<Routing>& param) {
                           return "Level" + std::to_string(param.param.level);
                         });

struct Seen {
  int level = 0;
  std::string text;
  void* user = nullptr;
};

// Formats each call into a 128-byte buffer, so longer messages are cut. It then records the text
// with its level and the user pointer in the vector that pointer names.
void RecordingHandler(int level, const char* format, va_list args, void* user) {
  auto* seen = static_cast<std::vector<Seen>*>(user);
  char text[128];
  std::vsnprintf(text, sizeof text, format, args);
  seen->push_back(Seen{level, text, user});
}

TEST(LogTest, InstalledHandlerGetsEveryCallWithItsUserValueAndNullRestoresTheDefault) {
  std::vector<Seen> seen;
  SetLogHandler(&RecordingHandler, &seen);
  // The default sink drops level 15, yet an installed handler still receives it.
  Log(15, "a %s", "b");
  Log(30, "%d", 42);
  SetLogHandler(nullptr, nullptr);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, 15);
  EXPECT_EQ(seen[0].text, "a b");
  EXPECT_EQ(seen[0].user, &seen);
  EXPECT_EQ(seen[1].level, 30);
  EXPECT_EQ(seen[1].text, "42");

  testing::internal::CaptureStdout();
  Log(30, "back to %s", "stdout");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "back to stdout\n");
  // After the reset the default sink handles calls, and the recorder sees no more of them.
  EXPECT_EQ(seen.size(), 2u);
}

void NestedFatalHandler(const char* /*format*/, va_list /*args*/, void* /*user*/) {
  // Calling Fatal from inside the fatal handler is the re-entry case the last test expects Fatal
  // to catch.
  Fatal("second");
}

void ReturningFatalHandler(const char* format, va_list args, void* /*user*/) {
  // Prints the message and returns, leaving Fatal to end the process itself.
  std::vfprintf(stderr, format, args);
}

class FatalTest : public testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test instead of forking the
  // current process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalTest, DefaultHandlerPrintsOneLineAndFailsTheProcess) {
  // The regex demands exactly one line holding the formatted message.
  EXPECT_EXIT(Fatal("broken %d", 3), testing::ExitedWithCode(kFatalExitCode), "^broken 3\n$");
  EXPECT_NE(kFatalExitCode, 0);
}

TEST_F(FatalTest, AHandlerThatReturnsStillFailsTheProcess) {
  EXPECT_EXIT(
      {
        SetFatalHandler(&ReturningFatalHandler, nullptr);
        Fatal("handled %s", "softly");
      },
      testing::ExitedWithCode(kFatalExitCode), "handled softly");
}

TEST_F(FatalTest, FatalInsideTheHandlerExitsWithTwo) {
  EXPECT_EXIT(
      {
        SetFatalHandler(&NestedFatalHandler, nullptr);
        Fatal("first");
      },
      testing::ExitedWithCode(kCrashInCrashHandlerExitCode), "^Crashed in the crash handler$");
}

}  // namespace
}  // namespace vm_base
