/*
 * Tests kx logging in four parts. BaseNameOffset finds where a file's base name starts in a path
 * and can be used in constant expressions. Clock::format fills the log time pattern. Lines written
 * through the XO_LOG macros reach CD's logger file in a fixed shape. Standalone kx::Logger objects
 * write to a file in a given folder and, depending on XO_LOG_STDERR_LEVEL, to standard error.
 * StandardErrorToFile redirects this process's standard error so the tests can read what reached
 * the terminal, and EveryLineWhole checks that lines from concurrent threads were not mixed.
 */
#include "platform/kx/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/kx/bridge-fixture.h"

namespace {

// A path and the index where its base name starts.
struct OffsetCase {
  const char* path;
  int expected;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class BaseNameOffsetTable : public ::testing::TestWithParam<OffsetCase> {};

// Both separators count: "a/b\\c" gives 4, the index just after the backslash. A path with no
// separator gives 0, and one ending in a separator gives its own length.
TEST_P(BaseNameOffsetTable, FindsTheBaseName) {
  EXPECT_EQ(kx::BaseNameOffset(GetParam().path, 0, -1), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, BaseNameOffsetTable,
                         ::testing::Values(OffsetCase{"a/b\\c", 4}, OffsetCase{"file.cc", 0},
                                           OffsetCase{"", 0}, OffsetCase{"dir/", 4},
                                           OffsetCase{"/abs/path/x.cc", 10},
                                           OffsetCase{"c:\\src\\ui\\main.cc", 10}));

// A static_assert can only compile if BaseNameOffset is usable in a constant expression; "UI/"
// puts the base name at index 3.
static_assert(kx::BaseNameOffset("UI/xes-app.cc", 0, -1) == 3, "computed at compile time");

TEST(Clock, FormatsLocalTimeInTheLogPattern) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  // TZ is set to UTC so that local time matches the moment built with timegm. tzset makes the C
  // library reread TZ, both here and after the old value is restored.
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  const int64_t epoch = timegm(&when);
  // The pattern shows month and day as four digits, then hour, minute and second, with no year.
  EXPECT_EQ(kx::Clock::format(kx::kLogTimeFormat, epoch), "0307-09:05:03");
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

using LogLine = BridgeFixture;

TEST_F(LogLine, HasTheTimeLevelTagFileAndLine) {
  // Records the line number of the XO_LOGE call on the next line, which the log line must contain.
  const int line = __LINE__ + 1;
  XO_LOGE("Get App PublicList Failed! : %s", "timeout");
  XO_LOGW("plain");
  XO_LOGI("Adapter name: %s, ip: %s desc: %s", "eth0", "192.168.1.2", "Intel");
  XO_LOGD("debug %d", 1234);
  const std::string text = ReadFile(CD->logger->logFile());
  const std::string first = text.substr(0, text.find('\n') + 1);
  // The line's shape: time, [E], the kx tag, this file's base name, the line number padded after
  // it, then the message in double quotes.
  const std::regex form(
      R"(^\d{4}-\d{2}:\d{2}:\d{2}\[E\]\[kx\] log-test\.cc (\d+) *: "Get App PublicList Failed! : timeout"\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first, match, form)) << first;
  EXPECT_EQ(std::stoi(match[1]), line);
  char expected_line[16];
  // %-4d left-aligns the number in four columns, the padding the logger line is expected to use.
  std::snprintf(expected_line, sizeof expected_line, " %-4d: ", line);
  EXPECT_THAT(first, ::testing::HasSubstr(expected_line));
  EXPECT_THAT(text, ::testing::HasSubstr("[W][kx] log-test.cc "));
  EXPECT_THAT(text,
              ::testing::HasSubstr(": \"Adapter name: eth0, ip: 192.168.1.2 desc: Intel\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[D][kx] log-test.cc "));
  EXPECT_THAT(text, ::testing::HasSubstr(": \"debug 1234\"\n"));
}

TEST_F(LogLine, ShortLineNumbersArePaddedToFourColumns) {
  // The format is given explicitly here: %-4d turns 7 into "7" followed by three spaces, so short
  // line numbers keep the colon in the same column.
  CD->logger->log(kx::kLogInfo, "kx", "%s[I][kx] %s %-4d: \"x\"\n", "0101-00:00:00", "f.cc", 7);
  EXPECT_EQ(ReadFile(CD->logger->logFile()), "0101-00:00:00[I][kx] f.cc 7   : \"x\"\n");
}

TEST_F(LogLine, LongLinesAreWrittenWhole) {
  const std::string big(5000, 'y');
  // A 5000-byte message must appear whole, followed by the closing quote.
  XO_LOGI("%s", big.c_str());
  EXPECT_THAT(ReadFile(CD->logger->logFile()), ::testing::HasSubstr(big + "\"\n"));
}

// With CD gone, XO_LOGE must write nothing to the old file. The bridge is then restored so
// TearDown has one to shut down.
TEST_F(LogLine, NothingIsWrittenWhileTheBridgeIsDown) {
  const std::string file = CD->logger->logFile();
  kx::UninitBridge();
  XO_LOGE("after the end %d", 1);
  EXPECT_EQ(ReadFile(file).find("after the end"), std::string::npos);
  ASSERT_TRUE(kx::InitBridge(0, nullptr));
}

TEST_F(LogLine, LogFolderSitsUnderTheDataFolder) {
  // The log folder is "log" under XO_DATA_DIR, which the fixture sets to data in the temporary
  // folder.
  EXPECT_EQ(CD->logger->logDir(), folder_.path() + "/data/log");
}

// Standard error of this process goes to a file while the object lives.
class StandardErrorToFile {
 public:
  // Keeps a duplicate of standard error, then points descriptor 2 at the file, which O_TRUNC
  // empties. The opened descriptor is closed because descriptor 2 now refers to the same file.
  explicit StandardErrorToFile(const std::string& path)
      : path_(path), saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StandardErrorToFile() { Restore(); }
  // What was written to it; standard error is this process's own again.
  std::string Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  const std::string path_;
  // The duplicate of the original standard error, or -1 once it has been put back.
  int saved_;
};

// Whether every line of `text` is one of `count` whole lines from XO_LOG_TO_ whose message is a
// run of one letter, `width` long.
::testing::AssertionResult EveryLineWhole(const std::string& text, int width) {
  // Matches one info line from this file whose quoted message is all a's or all b's. The captured
  // run must also be exactly width long, so a line with the other thread's text inside fails
  // either the pattern or the length.
  const std::regex form(
      "^\\d{4}-\\d{2}:\\d{2}:\\d{2}\\[I\\]\\[kx\\] log-test\\.cc \\d+ *: \"(a+|b+)\"$");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, form) || match[1].length() != width) {
      return ::testing::AssertionFailure() << "a line run into another: " << line.substr(0, 200);
    }
  }
  return ::testing::AssertionSuccess();
}

// Two threads log at once, with lines longer than a pipe's atomic write: each line reaches the
// file and standard error whole, never with the other's text inside it.
TEST_F(LogLine, TwoThreadsNeverInterleaveWithinALine) {
  // 6000 bytes is more than PIPE_BUF, the size the kernel writes to a pipe in one piece (4096 on
  // Linux).
  constexpr int kWidth = 6000;
  constexpr int kLines = 200;
  // Level 4 also sends info lines to standard error, so both outputs can be checked.
  setenv("XO_LOG_STDERR_LEVEL", "4", 1);
  StandardErrorToFile stderr_file(folder_.path() + "/stderr");
  const std::string folder = folder_.path() + "/threads";
  {
    // The logger lives in an inner scope so it is destroyed before the outputs are read.
    kx::Logger logger(folder);
    const auto write = [&logger](char letter) {
      const std::string text(kWidth, letter);
      for (int i = 0; i < kLines; ++i) {
        XO_LOG_TO_(&logger, kx::kLogInfo, "I", "%s", text.c_str());
      }
    };
    std::thread a(write, 'a');
    std::thread b(write, 'b');
    a.join();
    b.join();
  }
  unsetenv("XO_LOG_STDERR_LEVEL");
  const std::string shown = stderr_file.Restore();
  const std::string kept = ReadFile(folder + "/XoExtendScreen.log");
  // 400 newlines per output, together with every line being whole, shows that no line was lost,
  // split or merged.
  EXPECT_EQ(static_cast<int>(std::count(kept.begin(), kept.end(), '\n')), 2 * kLines);
  EXPECT_TRUE(EveryLineWhole(kept, kWidth));
  EXPECT_EQ(static_cast<int>(std::count(shown.begin(), shown.end(), '\n')), 2 * kLines);
  EXPECT_TRUE(EveryLineWhole(shown, kWidth));
}

// Debug lines: the file keeps them always, standard error shows them only when
// XO_LOG_STDERR_LEVEL asks for debug (5); information is shown at the default level.
struct StderrLevelCase {
  const char* name;
  // The value XO_LOG_STDERR_LEVEL is set to before the logger is made; debug_shown and info_shown
  // say whether each line should reach standard error.
  const char* stderr_level;  // null: unset
  bool debug_shown;
  bool info_shown;
};

void PrintTo(const StderrLevelCase& c, std::ostream* os) { *os << c.name; }

class StderrLevel : public BridgeFixture, public ::testing::WithParamInterface<StderrLevelCase> {};

// The level is set before the logger is made so the logger sees the value the case asks for. In
// every case the file must keep both lines.
TEST_P(StderrLevel, DecidesWhatTheTerminalShowsButNotWhatTheFileKeeps) {
  const StderrLevelCase& c = GetParam();
  if (c.stderr_level != nullptr) {
    setenv("XO_LOG_STDERR_LEVEL", c.stderr_level, 1);
  } else {
    unsetenv("XO_LOG_STDERR_LEVEL");
  }
  StandardErrorToFile stderr_file(folder_.path() + "/stderr");
  const std::string folder = folder_.path() + "/levels";
  {
    kx::Logger logger(folder);
    XO_LOG_TO_(&logger, kx::kLogDebug, "D", "display settings %d", 1);
    XO_LOG_TO_(&logger, kx::kLogInfo, "I", "listening %d", 2);
  }
  unsetenv("XO_LOG_STDERR_LEVEL");
  const std::string shown = stderr_file.Restore();
  const std::string kept = ReadFile(folder + "/XoExtendScreen.log");
  EXPECT_THAT(kept, ::testing::HasSubstr("display settings 1"));
  EXPECT_THAT(kept, ::testing::HasSubstr("listening 2"));
  EXPECT_EQ(shown.find("display settings 1") != std::string::npos, c.debug_shown) << shown;
  EXPECT_EQ(shown.find("listening 2") != std::string::npos, c.info_shown) << shown;
}

// Unset behaves like 4: info is shown and debug is hidden. Level 5 adds debug, and level 2 hides
// both.
INSTANTIATE_TEST_SUITE_P(Levels, StderrLevel,
                         ::testing::Values(StderrLevelCase{"Unset", nullptr, false, true},
                                           StderrLevelCase{"Info", "4", false, true},
                                           StderrLevelCase{"Debug", "5", true, true},
                                           StderrLevelCase{"Errors", "2", false, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
