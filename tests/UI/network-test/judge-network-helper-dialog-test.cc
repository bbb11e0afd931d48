// JudgeNetworkHelperDialog offscreen inside the real application object: the frame and form, the
// test page, the test server's port search, the address shown and copied, switching off, and a
// real HTTP client (libcurl) fetching the page from the port the dialog shows.
#include "UI/network-test/judge-network-helper-dialog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UI/app-info.h"
#include "UI/frame/dpi-scale.h"
#include "UI/xes-app.h"
#include "platform/shell/shell.h"
#include "tests/core/http-test-server/curl-client.h"
#include "tests/support/xes-app/xes-app-harness.h"

namespace {

XESApp* g_app = nullptr;

const char kPage[] =
    "<html><head><meta charset=\"UTF-8\"><style>body {display: flex;justify-content: "
    "center;height: 100vh;}h1 {font-size: 24px;text-align: center;}</style></head><body><h1>"
    "网络可连接！(Network connected!)</h1></body></html>";

using xes_app_test::PumpUntil;

// Listening sockets on 0.0.0.0 that hold ports as another program would.
class PortHolder {
 public:
  // False when the port could not be taken (something else holds it already).
  bool Hold(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Our own server's closed connections may linger in TIME_WAIT on these ports.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0) {
      ::close(fd);
      return false;
    }
    fds_.push_back(fd);
    return true;
  }
  ~PortHolder() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

template <typename T>
T* Child(QObject& parent, const char* name) {
  T* child = parent.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

xo_test::HttpResult Fetch(xo_test::CurlClient& client, const std::string& url, int timeout_ms = 3000) {
  // The dialog's own 10 ms timer serves the request while the GUI thread's events run.
  return client.Fetch(url, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }, "GET",
                      "", {}, timeout_ms);
}

TEST(JudgeNetworkHelperDialogTest, FrameFormAndNamedSlots) {
  JudgeNetworkHelperDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("网络诊断"));
  QSize expected(502, 490);
  expected *= ComputeDpiScale();
  EXPECT_EQ(dialog.size(), expected);
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  const char* named_slots[] = {"on_pushButton_close_clicked()",
                         "on_pushButton_start_test_server_clicked(bool)",
                         "on_pushButton_copy_url_clicked()", "slot_OpenUrl(QString)"};
  for (const char* slot : named_slots) {
    EXPECT_GE(dialog.metaObject()->indexOfSlot(QMetaObject::normalizedSignature(slot)), 0) << slot;
  }
  auto* start = Child<QPushButton>(dialog, "pushButton_start_test_server");
  auto* frame = Child<QFrame>(dialog, "frame_test_server_url");
  ASSERT_TRUE(start && frame);
  EXPECT_TRUE(start->isCheckable());
  EXPECT_FALSE(start->isChecked());
  EXPECT_EQ(start->text(), QString::fromUtf8("开启测试服务监听"));
  EXPECT_TRUE(frame->isHidden());
  EXPECT_EQ(Child<QLabel>(dialog, "label_test_note")->text(), QString::fromUtf8("测试地址："));
  EXPECT_EQ(Child<QPushButton>(dialog, "pushButton_copy_url")->text(),
            QString::fromUtf8("复制地址"));
  EXPECT_TRUE(Child<QLabel>(dialog, "label_check_ip_title")->wordWrap());
  EXPECT_EQ(dialog.test_port(), 0);
}

TEST(JudgeNetworkHelperDialogTest, PageIsTheFixedUtf8Text) {
  JudgeNetworkHelperDialog dialog;
  EXPECT_EQ(dialog.GetRespondMsg(), std::string(kPage));
}

TEST(JudgeNetworkHelperDialogTest, HelpLinksOpenWebPagesOfTheWebHost) {
  std::vector<QUrl> opened;
  shell::Opener previous = shell::SetOpenerForTesting([&](const shell::ShellRequest& request) {
    opened.push_back(request.url);
    return true;
  });
  JudgeNetworkHelperDialog dialog;
  for (const char* name : {"label_phone_check_ip", "label_check_same_netwaork"}) {
    auto* label = Child<QLabel>(dialog, name);
    ASSERT_NE(label, nullptr);
    // The link target as the label holds it, activated as a click would.
    const QString text = label->text();
    const int start = text.indexOf(QStringLiteral("href=\"")) + 6;
    const QString href = text.mid(start, text.indexOf(QLatin1Char('"'), start) - start);
    emit label->linkActivated(href);
  }
  shell::SetOpenerForTesting(previous);
  ASSERT_EQ(opened.size(), 2u);
  for (const QUrl& url : opened) {
    EXPECT_TRUE(url.toString().startsWith(QString::fromStdString(WebHost()) + "/")) << url.toString().toStdString();
  }
  EXPECT_NE(opened[0], opened[1]);
}

TEST(JudgeNetworkHelperDialogTest, CloseButtonAccepts) {
  JudgeNetworkHelperDialog dialog;
  QTimer::singleShot(0, &dialog, [&] {
    QTest::mouseClick(Child<QPushButton>(dialog, "pushButton_close"), Qt::LeftButton);
  });
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}

// One walk through the test's life on the real ports 9701..9800 (one test, so that no two tests
// compete for them): taken ports are skipped, the page is served where the address says, the copy
// button copies and recovers, switching off closes the port, and with every port taken the
// failure text shows.
TEST(JudgeNetworkHelperDialogTest, TestServerLifeCycleOnTheRealPorts) {
  g_app->local_ip_ = QStringLiteral("127.0.0.1");
  auto dialog = std::make_unique<JudgeNetworkHelperDialog>();
  auto* start = Child<QPushButton>(*dialog, "pushButton_start_test_server");
  auto* frame = Child<QFrame>(*dialog, "frame_test_server_url");
  auto* url_label = Child<QLabel>(*dialog, "label_test_url");
  auto* copy = Child<QPushButton>(*dialog, "pushButton_copy_url");
  ASSERT_TRUE(start && frame && url_label && copy);
  dialog->show();

  auto holder = std::make_unique<PortHolder>();
  ASSERT_TRUE(holder->Hold(9701) && holder->Hold(9702)) << "ports 9701/9702 are in use here";
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_TRUE(start->isChecked());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_EQ(start->text(), QString::fromUtf8("关闭测试服务监听"));
  EXPECT_TRUE(frame->isVisible());
  EXPECT_TRUE(copy->isVisible());
  ASSERT_EQ(dialog->test_port(), 9703);
  EXPECT_EQ(url_label->text(), QStringLiteral("http://127.0.0.1:9703"));

  xo_test::CurlClient client;
  for (const char* path : {"/", "/anything?x=1"}) {
    const xo_test::HttpResult r = Fetch(client, url_label->text().toStdString() + path);
    ASSERT_EQ(r.code, CURLE_OK) << path << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(kPage));
  }

  // Copying: the button turns into "复制成功" and stays disabled (a second click does nothing)
  // until the 2000 ms timer restores it.
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(copy->text(), QString::fromUtf8("复制成功"));
  EXPECT_FALSE(copy->isEnabled());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:9703"));
  QGuiApplication::clipboard()->setText(QStringLiteral("other"));
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("other"));
  EXPECT_TRUE(PumpUntil([&] { return copy->isEnabled(); }, 10000));
  EXPECT_EQ(copy->text(), QString::fromUtf8("复制地址"));

  // Off: the server goes at once.
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_FALSE(start->isChecked());
  EXPECT_EQ(start->text(), QString::fromUtf8("开启测试服务监听"));
  EXPECT_FALSE(frame->isVisible());
  EXPECT_EQ(dialog->test_port(), 0);
  EXPECT_EQ(Fetch(client, "http://127.0.0.1:9703/").code, CURLE_COULDNT_CONNECT);

  // On again on a PC whose adapters give no LAN address: the port is free again at once; in place
  // of the address the dialog says that none was found, which interfaces were passed over and the
  // port, within the dialog, with nothing to copy; the page is still served.
  holder.reset();
  g_app->set_adapter_list_source([](std::vector<AdapterInfo>& list) {
    list.push_back({"lo", "Virtual Loopback adapter", "127.0.0.1"});
    list.push_back({"virbr0", "Virtual Bridge adapter", "192.168.122.1"});
    list.push_back({"wlp2s0", "Wireless adapter (iwlwifi)", "0.0.0.0"});
    return true;
  });
  g_app->ChooseLanAddress();
  g_app->set_adapter_list_source(GetAdapterList);
  ASSERT_TRUE(g_app->local_ip_.isEmpty());
  QTest::mouseClick(start, Qt::LeftButton);
  ASSERT_EQ(dialog->test_port(), 9701);
  EXPECT_EQ(url_label->text(),
            QString::fromUtf8("未找到局域网IP（已跳过网卡：lo、virbr0、wlp2s0），端口 9701"));
  EXPECT_FALSE(copy->isVisible());
  for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  EXPECT_GE(url_label->mapTo(dialog.get(), QPoint(0, 0)).x(), 0);
  EXPECT_LE(url_label->mapTo(dialog.get(), QPoint(url_label->width(), 0)).x(), dialog->width());
  // It wraps in the width the row has, not in a narrow column.
  EXPECT_GE(url_label->width(), frame->width() / 2);
  EXPECT_EQ(Fetch(client, "http://127.0.0.1:9701/x").code, CURLE_OK);
  QTest::mouseClick(start, Qt::LeftButton);

  // Every port of the range taken: the failure text, no copy button, and the next click is off.
  holder = std::make_unique<PortHolder>();
  for (int port = kHttpTestPortFirst; port <= kHttpTestPortLast; ++port) {
    ASSERT_TRUE(holder->Hold(static_cast<uint16_t>(port))) << port;
  }
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_TRUE(start->isChecked());
  EXPECT_EQ(dialog->test_port(), 0);
  EXPECT_EQ(url_label->text(), QString::fromUtf8("服务开启失败，请重试"));
  EXPECT_TRUE(frame->isVisible());
  EXPECT_FALSE(copy->isVisible());
  EXPECT_EQ(start->text(), QString::fromUtf8("关闭测试服务监听"));
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_FALSE(start->isChecked());
  EXPECT_FALSE(frame->isVisible());
  holder.reset();

  // Closing the dialog ends a running test.
  QTest::mouseClick(start, Qt::LeftButton);
  ASSERT_EQ(dialog->test_port(), 9701);
  dialog.reset();
  EXPECT_EQ(Fetch(client, "http://127.0.0.1:9701/").code, CURLE_COULDNT_CONNECT);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  xes_app_test::XesAppHarness harness;
  g_app = harness.Start(argc, argv);
  const int result = harness.RunTests();
  curl_global_cleanup();
  return result;
}
