// The question on a real X display (a private Xvfb), in-process with the real application object,
// the real stream server and real clients from loopback addresses of their own; the person's
// pointer and clicks are the X server's own (XTest), so Qt sees them as it sees a mouse, and the
// keyboard focus is the X server's. Three devices are listed, the pointer rests on the middle
// one's 允许 or 拒绝, the row above goes (its device left and did not come back, or its question
// ran out), and the click comes a moment later: nothing moved under the pointer, so it lets in or
// refuses the middle device, never the one below. The question never takes the keyboard from the
// window the person types in; 拒绝全部 refuses rows scrolled out of view; a newer hello from a
// listed address shows the newcomer in a row of its own.
#include <gtest/gtest.h>
#include <poll.h>

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <QElapsedTimer>
#include <QPoint>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "UI/connect-approval.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/connect-approval-row.h"
#include "UI/dialogs/dialog-names.h"
#include "UI/widgets/elided-label.h"
#include "UI/xes-app.h"
#include "core/media-server/protocol/xosp-message.h"
#include "platform/kx/kx.h"
#include "tests/support/question/question-rows.h"
#include "tests/support/xes-app/xes-app-harness.h"
#include "tests/support/xvfb/xvfb.h"
#include "tools/xosp-client/xosp-client.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/support/xvfb/window-property.h"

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

std::unique_ptr<XoSPClient> HelloFrom(const std::string& address,
                                      const std::string& name = "device") {
  auto client = std::make_unique<XoSPClient>();
  client->SetLocalAddress(address);
  if (!client->ConnectCommand("127.0.0.1", g_app->server_port()) ||
      !client->Hello(name, 1280, 720, 30)) {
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
  void TypeEscape() {
    const KeyCode escape = XKeysymToKeycode(display_, XK_Escape);
    XTestFakeKeyEvent(display_, escape, True, CurrentTime);
    XTestFakeKeyEvent(display_, escape, False, CurrentTime);
    XFlush(display_);
  }
  // The window that has the X server's keyboard focus.
  Window Focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }
  // What a window manager reads before it gives a window the focus: the input hint (false: the
  // window takes none) and the user time (0: mapped without the user asking for it).
  bool TakesInput(Window window) {
    XWMHints* hints = XGetWMHints(display_, window);
    const bool input = hints == nullptr || (hints->flags & InputHint) == 0 || hints->input != 0;
    if (hints != nullptr) XFree(hints);
    return input;
  }
  long UserTime(Window window) {
    return xo_test::CardinalProperty(display_, window, "_NET_WM_USER_TIME").value_or(-1);
  }

 private:
  Display* display_;
};

class ConnectApprovalXTest : public testing::Test {
 protected:
  void SetUp() override {
    g_app->ask_before_connect_ = true;
    g_app->set_line_clock([] { return g_now_ms.load(); });
    g_app->RestartServer();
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
      QPushButton* under = RowButton("127.0.4.3", c.button);
      ASSERT_NE(under, nullptr);
      const QPoint under_at = under->mapToGlobal(QPoint(0, 0));
      ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.4.1") == nullptr; }, 10000));
      // Nothing moved under the resting pointer: the aimed button keeps the hover.
      EXPECT_EQ(under->mapToGlobal(QPoint(0, 0)), under_at);
      EXPECT_TRUE(aimed->underMouse());
      EXPECT_FALSE(under->underMouse());
      PumpFor(delay_ms);
      pointer.Click();
      // Long enough for the click and whatever it starts.
      PumpFor(kSteadyMs);

      EXPECT_NE(g_app->client_address(), "127.0.4.3") << "the row below was let in";
      EXPECT_FALSE(Readable(below->command_fd())) << "the row below was refused";
      if (std::string(c.button) == dialog_names::kApprovalAllow) {
        EXPECT_EQ(g_app->client_address(), "127.0.4.2");
      } else {
        EXPECT_TRUE(PumpUntil([&middle] { return Readable(middle->command_fd()); }, 5000))
            << "the aimed row was not refused";
        EXPECT_NE(RowOf("127.0.4.3"), nullptr);
      }
      pointer.MoveTo(QPoint(0, 0));
    }
  }
}

// A window the person types in keeps the X server's keyboard focus while the question shows
// first, while rows come, and when it shows again after its last row went; the question tells a
// window manager it takes no focus; an Escape typed meanwhile goes to the window typed in and
// refuses nobody. Clicked into, it takes the keyboard until it hides.
TEST_F(ConnectApprovalXTest, TheKeyboardStaysWhereThePersonTypes) {
  Pointer pointer;
  ASSERT_TRUE(pointer.ok());
  pointer.MoveTo(QPoint(0, 0));
  QWidget typing;
  typing.setWindowTitle(QStringLiteral("typing"));
  typing.setGeometry(900, 700, 300, 200);
  typing.show();
  typing.activateWindow();
  const Window typing_window = static_cast<Window>(typing.winId());
  ASSERT_TRUE(PumpUntil([&] { return pointer.Focus() == typing_window; }, 5000));

  g_now_ms += 3600000;
  std::vector<std::unique_ptr<XoSPClient>> devices;
  const auto keeps_focus = [&](const char* when) {
    SCOPED_TRACE(when);
    ConnectApprovalDialog* dialog = g_app->approval()->dialog();
    ASSERT_TRUE(PumpUntil([dialog] { return dialog->isVisible(); }, 10000));
    // Long enough for a focus change the show asked for to arrive.
    PumpFor(500);
    EXPECT_EQ(pointer.Focus(), typing_window);
    EXPECT_TRUE(typing.isActiveWindow());
    EXPECT_FALSE(dialog->isActiveWindow());
    const Window question = static_cast<Window>(dialog->winId());
    EXPECT_FALSE(pointer.TakesInput(question));
    EXPECT_EQ(pointer.UserTime(question), 0);
  };
  devices.push_back(HelloFrom("127.0.5.1"));
  ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.5.1") != nullptr; }, 10000));
  keeps_focus("first shown");
  devices.push_back(HelloFrom("127.0.5.2"));
  ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.5.2") != nullptr; }, 10000));
  keeps_focus("a row came");

  // Both leave for good: the question hides, and shows again for the next device.
  for (auto& device : devices) ASSERT_TRUE(device->SendRequest(media_server::kBye));
  devices.clear();
  ASSERT_TRUE(PumpUntil(
      [] { return RowOf("127.0.5.1") != nullptr && RowOf("127.0.5.1")->property(dialog_names::kApprovalRowAway).toBool(); },
      5000));
  g_now_ms += kReturnMs + 1000;
  ASSERT_TRUE(PumpUntil([] { return !g_app->approval()->dialog()->isVisible(); }, 10000));
  devices.push_back(HelloFrom("127.0.5.3"));
  ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.5.3") != nullptr; }, 10000));
  keeps_focus("shown again");

  QPushButton* refuse = RowButton("127.0.5.3", dialog_names::kApprovalRefuse);
  ASSERT_NE(refuse, nullptr);
  ASSERT_TRUE(PumpUntil([refuse] { return refuse->isEnabled(); }, 5000));
  pointer.TypeEscape();
  PumpFor(500);
  EXPECT_FALSE(Readable(devices.back()->command_fd())) << "an Escape typed elsewhere refused it";
  EXPECT_NE(RowOf("127.0.5.3"), nullptr);

  // Clicked into, it takes the keyboard, and Escape there refuses as 拒绝全部 does; shown again
  // afterwards, it takes none again.
  ConnectApprovalDialog* dialog = g_app->approval()->dialog();
  auto* sentence = dialog->findChild<QLabel*>(QString::fromLatin1(dialog_names::kMessageBoxText));
  ASSERT_NE(sentence, nullptr);
  pointer.MoveTo(sentence->mapToGlobal(sentence->rect().center()));
  pointer.Click();
  const Window question = static_cast<Window>(dialog->winId());
  ASSERT_TRUE(PumpUntil([&] { return pointer.Focus() == question; }, 5000));
  pointer.TypeEscape();
  EXPECT_TRUE(PumpUntil([&] { return Readable(devices.back()->command_fd()); }, 5000))
      << "Escape in the question refused nothing";
  ASSERT_TRUE(PumpUntil([dialog] { return !dialog->isVisible(); }, 5000));
  pointer.MoveTo(QPoint(0, 0));
  typing.activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return pointer.Focus() == typing_window; }, 5000));
  devices.push_back(HelloFrom("127.0.5.4"));
  ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.5.4") != nullptr; }, 10000));
  keeps_focus("shown again after it had the keyboard");
}

// 拒绝全部 clicked with the pointer refuses every row listed for a second, those the list shows
// and those scrolled out of view: each device gets the close notice and the question goes.
TEST_F(ConnectApprovalXTest, RefuseAllRefusesRowsScrolledOutOfView) {
  Pointer pointer;
  ASSERT_TRUE(pointer.ok());
  pointer.MoveTo(QPoint(0, 0));
  const int count = ConnectApprovalDialog::kMaxVisibleRows + 3;
  std::vector<std::unique_ptr<XoSPClient>> devices;
  for (int i = 1; i <= count; ++i) {
    devices.push_back(HelloFrom("127.0.6." + std::to_string(i)));
    ASSERT_NE(devices.back(), nullptr);
  }
  const std::string last = "127.0.6." + std::to_string(count);
  ASSERT_TRUE(PumpUntil([&last] { return RowOf(last) != nullptr; }, 10000));
  ConnectApprovalDialog* dialog = g_app->approval()->dialog();
  // Some rows are out of the list's view.
  QWidget* hidden_row = RowOf(last);
  EXPECT_TRUE(hidden_row->visibleRegion().isEmpty());
  ASSERT_TRUE(PumpUntil(
      [dialog] {
        const std::vector<uint64_t> rows = dialog->Sessions();
        return std::all_of(rows.begin(), rows.end(), [dialog](uint64_t row) {
          return dialog->Row(row)->listed_long_enough();
        });
      },
      5000));
  auto* refuse_all =
      dialog->findChild<QPushButton*>(QString::fromLatin1(dialog_names::kApprovalRefuseAll));
  pointer.MoveTo(refuse_all->mapToGlobal(refuse_all->rect().center()));
  ASSERT_TRUE(PumpUntil([refuse_all] { return refuse_all->underMouse(); }, 5000));
  pointer.Click();
  for (auto& device : devices) {
    EXPECT_TRUE(PumpUntil([&device] { return Readable(device->command_fd()); }, 5000))
        << "a row was not refused";
  }
  EXPECT_TRUE(PumpUntil([dialog] { return !dialog->isVisible(); }, 5000));
}

// A newer hello from the address of a listed device is a new occupant of its place: the question
// shows the newcomer's own name in a row that takes no click for its own first second.
TEST_F(ConnectApprovalXTest, ATakeoverShowsTheNewcomerInARowOfItsOwn) {
  Pointer pointer;
  ASSERT_TRUE(pointer.ok());
  pointer.MoveTo(QPoint(0, 0));
  const auto name_of = [](QWidget* row) {
    auto* name = row->findChild<ElidedLabel*>(QString::fromLatin1(dialog_names::kApprovalDeviceName));
    return name != nullptr ? name->FullText().toStdString() : std::string();
  };
  auto phone = HelloFrom("127.0.7.1", "phone");
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(PumpUntil([] { return RowOf("127.0.7.1") != nullptr; }, 10000));
  QPushButton* allow = RowButton("127.0.7.1", dialog_names::kApprovalAllow);
  ASSERT_TRUE(PumpUntil([allow] { return allow->isEnabled(); }, 5000));
  EXPECT_EQ(name_of(RowOf("127.0.7.1")), "phone");

  auto newcomer = HelloFrom("127.0.7.1", "newcomer");
  ASSERT_NE(newcomer, nullptr);
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(PumpUntil([&] { return name_of(RowOf("127.0.7.1")) == "newcomer"; }, 5000))
      << "the row still shows the device that left";
  QPushButton* fresh = RowButton("127.0.7.1", dialog_names::kApprovalAllow);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->isEnabled()) << "the newcomer's row took clicks at once";
  ASSERT_TRUE(PumpUntil([fresh] { return fresh->isEnabled(); }, 5000));
  EXPECT_GE(since.elapsed(), kSteadyMs);
  EXPECT_EQ(g_app->approval()->rows(), 1);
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
