// The question before a session, in-process: the real application object (the process's Qt
// application), the real stream server with the reference client, a fake driver. What the client
// receives and what the PC creates before, after and without an answer; devices at other loopback
// addresses that try to keep the phone off the person's screen or to nag; the switch that turns
// the question off.
#include "UI/connect-approval.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/connect-approval-row.h"
#include "UI/dialogs/dialog-names.h"
#include "UI/dialogs/message-box-dialog.h"
#include "UI/dialogs/update-mobile-app-dialog.h"
#include "UI/main-window.h"
#include "UI/settings/setting-dialog.h"
#include "UI/widgets/elided-label.h"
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
#include "tests/support/question/question-rows.h"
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
// The clock of the server's line (back-off, returns); each test starts far from the last. Read on
// the server's loop thread.
std::atomic<int64_t> g_now_ms{0};
// "mouse action:" and "wheel" debug lines: written only when input reaches the injector.
std::atomic<int> g_injected{0};

void CountInjections(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg && (text.startsWith("mouse action:") || text.startsWith("wheel"))) {
    ++g_injected;
  }
}

constexpr int kWaitMs = 5000;
// How long the line keeps the place of a device that left (the 10 s).
constexpr int64_t kReturnMs = 10000;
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

// The row of the device at `address` in the question on screen; null when it has none.
QWidget* RowOf(const std::string& address) {
  return question_rows::ShownRow(g_app->approval(), address);
}

bool Listed(const std::string& address) { return RowOf(address) != nullptr; }

// The rows on screen.
int RowsShown() {
  ConnectApproval* approval = g_app->approval();
  return approval != nullptr && approval->dialog()->isVisible() ? approval->rows() : 0;
}

QPushButton* RowButton(const std::string& address, const char* name) {
  QWidget* row = RowOf(address);
  return row != nullptr ? row->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
}

QPushButton* DialogButton(const char* name) {
  return g_app->approval()->dialog()->findChild<QPushButton*>(QString::fromLatin1(name));
}

// A row's button, once the row has stood on screen long enough to take clicks.
QPushButton* SteadyButton(const std::string& address, const char* name) {
  if (!PumpUntil([&] { return Listed(address); }, 10000)) {
    ADD_FAILURE() << address << " is not listed";
    return nullptr;
  }
  QPushButton* button = RowButton(address, name);
  if (button == nullptr || !PumpUntil([button] { return button->isEnabled(); })) {
    ADD_FAILURE() << address << " takes no click";
    return nullptr;
  }
  return button;
}

void ClickAllow(const std::string& address = "127.0.0.1") {
  QPushButton* allow = SteadyButton(address, dialog_names::kApprovalAllow);
  ASSERT_NE(allow, nullptr);
  QTest::mouseClick(allow, Qt::LeftButton);
}

void ClickRefuse(const std::string& address = "127.0.0.1") {
  QPushButton* refuse = SteadyButton(address, dialog_names::kApprovalRefuse);
  ASSERT_NE(refuse, nullptr);
  QTest::mouseClick(refuse, Qt::LeftButton);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Reads what comes on the command connection for a quiet moment: replies to the device's own
// requests at most, never a notice.
void ExpectOnlyReplies(XoSPClient& client) {
  Json::Value message;
  while (client.ReadMessage(kQuietMs, &message) == ReadStatus::kOk) {
    EXPECT_EQ(message["type"].asInt(), media_server::kStatusOk) << message.toStyledString();
  }
}

// A device at `address` (a loopback address of its own) connects to the host's current command
// port and says hello; the connection is tried again while the host is replacing its server.
std::unique_ptr<XoSPClient> HelloFrom(const std::string& address, const std::string& name,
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
// Returns once the application has handled the departure (`departs`: a device turned away
// because its address was refused a moment ago never waited, and has none).
void ExpectRefused(XoSPClient& client, bool departs = true) {
  const uint64_t departures = g_app->departures();
  ASSERT_TRUE(PumpUntil([&] { return Readable(client.command_fd()); }, 10000));
  Json::Value notice;
  ASSERT_EQ(client.ReadMessage(kWaitMs, &notice), ReadStatus::kOk);
  EXPECT_EQ(notice["type"].asInt(), media_server::kCloseNotice);
  EXPECT_EQ(notice["data"]["reason"].asString(), "normal_close");
  Json::Value more;
  EXPECT_EQ(client.ReadMessage(kWaitMs, &more), ReadStatus::kClosed);
  if (departs) {
    EXPECT_TRUE(PumpUntil([&] { return g_app->departures() != departures; }, 10000));
  }
}

// Ends a device's connections and returns once the application has handled its departure. A
// device that waits (its row at `listed_at`) keeps its place for its return a while: once its
// row shows it away, the line's clock passes that time.
void Leave(std::unique_ptr<XoSPClient>& client, bool bye, const char* listed_at = nullptr) {
  const uint64_t departures = g_app->departures();
  if (bye) client->SendRequest(media_server::kBye);
  client.reset();
  if (listed_at != nullptr) {
    EXPECT_TRUE(PumpUntil(
        [listed_at] {
          QWidget* row = RowOf(listed_at);
          return row == nullptr || row->property(dialog_names::kApprovalRowAway).toBool();
        },
        10000));
    g_now_ms += kReturnMs + 1000;
  }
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
    g_app->set_line_clock([] { return g_now_ms.load(); });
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
    // Whatever a test left waiting goes with the server.
    g_app->RestartServer();
    PumpUntil([] { return !g_app->connected() && RowsShown() == 0; });
    qInstallMessageHandler(previous_handler_);
  }

  // Connects, says hello (the reply comes at once, as without the question) and presents the key
  // on the stream connection; returns when the device is listed.
  void HelloAndWaitForQuestion(const std::string& name, int width = 1280, int height = 720) {
    client_ = std::make_unique<XoSPClient>();
    ASSERT_TRUE(client_->ConnectCommand("127.0.0.1", g_app->server_port()));
    const auto reply = client_->Hello(name, width, height, 30);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, media_server::kStatusOk);
    ASSERT_EQ(reply->key.size(), media_server::kKeyLength);
    ASSERT_TRUE(client_->ConnectStream("127.0.0.1", reply->port));
    ASSERT_TRUE(client_->PresentKey(reply->key));
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.1"); }, 10000));
  }

  // While the device waits: echo is served, its input acts on nothing (whatever the server
  // answers for it, it is never a notice), no video comes, and the PC has made nothing for it.
  void ExpectNothingWhileAsking() {
    ConnectApproval* approval = g_app->approval();
    EXPECT_NE(approval, nullptr);
    if (approval == nullptr) return;
    EXPECT_TRUE(approval->dialog()->isVisible());
    Json::Value reply;
    EXPECT_TRUE(client_->SendRequest(media_server::kEcho));
    EXPECT_EQ(client_->ReadMessage(kWaitMs, &reply), ReadStatus::kOk);
    EXPECT_EQ(reply["type"].asInt(), media_server::kEcho);
    for (const char* action :
         {"mouse_move", "mouse_move", "mouse_left_press", "mouse_left_release", "mouse_wheel"}) {
      EXPECT_TRUE(client_->SendRequest(media_server::kInput, Input(action)));
    }
    ExpectOnlyReplies(*client_);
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

  // 允许 on the phone's row: its session starts, and the first frame its monitor sends reaches it
  // on the stream connection it made while it waited.
  void AllowAndExpectAFrame(xo_test::FakeDriver& driver) {
    ClickAllow();
    ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
    ASSERT_TRUE(xo_test::WaitFor([&] { return driver.connected(); }, kWaitMs));
    driver.Publish({0, 0, 0, 1, 0x65, 7}, 6);
    xosp_client::StreamPacket packet;
    ASSERT_EQ(client_->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
    EXPECT_EQ(packet.payload, std::string("\0\0\0\1\x65\7", 6));
  }

  bool announced_ = false;
  QtMessageHandler previous_handler_ = nullptr;
  std::unique_ptr<XoSPClient> client_;
};

// The question names the device and its address; 允许 starts the session exactly as without the
// question: the monitor at the client's size and video to the client. The pointer moves and the
// click it sent while it waited never reach the PC, not even once it is in; its moves after that
// do.
TEST_F(ConnectApprovalTest, AllowStartsTheSession) {
  xo_test::FakeDriver driver;
  HelloAndWaitForQuestion("<b>phone</b>\n2", 1085, 720);
  ExpectNothingWhileAsking();
  EXPECT_FALSE(driver.connected());
  QWidget* row = RowOf("127.0.0.1");
  ASSERT_NE(row, nullptr);
  const auto label = [row](const char* name) {
    return row->findChild<QLabel*>(QString::fromLatin1(name))->text();
  };
  EXPECT_EQ(label(dialog_names::kApprovalDeviceName),
            QString::fromUtf8("“\u2068<b>phone</b> 2\u2069”"));
  EXPECT_EQ(label(dialog_names::kApprovalAddress), QString::fromUtf8("设备IP：127.0.0.1"));
  EXPECT_TRUE(g_app->approval()->dialog()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

  ClickAllow();
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  EXPECT_EQ(RowsShown(), 0);
  EXPECT_TRUE(g_app->has_monitor());
  EXPECT_TRUE(g_app->has_audio_source());
  EXPECT_FALSE(g_app->announced());
  ASSERT_TRUE(xo_test::WaitFor([&] { return !driver.messages().empty(); }, kWaitMs));
  EXPECT_EQ(driver.messages()[0], CreateCommand(1080, 720, 30));
  PumpFor(kQuietMs);
  EXPECT_EQ(g_injected.load(), 0) << "input sent while it waited reached the PC";
  ExpectOnlyReplies(*client_);

  driver.Publish({0, 0, 0, 1, 0x65, 7}, 6);
  xosp_client::StreamPacket packet;
  ASSERT_EQ(client_->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.Expand(0), media_server::kVideoSubType);
  EXPECT_EQ(packet.Expand(1), 1u);  // the session's first packet
  EXPECT_EQ(packet.payload, std::string("\0\0\0\1\x65\7", 6));
  // Once the device has its picture, its input acts.
  ASSERT_TRUE(client_->SendRequest(media_server::kInput, Input("mouse_move")));
  EXPECT_TRUE(PumpUntil([] { return g_injected.load() > 0; }));
}

// A row's 拒绝, 拒绝全部, the title-bar button and no answer in time all refuse: the client reads
// the close notice, then both connections end, and nothing was made for it.
TEST_F(ConnectApprovalTest, RefusalsDisconnectAndMakeNothing) {
  enum class How { kDeny, kDenyAll, kClose, kTimeout };
  struct Case {
    const char* what;
    How how;
  };
  const Case cases[] = {{"deny", How::kDeny},
                        {"deny all", How::kDenyAll},
                        {"close", How::kClose},
                        {"time-out", How::kTimeout}};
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
    // What the person has seen for a moment.
    ASSERT_NE(SteadyButton("127.0.0.1", dialog_names::kApprovalRefuse), nullptr);
    if (c.how == How::kDeny) {
      ClickRefuse();
    } else if (c.how == How::kDenyAll) {
      QTest::mouseClick(DialogButton(dialog_names::kApprovalRefuseAll), Qt::LeftButton);
    } else if (c.how == How::kClose) {
      QTest::mouseClick(DialogButton(dialog_names::kMessageBoxClose), Qt::LeftButton);
    }
    ExpectRefused(*client_);
    EXPECT_TRUE(client_->WaitStreamClosed(kWaitMs));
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

// A device that leaves while it is listed (bye, or its connection closed) keeps its row where it
// is, greyed and taking no click, for 10 s; then the row goes, and the question with its last row.
// Nothing is made for it, and its address is not kept off: its next hello is listed.
TEST_F(ConnectApprovalTest, ADeviceThatLeftKeepsItsRowForTenSeconds) {
  for (bool bye : {true, false}) {
    SCOPED_TRACE(bye ? "bye" : "connection closed");
    g_now_ms += 3600000;  // each case its own first question
    xo_test::FakeDriver driver;
    auto other = HelloFrom("127.0.0.2", "other");
    ASSERT_NE(other, nullptr);
    HelloAndWaitForQuestion("phone");
    QPointer<ConnectApprovalDialog> dialog = g_app->approval()->dialog();
    QPushButton* allow = SteadyButton("127.0.0.1", dialog_names::kApprovalAllow);
    ASSERT_NE(allow, nullptr);
    QWidget* row = RowOf("127.0.0.1");
    const QPoint place = row->mapToGlobal(QPoint(0, 0));
    if (bye) {
      ASSERT_TRUE(client_->SendRequest(media_server::kBye));
      Json::Value reply;
      EXPECT_EQ(client_->ReadMessage(kWaitMs, &reply), ReadStatus::kOk);
    }
    client_.reset();
    ASSERT_TRUE(PumpUntil([allow] { return !allow->isEnabled(); }, 10000));
    g_now_ms += kReturnMs - 1000;
    PumpFor(kQuietMs);
    EXPECT_EQ(RowOf("127.0.0.1"), row);
    EXPECT_EQ(row->mapToGlobal(QPoint(0, 0)), place);
    EXPECT_FALSE(allow->isEnabled());
    QTest::mouseClick(allow, Qt::LeftButton);
    g_now_ms += 2000;
    ASSERT_TRUE(PumpUntil([] { return !Listed("127.0.0.1"); }, 15000));
    EXPECT_TRUE(Listed("127.0.0.2"));
    Leave(other, true, "127.0.0.2");
    ASSERT_TRUE(PumpUntil([] { return RowsShown() == 0; }, 15000));
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    EXPECT_FALSE(g_app->connected());
    EXPECT_FALSE(g_app->has_monitor());
    EXPECT_FALSE(g_app->has_audio_source());
    EXPECT_FALSE(driver.connected());
    EXPECT_TRUE(g_app->has_server());

    auto again = HelloFrom("127.0.0.1", "phone");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(PumpUntil([] { return Listed("127.0.0.1"); }, 10000));
    EXPECT_FALSE(Readable(again->command_fd())) << "refused after it left";
    Leave(again, true, "127.0.0.1");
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

// A hello repeated while the device is listed (a phone app that says hello again while it waits)
// is answered as the first was: the same stream port and key, still one row, and 允许 then brings
// its frames on the stream connection it made after its first hello.
TEST_F(ConnectApprovalTest, AHelloRepeatedWhileListedKeepsTheDevicesPlace) {
  xo_test::FakeDriver driver;
  client_ = std::make_unique<XoSPClient>();
  ASSERT_TRUE(client_->ConnectCommand("127.0.0.1", g_app->server_port()));
  const auto first = client_->Hello("phone", 1280, 720, 30);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(client_->ConnectStream("127.0.0.1", first->port));
  ASSERT_TRUE(client_->PresentKey(first->key));
  ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.1"); }, 10000));
  for (int i = 0; i < 3; ++i) {
    const auto again = client_->Hello("phone", 1280, 720, 30);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, media_server::kStatusOk);
    EXPECT_EQ(again->port, first->port);
    EXPECT_EQ(again->key, first->key);
  }
  PumpFor(kQuietMs);
  EXPECT_EQ(RowsShown(), 1);
  EXPECT_FALSE(Readable(client_->command_fd())) << "the device was refused";
  ASSERT_NO_FATAL_FAILURE(AllowAndExpectAFrame(driver));
}

// After a device's row ends without 允许 (拒绝 or time-out) its address is not listed for 60 s:
// its hellos are refused at once, while another device is listed; after 60 s it is listed again.
TEST_F(ConnectApprovalTest, NoNewQuestionForSixtySecondsAfterARefusal) {
  enum class End { kDeny, kTimeout };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {{"deny", End::kDeny}, {"time-out", End::kTimeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_now_ms += 3600000;
    g_app->set_approval_timeout_ms(c.end == End::kTimeout ? 500
                                                          : ConnectApproval::kDefaultTimeoutMs);
    auto stranger = HelloFrom("127.0.0.2", "stranger");
    ASSERT_NE(stranger, nullptr);
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.2"); }, 10000));
    if (c.end == End::kDeny) ClickRefuse("127.0.0.2");
    ExpectRefused(*stranger);
    ASSERT_TRUE(PumpUntil([] { return RowsShown() == 0; }, 10000));
    stranger.reset();
    g_app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);
    const int64_t ended = g_now_ms;

    // Meanwhile the phone is listed.
    auto phone = HelloFrom("127.0.0.1", "phone");
    ASSERT_NE(phone, nullptr);
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.1"); }, 10000));
    Leave(phone, true, "127.0.0.1");
    ASSERT_TRUE(PumpUntil([] { return RowsShown() == 0; }, 10000));

    for (int64_t later : {0, 59000}) {
      SCOPED_TRACE(later);
      g_now_ms = std::max<int64_t>(g_now_ms, ended + later);
      auto again = HelloFrom("127.0.0.2", "stranger");
      ASSERT_NE(again, nullptr);
      ExpectRefused(*again, false);
      EXPECT_FALSE(Listed("127.0.0.2"));
    }

    g_now_ms = ended + 61000;
    auto asked = HelloFrom("127.0.0.2", "stranger");
    ASSERT_NE(asked, nullptr);
    EXPECT_TRUE(PumpUntil([] { return Listed("127.0.0.2"); }, 10000));
    Leave(asked, true, "127.0.0.2");
    ASSERT_TRUE(PumpUntil([] { return RowsShown() == 0; }, 10000));
  }
}

// Strangers that keep five connections from fresh addresses, each saying hello and replaced by
// another every 50 ms, cannot keep the phone off the person's screen: the phone that says hello
// while there is room in the line has its row within 2 s of its hello, beside the strangers,
// below them where the person scrolls to it, and 允许 on its row starts its session; the
// strangers that wait stay listed until then and wait on (the main window says how many).
TEST_F(ConnectApprovalTest, StrangersFromFreshAddressesCannotKeepThePhoneOffTheScreen) {
  g_app->ShowMainWindow();
  xo_test::FakeDriver driver;
  std::atomic<bool> stop{false};
  std::atomic<int> hellos{0};
  const uint16_t port = g_app->server_port();
  std::thread strangers([&] {
    std::deque<std::unique_ptr<XoSPClient>> held;
    for (int i = 0; !stop && i < 2000; ++i) {
      auto stranger = std::make_unique<XoSPClient>();
      stranger->SetLocalAddress("127.0." + std::to_string(10 + i / 250) + "." +
                                std::to_string(1 + i % 250));
      if (stranger->ConnectCommand("127.0.0.1", port) &&
          stranger->Hello("Phone", 1280, 720, 30, false, 1000)) {
        ++hellos;
      }
      held.push_back(std::move(stranger));
      if (held.size() > 5) held.pop_front();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, strangers};
  // Each stranger that went keeps its place for its return: the line fills within a second or two.
  ASSERT_TRUE(PumpUntil([&] { return hellos.load() >= 5 && RowsShown() > 0; }, 10000));
  const auto phone_at = std::chrono::steady_clock::now();
  HelloAndWaitForQuestion("phone");
  const auto listed_after = std::chrono::steady_clock::now() - phone_at;
  EXPECT_LT(listed_after, std::chrono::seconds(2));
  EXPECT_GT(RowsShown(), 1);  // strangers listed beside it
  g_app->approval()
      ->dialog()
      ->findChild<QScrollArea*>(QString::fromLatin1(dialog_names::kApprovalRows))
      ->ensureWidgetVisible(RowOf("127.0.0.1"));
  ClickAllow();
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  EXPECT_EQ(g_app->client_address(), "127.0.0.1");
  EXPECT_TRUE(PumpUntil([] { return g_app->waiting_devices() > 0; }, kWaitMs));
  auto* waiting = g_app->main_window()->findChild<QLabel*>("label_waiting_devices");
  ASSERT_NE(waiting, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return !waiting->isHidden(); }, kWaitMs));
  ASSERT_TRUE(xo_test::WaitFor([&] { return driver.connected(); }, kWaitMs));
  driver.Publish({0, 0, 0, 1, 0x65, 7}, 6);
  xosp_client::StreamPacket packet;
  ASSERT_EQ(client_->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
}

// Thirty strangers listed at once, refused with 拒绝全部: each reads the close notice, none is
// listed again within 60 s (their hellos are refused at once), and the phone that says hello then
// is listed at once.
TEST_F(ConnectApprovalTest, RefuseAllKeepsThirtyStrangersOffForAMinute) {
  std::vector<std::unique_ptr<XoSPClient>> strangers;
  for (int i = 0; i < 30; ++i) {
    strangers.push_back(HelloFrom("127.0.1." + std::to_string(i + 1), "stranger"));
    ASSERT_NE(strangers.back(), nullptr);
  }
  ASSERT_TRUE(PumpUntil([] { return RowsShown() == 30; }, 10000)) << RowsShown();
  const uint64_t departures = g_app->departures();
  // One 拒绝全部 refuses every row listed for a second, those scrolled out of view too.
  ConnectApprovalDialog* dialog = g_app->approval()->dialog();
  ASSERT_TRUE(PumpUntil(
      [dialog] {
        const std::vector<uint64_t> rows = dialog->Sessions();
        return std::all_of(rows.begin(), rows.end(), [dialog](uint64_t row) {
          return dialog->Row(row)->listed_long_enough();
        });
      },
      10000));
  QTest::mouseClick(DialogButton(dialog_names::kApprovalRefuseAll), Qt::LeftButton);
  EXPECT_EQ(RowsShown(), 0);
  for (auto& stranger : strangers) {
    Json::Value notice;
    ASSERT_TRUE(PumpUntil([&] { return Readable(stranger->command_fd()); }, 10000));
    ASSERT_EQ(stranger->ReadMessage(kWaitMs, &notice), ReadStatus::kOk);
    EXPECT_EQ(notice["type"].asInt(), media_server::kCloseNotice);
    EXPECT_TRUE(stranger->WaitCommandClosed(kWaitMs));
  }
  EXPECT_TRUE(PumpUntil([&] { return g_app->departures() == departures + 30; }, 10000));
  EXPECT_EQ(RowsShown(), 0);
  g_now_ms += 59000;
  for (int i = 0; i < 30; i += 7) {
    auto again = HelloFrom("127.0.1." + std::to_string(i + 1), "stranger");
    ASSERT_NE(again, nullptr);
    ExpectRefused(*again, false);
  }
  const auto phone_at = std::chrono::steady_clock::now();
  HelloAndWaitForQuestion("phone");
  EXPECT_LT(std::chrono::steady_clock::now() - phone_at, std::chrono::seconds(2));
  EXPECT_EQ(RowsShown(), 1);
}

// With the question on, a device whose screen no monitor is made for is never listed: it gets the
// close notice, and the person is never asked about it, not even for a moment.
TEST_F(ConnectApprovalTest, NoRowForASizeNoMonitorIsMadeFor) {
  g_app->ShowMainWindow();
  const struct {
    int width;
    int height;
  } cases[] = {{4, 4}, {7, 1080}, {1080, 7}, {100000, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    g_now_ms += 3600000;
    // Another device listed already: the question is up, and takes whatever the line shows.
    auto other = HelloFrom("127.0.0.2", "other");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.2"); }, 10000));
    XoSPClient unservable;
    unservable.SetLocalAddress("127.0.0.3");
    ASSERT_TRUE(unservable.ConnectCommand("127.0.0.1", g_app->server_port()));
    ASSERT_TRUE(unservable.Hello("unservable", c.width, c.height, 30));
    bool listed = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
          listed = listed || Listed("127.0.0.3");
          return Readable(unservable.command_fd());
        },
        10000))
        << "no close notice";
    EXPECT_FALSE(listed) << "the person was asked about it";
    Json::Value notice;
    ASSERT_EQ(unservable.ReadMessage(kWaitMs, &notice), ReadStatus::kOk);
    EXPECT_EQ(notice["type"].asInt(), media_server::kCloseNotice);
    // The person at the PC reads why; the phone hears only the close notice.
    const auto* why = g_app->main_window()->findChild<QLabel*>(QStringLiteral("label_device_end"));
    ASSERT_NE(why, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return why->isVisibleTo(g_app->main_window()); }));
    EXPECT_TRUE(why->text().contains(QString::fromUtf8("屏幕尺寸")) &&
                why->text().contains(QStringLiteral("127.0.0.3")))
        << why->text().toStdString();
    PumpFor(kQuietMs);
    EXPECT_FALSE(Listed("127.0.0.3"));
    EXPECT_EQ(RowsShown(), 1);
    g_app->RestartServer();
    ASSERT_TRUE(PumpUntil([] { return RowsShown() == 0; }, 10000));
  }
}

// The user answers a stranger's row just as the stranger leaves, before the application has taken
// its departure, while the phone is listed below it: neither 拒绝 nor 允许 reaches the phone, which
// stays listed and gets nothing until its own 允许; 允许 shows the stranger's row again, greyed.
TEST_F(ConnectApprovalTest, AnswerForADeviceThatJustLeftNeverReachesAnother) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    g_now_ms += 3600000;
    xo_test::FakeDriver driver;
    auto stranger = HelloFrom("127.0.0.2", "stranger");
    ASSERT_NE(stranger, nullptr);
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.2"); }, 10000));
    xosp_client::HelloReply hello;
    client_ = HelloFrom("127.0.0.1", "phone", &hello);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(client_->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(client_->PresentKey(hello.key));
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.1"); }, 10000));
    QPushButton* answer = RowButton(
        "127.0.0.2", allow ? dialog_names::kApprovalAllow : dialog_names::kApprovalRefuse);
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(PumpUntil([answer] { return answer->isEnabled(); }));

    // No GUI events from here until the answer: the stranger's departure waits in the queue.
    ASSERT_TRUE(stranger->SendRequest(media_server::kBye));
    ASSERT_TRUE(stranger->WaitCommandClosed(kWaitMs));
    stranger.reset();
    QTest::mouseClick(answer, Qt::LeftButton);
    if (allow) {
      // 允许 opened nothing: the stranger's row shows again at once, greyed, its buttons off,
      // before any later change of the line could bring it back.
      QWidget* again = RowOf("127.0.0.2");
      ASSERT_NE(again, nullptr) << "允许 that opened nothing took the row away";
      EXPECT_TRUE(again->property(dialog_names::kApprovalRowAway).toBool());
      for (QPushButton* button : again->findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->isEnabled());
      }
    }
    EXPECT_FALSE(g_app->connected()) << "a session for a device that left";
    EXPECT_FALSE(g_app->has_monitor());
    Json::Value message;
    EXPECT_EQ(client_->ReadMessage(kQuietMs, &message), ReadStatus::kTimeout)
        << "the answer reached the phone";

    PumpFor(kQuietMs);
    EXPECT_TRUE(Listed("127.0.0.1"));
    // Refused, it is gone; allowed while away, it was not let in and keeps its place for its
    // return.
    if (!allow) {
      EXPECT_FALSE(Listed("127.0.0.2"));
    }
    EXPECT_FALSE(g_app->connected());
    EXPECT_FALSE(g_app->has_monitor());
    EXPECT_FALSE(driver.connected());
    EXPECT_FALSE(Readable(client_->command_fd()));
    xosp_client::StreamPacket packet;
    EXPECT_EQ(client_->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
    Leave(client_, true, "127.0.0.1");
    ASSERT_TRUE(PumpUntil([] { return RowsShown() == 0; }, 10000));
  }
}

// Hello and bye over and over from one address put up one row at a time, in the same place: the
// device takes back its place each time, and none of its hellos is turned away.
TEST_F(ConnectApprovalTest, HelloByeLoopsDoNotNag) {
  QWidget* row = nullptr;
  QPoint place;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto looper = HelloFrom("127.0.0.2", "looper");
    ASSERT_NE(looper, nullptr);
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.2"); }, 10000));
    row = RowOf("127.0.0.2");
    if (i == 0) place = row->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(row->mapToGlobal(QPoint(0, 0)), place);
    EXPECT_EQ(RowsShown(), 1);
    PumpFor(kQuietMs / 2);
    EXPECT_FALSE(Readable(looper->command_fd())) << "turned away";
    looper->SendRequest(media_server::kBye);
    looper.reset();
  }
  EXPECT_EQ(RowsShown(), 1);
}

// Every device that waits is on the question at once: the phone that says hello while a
// stranger is listed gets its own row below it, is not turned away, and gets nothing while the
// stranger's row lasts; when that row ends without 允许 (拒绝 or no answer in time) the phone's
// row stays, and 允许 starts its session: its video reaches it on the stream connection it
// opened right after its hello.
TEST_F(ConnectApprovalTest, ThePhoneIsListedBesideAStranger) {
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
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.2"); }, 10000));
    g_app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);
    xosp_client::HelloReply hello;
    client_ = HelloFrom("127.0.0.1", "phone", &hello);
    ASSERT_NE(client_, nullptr);
    EXPECT_EQ(hello.status, media_server::kStatusOk);
    ASSERT_TRUE(client_->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(client_->PresentKey(hello.key));
    ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.1"); }, 10000));
    EXPECT_EQ(RowsShown(), 2);
    EXPECT_FALSE(Readable(client_->command_fd())) << "the phone was turned away";
    if (end == End::kDeny) ClickRefuse("127.0.0.2");
    ExpectRefused(*stranger);
    EXPECT_FALSE(Readable(client_->command_fd())) << "the phone was turned away";
    QWidget* row = RowOf("127.0.0.1");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(
        row->findChild<QLabel*>(QString::fromLatin1(dialog_names::kApprovalDeviceName))->text(),
        QString::fromUtf8("“\u2068phone\u2069”"));
    EXPECT_FALSE(g_app->connected());
    EXPECT_FALSE(driver.connected());
    ASSERT_NO_FATAL_FAILURE(AllowAndExpectAFrame(driver));
    stranger.reset();
    Leave(client_, true);
  }
}

// A session ends while the phone waits: frames its monitor still sends after the departure,
// before the PC has taken that monitor down, never reach the phone, which gets nothing before its
// own 允许 (no frame, no screen notice).
TEST_F(ConnectApprovalTest, AnEndedSessionsFramesNeverReachTheNextDevice) {
  g_now_ms += 3600000;
  xo_test::FakeDriver driver;
  auto stranger = HelloFrom("127.0.0.2", "stranger");
  ASSERT_NE(stranger, nullptr);
  ClickAllow("127.0.0.2");
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  ASSERT_TRUE(xo_test::WaitFor([&] { return driver.connected(); }, kWaitMs));
  xosp_client::HelloReply hello;
  client_ = HelloFrom("127.0.0.1", "phone", &hello);
  ASSERT_NE(client_, nullptr);
  ASSERT_TRUE(client_->ConnectStream("127.0.0.1", hello.port));
  ASSERT_TRUE(client_->PresentKey(hello.key));
  ASSERT_TRUE(PumpUntil([] { return g_app->waiting_devices() == 1; }, 10000));
  // The GUI thread is not pumped from here on, so the stranger's monitor and driver link stay up
  // while the server ends its session.
  ASSERT_TRUE(stranger->SendRequest(media_server::kBye));
  ASSERT_TRUE(stranger->WaitCommandClosed(kWaitMs));
  stranger.reset();
  xosp_client::StreamPacket packet;
  for (int i = 0; i < 20; ++i) {
    driver.Publish({0, 0, 0, 1, 0x65, static_cast<uint8_t>(i)}, 6);
    ASSERT_EQ(client_->ReadPacket(50, &packet), ReadStatus::kTimeout)
        << "a frame of the ended session reached the next device";
  }
  ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.1"); }, 10000));
  EXPECT_FALSE(g_app->connected());
  EXPECT_EQ(client_->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
  EXPECT_FALSE(Readable(client_->command_fd()));
  Leave(client_, true, "127.0.0.1");
}

// A stranger that connects to the command port first and says nothing keeps nobody out: the
// phone's hello is answered and listed, and neither the server nor the question is touched when
// the stranger's connection ends; 允许 then starts the phone's session.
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
  ClickAllow();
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
    ASSERT_NO_FATAL_FAILURE(AllowAndExpectAFrame(driver));
    xosp_client::StreamPacket packet;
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
      QPushButton* allow = RowButton("127.0.0.1", dialog_names::kApprovalAllow);
      if (allow != nullptr && PumpUntil([allow] { return allow->isEnabled(); })) {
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
  ASSERT_TRUE(PumpUntil([] { return Listed("127.0.0.1"); }, 10000)) << client.Output();
  PumpFor(2000);
  ClickAllow();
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
  ClickRefuse();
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

// The reference client as the README runs it, behind four strangers: one in session and three
// waiting. It waits as long as the host keeps its connection (no --wait given): the stranger's
// session ends after 20 s, the person refuses the three others and lets the client in at second
// 45, and its session starts then.
TEST_F(ConnectApprovalTest, ReferenceClientBehindFourStrangersGetsItsSessionLate) {
  // The fake driver serves one link: the stranger's session has its own.
  auto strangers_driver = std::make_unique<xo_test::FakeDriver>();
  const auto started = std::chrono::steady_clock::now();
  const auto at = [started](int seconds) { return started + std::chrono::seconds(seconds); };
  auto in_session = HelloFrom("127.0.0.2", "stranger");
  ASSERT_NE(in_session, nullptr);
  ClickAllow("127.0.0.2");
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  // Its monitor shows, so the session lasts for as long as the stranger stays.
  ASSERT_TRUE(xo_test::WaitFor([&] { return strangers_driver->connected(); }, kWaitMs));
  strangers_driver->Publish({0, 0, 0, 1, 0x65, 1}, 6);
  std::vector<std::unique_ptr<XoSPClient>> waiting;
  for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    waiting.push_back(HelloFrom(address, "stranger"));
    ASSERT_NE(waiting.back(), nullptr);
  }
  const std::string folder = qgetenv("XO_PLATFORM_ROOT").toStdString();
  ChildProcess client(XOSP_CLIENT_PATH,
                      {"--host", "127.0.0.1", "--port", std::to_string(g_app->server_port()),
                       "--duration", "1", "--do", "move 1 1"},
                      {}, folder + "/late-client.out");
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(PumpUntil([] { return g_app->waiting_devices() == 4; }, 10000)) << client.Output();
  PumpUntil([&] { return std::chrono::steady_clock::now() >= at(20); }, 30000);
  Leave(in_session, true);
  ASSERT_TRUE(PumpUntil([] { return RowsShown() == 4; }, 10000));
  strangers_driver.reset();
  xo_test::FakeDriver driver;
  for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) ClickRefuse(address);
  PumpUntil([&] { return std::chrono::steady_clock::now() >= at(45); }, 30000);
  ASSERT_FALSE(client.WaitForExit(std::chrono::milliseconds(0)).has_value()) << client.Output();
  ClickAllow();
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  ASSERT_TRUE(xo_test::WaitFor([&] { return driver.connected(); }, kWaitMs));
  auto next_frame = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (std::chrono::steady_clock::now() >= next_frame) {
          driver.Publish({0, 0, 0, 1, 0x65, 7}, 6);
          next_frame += std::chrono::milliseconds(50);
        }
        return client.WaitForExit(std::chrono::milliseconds(0)).has_value();
      },
      30000))
      << client.Output();
  const auto status = client.WaitForExit(std::chrono::milliseconds(0));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << client.Output();
  EXPECT_NE(client.Output().find("session: started"), std::string::npos) << client.Output();
}

// A device listed with its row on screen is followed by a hello from its address: with its old
// connection still open (it gets the close notice), or 0.3 s after that connection dropped. The
// hello is a new occupant of the place: the person sees it in a row of its own, with its own name,
// a full count and its own first second without clicks, never in the row they read before; the
// new connection gets no close notice and its address is not kept off: 允许 on its row brings its
// frames there.
TEST_F(ConnectApprovalTest, AHelloAgainFromAListedAddressIsARowOfItsOwn) {
  const auto name_of = [](QWidget* row) {
    auto* name =
        row != nullptr
            ? row->findChild<ElidedLabel*>(QString::fromLatin1(dialog_names::kApprovalDeviceName))
            : nullptr;
    return name != nullptr ? name->FullText().toStdString() : std::string();
  };
  for (bool old_open : {true, false}) {
    SCOPED_TRACE(old_open ? "old connection open" : "0.3 s after it dropped");
    g_now_ms += 3600000;
    xo_test::FakeDriver driver;
    auto stranger = HelloFrom("127.0.0.2", "stranger");
    ASSERT_NE(stranger, nullptr);
    auto old = HelloFrom("127.0.0.1", "phone");
    ASSERT_NE(old, nullptr);
    ASSERT_NE(SteadyButton("127.0.0.1", dialog_names::kApprovalAllow), nullptr);
    EXPECT_EQ(name_of(RowOf("127.0.0.1")), "phone");

    if (!old_open) {
      old.reset();
      PumpFor(300);
    }
    xosp_client::HelloReply hello;
    client_ = HelloFrom("127.0.0.1", "newcomer", &hello);
    ASSERT_NE(client_, nullptr);
    EXPECT_EQ(hello.status, media_server::kStatusOk);
    if (old_open) {
      Json::Value notice;
      ASSERT_EQ(old->ReadMessage(kWaitMs, &notice), ReadStatus::kOk);
      EXPECT_EQ(notice["type"].asInt(), media_server::kCloseNotice);
      EXPECT_TRUE(old->WaitCommandClosed(kWaitMs));
    }
    ASSERT_TRUE(PumpUntil([&] { return name_of(RowOf("127.0.0.1")) == "newcomer"; }, 5000))
        << "the row still shows the device that left";
    QWidget* row = RowOf("127.0.0.1");
    auto* allow = row->findChild<QPushButton*>(QString::fromLatin1(dialog_names::kApprovalAllow));
    auto* countdown =
        row->findChild<QLabel*>(QString::fromLatin1(dialog_names::kApprovalCountdown));
    EXPECT_FALSE(allow->isEnabled()) << "the newcomer's row took clicks at once";
    EXPECT_EQ(countdown->text(), QString::fromUtf8("30 秒后自动拒绝"));
    PumpFor(kQuietMs);
    EXPECT_FALSE(Readable(client_->command_fd())) << "the new connection was turned away";
    EXPECT_EQ(RowsShown(), 2);
    ASSERT_TRUE(client_->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(client_->PresentKey(hello.key));
    ASSERT_NO_FATAL_FAILURE(AllowAndExpectAFrame(driver));
    EXPECT_EQ(g_app->client_address(), "127.0.0.1");
    Leave(client_, true);
    Leave(stranger, true, "127.0.0.2");
    ASSERT_TRUE(PumpUntil([] { return !g_app->connected() && RowsShown() == 0; }, 10000));
  }
}

// With the question off, the open device and the first in line leave at the same moment, twenty
// times over: each time the next in line is let in and gets its picture.
TEST_F(ConnectApprovalTest, SwitchOffTheNextInLineIsLetInWhenTheFirstLeavesWithTheOpenOne) {
  g_app->ask_before_connect_ = false;
  const auto address = [](int n) { return "127.0.3." + std::to_string(n); };
  auto open = HelloFrom(address(1), "first");
  ASSERT_NE(open, nullptr);
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto first = HelloFrom(address(2 * round + 2), "first in line");
    ASSERT_NE(first, nullptr);
    xosp_client::HelloReply hello;
    auto next = HelloFrom(address(2 * round + 3), "next", &hello);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(next->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(next->PresentKey(hello.key));
    ASSERT_TRUE(PumpUntil([] { return g_app->waiting_devices() == 2; }, 10000));
    // Both go before the application hears of either.
    ASSERT_TRUE(open->SendRequest(media_server::kBye));
    ASSERT_TRUE(first->SendRequest(media_server::kBye));
    open.reset();
    first.reset();
    ASSERT_TRUE(PumpUntil(
        [&] { return g_app->connected() && g_app->client_address() == address(2 * round + 3); },
        10000))
        << "the next in line was not let in";
    // A frame of its monitor, as the driver link hands it over.
    const char frame[] = {0, 0, 0, 1, 0x65, static_cast<char>(round)};
    g_app->OnFrame(g_app->open_session(), frame, sizeof(frame));
    xosp_client::StreamPacket packet;
    ASSERT_EQ(next->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
    EXPECT_EQ(packet.payload, std::string(frame, sizeof(frame)));
    open = std::move(next);
  }
}

// While the question is up the main window works: its menu opens, its settings open, and its ×
// ends the program, which first tells the device that waits (the close notice).
TEST_F(ConnectApprovalTest, TheMainWindowWorksWhileTheQuestionIsUp) {
  g_app->ShowMainWindow();
  MainWindow* window = g_app->main_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  HelloAndWaitForQuestion("phone");
  struct Case {
    const char* button;
    std::function<QWidget*()> opened;
  };
  const Case cases[] = {
      {"pushButton_menu", [window]() -> QWidget* { return window->GetTitleMenu(); }},
      {"pushButton_setting",
       []() -> QWidget* {
         return qobject_cast<SettingDialog*>(QApplication::activeModalWidget());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    bool opened = false;
    // Runs inside the menu's or the dialog's own loop, and closes it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* shown = c.opened();
      if (shown == nullptr || !shown->isVisible()) return;
      opened = true;
      if (auto* dialog = qobject_cast<QDialog*>(shown)) {
        dialog->reject();
      } else {
        shown->hide();
      }
    });
    poll.start(10);
    auto* button = window->findChild<QPushButton*>(QString::fromLatin1(c.button));
    ASSERT_NE(button, nullptr);
    window_click::Click(button);
    EXPECT_TRUE(PumpUntil([&opened] { return opened; }, kWaitMs));
    EXPECT_TRUE(g_app->approval()->dialog()->isVisible());
  }
  const uint64_t departures = g_app->departures();
  window_click::Click(window->findChild<QPushButton*>(QStringLiteral("pushButton_close")));
  ExpectRefused(*client_, false);
  EXPECT_TRUE(PumpUntil([&] { return g_app->departures() != departures; }, kWaitMs));
}

// Hellos turned away because every waiting place is taken are counted in the main window, so the
// person learns that the line is full and that devices are being kept out; a new server starts
// with none.
TEST_F(ConnectApprovalTest, TheMainWindowCountsHellosTheFullLineTurnedAway) {
  g_app->ShowMainWindow();
  auto* turned_away =
      g_app->main_window()->findChild<QLabel*>(QStringLiteral("label_turned_away"));
  ASSERT_NE(turned_away, nullptr);
  EXPECT_TRUE(turned_away->isHidden());
  std::vector<std::unique_ptr<XoSPClient>> strangers;
  for (size_t i = 0; i < media_server::XoSPServer::kMaxWaiting; ++i) {
    strangers.push_back(HelloFrom("127.0.2." + std::to_string(i + 1), "stranger"));
    ASSERT_NE(strangers.back(), nullptr);
  }
  constexpr int kLate = 3;
  for (int i = 0; i < kLate; ++i) {
    XoSPClient late;
    late.SetLocalAddress("127.0.3." + std::to_string(i + 1));
    ASSERT_TRUE(late.ConnectCommand("127.0.0.1", g_app->server_port()));
    const auto reply = late.Hello("late", 1280, 720, 30);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, media_server::kStatusFailed);
  }
  const QString says = QString::fromUtf8("等待的设备已满，已拒绝 %1 次连接请求").arg(kLate);
  EXPECT_TRUE(
      PumpUntil([&] { return !turned_away->isHidden() && turned_away->text() == says; }, kWaitMs))
      << turned_away->text().toStdString();
  g_app->RestartServer();
  EXPECT_TRUE(turned_away->isHidden());
}

// During a session the main window says how many present devices wait and what they get when it
// ends, and offers 拒绝全部, which refuses every one of them (each reads the close notice and is
// kept off a while) and leaves the session as it is.
TEST_F(ConnectApprovalTest, RefuseAllInTheMainWindowRefusesTheLine) {
  g_app->ShowMainWindow();
  MainWindow* window = g_app->main_window();
  ASSERT_NE(window, nullptr);
  auto* count = window->findChild<QLabel*>(QStringLiteral("label_waiting_devices"));
  auto* refuse_all = window->findChild<QPushButton*>(QStringLiteral("pushButton_refuse_waiting"));
  ASSERT_NE(count, nullptr);
  ASSERT_NE(refuse_all, nullptr);
  client_ = HelloFrom("127.0.0.1", "phone");
  ASSERT_NE(client_, nullptr);
  ClickAllow();
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  std::vector<std::unique_ptr<XoSPClient>> strangers;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    strangers.push_back(HelloFrom(address, "stranger"));
    ASSERT_NE(strangers.back(), nullptr);
  }
  const auto says = [count](int waiting) {
    return !count->isHidden() &&
           count->text() == QString::fromUtf8("另有 %1 台设备在等待，断开后询问").arg(waiting);
  };
  ASSERT_TRUE(PumpUntil([&] { return says(3); }, 10000)) << count->text().toStdString();
  // One that left a moment ago is not counted.
  ASSERT_TRUE(strangers.back()->SendRequest(media_server::kBye));
  strangers.back().reset();
  strangers.pop_back();
  ASSERT_TRUE(PumpUntil([&] { return says(2); }, 10000)) << count->text().toStdString();
  EXPECT_FALSE(refuse_all->isHidden());
  // With the question switched off it says what the next one gets instead: let in, not asked.
  g_app->SetAskBeforeConnect(false);
  EXPECT_EQ(count->text(), QString::fromUtf8("另有 2 台设备在等待，断开后等待最久的一台直接连接"));
  g_app->SetAskBeforeConnect(true);
  EXPECT_TRUE(says(2)) << count->text().toStdString();

  const uint64_t departures = g_app->departures();
  window_click::Click(refuse_all);
  for (auto& stranger : strangers) ExpectRefused(*stranger, false);
  // The two that wait and the one that is away.
  EXPECT_TRUE(PumpUntil([&] { return g_app->departures() == departures + 3; }, kWaitMs));
  EXPECT_TRUE(PumpUntil([&] { return count->isHidden() && refuse_all->isHidden(); }, kWaitMs));
  EXPECT_TRUE(g_app->connected());
  EXPECT_FALSE(Readable(client_->command_fd()));
  auto again = HelloFrom("127.0.0.2", "stranger");
  ASSERT_NE(again, nullptr);
  ExpectRefused(*again, false);
}

// With the switch off a hello starts its session at once, with no question.
TEST_F(ConnectApprovalTest, SwitchOffStartsAtOnce) {
  g_app->ask_before_connect_ = false;
  xo_test::FakeDriver driver;
  client_ = std::make_unique<XoSPClient>();
  ASSERT_TRUE(client_->ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(client_->Hello("phone", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }, 10000));
  EXPECT_EQ(RowsShown(), 0);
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
  ASSERT_TRUE(PumpUntil([] { return g_app->connected() || RowsShown() > 0; }, 10000));
  EXPECT_EQ(RowsShown(), 0);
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
