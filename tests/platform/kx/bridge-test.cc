/*
 * Tests the bridge that BridgeFixture brings up. They cover refusing a second InitBridge, round
 * trips through app info and the value store, loading modules by name from one folder only, and
 * routing call replies and signal-bus deliveries through an optional poster. The module tests load
 * test modules built beside the test program, then call their "echo" command through CD.
 * QueuePoster stands in for a GUI thread: tasks posted to it wait in a queue until the test thread
 * runs them. The last tests check the StringUtil name, text and password transforms.
 */
#include <gmock/gmock.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/kx/kx.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

// The test modules are built into modules/ beside this test program.
std::string ModuleFolder() { return kx::ProgramFolder() + "/modules"; }

using Bridge = BridgeFixture;

// A second InitBridge while one is up returns false. UninitBridge on a bridge that is already down
// does nothing, and CD stays null until the next InitBridge.
TEST_F(Bridge, InitTwiceIsRefusedAndUninitTwiceIsHarmless) {
  EXPECT_FALSE(kx::InitBridge(0, nullptr));
  kx::UninitBridge();
  kx::UninitBridge();
  EXPECT_EQ(CD, nullptr);
  // The bridge is brought back so TearDown has one to shut down.
  ASSERT_TRUE(kx::InitBridge(0, nullptr));
}

// get with a default falls back to that default for a key never set, as the empty default for
// "name" shows.
TEST_F(Bridge, AppInfoGettersReturnWhatWasSet) {
  CD->appInfo->setVersion("1.1.0");
  CD->appInfo->setProductName("XoExtendScreen");
  CD->appInfo->set("product_type", kx::Value(21000), 0);
  CD->appInfo->set("release", kx::Value(true), 0);
  EXPECT_EQ(CD->appInfo->version(), "1.1.0");
  EXPECT_EQ(CD->appInfo->productName(), "XoExtendScreen");
  EXPECT_EQ(CD->appInfo->get("product_type", kx::Value(0), 0).toInt(), 21000);
  EXPECT_TRUE(CD->appInfo->get("release").toBool());
  EXPECT_EQ(CD->appInfo->get("name", kx::Value(""), 0).toStdString(), "");
}

// The store starts empty because the fixture makes a fresh bridge for each test.
TEST_F(Bridge, ValueStoreKeepsValuesForTheRun) {
  EXPECT_EQ(CD->valueStore->get("android_download_url", kx::Value("")).toStdString(), "");
  CD->valueStore->set("android_download_url", kx::Value("https://a.invalid/x"));
  EXPECT_EQ(CD->valueStore->get("android_download_url").toStdString(), "https://a.invalid/x");
}

// One row of the module table: the test's name, the file name given to LoadModulesFrom, and
// whether loading should succeed.
struct ModuleCase {
  const char* name;
  const char* module;
  bool loads;
};

// Makes gtest print the case name instead of raw bytes when a case fails.
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

class ModuleLoad : public BridgeFixture, public ::testing::WithParamInterface<ModuleCase> {};

// The echo call gives a true result only when a module answers it, so its result must follow the
// load result.
TEST_P(ModuleLoad, LoadsOnlyARealModuleWithItsEntry) {
  const char* names[] = {GetParam().module};
  EXPECT_EQ(kx::LoadModulesFrom(ModuleFolder(), names, 1, true), GetParam().loads);
  const kx::Value result = CD->call("echo", 1, kx::Value(5));
  EXPECT_EQ(result.toBool(), GetParam().loads);
}

// The rows are a real module under either suffix, a missing file, a file with no entry, and a
// module whose start fails. The rest are names with a relative or absolute path part, and an empty
// name; all of these must be refused even where the named file exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleLoad,
    ::testing::Values(ModuleCase{"Good", "testmod_good.dll", true},
                      ModuleCase{"GoodSoName", "testmod_good.so", true},
                      ModuleCase{"MissingFile", "testmod_absent.dll", false},
                      ModuleCase{"MissingEntry", "testmod_noentry.dll", false},
                      ModuleCase{"StartFails", "testmod_failing.dll", false},
                      ModuleCase{"PathRefused", "../modules/testmod_good.dll", false},
                      ModuleCase{"AbsolutePathRefused", "/tmp/testmod_good.dll", false},
                      ModuleCase{"Empty", "", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Bridge, ProgramFolderIsTheOnlyPlaceModulesComeFrom) {
  // The test program's folder holds no modules: the name alone never finds the test module.
  const char* names[] = {"testmod_good.dll"};
  // LoadModules takes no folder argument. Its failure here shows that the bare name is not looked
  // up in modules/ below the program folder.
  EXPECT_FALSE(kx::LoadModules(names, 1, false));
  EXPECT_FALSE(kx::ProgramFolder().empty());
}

// With no poster set, the reply callback runs before call returns, so replies holds exactly one
// entry right after the call. The echo reply is a map of the command number and the value that was
// sent.
TEST_F(Bridge, CallRepliesReachTheCallbackWithTheModulesMap) {
  const char* names[] = {"testmod_good.dll"};
  ASSERT_TRUE(kx::LoadModulesFrom(ModuleFolder(), names, 1, true));
  std::vector<kx::Value> replies;
  CD->call("echo", 7, kx::Value("text"), [&](const kx::Value& reply) { replies.push_back(reply); });
  ASSERT_EQ(replies.size(), 1u);
  const kx::ValueMap map = replies[0].toMap();
  EXPECT_EQ(map.value("command").toInt(), 7);
  EXPECT_EQ(map.value("value").toStdString(), "text");
  // An empty callback is allowed.
  EXPECT_TRUE(CD->call("echo", 1, kx::Value()).toBool());
  // A command that no module answers returns a null value.
  EXPECT_TRUE(CD->call("nobody", 1, kx::Value()).isNull());
}

// A poster that queues tasks for one "GUI" thread, as the Qt program's does.
class QueuePoster {
 public:
  // Appends the task under the lock, then wakes any RunOne that is waiting.
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_all();
  }
  // Waits up to the timeout for a task and returns false if none came. Otherwise it runs exactly
  // one task, after unlocking, so a task that calls Post cannot deadlock on the mutex.
  bool RunOne(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !tasks_.empty(); })) return false;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// Once a poster is set, the reply is handed to it instead of being run. ran_on still holding the
// default id proves the callback has not run yet; it then runs on the test thread when RunOne
// drains the queue.
TEST_F(Bridge, RepliesFromModuleThreadsGoThroughThePoster) {
  const char* names[] = {"testmod_good.dll"};
  ASSERT_TRUE(kx::LoadModulesFrom(ModuleFolder(), names, 1, true));
  QueuePoster poster;
  CD->setPoster([&poster](std::function<void()> task) { poster.Post(std::move(task)); });
  std::thread::id ran_on;
  CD->call("echo", 2, kx::Value(), [&](const kx::Value&) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::thread::id());  // queued, not run on the module's thread
  ASSERT_TRUE(poster.RunOne(std::chrono::seconds(5)));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Clearing the poster keeps the bridge from posting to a QueuePoster that is about to be
  // destroyed.
  CD->setPoster(nullptr);
}

TEST_F(Bridge, SignalBusDeliversToCurrentSubscribersOnly) {
  std::vector<std::string> seen;
  // An id of -1 asks for a new subscription; raise returns how many subscribers received the
  // signal.
  const int first = CD->signalBus->subscribe(
      "vipstate_sig", [&](const kx::Value& data, const kx::ReplyFunction&) {
        seen.push_back("a:" + data.toStdString());
      }, -1);
  EXPECT_GE(first, 1);
  EXPECT_EQ(CD->signalBus->raise("vipstate_sig", kx::Value("{}")), 1);
  EXPECT_EQ(CD->signalBus->raise("other", kx::Value("x")), 0);
  // Subscribing again with the previous id replaces the handler.
  const int second = CD->signalBus->subscribe(
      "vipstate_sig", [&](const kx::Value& data, const kx::ReplyFunction& reply) {
        seen.push_back("b:" + data.toStdString());
        reply(kx::Value(1));
      }, first);
  // The replacement gets a fresh id, and only that id removes it. So "a:" appears once, "b:2"
  // once, and the raise after unsubscribe reaches nobody.
  EXPECT_NE(second, first);
  CD->signalBus->raise("vipstate_sig", kx::Value("2"));
  CD->signalBus->unsubscribe(second);
  CD->signalBus->raise("vipstate_sig", kx::Value("3"));
  EXPECT_THAT(seen, ::testing::ElementsAre("a:{}", "b:2"));
}

// With a poster set, raise only queues the delivery. Unsubscribing before the queued task runs
// turns that task into a no-op, so calls stays 0 even though RunOne finds and runs it.
TEST_F(Bridge, UnsubscribeBeforeAQueuedDeliveryRunsSuppressesIt) {
  QueuePoster poster;
  CD->setPoster([&poster](std::function<void()> task) { poster.Post(std::move(task)); });
  int calls = 0;
  const int id = CD->signalBus->subscribe(
      "vipstate_sig", [&](const kx::Value&, const kx::ReplyFunction&) { ++calls; }, -1);
  CD->signalBus->raise("vipstate_sig", kx::Value());
  CD->signalBus->unsubscribe(id);
  ASSERT_TRUE(poster.RunOne(std::chrono::seconds(1)));
  EXPECT_EQ(calls, 0);
  CD->setPoster(nullptr);
}

struct NameCase {
  std::string in;
  std::string out;
};

// transformName drops control characters, replaces an empty name with a default, and cuts the name
// to at most 63 bytes without splitting a UTF-8 character. For example, 62 ASCII bytes plus one
// three-byte character would make 65 bytes, so the whole character is dropped.
TEST(StringUtil, TransformNameGivesAValidServiceName) {
  const std::vector<NameCase> cases = {
      {"XOES[pc-01]", "XOES[pc-01]"},
      {"", "XoExtendScreen"},
      {"a\tb\nc", "abc"},
      {std::string(70, 'x'), std::string(63, 'x')},
      // 21 three-byte characters = 63 bytes fit; a 22nd is not split.
      {[] { std::string s; for (int i = 0; i < 22; ++i) s += "名"; return s; }(),
       [] { std::string s; for (int i = 0; i < 21; ++i) s += "名"; return s; }()},
      {std::string(62, 'x') + "名", std::string(62, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(kx::StringUtil::transformName(c.in), c.out) << c.in;
}

// Only text starting with "b64:" is decoded; other text passes through unchanged. Marked text that
// fails to decode is returned as given, marker included.
TEST(StringUtil, TransformTextDecodesMarkedBase64Only) {
  EXPECT_EQ(kx::StringUtil::transformText("{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(kx::StringUtil::transformText("b64:eyJhIjoxfQ=="), "{\"a\":1}");
  EXPECT_EQ(kx::StringUtil::transformText("b64:YWI="), "ab");
  EXPECT_EQ(kx::StringUtil::transformText("b64:!!"), "b64:!!");
}

// Even the empty password maps to a fixed digest, never to an empty string.
TEST(StringUtil, TransformPasswordNeverReturnsTheClearText) {
  const std::string out = kx::StringUtil::transformPassword("secret");
  EXPECT_EQ(out, "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
  EXPECT_EQ(kx::StringUtil::transformPassword(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
