// Loads the built service module from the program folder, as the program does, inside a Qt
// application (offscreen), and drives its commands against the stand-in web service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kx/kx.h"
#include "platform/kxportal/portal-commands.h"
#include "tests/platform/kx/bridge-fixture.h"
#include "tests/platform/kxportal/url-catcher.h"
#include "tests/support/qt-pump/qt-pump.h"
#include "tests/support/webstub/web-stub.h"

namespace {

// Upper bound for each wait, in milliseconds; WaitFor returns as soon as its condition holds, so
// the full time passes only on failure.
constexpr int kDeadlineMs = 10000;

// Runs the GUI thread's events until done() or the deadline.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = kDeadlineMs) {
  // Tests also pass a condition that is never true, which simply runs events for a fixed time so
  // that any stray reply can arrive.
  return qt_pump::PumpUntil(done, timeout_ms);
}

// Every reply with the thread it arrived on.
struct Replies {
  // Each reply's map, in arrival order; on_gui_thread holds the matching entry at the same index.
  std::vector<kx::ValueMap> maps;
  std::vector<bool> on_gui_thread;
  // The returned callback captures this, so the Replies must outlive every reply that can still
  // arrive; the tests keep it alive until their waits end.
  kx::ReplyFunction Callback() {
    return [this](const kx::Value& reply) {
      maps.push_back(reply.toMap());
      // Compares the calling thread with the application's thread to record where the reply was
      // delivered.
      on_gui_thread.push_back(QThread::currentThread() == qApp->thread());
    };
  }
  size_t size() const { return maps.size(); }
};

// Parses text as JSON and returns its object; invalid JSON or a non-object gives an empty object.
QJsonObject ParseObject(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

class PortalModule : public BridgeFixture {
 protected:
  // Stops early when the bridge setup has already failed, since loading needs a bridge; otherwise
  // each test starts with the portal module loaded.
  void SetUp() override {
    BridgeFixture::SetUp();
    if (HasFailure()) return;
    ASSERT_TRUE(Load());
  }
  std::string AppFolder() const {
    // The program folder comes from XO_APP_DIR; when it is unset, the path is empty.
    const char* dir = getenv("XO_APP_DIR");
    return dir != nullptr ? dir : "";
  }
  bool Load() {
    const char* names[] = {kxportal::kPortalModuleName};
    // Loads just the portal module, by name, from the program folder and reports whether that
    // succeeded.
    return kx::LoadModulesFrom(AppFolder(), names, 1, true);
  }
  // Sends command and value to the portal target through the bridge; reply, when given, receives
  // the answers that come later.
  kx::Value Call(int command, const kx::Value& value, kx::ReplyFunction reply = nullptr) {
    return CD->call(kxportal::kPortalTarget, command, value, std::move(reply));
  }
  // Starts the stand-in web service (only the tests that talk to it pay for its start).
  void UseStub() {
    // The host set in appInfo is where the module sends its web requests, so it is pointed at the
    // stub's API base.
    stub_holder_ = std::make_unique<webstub::WebStub>();
    ASSERT_TRUE(stub_holder_->running());
    CD->appInfo->set("host", kx::Value(stub_holder_->api_base()), 0);
  }
  // Mouse events as the window system would deliver them to the window.
  static void Mouse(QWidget* window, QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
    // Press and release name the left button as the one that changed; a move names none, and
    // buttons gives what is held.
    QMouseEvent event(type, local, window->mapToGlobal(local),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(window, &event);
  }
  // Press at from, move by delta, release; returns how far the window moved.
  static QPoint Drag(QWidget* window, QPoint from, QPoint delta) {
    // The position taken before the drag makes the result the window's total move, (0, 0) when
    // nothing moved.
    const QPoint before = window->pos();
    Mouse(window, QEvent::MouseButtonPress, from, Qt::LeftButton);
    // After a move the same global point lies elsewhere in the window: map from global.
    const QPoint global_target = window->mapToGlobal(from) + delta;
    QMouseEvent move(QEvent::MouseMove, window->mapFromGlobal(global_target), global_target,
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    // The release goes to where the cursor now sits in the moved window, again mapped from the
    // global point.
    Mouse(window, QEvent::MouseButtonRelease, window->mapFromGlobal(global_target), Qt::NoButton);
    // A visible window's new position may come back from the window system later.
    WaitFor([&] { return window->pos() != before; }, 200);
    // When the window does not move, the 200 ms wait runs out unchanged and the result is (0, 0).
    return window->pos() - before;
  }

  webstub::WebStub& stub() { return *stub_holder_; }

  // Created only by UseStub, so stub() must not be called in a test that has not called UseStub.
  std::unique_ptr<webstub::WebStub> stub_holder_;
};

TEST_F(PortalModule, AnswersItsTargetAndNothingElse) {
  // A pointer that is no widget of this process is refused, not used.
  int not_a_window = 0;
  // Both a pointer that is not a widget and a null pointer make frame setup answer false.
  EXPECT_FALSE(Call(kxportal::kPortalCmdFrameSetup, kx::Value(&not_a_window)).toBool());
  EXPECT_FALSE(Call(kxportal::kPortalCmdFrameSetup, kx::Value(nullptr)).toBool());
  QWidget window;
  EXPECT_TRUE(
      Call(kxportal::kPortalCmdFrameSetup, kx::Value(static_cast<void*>(&window))).toBool());
  bool replied = false;
  // An unknown command returns a null Value and never calls its reply; the 50 ms pump below gives
  // a stray reply time to show up.
  EXPECT_TRUE(Call(9999, kx::Value(), [&](const kx::Value&) { replied = true; }).isNull());
  WaitFor([] { return false; }, 50);
  EXPECT_FALSE(replied);
}

TEST_F(PortalModule, StopsWithTheBridgeAndLoadsAgain) {
  // After Restart the module's target no longer answers, so the call returns null until the module
  // is loaded again.
  Restart();
  // Released with the bridge: its target is gone until it is loaded again.
  QWidget window;
  EXPECT_TRUE(
      Call(kxportal::kPortalCmdFrameSetup, kx::Value(static_cast<void*>(&window))).isNull());
  ASSERT_TRUE(Load());
  EXPECT_TRUE(
      Call(kxportal::kPortalCmdFrameSetup, kx::Value(static_cast<void*>(&window))).toBool());
}

TEST(PortalModuleFolder, IsNotFoundOutsideTheGivenFolder) {
  TempFolder folder;
  // Points the config and data folders into the temporary folder before starting a bridge without
  // the fixture.
  setenv("XO_CONFIG_DIR", (folder.path() + "/config").c_str(), 1);
  setenv("XO_DATA_DIR", (folder.path() + "/data").c_str(), 1);
  ASSERT_TRUE(kx::InitBridge(0, nullptr));
  const char* names[] = {kxportal::kPortalModuleName};
  // That folder holds no module, so loading fails and the portal target stays unregistered,
  // answering null.
  EXPECT_FALSE(kx::LoadModulesFrom(folder.path(), names, 1, true));
  EXPECT_TRUE(
      CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdFrameSetup, kx::Value()).isNull());
  // This test started the bridge itself, so it must release it too.
  kx::UninitBridge();
}

// Command 100: the window moves when dragged inside its header, not from a header button, not
// below the header; a window without a header height does not move.
TEST_F(PortalModule, FrameSetupMakesTheHeaderDragTheWindow) {
  QDialog window(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
  window.setFixedSize(300, 200);
  auto* close = new QPushButton(&window);
  close->setGeometry(270, 5, 24, 24);
  // The module reads these properties. The button listed in header_btns does not start a drag, and
  // with header_height 40 the rows 0 to 39 form the header.
  window.setProperty("header_btns", QVariantList{QVariant::fromValue<QObject*>(close)});
  window.setProperty("header_visible", false);
  window.setProperty("header_height", 40);
  window.move(100, 100);
  window.show();
  // Waits until the window is exposed, so that mapToGlobal and moves act on a shown window.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(
      Call(kxportal::kPortalCmdFrameSetup, kx::Value(static_cast<void*>(&window))).toBool());
  // A second frame setup of the same window adds nothing.
  ASSERT_TRUE(
      Call(kxportal::kPortalCmdFrameSetup, kx::Value(static_cast<void*>(&window))).toBool());

  struct Case {
    const char* where;
    QPoint from;
    QPoint moved;
  };
  // Each case drags by (50, 30). Only presses inside the header and outside its button move the
  // window by that amount. (150, 39) is the header's last row; (20, 40) is the first row below it.
  const Case cases[] = {
      {"header", {20, 20}, {50, 30}},
      {"header, last row", {150, 39}, {50, 30}},
      {"header button", {280, 15}, {0, 0}},
      {"below the header", {20, 40}, {0, 0}},
  };
  // Prints a small table of where each press landed and how far the window moved.
  std::printf("%-18s | %s\n", "pressed in", "moved by");
  for (const Case& c : cases) {
    const QPoint moved = Drag(&window, c.from, {50, 30});
    std::printf("%-18s | %d, %d\n", c.where, moved.x(), moved.y());
    EXPECT_EQ(moved, c.moved) << c.where;
  }

  // The module stops: its filter leaves the window, which no longer moves.
  Restart();
  EXPECT_EQ(Drag(&window, {20, 20}, {50, 30}), QPoint(0, 0));
}

TEST_F(PortalModule, WebConfigsReplyOnTheGuiThreadFromAnyThread) {
  UseStub();
  Replies from_gui;
  // One call is made from the GUI thread and one from a worker thread; both replies must still be
  // delivered on the GUI thread.
  Call(kxportal::kPortalCmdWebConfigs, kx::Value(), from_gui.Callback());
  Replies from_worker;
  std::thread worker(
      [&] { Call(kxportal::kPortalCmdWebConfigs, kx::Value(), from_worker.Callback()); });
  worker.join();
  // The worker has already ended, so its reply can only come through the GUI event loop pumped
  // here.
  ASSERT_TRUE(WaitFor([&] { return from_gui.size() == 1 && from_worker.size() == 1; }));
  for (Replies* replies : {&from_gui, &from_worker}) {
    EXPECT_TRUE(replies->on_gui_thread[0]);
    const kx::ValueMap& map = replies->maps[0];
    // toInt(-99) keeps a missing errcode from looking like success.
    EXPECT_EQ(map.value("errcode").toInt(-99), 0);
    const QJsonObject result = ParseObject(map.value("result").toStdString());
    const std::string configs = result.value(QLatin1String("configs")).toString().toStdString();
    // The configs field is text that must go through transformText before it parses as JSON; the
    // QR URLs inside must point at the stub.
    const QJsonObject plain = ParseObject(kx::StringUtil::transformText(configs));
    EXPECT_EQ(plain.value(QLatin1String("android_qrcode_url")).toString().toStdString(),
              stub().base_url() + "/m/android");
    EXPECT_EQ(plain.value(QLatin1String("ios_qrcode_url")).toString().toStdString(),
              stub().base_url() + "/m/ios");
  }
  WaitFor([] { return false; }, 100);
  EXPECT_EQ(from_gui.size(), 1u);  // exactly one reply each

  // With the program's poster installed (replies queued to the GUI thread) the same holds.
  CD->setPoster([](std::function<void()> task) {
    // The poster queues each task on the application object, so it runs later in the GUI thread's
    // event loop.
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
  });
  Replies posted;
  std::thread poster_worker(
      [&] { Call(kxportal::kPortalCmdWebConfigs, kx::Value(), posted.Callback()); });
  poster_worker.join();
  ASSERT_TRUE(WaitFor([&] { return posted.size() == 1; }));
  EXPECT_TRUE(posted.on_gui_thread[0]);
  EXPECT_EQ(posted.maps[0].value("errcode").toInt(-99), 0);
  // Clears the poster so it does not outlive this test.
  CD->setPoster(nullptr);
}

TEST_F(PortalModule, WebConfigsFailuresAreRepliedOnce) {
  UseStub();
  struct Case {
    const char* mode;
    int errcode;
  };
  // Each stub answer paired with its expected errcode. Unusable bodies give the bad-reply code,
  // and the web's own code 5001 is passed through. Transport failures, including an oversized body
  // and a redirect to a file, give the network code.
  const Case cases[] = {
      {"malformed", kxportal::kPortalErrBadReply}, {"notobject", kxportal::kPortalErrBadReply},
      {"empty", kxportal::kPortalErrBadReply},     {"errcode", 5001},
      {"error500", kxportal::kPortalErrNetwork},   {"truncated", kxportal::kPortalErrNetwork},
      {"huge", kxportal::kPortalErrNetwork},       {"redirect-file", kxportal::kPortalErrNetwork},
  };
  std::printf("%-14s | %-7s | %s\n", "web answer", "errcode", "errmsg");
  for (const Case& c : cases) {
    ASSERT_TRUE(stub().SetMode("/goapi/webConfigs", c.mode));
    Replies replies;
    Call(kxportal::kPortalCmdWebConfigs, kx::Value(), replies.Callback());
    ASSERT_TRUE(WaitFor([&] { return replies.size() == 1; })) << c.mode;
    EXPECT_TRUE(replies.on_gui_thread[0]);
    EXPECT_EQ(replies.maps[0].value("errcode").toInt(-99), c.errcode) << c.mode;
    // No failure carries a result.
    EXPECT_TRUE(replies.maps[0].value("result").toStdString().empty()) << c.mode;
    std::printf("%-14s | %-7d | %s\n", c.mode, replies.maps[0].value("errcode").toInt(),
                replies.maps[0].value("errmsg").toStdString().c_str());
  }
  // Nobody listening.
  CD->appInfo->set("host", kx::Value("http://127.0.0.1:1/goapi"), 0);
  // A refused connection also counts as a network failure, unlike the empty host below, which
  // gives the unavailable code.
  Replies refused;
  Call(kxportal::kPortalCmdWebConfigs, kx::Value(), refused.Callback());
  ASSERT_TRUE(WaitFor([&] { return refused.size() == 1; }));
  EXPECT_EQ(refused.maps[0].value("errcode").toInt(), kxportal::kPortalErrNetwork);
  // No API base at all.
  CD->appInfo->set("host", kx::Value(""), 0);
  Replies unset;
  Call(kxportal::kPortalCmdWebConfigs, kx::Value(), unset.Callback());
  ASSERT_TRUE(WaitFor([&] { return unset.size() == 1; }));
  EXPECT_EQ(unset.maps[0].value("errcode").toInt(), kxportal::kPortalErrUnavailable);
}

// A late reply (its window may be gone by then) is delivered once and on the GUI thread, the only
// thread where a caller's guard of its window can be checked; one that would arrive after the
// module stopped never comes.
TEST_F(PortalModule, LateRepliesAreHarmless) {
  UseStub();
  // Makes the stub hold its answer for 300 ms, so the reply is still outstanding when Call
  // returns.
  ASSERT_TRUE(stub().Control("{\"delay_ms\": 300}"));
  ASSERT_TRUE(stub().SetMode("/goapi/webConfigs", "slow"));
  Replies replies;
  Call(kxportal::kPortalCmdWebConfigs, kx::Value(), replies.Callback());
  EXPECT_EQ(replies.size(), 0u);  // the answer is still on its way
  ASSERT_TRUE(WaitFor([&] { return replies.size() == 1; }));
  EXPECT_TRUE(replies.on_gui_thread[0]);
  EXPECT_EQ(replies.maps[0].value("errcode").toInt(-99), 0);
  // Pumps past another delay to check that no second reply follows.
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(replies.size(), 1u);

  bool late = false;
  Call(kxportal::kPortalCmdWebConfigs, kx::Value(), [&](const kx::Value&) { late = true; });
  Restart();  // the module stops with its request outstanding
  // 800 ms covers the 300 ms delay with margin; a reply arriving in this time would set late.
  WaitFor([] { return false; }, 800);
  EXPECT_FALSE(late);
}

TEST_F(PortalModule, AppListOnlyFromTheApiBase) {
  UseStub();
  // Builds the command's JSON request, with the URL under net_url.
  const auto request = [](const std::string& url) {
    return QJsonDocument(QJsonObject{{QStringLiteral("net_url"), QString::fromStdString(url)}})
        .toJson()
        .toStdString();
  };
  Replies replies;
  Call(kxportal::kPortalCmdAppList, kx::Value(request(stub().api_base() + "/appPublicList")),
       replies.Callback());
  ASSERT_TRUE(WaitFor([&] { return replies.size() == 1; }));
  EXPECT_EQ(replies.maps[0].value("errcode").toInt(-99), 0);
  const QJsonArray apps = ParseObject(replies.maps[0].value("result").toStdString())
                              .value(QLatin1String("apps"))
                              .toArray();
  ASSERT_GE(apps.size(), 2);
  EXPECT_EQ(apps[0].toObject().value(QLatin1String("app_name")).toString(),
            QStringLiteral("XoExtendScreen"));

  // Each request here must get the bad-request code. They are another scheme, another host and
  // port, a path run directly onto the API base without a slash, and a value that is not JSON.
  for (const std::string& elsewhere :
       {std::string("file:///etc/passwd"), std::string("http://127.0.0.1:1/goapi/appPublicList"),
        stub().api_base() + "evil/appPublicList", std::string("not json")}) {
    Replies refused;
    Call(kxportal::kPortalCmdAppList,
         kx::Value(elsewhere == "not json" ? elsewhere : request(elsewhere)), refused.Callback());
    ASSERT_TRUE(WaitFor([&] { return refused.size() == 1; }));
    EXPECT_EQ(refused.maps[0].value("errcode").toInt(), kxportal::kPortalErrBadRequest)
        << elsewhere;
  }
  // The stub's request log is a JSON array of entries with a path. Only the one accepted request
  // may appear in it, so refused URLs are rejected before any fetch.
  const QJsonArray log =
      QJsonDocument::fromJson(QByteArray::fromStdString(stub().Requests())).array();
  int list_requests = 0;
  for (const QJsonValue& entry : log) {
    if (entry.toObject()
            .value(QLatin1String("path"))
            .toString()
            .contains(QLatin1String("appPublicList"))) {
      ++list_requests;
    }
  }
  EXPECT_EQ(list_requests, 1);
}

TEST_F(PortalModule, AccountLoginRaisesTheVipSignal) {
  UseStub();
  std::vector<std::string> vip_states;
  // Records the data of every VIP-state signal so the test can count them.
  CD->signalBus->subscribe(kxportal::kPortalSignalVipState,
                           [&](const kx::Value& data, const kx::ReplyFunction&) {
                             vip_states.push_back(data.toStdString());
                           });
  struct Case {
    const char* account;
    const char* password;
    int errcode;
  };
  // A good login, a wrong password (web code 1001) and a locked account (-10); only the first
  // should raise the signal.
  const Case cases[] = {
      {"user", "secret", 0},
      {"user", "wrong", 1001},
      {"locked", "secret", -10},
  };
  for (const Case& c : cases) {
    kx::ValueMap map;
    map["account"] = kx::Value(c.account);
    // The password is sent only after transformPassword has been applied to it.
    map["password"] = kx::Value(kx::StringUtil::transformPassword(c.password));
    Replies replies;
    Call(kxportal::kPortalCmdLoginByAccountPwd, kx::Value(map), replies.Callback());
    ASSERT_TRUE(WaitFor([&] { return replies.size() == 1; })) << c.account;
    EXPECT_TRUE(replies.on_gui_thread[0]);
    EXPECT_EQ(replies.maps[0].value("errcode").toInt(-99), c.errcode) << c.account;
  }
  ASSERT_TRUE(WaitFor([&] { return !vip_states.empty(); }));
  // Exactly one signal, from the one successful login; its data is the user JSON with the id and a
  // token.
  EXPECT_EQ(vip_states.size(), 1u);
  const QJsonObject user = ParseObject(vip_states[0]);
  EXPECT_EQ(user.value(QLatin1String("user_id")).toInt(), 10086);
  EXPECT_FALSE(user.value(QLatin1String("token")).toString().isEmpty());
  // The clear password never travels.
  EXPECT_EQ(stub().Requests().find("secret"), std::string::npos);

  kx::ValueMap empty;
  Replies refused;
  // A map without account and password is refused as a bad request.
  Call(kxportal::kPortalCmdLoginByAccountPwd, kx::Value(empty), refused.Callback());
  ASSERT_TRUE(WaitFor([&] { return refused.size() == 1; }));
  EXPECT_EQ(refused.maps[0].value("errcode").toInt(), kxportal::kPortalErrBadRequest);
}

TEST_F(PortalModule, QrLoginReportsEachStateThenTheCodeLogsIn) {
  UseStub();
  std::vector<std::string> vip_states;
  CD->signalBus->subscribe(kxportal::kPortalSignalVipState,
                           [&](const kx::Value& data, const kx::ReplyFunction&) {
                             vip_states.push_back(data.toStdString());
                           });
  Replies events;
  Call(kxportal::kPortalCmdQrCodeLogin, kx::Value(), events.Callback());
  // The stub's default script yields four events: the net event with the QR image URL, then scan
  // states 3, 0 and 2, the last one carrying the code.
  ASSERT_TRUE(WaitFor([&] { return events.size() == 4; }));
  WaitFor([] { return false; }, 300);  // the polling has ended: nothing more comes
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.maps[0].value("type").toStdString(), "net");
  EXPECT_EQ(events.maps[0].value("errcode").toInt(-99), 0);
  EXPECT_EQ(events.maps[0].value("wechat_qrcode").toStdString(),
            stub().base_url() + "/image/qrcode.png");
  const int states[] = {3, 0, 2};
  // Index 0 is the net event; entries 1 to 3 must be scan events, with the states in order.
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(events.on_gui_thread[static_cast<size_t>(i)]);
    EXPECT_EQ(events.maps[static_cast<size_t>(i)].value("type").toStdString(), "scan");
    EXPECT_EQ(events.maps[static_cast<size_t>(i)].value("state").toInt(-99), states[i - 1]);
  }
  const std::string wxcode = events.maps[3].value("wxcode").toStdString();
  EXPECT_EQ(wxcode, "good-code");

  Replies login;
  // The code from the last scan event logs in and raises one VIP signal; an unknown code gets web
  // error 1002.
  Call(kxportal::kPortalCmdLoginByWechatCode, kx::Value(wxcode), login.Callback());
  ASSERT_TRUE(WaitFor([&] { return login.size() == 1 && vip_states.size() == 1; }));
  EXPECT_EQ(login.maps[0].value("errcode").toInt(-99), 0);
  Replies bad;
  Call(kxportal::kPortalCmdLoginByWechatCode, kx::Value("stale"), bad.Callback());
  ASSERT_TRUE(WaitFor([&] { return bad.size() == 1; }));
  EXPECT_EQ(bad.maps[0].value("errcode").toInt(), 1002);
}

TEST_F(PortalModule, ANewQrLoginEndsTheOldOne) {
  UseStub();
  // Scripts four polling answers ending in state 4; the first login has at least two events before
  // the second one starts.
  ASSERT_TRUE(stub().Control("{\"qr_script\": [[3, \"\"], [0, \"\"], [0, \"\"], [4, \"\"]]}"));
  Replies first;
  Call(kxportal::kPortalCmdQrCodeLogin, kx::Value(), first.Callback());
  ASSERT_TRUE(WaitFor([&] { return first.size() >= 2; }));
  Replies second;
  Call(kxportal::kPortalCmdQrCodeLogin, kx::Value(), second.Callback());
  // The first login's count is taken when the second starts and must not grow afterwards, so
  // starting a login ends the earlier polling.
  const size_t first_count = first.size();
  // net, 3, 0, 4 (expired ends the polling).
  ASSERT_TRUE(WaitFor([&] { return second.size() == 4; }));
  EXPECT_EQ(second.maps[3].value("state").toInt(), 4);
  EXPECT_EQ(first.size(), first_count);
}

TEST_F(PortalModule, UserCenterNeedsALoginAndOpensItsPage) {
  UseStub();
  UrlCatcher catcher;
  // Routes http URLs opened through QDesktopServices to the catcher's Open slot instead of a
  // browser.
  QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "Open");
  Replies before;
  Call(kxportal::kPortalCmdUserCenter, kx::Value(), before.Callback());
  ASSERT_TRUE(WaitFor([&] { return before.size() == 1; }));
  // Without a login, the user center is refused with the not-logged-in code.
  EXPECT_EQ(before.maps[0].value("errcode").toInt(), kxportal::kPortalErrNotLoggedIn);

  kx::ValueMap credentials;
  credentials["account"] = kx::Value("user");
  credentials["password"] = kx::Value(kx::StringUtil::transformPassword("secret"));
  Replies login;
  Call(kxportal::kPortalCmdLoginByAccountPwd, kx::Value(credentials), login.Callback());
  ASSERT_TRUE(WaitFor([&] { return login.size() == 1; }));

  QWidget main_window;
  kx::ValueMap value;
  // The parent window goes in the map as a pointer under "parent".
  value["parent"] = kx::Value(static_cast<void*>(&main_window));
  Replies after;
  Call(kxportal::kPortalCmdUserCenter, kx::Value(value), after.Callback());
  ASSERT_TRUE(WaitFor([&] { return after.size() == 1; }));
  EXPECT_EQ(after.maps[0].value("errcode").toInt(-99), 0);
  EXPECT_EQ(after.maps[0].value("url").toStdString(), stub().base_url() + "/userCenter.html");
  ASSERT_EQ(catcher.opened.size(), 1);
  EXPECT_EQ(catcher.opened[0].toString().toStdString(), stub().base_url() + "/userCenter.html");
  // Removes the handler before catcher is destroyed at the end of the test.
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

}  // namespace

int main(int argc, char** argv) {
  // Selects the offscreen platform before QApplication is built, since the platform is chosen when
  // it is constructed.
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  // Sets a font DPI unless the environment already gives one, so that sizes do not depend on the
  // machine.
  if (qEnvironmentVariableIsEmpty("QT_FONT_DPI")) qputenv("QT_FONT_DPI", QByteArrayLiteral("96"));
  // The application must exist before the tests run, since they create widgets and pump its
  // events.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
