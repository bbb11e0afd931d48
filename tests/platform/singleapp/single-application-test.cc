/*
 * Runs singleapp-probe as separate processes to test the single-instance rule. The first process
 * prints "primary", and each later one hands its message to that primary, then exits with 0 on
 * delivery or 3 on failure. The fixture gives every test a new temporary folder, which serves as
 * XDG_RUNTIME_DIR and, through its "root" subfolder, as the platform root. XO_SINGLEAPP_DIR is
 * removed, so a test run shares no lock or socket with others. Each child writes its output to its
 * own file, and the tests assert on that text and on exit codes.
 */
#include "platform/singleapp/single-application.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/kx/interface.h"
#include "tests/platform/singleapp/child-process.h"

namespace {

using std::chrono::milliseconds;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "singleapp-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer.
    folder_ = mkdtemp(pattern.data());
  }
  void TearDown() override {
    // Destroying the children first kills any still running before their folder is removed.
    children_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  ChildProcess& Start(const std::vector<std::string>& args) {
    // Numbering by the child count gives each child its own output file.
    const std::string out = folder_ + "/out" + std::to_string(children_.size());
    children_.push_back(std::make_unique<ChildProcess>(
        kx::ProgramFolder() + "/singleapp-probe", args,
        std::map<std::string, std::optional<std::string>>{
            {"XO_PLATFORM_ROOT", folder_ + "/root"},
            {"XO_SINGLEAPP_DIR", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", folder_}},
        out));
    EXPECT_TRUE(children_.back()->started());
    return *children_.back();
  }

  ChildProcess& StartPrimary(const std::vector<std::string>& args = {}) {
    ChildProcess& primary = Start(args);
    // Later starts must wait for "primary", or they would race this process for the primary role.
    EXPECT_TRUE(primary.WaitForOutput("primary", milliseconds(5000))) << primary.Output();
    return primary;
  }

  std::string folder_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(SingleInstance, SecondStartHandsItsMessageToThePrimary) {
  ChildProcess& primary = StartPrimary();
  ChildProcess& second = Start({"show"});
  EXPECT_TRUE(ExitedWith(second.WaitForExit(milliseconds(5000)), 0)) << second.Output();
  EXPECT_NE(second.Output().find("secondary"), std::string::npos);
  EXPECT_TRUE(primary.WaitForOutput("started", milliseconds(3000)));
  // The leading space and the newline match the message text as a whole, at the end of its line.
  EXPECT_TRUE(primary.WaitForOutput(" show\n", milliseconds(3000))) << primary.Output();
  // The instance id is the secondary's process id.
  EXPECT_NE(primary.Output().find("message " + std::to_string(second.pid()) + " show"),
            std::string::npos);
  // The "quit" message makes the primary leave its event loop, so it exits with 0.
  Start({"quit"}).WaitForExit(milliseconds(5000));
  EXPECT_TRUE(ExitedWith(primary.WaitForExit(milliseconds(5000)), 0));
}

TEST_F(SingleInstance, SeveralSecondariesAtOnceAllDeliver) {
  ChildProcess& primary = StartPrimary();
  std::vector<ChildProcess*> seconds;
  // All four start without waiting on each other, so they reach the primary at about the same
  // time.
  for (int i = 0; i < 4; ++i) seconds.push_back(&Start({"m" + std::to_string(i)}));
  for (ChildProcess* second : seconds) {
    EXPECT_TRUE(ExitedWith(second->WaitForExit(milliseconds(5000)), 0)) << second->Output();
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(primary.WaitForOutput(" m" + std::to_string(i) + "\n", milliseconds(3000)));
  }
}

TEST_F(SingleInstance, LockOfACrashedPrimaryDoesNotBlockTheNextStart) {
  ChildProcess& crashed = StartPrimary();
  crashed.Signal(SIGKILL);
  // The optional converts to true once the child has been reaped within the timeout.
  ASSERT_TRUE(crashed.WaitForExit(milliseconds(5000)));
  // The lock file and socket of the dead primary are still there.
  ChildProcess& next = StartPrimary();
  EXPECT_TRUE(next.running());
  ChildProcess& second = Start({"after-crash"});
  EXPECT_TRUE(ExitedWith(second.WaitForExit(milliseconds(5000)), 0)) << second.Output();
  EXPECT_TRUE(next.WaitForOutput(" after-crash\n", milliseconds(3000)));
}

TEST_F(SingleInstance, AnUnresponsivePrimaryMakesSendFailWithinItsTimeout) {
  StartPrimary({"stall"});
  // Start-up time-out 3000 ms, message time-out 500 ms: only the message waits; the start notice
  // shares its connection and adds no wait of its own.
  ChildProcess& second = Start({"hello", "500", "3000"});
  // The stalled primary sleeps for 30 s without running its event loop, so the send must give up
  // and exit with 3.
  EXPECT_TRUE(ExitedWith(second.WaitForExit(milliseconds(10000)), 3)) << second.Output();
  const std::string out = second.Output();
  const std::size_t at = out.find("elapsed ");
  ASSERT_NE(at, std::string::npos) << out;
  // The +8 skips "elapsed ". Taking at least 500 ms shows the message timeout was used. Staying
  // under 2000 ms shows the 3000 ms start-up timeout was not added on top.
  const long elapsed_ms = std::stol(out.substr(at + 8));
  EXPECT_GE(elapsed_ms, 500);
  EXPECT_LT(elapsed_ms, 2000);
}

TEST_F(SingleInstance, OversizedMessageIsRefused) {
  StartPrimary();
  ChildProcess& second = Start({"big"});
  // The probe sends kMaxMessageBytes + 1 bytes, and the refusal shows as exit code 3.
  EXPECT_TRUE(ExitedWith(second.WaitForExit(milliseconds(5000)), 3));
}

TEST_F(SingleInstance, RuntimeFolderIsPrivate) {
  StartPrimary();
  struct stat st {};
  const std::string dir = folder_ + "/root/singleapp-" + std::to_string(::getuid());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Every group and other permission bit (mask 0077) must be clear.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
