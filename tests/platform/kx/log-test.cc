#include "platform/kx/log.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <ctime>
#include <regex>

#include "tests/platform/kx/bridge-fixture.h"

namespace {

struct OffsetCase {
  const char* path;
  int expected;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class BaseNameOffsetTable : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(BaseNameOffsetTable, FindsTheBaseName) {
  EXPECT_EQ(kx::BaseNameOffset(GetParam().path, 0, -1), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, BaseNameOffsetTable,
                         ::testing::Values(OffsetCase{"a/b\\c", 4}, OffsetCase{"file.cc", 0},
                                           OffsetCase{"", 0}, OffsetCase{"dir/", 4},
                                           OffsetCase{"/abs/path/x.cc", 10},
                                           OffsetCase{"c:\\src\\ui\\main.cc", 10}));

static_assert(kx::BaseNameOffset("UI/xes-app.cc", 0, -1) == 3, "computed at compile time");

TEST(Clock, FormatsLocalTimeInTheLogPattern) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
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
  const int line = __LINE__ + 1;
  XO_LOGE("Get App PublicList Failed! : %s", "timeout");
  XO_LOGW("plain");
  XO_LOGI("Adapter name: %s, ip: %s desc: %s", "eth0", "192.168.1.2", "Intel");
  XO_LOGD("debug %d", 1234);
  const std::string text = ReadFile(CD->logger->logFile());
  const std::string first = text.substr(0, text.find('\n') + 1);
  const std::regex form(R"(^\d{4}-\d{2}:\d{2}:\d{2}\[E\]\[kx\] log-test\.cc (\d+) *: "Get App PublicList Failed! : timeout"\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first, match, form)) << first;
  EXPECT_EQ(std::stoi(match[1]), line);
  char expected_line[16];
  std::snprintf(expected_line, sizeof expected_line, " %-4d: ", line);
  EXPECT_THAT(first, ::testing::HasSubstr(expected_line));
  EXPECT_THAT(text, ::testing::HasSubstr("[W][kx] log-test.cc "));
  EXPECT_THAT(text, ::testing::HasSubstr(": \"Adapter name: eth0, ip: 192.168.1.2 desc: Intel\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[D][kx] log-test.cc "));
  EXPECT_THAT(text, ::testing::HasSubstr(": \"debug 1234\"\n"));
}

TEST_F(LogLine, ShortLineNumbersArePaddedToFourColumns) {
  CD->logger->log(kx::kLogInfo, "kx", "%s[I][kx] %s %-4d: \"x\"\n", "0101-00:00:00", "f.cc", 7);
  EXPECT_EQ(ReadFile(CD->logger->logFile()), "0101-00:00:00[I][kx] f.cc 7   : \"x\"\n");
}

TEST_F(LogLine, LongLinesAreWrittenWhole) {
  const std::string big(5000, 'y');
  XO_LOGI("%s", big.c_str());
  EXPECT_THAT(ReadFile(CD->logger->logFile()), ::testing::HasSubstr(big + "\"\n"));
}

TEST_F(LogLine, NothingIsWrittenWhileTheBridgeIsDown) {
  const std::string file = CD->logger->logFile();
  kx::UninitBridge();
  XO_LOGE("after the end %d", 1);
  EXPECT_EQ(ReadFile(file).find("after the end"), std::string::npos);
  ASSERT_TRUE(kx::InitBridge(0, nullptr));
}

TEST_F(LogLine, LogFolderSitsUnderTheDataFolder) {
  EXPECT_EQ(CD->logger->logDir(), folder_.path() + "/data/log");
}

}  // namespace
