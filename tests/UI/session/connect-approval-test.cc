// The question before a session, in-process: the real application object (the process's Qt
// application), the real stream server with the reference client, a fake driver. What the client
// receives and what the PC creates before, after and without an answer.
#include "UI/connect-approval.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/dialog-names.h"
#include "UI/dialogs/update-mobile-app-dialog.h"
#include "UI/xes-app-names.h"
#include "UI/xes-app.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "driver/link/driver-link.h"
#include "tests/support/fake-driver/fake-driver.h"
#include "tests/support/window-click/window-click.h"
#include "tests/support/xes-app/xes-app-harness.h"
#include "tools/xosp-client/xosp-client.h"

namespace {

using xes_app_test::PumpFor;
using xes_app_test::PumpMode;
using xes_app_test::PumpUntil;
using xosp_client::ReadStatus;
using xosp_client::XoSPClient;

XESApp* g_app = nullptr;
// "mouse action:" and "wheel" debug lines: written only when input reaches the injector.
std::atomic<int> g_injected{0};

void CountInjections(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg && (text.startsWith("mouse action:") || text.startsWith("wheel"))) {
    ++g_injected;
  }
}

constexpr int kWaitMs = 5000;
// How long a check that something does NOT arrive waits.
constexpr int kQuietMs = 300;

xo_test::Bytes CreateCommand(uint32_t w, uint32_t h, uint32_t fps) {
  const auto e = xo::EncodeCreateMonitorCommand(xo::MakeCreateMonitorCommand(w, h, fps));
  return xo_test::Bytes(e.begin(), e.end());
}

Json::Value Input(const char* action) {
  Json::Value data;
  data["action"] = action;
  data["x"] = 3.0;
  data["y"] = -2.0;
  data["wheel"] = 1;
  return data;
}

QPushButton* DialogButton(ConnectApproval* approval, const char* name) {
  return approval->dialog()->findChild<QPushButton*>(QString::fromLatin1(name));
}

// 允许 takes clicks once the question has been on screen for a moment.
void ClickAllow(ConnectApproval* approval) {
  QPushButton* allow = DialogButton(approval, dialog_names::kMessageBoxOk);
  ASSERT_TRUE(PumpUntil([allow] { return allow->isEnabled(); }));
  QTest::mouseClick(allow, Qt::LeftButton);
}

class ConnectApprovalTest : public testing::Test {
 protected:
  void SetUp() override {
    g_app->ask_before_connect_ = true;
    g_app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);
    g_app->RestartServer();
    ASSERT_TRUE(g_app->has_server());
    announced_ = g_app->announced();
    g_injected = 0;
    previous_handler_ = qInstallMessageHandler(&CountInjections);
  }

  void TearDown() override {
    if (client_ != nullptr) {
      client_->SendRequest(media_server::kBye);
      client_.reset();
    }
    PumpUntil([] { return !g_app->connected() && g_app->approval() == nullptr; });
    qInstallMessageHandler(previous_handler_);
  }

  // Connects, says hello (the reply comes at once, as without the question) and presents the key
  // on the stream connection; returns when the question is open.
  void HelloAndWaitForQuestion(const std::string& name, int width = 1280, int height = 720) {
    client_ = std::make_unique<XoSPClient>();
    ASSERT_TRUE(client_->ConnectCommand("127.0.0.1", g_app->server_port()));
    const auto reply = client_->Hello(name, width, height, 30);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, media_server::kStatusOk);
    ASSERT_EQ(reply->key.size(), media_server::kKeyLength);
    ASSERT_TRUE(client_->ConnectStream("127.0.0.1", reply->port));
    ASSERT_TRUE(client_->PresentKey(reply->key));
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
  }

  // While the question is open: the command connection is served, input acts on nothing, no video
  // comes, and the PC has made nothing for the client.
  void ExpectNothingWhileAsking() {
    ConnectApproval* approval = g_app->approval();
    ASSERT_NE(approval, nullptr);
    EXPECT_TRUE(approval->dialog()->isVisible());
    Json::Value reply;
    ASSERT_TRUE(client_->SendRequest(media_server::kEcho));
    ASSERT_EQ(client_->ReadMessage(kWaitMs, &reply), ReadStatus::kOk);
    EXPECT_EQ(reply["type"].asInt(), media_server::kEcho);
    for (const char* action : {"mouse_move", "mouse_left_press", "mouse_wheel"}) {
      ASSERT_TRUE(client_->SendRequest(media_server::kInput, Input(action)));
      ASSERT_EQ(client_->ReadMessage(kWaitMs, &reply), ReadStatus::kOk);
    }
    xosp_client::StreamPacket packet;
    EXPECT_EQ(client_->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
    PumpFor(50);
    EXPECT_EQ(g_injected.load(), 0);
    EXPECT_FALSE(g_app->connected());
    EXPECT_FALSE(g_app->has_monitor());
    EXPECT_FALSE(g_app->has_audio_source());
    EXPECT_EQ(g_app->announced(), announced_);
    EXPECT_EQ(g_app->approval(), approval);  // one question, still open
  }

  bool announced_ = false;
  QtMessageHandler previous_handler_ = nullptr;
  std::unique_ptr<XoSPClient> client_;
};

// The question names the device and its address; 允许 starts the session exactly as without the
// question: the monitor at the client's size, video to the client, input to the PC.
TEST_F(ConnectApprovalTest, AllowStartsTheSession) {
  xo_test::FakeDriver driver;
  HelloAndWaitForQuestion("<b>phone</b>\n2", 1085, 720);
  ExpectNothingWhileAsking();
  EXPECT_FALSE(driver.connected());
  ConnectApproval* approval = g_app->approval();
  const auto label = [approval](const char* name) {
    return approval->dialog()->findChild<QLabel*>(QString::fromLatin1(name))->text();
  };
  EXPECT_EQ(label(dialog_names::kApprovalDeviceName),
            QString::fromUtf8("“\u2068<b>phone</b> 2\u2069”"));
  EXPECT_EQ(label(dialog_names::kApprovalAddress), QString::fromUtf8("设备IP：127.0.0.1"));
  EXPECT_TRUE(approval->dialog()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

  ClickAllow(approval);
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  PumpUntil([] { return g_app->approval() == nullptr; }, kWaitMs, PumpMode::kWithDeferredDeletes);
  EXPECT_EQ(g_app->approval(), nullptr);
  EXPECT_TRUE(g_app->has_monitor());
  EXPECT_TRUE(g_app->has_audio_source());
  EXPECT_FALSE(g_app->announced());
  ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }, kWaitMs));
  EXPECT_EQ(driver.messages()[0], CreateCommand(1080, 720, 30));

  driver.Publish({0, 0, 0, 1, 0x65, 7}, 6);
  xosp_client::StreamPacket packet;
  ASSERT_EQ(client_->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.Expand(0), media_server::kVideoSubType);
  EXPECT_EQ(packet.payload, std::string("\0\0\0\1\x65\7", 6));

  ASSERT_TRUE(client_->SendRequest(media_server::kInput, Input("mouse_move")));
  Json::Value reply;
  ASSERT_EQ(client_->ReadMessage(kWaitMs, &reply), ReadStatus::kOk);
  EXPECT_TRUE(PumpUntil([] { return g_injected.load() > 0; }));
}

// 拒绝, the title-bar button and no answer in time all refuse: the client is disconnected (both
// connections) as a refused client is, and nothing was made for it.
TEST_F(ConnectApprovalTest, RefusalsDisconnectAndMakeNothing) {
  enum class How { kDeny, kClose, kTimeout };
  struct Case {
    const char* what;
    How how;
  };
  const Case cases[] = {{"deny", How::kDeny}, {"close", How::kClose}, {"time-out", How::kTimeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xo_test::FakeDriver driver;
    // Long enough for the checks while asking on a busy machine.
    g_app->set_approval_timeout_ms(c.how == How::kTimeout ? 5000
                                                          : ConnectApproval::kDefaultTimeoutMs);
    HelloAndWaitForQuestion("phone");
    ExpectNothingWhileAsking();
    QPointer<ConnectApprovalDialog> dialog = g_app->approval()->dialog();
    if (c.how == How::kDeny) {
      QTest::mouseClick(DialogButton(g_app->approval(), dialog_names::kMessageBoxCancel),
                        Qt::LeftButton);
    } else if (c.how == How::kClose) {
      QTest::mouseClick(DialogButton(g_app->approval(), dialog_names::kMessageBoxClose),
                        Qt::LeftButton);
    }
    // The disconnect needs the GUI thread only for the answer; the client sees it from the server.
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000,
                          PumpMode::kWithDeferredDeletes));
    EXPECT_TRUE(client_->WaitCommandClosed(kWaitMs));
    EXPECT_TRUE(client_->WaitStreamClosed(kWaitMs));
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    // The departure restarts the server, as after any client.
    PumpFor(200);
    EXPECT_TRUE(g_app->has_server());
    EXPECT_FALSE(g_app->connected());
    EXPECT_FALSE(g_app->has_monitor());
    EXPECT_FALSE(g_app->has_audio_source());
    EXPECT_FALSE(driver.connected());
    EXPECT_EQ(g_injected.load(), 0);
    client_.reset();
  }
}

// A client that leaves while the question is open closes the question; nothing is made.
TEST_F(ConnectApprovalTest, ClientGoneClosesTheQuestion) {
  for (bool bye : {true, false}) {
    SCOPED_TRACE(bye ? "bye" : "connection closed");
    xo_test::FakeDriver driver;
    HelloAndWaitForQuestion("phone");
    QPointer<ConnectApprovalDialog> dialog = g_app->approval()->dialog();
    if (bye) {
      ASSERT_TRUE(client_->SendRequest(media_server::kBye));
      Json::Value reply;
      EXPECT_EQ(client_->ReadMessage(kWaitMs, &reply), ReadStatus::kOk);
    }
    client_.reset();
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000));
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    PumpFor(100);
    EXPECT_FALSE(g_app->connected());
    EXPECT_FALSE(g_app->has_monitor());
    EXPECT_FALSE(g_app->has_audio_source());
    EXPECT_FALSE(driver.connected());
    EXPECT_TRUE(g_app->has_server());
  }
}

// The injector of an earlier session stays (it is renewed by the next session): it must not act
// for a client that has not been let in yet.
TEST_F(ConnectApprovalTest, EarlierSessionsInjectorDoesNotActWhileAsking) {
  g_app->ask_before_connect_ = false;
  {
    XoSPClient earlier;
    ASSERT_TRUE(earlier.ConnectCommand("127.0.0.1", g_app->server_port()));
    ASSERT_TRUE(earlier.Hello("earlier", 640, 480, 30));
    ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
    earlier.SendRequest(media_server::kBye);
    ASSERT_TRUE(PumpUntil([] { return !g_app->connected(); }));
  }
  g_app->ask_before_connect_ = true;
  HelloAndWaitForQuestion("phone");
  ExpectNothingWhileAsking();
}

// A further hello while asking keeps the one question; 允许 then starts the session at the size
// of the latest hello.
TEST_F(ConnectApprovalTest, FurtherHelloKeepsTheQuestion) {
  xo_test::FakeDriver driver;
  HelloAndWaitForQuestion("phone", 1280, 720);
  ConnectApproval* approval = g_app->approval();
  ASSERT_TRUE(client_->Hello("phone", 640, 480, 30).has_value());
  PumpFor(200);
  EXPECT_EQ(g_app->approval(), approval);
  ClickAllow(approval);
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }, kWaitMs));
  EXPECT_EQ(driver.messages()[0], CreateCommand(640, 480, 30));
}

// The first-run update notice is modal and may stay open for long: a device that asks meanwhile
// gets a question that takes the person's click without the notice being closed first.
TEST_F(ConnectApprovalTest, AnswerableWhileTheUpdateNoticeIsOpen) {
  xo_test::FakeDriver driver;
  bool notice_seen = false;
  bool allowed_under_notice = false;
  bool finished = false;
  // Runs inside the notice's own loop once the notice is up; closes it when done.
  std::function<void()> under_notice;
  under_notice = [&] {
    auto* notice = qobject_cast<UpdateMobileAppDialog*>(QApplication::activeModalWidget());
    if (notice == nullptr) {
      QTimer::singleShot(10, g_app, under_notice);
      return;
    }
    notice_seen = true;
    HelloAndWaitForQuestion("phone");
    if (!HasFatalFailure()) {
      QPushButton* allow = DialogButton(g_app->approval(), dialog_names::kMessageBoxOk);
      if (PumpUntil([allow] { return allow->isEnabled(); })) {
        window_click::Click(allow);
        allowed_under_notice = PumpUntil([] { return g_app->connected(); }, 10000);
      }
      EXPECT_TRUE(notice->isVisible());
    }
    notice->reject();
    finished = true;
  };
  QTimer::singleShot(0, g_app, under_notice);
  QMetaObject::invokeMethod(g_app, xes_app_names::kShowUpdateMobileAppDialog, Qt::QueuedConnection);
  ASSERT_TRUE(PumpUntil([&finished] { return finished; }, 30000));
  EXPECT_TRUE(notice_seen);
  EXPECT_TRUE(allowed_under_notice);
  ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }, kWaitMs));
  EXPECT_EQ(driver.messages()[0], CreateCommand(1280, 720, 30));
}

// With the switch off a hello starts its session at once, with no question.
TEST_F(ConnectApprovalTest, SwitchOffStartsAtOnce) {
  g_app->ask_before_connect_ = false;
  xo_test::FakeDriver driver;
  client_ = std::make_unique<XoSPClient>();
  ASSERT_TRUE(client_->ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(client_->Hello("phone", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  EXPECT_EQ(g_app->approval(), nullptr);
  EXPECT_TRUE(g_app->has_monitor());
  ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }, kWaitMs));
  EXPECT_EQ(driver.messages()[0], CreateCommand(640, 480, 30));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  xes_app_test::XesAppHarness::Options options;
  options.default_font_dpi = false;
  options.ask_before_connect = true;
  xes_app_test::XesAppHarness harness(options);
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  g_app = harness.Start(argc, argv);
  return harness.RunTests();
}
