// The question before a session, in-process: the real application object (the process's Qt
// application), the real stream server with the reference client, a fake driver. What the client
// receives and what the PC creates before, after and without an answer; devices at other loopback
// addresses that try to lock the phone out or to nag; the switch that turns the question off.
#include "UI/connect-approval.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/dialog-names.h"
#include "UI/dialogs/message-box-dialog.h"
#include "UI/dialogs/update-mobile-app-dialog.h"
#include "UI/settings/setting-dialog.h"
#include "UI/xes-app-names.h"
#include "UI/xes-app.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "driver/link/driver-link.h"
#include "platform/display/display-config.h"
#include "platform/display/display-registry.h"
#include "platform/kx/kx.h"
#include "tests/platform/singleapp/child-process.h"
#include "tests/support/fake-driver/fake-driver.h"
#include "tests/support/virtual-monitor/virtual-monitor.h"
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
// Set in a run of this program that plays the host's next start: the configuration folder of the
// run before.
constexpr char kRestartedConfigEnv[] = "XO_TEST_RESTARTED_CONFIG";
// The clock of the application's limit on questions; each test starts far from the last.
int64_t g_now_ms = 0;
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

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A device at `address` (a loopback address of its own) connects to the host's current command
// port and says hello; the connection is tried again while the host is replacing its server.
std::unique_ptr<XoSPClient> HelloFrom(const char* address, const std::string& name,
                                      xosp_client::HelloReply* reply = nullptr) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto client = std::make_unique<XoSPClient>();
    client->SetLocalAddress(address);
    if (client->ConnectCommand("127.0.0.1", g_app->server_port())) {
      if (auto hello = client->Hello(name, 1280, 720, 30)) {
        if (reply != nullptr) *reply = *hello;
        return client;
      }
    }
    PumpFor(50);
  }
  ADD_FAILURE() << "no hello from " << address;
  return nullptr;
}

// The host's refusal after the hello's reply, as the protocol lets it speak: the close notice,
// then an orderly end of the command connection. Pumps the GUI thread, which decides.
// Returns once the application has handled the departure.
void ExpectRefused(XoSPClient& client) {
  const uint64_t departures = g_app->departures();
  ASSERT_TRUE(PumpUntil([&] { return Readable(client.command_fd()); }, 10000));
  Json::Value notice;
  ASSERT_EQ(client.ReadMessage(kWaitMs, &notice), ReadStatus::kOk);
  EXPECT_EQ(notice["type"].asInt(), media_server::kCloseNotice);
  EXPECT_EQ(notice["data"]["reason"].asString(), "normal_close");
  Json::Value more;
  EXPECT_EQ(client.ReadMessage(kWaitMs, &more), ReadStatus::kClosed);
  EXPECT_TRUE(PumpUntil([&] { return g_app->departures() != departures; }, 10000));
}

// Ends a device's connections and returns once the application has handled its departure.
void Leave(std::unique_ptr<XoSPClient>& client, bool bye) {
  const uint64_t departures = g_app->departures();
  if (bye) client->SendRequest(media_server::kBye);
  client.reset();
  EXPECT_TRUE(PumpUntil([&] { return g_app->departures() != departures; }, 10000));
}

// The driver host's control socket as the display layer reaches it: records each request line
// (such as the mode changes that turn the virtual monitor) and answers "result 0". Serves on its
// own thread, since the GUI thread waits for the answer.
class FakeControlSocket {
 public:
  FakeControlSocket() {
    const auto dir = display::ControlDir();
    if (!dir) return;
    path_ = *dir + "/" + display::kControlSocket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 8) != 0) {
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeControlSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  FakeControlSocket(const FakeControlSocket&) = delete;
  FakeControlSocket& operator=(const FakeControlSocket&) = delete;

  bool ok() const { return thread_.joinable(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char c = 0;
      while (line.size() < display::kMaxControlLine) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, 2000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
      }
      {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(line);
      }
      const char answer[] = "result 0\nend\n";
      [[maybe_unused]] const ssize_t n = ::write(fd, answer, sizeof(answer) - 1);
      ::close(fd);
    }
  }

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Whether a request turns the virtual monitor to the orientation (DMDO_*): "change-mode <name>
// <width> <height> <frequency> <orientation> <flags>".
bool TurnsTo(const std::string& request, int orientation) {
  std::istringstream words(request);
  std::string verb, name, width, height, frequency;
  int turned = -1;
  return (words >> verb >> name >> width >> height >> frequency >> turned) &&
         verb == "change-mode" && turned == orientation;
}

class ConnectApprovalTest : public testing::Test {
 protected:
  void SetUp() override {
    g_app->ask_before_connect_ = true;
    g_app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);
    g_now_ms += 3600000;
    g_app->connect_limiter().set_clock([] { return g_now_ms; });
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

// 拒绝, the title-bar button and no answer in time all refuse: the client reads the close notice,
// then both connections end, and nothing was made for it.
TEST_F(ConnectApprovalTest, RefusalsDisconnectAndMakeNothing) {
  enum class How { kDeny, kClose, kTimeout };
  struct Case {
    const char* what;
    How how;
  };
  const Case cases[] = {{"deny", How::kDeny}, {"close", How::kClose}, {"time-out", How::kTimeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_now_ms += 3600000;  // each case its own first question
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
    ExpectRefused(*client_);
    EXPECT_TRUE(client_->WaitStreamClosed(kWaitMs));
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000,
                          PumpMode::kWithDeferredDeletes));
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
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
    g_now_ms += 3600000;  // each case its own first question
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

// A hello repeated while asking (another name, another size) is refused with the question, so
// no session starts with a hello the user did not see; nothing is made for it.
TEST_F(ConnectApprovalTest, FurtherHelloDuringTheQuestionIsRefused) {
  xo_test::FakeDriver driver;
  HelloAndWaitForQuestion("first-name", 640, 480);
  QPointer<ConnectApprovalDialog> dialog = g_app->approval()->dialog();
  ASSERT_TRUE(client_->Hello("second-name", 1920, 1080, 30).has_value());
  ExpectRefused(*client_);
  EXPECT_TRUE(client_->WaitStreamClosed(kWaitMs));
  ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000,
                        PumpMode::kWithDeferredDeletes));
  EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
  PumpFor(200);
  EXPECT_FALSE(g_app->connected());
  EXPECT_FALSE(g_app->has_monitor());
  EXPECT_FALSE(driver.connected());
  EXPECT_TRUE(driver.messages().empty());
  client_.reset();
}

// After a question ends without 允许 (拒绝, time-out, the device leaving or saying hello again)
// its address gets no question for 60 s: its hellos are refused at once, while another device
// is asked; after 60 s it is asked again.
TEST_F(ConnectApprovalTest, NoNewQuestionForSixtySecondsAfterARefusal) {
  enum class End { kDeny, kTimeout, kLeave, kHelloAgain };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {{"deny", End::kDeny},
                        {"time-out", End::kTimeout},
                        {"left", End::kLeave},
                        {"hello again", End::kHelloAgain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_now_ms += 3600000;
    g_app->set_approval_timeout_ms(c.end == End::kTimeout ? 500
                                                          : ConnectApproval::kDefaultTimeoutMs);
    auto stranger = HelloFrom("127.0.0.2", "stranger");
    ASSERT_NE(stranger, nullptr);
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
    if (c.end == End::kDeny) {
      QTest::mouseClick(DialogButton(g_app->approval(), dialog_names::kMessageBoxCancel),
                        Qt::LeftButton);
    } else if (c.end == End::kHelloAgain) {
      ASSERT_TRUE(stranger->Hello("stranger", 1280, 720, 30).has_value());
    } else if (c.end == End::kLeave) {
      Leave(stranger, false);
    }
    if (stranger != nullptr) ExpectRefused(*stranger);
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000,
                          PumpMode::kWithDeferredDeletes));
    stranger.reset();

    for (int64_t later : {0, 59000}) {
      SCOPED_TRACE(later);
      g_now_ms += later;
      auto again = HelloFrom("127.0.0.2", "stranger");
      ASSERT_NE(again, nullptr);
      ExpectRefused(*again);
      EXPECT_EQ(g_app->approval(), nullptr);
    }
    // Meanwhile the phone is asked.
    auto phone = HelloFrom("127.0.0.1", "phone");
    ASSERT_NE(phone, nullptr);
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
    Leave(phone, true);
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000));

    g_now_ms += 2000;  // 61 s after the first question ended
    auto asked = HelloFrom("127.0.0.2", "stranger");
    ASSERT_NE(asked, nullptr);
    EXPECT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
    Leave(asked, true);
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000));
  }
}

// A stranger whose hello then goes silent holds the client's place only while its question
// lasts; after the time-out it is refused at once, again and again, and the phone gets its
// question although the stranger keeps trying.
TEST_F(ConnectApprovalTest, SilentHelloDoesNotHoldTheSlot) {
  g_app->set_approval_timeout_ms(1000);
  auto stranger = HelloFrom("127.0.0.2", "stranger");
  ASSERT_NE(stranger, nullptr);
  ExpectRefused(*stranger);
  ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000,
                        PumpMode::kWithDeferredDeletes));
  // A further question for the stranger would now stay open.
  g_app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);

  bool phone_asked = false;
  for (int round = 0; round < 5 && !phone_asked; ++round) {
    stranger = HelloFrom("127.0.0.2", "stranger");
    ASSERT_NE(stranger, nullptr);
    ExpectRefused(*stranger);
    EXPECT_EQ(g_app->approval(), nullptr);
    auto phone = HelloFrom("127.0.0.1", "phone");
    ASSERT_NE(phone, nullptr);
    phone_asked = PumpUntil([] { return g_app->approval() != nullptr; }, 10000);
    if (phone_asked) {
      EXPECT_TRUE(g_app->approval()->dialog()->isVisible());
      client_ = std::move(phone);
    }
  }
  EXPECT_TRUE(phone_asked);
}

// The user answers a stranger's question just as the stranger leaves, before the application
// has taken its departure, while the server already presents the phone that waited behind it:
// neither 拒绝 nor 允许 reaches the phone, which is then asked itself.
TEST_F(ConnectApprovalTest, AnswerForADeviceThatJustLeftNeverReachesTheNext) {
  for (int result : {MessageBoxDialog::kResultCancel, MessageBoxDialog::kResultOk}) {
    SCOPED_TRACE(result == MessageBoxDialog::kResultOk ? "allowed" : "refused");
    g_now_ms += 3600000;
    xo_test::FakeDriver driver;
    auto stranger = HelloFrom("127.0.0.2", "stranger");
    ASSERT_NE(stranger, nullptr);
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
    xosp_client::HelloReply hello;
    client_ = HelloFrom("127.0.0.1", "phone", &hello);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(client_->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(client_->PresentKey(hello.key));

    // No GUI events from here until the answer.
    stranger.reset();
    ASSERT_TRUE(xo_test::WaitFor([] { return g_app->departures_on_the_way() > 0; }, kWaitMs));
    ASSERT_TRUE(xo_test::WaitFor([] { return g_app->client_address() == "127.0.0.1"; }, kWaitMs));
    g_app->approval()->dialog()->done(result);
    EXPECT_FALSE(g_app->connected()) << "a session for a device that left";
    EXPECT_FALSE(g_app->has_monitor());
    Json::Value message;
    EXPECT_EQ(client_->ReadMessage(kQuietMs, &message), ReadStatus::kTimeout)
        << "the answer reached the phone";

    ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000,
                          PumpMode::kWithDeferredDeletes));
    EXPECT_EQ(g_app->approval()
                  ->dialog()
                  ->findChild<QLabel*>(QString::fromLatin1(dialog_names::kApprovalAddress))
                  ->text(),
              QString::fromUtf8("设备IP：127.0.0.1"));
    PumpFor(kQuietMs);
    EXPECT_FALSE(g_app->connected());
    EXPECT_FALSE(g_app->has_monitor());
    EXPECT_FALSE(driver.connected());
    EXPECT_FALSE(Readable(client_->command_fd()));
    xosp_client::StreamPacket packet;
    EXPECT_EQ(client_->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
    Leave(client_, true);
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000));
  }
}

// Hello and bye over and over from one address put up one question; from several addresses at
// most three within a minute in all: a device that comes after them is not refused but waits,
// and one that leaves while it waits puts up no question.
TEST_F(ConnectApprovalTest, HelloByeLoopsDoNotNag) {
  const auto hello_bye = [](const char* address) {
    const uint64_t departures = g_app->departures();
    auto client = HelloFrom(address, "looper");
    if (client == nullptr) return;
    // Leaves once the application has taken the hello: asked, waiting, or refused.
    PumpUntil([&] {
      return g_app->approval() != nullptr || g_app->question_waits() ||
             Readable(client->command_fd());
    });
    client->SendRequest(media_server::kBye);
    client.reset();
    EXPECT_TRUE(PumpUntil([&] { return g_app->departures() != departures; }, 10000));
    PumpUntil([] { return g_app->approval() == nullptr; }, 10000);
  };
  for (int i = 0; i < 10; ++i) hello_bye("127.0.0.2");
  EXPECT_EQ(g_app->connect_limiter().questions_in_window(), 1);
  for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    for (int i = 0; i < 3; ++i) hello_bye(address);
  }
  EXPECT_EQ(g_app->connect_limiter().questions_in_window(), 3);
  EXPECT_EQ(g_app->approval(), nullptr);
  EXPECT_FALSE(g_app->question_waits());
}

// Three strangers use up the questions of the minute (each leaves, or the user refuses it): the
// phone that says hello next is not refused but stays connected and is asked, by name, once the
// minute allows; 允许 then lets it in. A phone that left while it waited was never asked, so its
// next hello is not refused either.
TEST_F(ConnectApprovalTest, PhoneAfterThreeStrangersIsAskedNotRefused) {
  enum class End { kLeave, kDeny };
  for (End end : {End::kLeave, End::kDeny}) {
    SCOPED_TRACE(end == End::kLeave ? "strangers leave" : "strangers refused");
    g_now_ms += 3600000;
    xo_test::FakeDriver driver;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      SCOPED_TRACE(address);
      auto stranger = HelloFrom(address, "Phone");
      ASSERT_NE(stranger, nullptr);
      ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
      if (end == End::kLeave) {
        Leave(stranger, true);
      } else {
        QTest::mouseClick(DialogButton(g_app->approval(), dialog_names::kMessageBoxCancel),
                          Qt::LeftButton);
        ExpectRefused(*stranger);
      }
      ASSERT_TRUE(PumpUntil([] { return g_app->approval() == nullptr; }, 10000,
                            PumpMode::kWithDeferredDeletes));
      g_now_ms += 1000;
    }

    // Leaves while it waits: dropped, no question, no back-off.
    auto early = HelloFrom("127.0.0.1", "phone");
    ASSERT_NE(early, nullptr);
    ASSERT_TRUE(PumpUntil([] { return g_app->question_waits(); }, 10000));
    Leave(early, false);
    EXPECT_FALSE(g_app->question_waits());

    client_ = HelloFrom("127.0.0.1", "phone");
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(PumpUntil([] { return g_app->question_waits(); }, 10000));
    // Waiting, connected, asked nothing yet.
    PumpFor(kQuietMs);
    EXPECT_FALSE(Readable(client_->command_fd())) << "the waiting phone was refused";
    EXPECT_EQ(g_app->approval(), nullptr);

    g_now_ms += 60000;  // the first stranger's question leaves the minute
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
    EXPECT_FALSE(g_app->question_waits());
    EXPECT_EQ(g_app->approval()
                  ->dialog()
                  ->findChild<QLabel*>(QString::fromLatin1(dialog_names::kApprovalDeviceName))
                  ->text(),
              QString::fromUtf8("“\u2068phone\u2069”"));
    ClickAllow(g_app->approval());
    ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
    ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }, kWaitMs));
    EXPECT_EQ(driver.messages()[0], CreateCommand(1280, 720, 30));
    Leave(client_, true);
  }
}

// A stranger's question is open when the phone says hello: the phone's connection is not closed
// and it is asked nothing while the stranger's question lasts; when that question ends without
// 允许 (拒绝 or no answer in time), the phone is asked, by name and address, and 允许 starts its
// session: its video reaches it on the stream connection it opened right after its hello.
TEST_F(ConnectApprovalTest, PhoneWaitsForTheStrangersQuestionAndIsAskedNext) {
  enum class End { kDeny, kTimeout };
  for (End end : {End::kDeny, End::kTimeout}) {
    SCOPED_TRACE(end == End::kDeny ? "deny" : "time-out");
    g_now_ms += 3600000;
    xo_test::FakeDriver driver;
    // Long enough for the phone to arrive while it is open.
    g_app->set_approval_timeout_ms(end == End::kTimeout ? 3000
                                                        : ConnectApproval::kDefaultTimeoutMs);
    auto stranger = HelloFrom("127.0.0.2", "Phone");
    ASSERT_NE(stranger, nullptr);
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
    ConnectApproval* strangers = g_app->approval();
    g_app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);

    xosp_client::HelloReply hello;
    client_ = HelloFrom("127.0.0.1", "phone", &hello);
    ASSERT_NE(client_, nullptr);
    EXPECT_EQ(hello.status, media_server::kStatusOk);
    ASSERT_TRUE(client_->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(client_->PresentKey(hello.key));
    PumpFor(kQuietMs);
    EXPECT_FALSE(Readable(client_->command_fd())) << "the phone was turned away";
    EXPECT_EQ(g_app->approval(), strangers);

    if (end == End::kDeny) {
      QTest::mouseClick(DialogButton(strangers, dialog_names::kMessageBoxCancel), Qt::LeftButton);
    }
    ExpectRefused(*stranger);
    // Until then the phone stayed, and nothing reaches it before its own question.
    EXPECT_FALSE(Readable(client_->command_fd())) << "the phone was turned away";
    ASSERT_TRUE(PumpUntil(
        [strangers] {
          return g_app->approval() != nullptr && g_app->approval() != strangers &&
                 g_app->approval()->dialog()->isVisible();
        },
        10000, PumpMode::kWithDeferredDeletes));
    ConnectApproval* phones = g_app->approval();
    const auto label = [phones](const char* name) {
      return phones->dialog()->findChild<QLabel*>(QString::fromLatin1(name))->text();
    };
    EXPECT_EQ(label(dialog_names::kApprovalDeviceName), QString::fromUtf8("“\u2068phone\u2069”"));
    EXPECT_EQ(label(dialog_names::kApprovalAddress), QString::fromUtf8("设备IP：127.0.0.1"));
    EXPECT_FALSE(g_app->connected());
    EXPECT_FALSE(driver.connected());

    ClickAllow(phones);
    ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
    ASSERT_TRUE(xo_test::WaitFor([&] { return driver.connected(); }, kWaitMs));
    driver.Publish({0, 0, 0, 1, 0x65, 7}, 6);
    xosp_client::StreamPacket packet;
    ASSERT_EQ(client_->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
    EXPECT_EQ(packet.payload, std::string("\0\0\0\1\x65\7", 6));
    stranger.reset();
    Leave(client_, true);
  }
}

// A session ends while the phone waits in the server's line: frames its monitor still sends after
// the departure, before the PC has taken that monitor down, never reach the phone, which gets
// nothing before its own 允许.
TEST_F(ConnectApprovalTest, AnEndedSessionsFramesNeverReachTheNextDevice) {
  g_now_ms += 3600000;
  xo_test::FakeDriver driver;
  auto stranger = HelloFrom("127.0.0.2", "stranger");
  ASSERT_NE(stranger, nullptr);
  ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
  ClickAllow(g_app->approval());
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  ASSERT_TRUE(xo_test::WaitFor([&] { return driver.connected(); }, kWaitMs));

  xosp_client::HelloReply hello;
  client_ = HelloFrom("127.0.0.1", "phone", &hello);
  ASSERT_NE(client_, nullptr);
  ASSERT_TRUE(client_->ConnectStream("127.0.0.1", hello.port));
  ASSERT_TRUE(client_->PresentKey(hello.key));

  // The GUI thread is not pumped from here on, so the stranger's monitor and driver link stay up
  // while the server reports the departure and presents the phone.
  ASSERT_TRUE(stranger->SendRequest(media_server::kBye));
  stranger.reset();
  ASSERT_TRUE(xo_test::WaitFor([] { return g_app->departures_on_the_way() > 0; }, kWaitMs));
  xosp_client::StreamPacket packet;
  for (int i = 0; i < 20; ++i) {
    driver.Publish({0, 0, 0, 1, 0x65, static_cast<uint8_t>(i)}, 6);
    ASSERT_EQ(client_->ReadPacket(50, &packet), ReadStatus::kTimeout)
        << "a frame of the ended session reached the next device";
  }
  ASSERT_TRUE(PumpUntil(
      [] { return g_app->approval() != nullptr && g_app->approval()->dialog()->isVisible(); },
      10000, PumpMode::kWithDeferredDeletes));
  EXPECT_FALSE(g_app->connected());
  EXPECT_EQ(client_->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
  Leave(client_, true);
}

// A stranger that connects to the command port first and says nothing keeps nobody out: the
// phone's hello is answered and asked about, and neither the server nor the question is touched
// when the stranger's connection ends; 允许 then starts the phone's session.
TEST_F(ConnectApprovalTest, SilentStrangerOnTheCommandPortKeepsNobodyOut) {
  auto stranger = std::make_unique<XoSPClient>();
  stranger->SetLocalAddress("127.0.0.2");
  ASSERT_TRUE(stranger->ConnectCommand("127.0.0.1", g_app->server_port()));
  const uint64_t server = g_app->server_generation();
  const uint64_t departures = g_app->departures();
  HelloAndWaitForQuestion("phone");
  ConnectApproval* approval = g_app->approval();
  stranger.reset();
  PumpFor(kQuietMs);
  EXPECT_EQ(g_app->departures(), departures);
  EXPECT_EQ(g_app->server_generation(), server);
  EXPECT_EQ(g_app->approval(), approval);
  ClickAllow(approval);
  EXPECT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
}

// A stranger on the stream port before the phone, with the key read off the network or without
// one: it is turned away and receives nothing, the phone's stream connection is taken, and after
// 允许 the video goes to the phone.
TEST_F(ConnectApprovalTest, StrangerOnTheStreamPortGetsNothing) {
  for (bool with_key : {true, false}) {
    SCOPED_TRACE(with_key ? "with the key" : "without a key");
    g_now_ms += 3600000;
    xo_test::FakeDriver driver;
    xosp_client::HelloReply hello;
    client_ = HelloFrom("127.0.0.1", "Living-room phone", &hello);
    ASSERT_NE(client_, nullptr);
    XoSPClient stranger;
    stranger.SetLocalAddress("127.0.0.2");
    ASSERT_TRUE(stranger.ConnectStream("127.0.0.1", hello.port));
    if (with_key) stranger.PresentKey(hello.key);
    ASSERT_TRUE(client_->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(client_->PresentKey(hello.key));
    ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000));
    ClickAllow(g_app->approval());
    ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
    ASSERT_TRUE(xo_test::WaitFor([&] { return driver.connected(); }, kWaitMs));
    driver.Publish({0, 0, 0, 1, 0x65, 7}, 6);
    xosp_client::StreamPacket packet;
    ASSERT_EQ(client_->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
    EXPECT_EQ(packet.payload, std::string("\0\0\0\1\x65\7", 6));
    EXPECT_EQ(stranger.ReadPacket(kWaitMs, &packet), ReadStatus::kClosed);
    EXPECT_TRUE(g_app->connected());
    Leave(client_, true);
    PumpUntil([] { return !g_app->connected(); });
  }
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

// The reference client as the README runs it (its --do steps, its default duration) against a
// host that asks first, the person answering 允许 after 2 s: the steps wait for the session, so
// the rotation it asks for turns the virtual monitor.
TEST_F(ConnectApprovalTest, ReferenceClientsStepsWaitForTheSession) {
  ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(1280, 720));
  FakeControlSocket control;
  ASSERT_TRUE(control.ok());
  xo_test::FakeDriver driver;
  const std::string folder = qgetenv("XO_PLATFORM_ROOT").toStdString();
  ChildProcess client(
      XOSP_CLIENT_PATH,
      {"--host", "127.0.0.1", "--port", std::to_string(g_app->server_port()), "--size", "1280x720",
       "--fps", "30", "--decode", "--video", folder + "/out.h264", "--audio", folder + "/out.pcm",
       "--do", "move 10 -4", "--do", "rotate 90"},
      {}, folder + "/reference-client.out");
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000)) << client.Output();
  PumpFor(2000);
  ClickAllow(g_app->approval());
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  ASSERT_TRUE(xo_test::WaitFor([&] { return driver.connected(); }, kWaitMs));
  const auto turned = [&] {
    for (const std::string& request : control.requests()) {
      if (TurnsTo(request, static_cast<int>(win32::DMDO_90))) return true;
    }
    return false;
  };
  // Frames, as the driver sends them (20 a second), until the rotation the client asked for
  // arrives.
  auto next_frame = std::chrono::steady_clock::now();
  EXPECT_TRUE(PumpUntil(
      [&] {
        if (std::chrono::steady_clock::now() >= next_frame) {
          driver.Publish({0, 0, 0, 1, 0x65, 7}, 6);
          next_frame += std::chrono::milliseconds(50);
        }
        return turned();
      },
      10000))
      << client.Output();
  EXPECT_TRUE(PumpUntil([] { return g_injected.load() > 0; }, kWaitMs));
  // The default duration runs on after the session started; then a clean bye.
  ASSERT_TRUE(PumpUntil(
      [&] { return client.WaitForExit(std::chrono::milliseconds(0)).has_value(); }, 30000));
  const auto status = client.WaitForExit(std::chrono::milliseconds(0));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << client.Output();
  ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(0, 0));
}

// The same client refused with 拒绝: it reads the close notice and fails, saying its steps went
// unsent because no session started.
TEST_F(ConnectApprovalTest, ReferenceClientRefusedSaysItsStepsWentUnsent) {
  xo_test::FakeDriver driver;
  const std::string folder = qgetenv("XO_PLATFORM_ROOT").toStdString();
  ChildProcess client(
      XOSP_CLIENT_PATH,
      {"--host", "127.0.0.1", "--port", std::to_string(g_app->server_port()), "--do", "rotate 90"},
      {}, folder + "/refused-client.out");
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(PumpUntil([] { return g_app->approval() != nullptr; }, 10000)) << client.Output();
  QTest::mouseClick(DialogButton(g_app->approval(), dialog_names::kMessageBoxCancel),
                    Qt::LeftButton);
  ASSERT_TRUE(PumpUntil(
      [&] { return client.WaitForExit(std::chrono::milliseconds(0)).has_value(); }, 30000));
  const auto status = client.WaitForExit(std::chrono::milliseconds(0));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << client.Output();
  EXPECT_NE(client.Output().find("notice: {\"data\":{\"reason\":\"normal_close\"}"),
            std::string::npos)
      << client.Output();
  EXPECT_NE(client.Output().find("1 of 1 steps not sent: no session"), std::string::npos)
      << client.Output();
  EXPECT_FALSE(g_app->has_monitor());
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

// The switch clicked off in the settings page is stored: the next start of the host (this
// program run again on the same configuration, reading it as start-up does) asks nothing and
// starts the session at once.
TEST_F(ConnectApprovalTest, SwitchClickedOffStaysOffAfterRestart) {
  {
    SettingDialog dialog;
    auto* button = dialog.findChild<QPushButton*>("pushButton_ask_before_connect");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isChecked());
    QTest::mouseClick(button, Qt::LeftButton);
    dialog.reject();
  }
  EXPECT_FALSE(g_app->ask_before_connect_);
  // What the end of the program does with the configuration (the bridge's release).
  ASSERT_TRUE(CD->config->flush());
  const std::string config = qgetenv("XO_CONFIG_DIR").toStdString();
  const std::string output = qgetenv("XO_PLATFORM_ROOT").toStdString() + "/restarted.out";
  ChildProcess next(
      QCoreApplication::applicationFilePath().toStdString(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=*.DISABLED_RestartedHostStartsAtOnce"},
      {{kRestartedConfigEnv, config}, {"XO_ASK_BEFORE_CONNECT", std::nullopt}}, output);
  ASSERT_TRUE(next.started());
  const std::optional<int> status = next.WaitForExit(std::chrono::milliseconds(60000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << next.Output();
  EXPECT_NE(next.Output().find("[  PASSED  ] 1 test."), std::string::npos) << next.Output();
  EXPECT_EQ(next.Output().find("SKIPPED"), std::string::npos) << next.Output();
}

// The run of SwitchClickedOffStaysOffAfterRestart as the next start (only there).
TEST_F(ConnectApprovalTest, DISABLED_RestartedHostStartsAtOnce) {
  if (std::getenv(kRestartedConfigEnv) == nullptr) GTEST_SKIP() << "only as the next start";
  g_app->LoadSettings();  // as start-up does
  xo_test::FakeDriver driver;
  client_ = std::make_unique<XoSPClient>();
  ASSERT_TRUE(client_->ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(client_->Hello("phone", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected() || g_app->approval() != nullptr; }, 10000));
  EXPECT_EQ(g_app->approval(), nullptr);
  EXPECT_TRUE(g_app->connected());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  xes_app_test::XesAppHarness::Options options;
  options.default_font_dpi = false;
  options.ask_before_connect = true;
  xes_app_test::XesAppHarness harness(options);
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  setenv("XO_DATA_DIR", (harness.root() + "/data").toUtf8().constData(), 1);
  const char* restarted_config = std::getenv(kRestartedConfigEnv);
  if (restarted_config != nullptr) setenv("XO_CONFIG_DIR", restarted_config, 1);
  // Enumeration lists the virtual monitor a test publishes, as while a driver host runs.
  if (!virtual_monitor::HoldDriverHostLock()) return 1;
  g_app = harness.Start(argc, argv);
  kx::InitBridge(argc, argv);
  const int result = harness.RunTests();
  kx::UninitBridge();
  return result;
}
