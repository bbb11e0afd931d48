// The fuzz targets' temporary folder goes with the fuzzer however the fuzzer ends: at the end of
// its run, by a finding (an abort, which runs no exit handlers), by a Ctrl-C or a kill -9 of its
// process group, or a kill -9 of the fuzzer alone.
#include "fuzz/temporary-folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class End { kExit, kAbort, kGroupInterrupt, kGroupKill, kKill };

struct Case {
  const char* name;
  End end;
};

// A fuzzer in a process group of its own (as a terminal starts one) that makes its folder, puts a
// file in it, says the folder's name on `report`, and ends as `end` says once `go` has a byte (the
// test's signal ends it for the last three).
pid_t StartFuzzer(End end, int report, int go) {
  const pid_t child = fork();
  if (child != 0) return child;
  setpgid(0, 0);
  const std::string folder = xo_fuzz::TemporaryFolder("test");
  std::ofstream(folder + "/corpus-unit") << "input";
  const std::string line = folder + "\n";
  if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  char byte = 0;
  if (read(go, &byte, 1) != 1) _exit(3);
  if (end == End::kExit) std::exit(0);
  if (end == End::kAbort) std::abort();
  for (;;) pause();
}

bool WaitGone(const std::string& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(folder)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(TemporaryFolderTest, GoesWithTheProcessHoweverItEnds) {
  const std::vector<Case> cases = {
      {"the end of the run", End::kExit},
      {"a finding (abort)", End::kAbort},
      {"a Ctrl-C at the terminal (SIGINT to the process group)", End::kGroupInterrupt},
      {"a kill -9 of the process group", End::kGroupKill},
      {"a kill -9 of the fuzzer alone", End::kKill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int report[2];
    int go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t fuzzer = StartFuzzer(c.end, report[1], go[0]);
    ASSERT_GT(fuzzer, 0);
    close(report[1]);
    close(go[0]);
    std::string folder;
    char byte = 0;
    while (read(report[0], &byte, 1) == 1 && byte != '\n') folder.push_back(byte);
    close(report[0]);
    ASSERT_EQ(folder.rfind("/tmp/xo-fuzz-test-", 0), 0u) << folder;
    EXPECT_TRUE(fs::exists(folder + "/corpus-unit"));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    if (c.end == End::kGroupInterrupt) kill(-fuzzer, SIGINT);
    if (c.end == End::kGroupKill) kill(-fuzzer, SIGKILL);
    if (c.end == End::kKill) kill(fuzzer, SIGKILL);
    ASSERT_EQ(waitpid(fuzzer, nullptr, 0), fuzzer);
    EXPECT_TRUE(WaitGone(folder)) << folder << " is left behind";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

}  // namespace
