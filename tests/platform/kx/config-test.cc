/*
 * Tests the settings store behind CD->config. Values written by set are visible at once, are saved
 * to settings.json in the fixture's config folder, and survive a bridge restart or a new process;
 * the file and folder stay private to the user. Other tests damage the store on purpose and check
 * that it recovers. The damage is a leftover temporary file, unparsable content, a file where the
 * folder should be, a writer killed midway, or concurrent writers. The last group checks the
 * getBool, setBool and getString accessors against a table, including reads that store their
 * default.
 */
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/kx/interface.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

using ConfigStore = BridgeFixture;

// For a missing key, get returns an empty string and sets found to false; cstr turns a returned
// value into a C string for comparison.
TEST_F(ConfigStore, GetSeesSetAtOnceAndMissingKeysAreNotFound) {
  bool found = true;
  EXPECT_EQ(CD->config->get("device_name", &found), "");
  EXPECT_FALSE(found);
  EXPECT_TRUE(CD->config->set("device_name", "XOES[pc]"));
  const std::string text = CD->config->get("device_name", &found);
  EXPECT_TRUE(found);
  EXPECT_STREQ(kx::Config::cstr(text), "XOES[pc]");
}

// No flush comes before Restart, so UninitBridge itself must save pending values. The value mixes
// multibyte text, quotes and a newline to exercise escaping in the file.
TEST_F(ConfigStore, ValuesSurviveARestartWithoutExplicitFlush) {
  CD->config->set("device_name", "名字 with \"quotes\"\n");
  CD->config->setBool("broadcast_servre", false);
  Restart();
  bool found = false;
  EXPECT_EQ(CD->config->get("device_name", &found), "名字 with \"quotes\"\n");
  EXPECT_TRUE(found);
  EXPECT_FALSE(CD->config->getBool("broadcast_servre", true, false));
}

TEST_F(ConfigStore, ValuesSurviveARestartOfTheProcess) {
  // The forked child shares the fixture's environment, so it uses the same config folder. It
  // restarts its own copy of the bridge so its run begins from the file on disk.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child plays a whole program run: it sets a value and exits normally.
    kx::UninitBridge();
    kx::InitBridge(0, nullptr);
    CD->config->set("account", "from-child");
    kx::UninitBridge();
    // _exit skips the destructors the child inherited from the test program, so only its
    // UninitBridge saves the store.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The value can only be checked once the child has exited normally.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Restart();
  EXPECT_EQ(CD->config->get("account"), "from-child");
}

// Expects mode 0600 on the file and no group or other bits on the folder. The explicit flush is
// needed because set alone need not create the file.
TEST_F(ConfigStore, FileIsPrivateToTheUser) {
  CD->config->set("password", "x");
  ASSERT_TRUE(CD->config->flush());
  struct stat st {};
  ASSERT_EQ(stat(ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ConfigFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// Reading a key, even a missing one, must not create settings.json at shutdown.
TEST_F(ConfigStore, ARunThatWritesNothingLeavesNoFile) {
  CD->config->get("broadcast_servre");
  Restart();
  struct stat st {};
  EXPECT_NE(stat(ConfigFile().c_str(), &st), 0);
}

// A leftover file named after the store with a ".tmp." suffix is what an interrupted write leaves.
// At the next init the store loads the last complete settings.json and deletes the leftover.
TEST_F(ConfigStore, LeftoverTemporaryFileIsIgnoredAndRemoved) {
  CD->config->set("device_name", "old");
  ASSERT_TRUE(CD->config->flush());
  kx::UninitBridge();
  // What a write cut short by a crash leaves: a half temporary file beside the store.
  const std::string leftover = ConfigFile() + ".tmp.12345";
  { std::ofstream(leftover) << "{ \"device_name\": \"ne"; }
  ASSERT_TRUE(kx::InitBridge(0, nullptr));
  EXPECT_EQ(CD->config->get("device_name"), "old");
  struct stat st {};
  EXPECT_NE(stat(leftover.c_str(), &st), 0);
}

// Unparsable content is renamed, byte for byte, to settings.json.bad, and the store starts with no
// keys instead of failing to initialise.
TEST_F(ConfigStore, UnreadableFileIsSetAsideAndTheStoreStartsEmpty) {
  kx::UninitBridge();
  std::filesystem::create_directories(ConfigFolder());
  { std::ofstream(ConfigFile()) << "{ not json"; }
  ASSERT_TRUE(kx::InitBridge(0, nullptr));
  bool found = true;
  CD->config->get("device_name", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(ReadFile(ConfigFile() + ".bad"), "{ not json");
}

// The store is read while the bridge is being made, before anything can log through CD: the
// user must still learn that the settings were set aside, on standard error and in the log file.
TEST_F(ConfigStore, SettingFileAsideIsReportedOnStandardErrorAndInTheLog) {
  kx::UninitBridge();
  std::filesystem::create_directories(ConfigFolder());
  { std::ofstream(ConfigFile()) << "[1, 2"; }
  // Level 3 lets error lines reach standard error for this one init. The fixture's level is
  // restored right after the capture.
  setenv("XO_LOG_STDERR_LEVEL", "3", 1);
  testing::internal::CaptureStderr();
  const bool initialised = kx::InitBridge(0, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  setenv("XO_LOG_STDERR_LEVEL", "0", 1);
  ASSERT_TRUE(initialised);
  // The line must carry the error level, the kx tag and the base name of the source file that
  // reported it.
  const std::string expected = "[E][kx] config.cc";
  const std::string moved = "unreadable";
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_NE(err.find(moved), std::string::npos) << err;
  EXPECT_NE(err.find(ConfigFile() + ".bad"), std::string::npos) << err;
  // The same message must also be in the log file, even though it was produced before CD existed.
  const std::string log = ReadFile(CD->logger->logFile());
  EXPECT_NE(log.find(moved), std::string::npos) << log;
}

// A regular file in place of the config folder makes flush fail while the value stays in memory.
// Once that file is removed, the next flush writes the value, and Restart confirms it was saved.
TEST_F(ConfigStore, FailedWriteIsReportedAndRetriedByTheNextFlush) {
  kx::UninitBridge();
  { std::ofstream(ConfigFolder()) << "a file where the folder should be"; }
  ASSERT_TRUE(kx::InitBridge(0, nullptr));
  CD->config->set("device_name", "kept");
  EXPECT_FALSE(CD->config->flush());
  EXPECT_EQ(CD->config->get("device_name"), "kept");
  std::filesystem::remove(ConfigFolder());
  EXPECT_TRUE(CD->config->flush());
  Restart();
  EXPECT_EQ(CD->config->get("device_name"), "kept");
}

// Kills a writer at random moments while it rewrites the store: the file must always hold one
// complete version.
TEST_F(ConfigStore, CrashDuringWritesKeepsACompleteFile) {
  CD->config->set("counter", "0");
  ASSERT_TRUE(CD->config->flush());
  // Each round waits 20 ms plus 7 ms per round before the kill, that is 20, 27, 34, 41 and 48 ms,
  // so the kills land at different points of a write.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed. Each pass sets a counter and 4 KiB of padding ending
      // in the same number, so a file mixing two versions would show a mismatch.
      std::string big(4096, 'x');
      for (long i = 1;; ++i) {
        CD->config->set("counter", std::to_string(i));
        CD->config->set("padding", big + std::to_string(i));
        CD->config->flush();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 7));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string text = ReadFile(ConfigFile());
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Wherever the kill landed, the file must parse as JSON and hold counter as a string.
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    ASSERT_TRUE(root["counter"].isString());
    // Only the version flushed before the first fork lacks padding; any later version must have
    // padding that ends with its own counter.
    if (root.isMember("padding")) {
      EXPECT_EQ(root["padding"].asString(), std::string(4096, 'x') + root["counter"].asString());
    }
  }
  // After the kills, the parent's own bridge still has to load the store.
  Restart();
  bool found = false;
  CD->config->get("counter", &found);
  EXPECT_TRUE(found);
}

// Four threads each write 200 distinct keys and flush every 50 writes, so set races against flush.
// Each thread's key 199 comes after its last flush at i = 150, so only the shutdown in Restart can
// have saved it.
TEST_F(ConfigStore, ConcurrentWritersAndFlushesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        CD->config->set("k" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
        if (i % 50 == 0) CD->config->flush();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Restart();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(CD->config->get("k" + std::to_string(t) + "_199"), "199");
  }
}

// ---- typed accessors ----

struct BoolCase {
  // One row of the getBool table; write_default is the third argument passed to getBool.
  const char* name;
  const char* stored;  // null: key missing
  bool def;
  bool write_default;
  bool expected;
  const char* stored_after;  // null: key still missing
};

void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.name; }

class GetBool : public BridgeFixture, public ::testing::WithParamInterface<BoolCase> {};

// Sets the key only when stored is given, calls getBool, then reads back the raw text to see what
// getBool left in the store.
TEST_P(GetBool, ReadsAndWritesBackAsTheTableSays) {
  const BoolCase& c = GetParam();
  if (c.stored != nullptr) CD->config->set("key", c.stored);
  EXPECT_EQ(CD->config->getBool("key", c.def, c.write_default), c.expected);
  bool found = false;
  const std::string after = CD->config->get("key", &found);
  if (c.stored_after == nullptr) {
    EXPECT_FALSE(found);
  } else {
    EXPECT_TRUE(found);
    EXPECT_EQ(after, c.stored_after);
  }
}

// Rows: a missing key is stored as "1" or "0" only when write-back is asked for. Stored "1" and
// "0" read as true and false. Any other text, such as "yes" or "2", returns the default and is
// left as it was.
INSTANTIATE_TEST_SUITE_P(Cases, GetBool,
                         ::testing::Values(
                             // First start: "broadcast_servre" is stored as "1" by the read itself.
                             BoolCase{"MissingWithWriteBack", nullptr, true, true, true, "1"},
                             BoolCase{"MissingWithoutWriteBack", nullptr, true, false, true,
                                      nullptr},
                             BoolCase{"MissingFalseWriteBack", nullptr, false, true, false, "0"},
                             BoolCase{"StoredOne", "1", false, false, true, "1"},
                             BoolCase{"StoredZero", "0", true, true, false, "0"},
                             BoolCase{"GarbageKeepsDefault", "yes", true, false, true, "yes"},
                             BoolCase{"OtherNumberKeepsDefault", "2", false, false, false, "2"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// setBool writes "1" for true and "0" for false, the same text that getBool parses.
TEST_F(ConfigStore, SetBoolStoresOneAndZero) {
  EXPECT_TRUE(CD->config->setBool("device_invalid", true));
  EXPECT_EQ(CD->config->get("device_invalid"), "1");
  EXPECT_TRUE(CD->config->getBool("device_invalid", false, false));
  CD->config->setBool("device_invalid", false);
  EXPECT_EQ(CD->config->get("device_invalid"), "0");
}

// Unlike get, getString stores the default when the key is missing. setString accepts a C string,
// a std::string or a null pointer; null stores an empty string. getString then returns that empty
// string rather than its default, because the key exists.
TEST_F(ConfigStore, GetStringStoresTheDefaultOfAMissingKey) {
  EXPECT_EQ(CD->config->getString("keyauto", "0"), "0");
  bool found = false;
  EXPECT_EQ(CD->config->get("keyauto", &found), "0");
  EXPECT_TRUE(found);
  CD->config->setString("account", "someone");
  EXPECT_EQ(CD->config->getString("account", ""), "someone");
  CD->config->setString("account", std::string("from string"));
  EXPECT_EQ(CD->config->getString("account", ""), "from string");
  CD->config->setString("account", static_cast<const char*>(nullptr));
  EXPECT_EQ(CD->config->getString("account", "x"), "");
}

}  // namespace
