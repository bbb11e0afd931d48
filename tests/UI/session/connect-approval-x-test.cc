// The question on a real X display (a private Xvfb), in-process with the real application object,
// the real stream server and real clients from loopback addresses of their own; the person's
// pointer and clicks are the X server's own (XTest), so Qt sees them as it sees a mouse. Three
// devices are listed, the pointer rests on the middle one's 允许 or 拒绝, the row above goes (its
// device left and did not come back, or its question ran out), and the click comes a moment
// later: it lets in or refuses the middle device or nobody, never the one that moved up under
// the pointer, which has the hover at once.
#include <gtest/gtest.h>
#include <poll.h>

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "UI/connect-approval.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/dialog-names.h"
#include "UI/xes-app.h"
#include "core/media-server/protocol/xosp-message.h"
#include "platform/kx/kx.h"
#include "tests/support/question/question-rows.h"
#include "tests/support/xes-app/xes-app-harness.h"
#include "tests/support/xvfb/xvfb.h"
#include "tools/xosp-client/xosp-client.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using xes_app_test::PumpFor;
using xes_app_test::PumpUntil;
using xosp_client::XoSPClient;

XESApp* g_app = nullptr;
std::string g_display;
// The clock of the server's line; each case starts far from the last.
std::atomic<int64_t> g_now_ms{0};

// The times: a place kept 10 s for its return, a row that takes clicks after 1 s.
constexpr int64_t kReturnMs = 10000;
constexpr int kSteadyMs = 1000;

QWidget* RowOf(const std::string& address) {
  return question_rows::ShownRow(g_app->approval(), address);
}

QPushButton* RowButton(const std::string& address, const char* name) {
  QWidget* row = RowOf(address);
  return row != nullptr ? row->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::unique_ptr<XoSPClient> HelloFrom(const std::string& address) {
  auto client = std::make_unique<XoSPClient>();
  client->SetLocalAddress(address);
  if (!client->ConnectCommand("127.0.0.1", g_app->server_port()) ||
      !client->Hello("device", 1280, 720, 30)) {
    ADD_FAILURE() << "no hello from " << address;
    return nullptr;
  }
  return client;
}

// The X server's pointer, moved and clicked as a mouse does.
class Pointer {
 public:
  Pointer() : display_(XOpenDisplay(g_display.c_str())) {}
  ~Pointer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  bool ok() const { return display_ != nullptr; }
  void MoveTo(const QPoint& global) {
    XTestFakeMotionEvent(display_, -1, global.x(), global.y(), CurrentTime);
    XFlush(display_);
  }
  void Click() {
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_;
};

class ConnectApprovalXTest : public testing::Test {
 protected:
  void SetUp() override {
    g_app->ask_before_connect_ = true;
    g_app->set_line_clock([] { return g_now_ms.load(); });
  }
  void TearDown() override {
    g_app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);
    g_app->RestartServer();
    PumpUntil([] { return !g_app->connected() && g_app->approval() == nullptr; });
  }
};

TEST_F(ConnectApprovalXTest, AClickLandsOnlyOnTheRowThePointerRestedOn) {
  enum class Goes { kLeft, kTimedOut };
  struct Case {
    const char* what;
    const char* button;
    Goes goes;
  };
  const Case cases[] = {
      {"允许, the row above left", dialog_names::kApprovalAllow, Goes::kLeft},
      {"拒绝, the row above left", dialog_names::kApprovalRefuse, Goes::kLeft},
      {"允许, the row above timed out", dialog_names::kApprovalAllow, Goes::kTimedOut},
      {"拒绝, the row above timed out", dialog_names::kApprovalRefuse, Goes::kTimedOut},
  };
  Pointer pointer;
  ASSERT_TRUE(pointer.ok());
  for (const Case& c : cases) {
    for (const int delay_ms : {100, 500, 900}) {
      SCOPED_TRACE(std::string(c.what) + ", clicked after " + std::to_string(delay_ms) + " ms");
      g_now_ms += 3600000;
      g_app->RestartServer();
      // The row above counts down from long enough to stand still for a while first.
      g_app->set_approval_timeout_ms(
          c.goes == Goes::kTimedOut ? 2500 : ConnectApproval::kDefaultTimeoutMs);
      auto above = HelloFrom("127.0.4.1");
      ASSERT_NE(above, nullptr);
      ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.4.1") != nullptr; }, 10000));
      g_app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);
      auto middle = HelloFrom("127.0.4.2");
      auto below = HelloFrom("127.0.4.3");
      ASSERT_NE(middle, nullptr);
      ASSERT_NE(below, nullptr);
      ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.4.3") != nullptr; }, 10000));
      QPushButton* aimed = RowButton("127.0.4.2", c.button);
      ASSERT_NE(aimed, nullptr);
      ASSERT_TRUE(PumpUntil([aimed] { return aimed->isEnabled(); }, 5000));
      pointer.MoveTo(aimed->mapToGlobal(aimed->rect().center()));
      ASSERT_TRUE(PumpUntil([aimed] { return aimed->underMouse(); }, 5000));

      if (c.goes == Goes::kLeft) {
        ASSERT_TRUE(above->SendRequest(media_server::kBye));
        above.reset();
        ASSERT_TRUE(PumpUntil(
            [] { return RowOf("127.0.4.1")->property(dialog_names::kApprovalRowAway).toBool(); },
            5000));
        g_now_ms += kReturnMs + 1000;
      }
      ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.4.1") == nullptr; }, 10000));
      // The row that moved up under the resting pointer has the hover now, the aimed one not.
      QPushButton* under = RowButton("127.0.4.3", c.button);
      ASSERT_NE(under, nullptr);
      EXPECT_TRUE(under->underMouse());
      EXPECT_FALSE(aimed->underMouse());
      PumpFor(delay_ms);
      pointer.Click();
      // Long enough for the click and whatever it starts.
      PumpFor(kSteadyMs);

      EXPECT_NE(g_app->client_address(), "127.0.4.3") << "the row below was let in";
      EXPECT_FALSE(Readable(below->command_fd())) << "the row below was refused";
      EXPECT_NE(RowOf("127.0.4.3"), nullptr);
      const std::string in = g_app->client_address();
      EXPECT_TRUE(in.empty() || in == "127.0.4.2") << in;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  xes_app_test::XesAppHarness::Options options;
  options.ask_before_connect = true;
  xes_app_test::XesAppHarness harness(options);
  xo_test::Xvfb xvfb("1280x1024x24");
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no private X server\n");
    return 1;
  }
  g_display = xvfb.name();
  // The question on the display itself, as the person sees it.
  setenv("DISPLAY", g_display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  setenv("XO_DATA_DIR", (harness.root() + "/data").toUtf8().constData(), 1);
  g_app = harness.Start(argc, argv);
  kx::InitBridge(argc, argv);
  const int result = harness.RunTests();
  kx::UninitBridge();
  return result;
}
