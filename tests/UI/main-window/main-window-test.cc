// The main window offscreen under the real application object: start state, client state and the
// thumbnail timer, the thumbnail pass against a real XoSP client, the first-run bubble, the title
// menu, the download panel, the web configuration (answered from another thread), the account
// area (real avatar downloads from the stand-in web service), the promotion row over the real app
// catalogue, and the close button.
#include "UI/main-window.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMoveEvent>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UI/app-info.h"
#include "UI/catalog/xo-tools-dialog.h"
#include "UI/frame/dpi-scale.h"
#include "UI/main-window-screen-image.h"
#include "UI/qrcode/float-download-code-dialog.h"
#include "UI/widgets/avatar-button.h"
#include "UI/widgets/elided-label.h"
#include "UI/widgets/first-tooltips-form.h"
#include "UI/widgets/promote-button.h"
#include "UI/xes-app-names.h"
#include "UI/xes-app.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/system/devcon.h"
#include "platform/kx/interface.h"
#include "platform/kxnet/xo-client.h"
#include "platform/kxportal/portal-commands.h"
#include "platform/shell/shell.h"
#include "tests/UI/qrcode/qr-grid.h"
#include "tests/support/virtual-monitor/virtual-monitor.h"
#include "tests/support/webstub/web-stub.h"
#include "tests/support/xes-app/xes-app-harness.h"
#include "tools/xosp-client/xosp-client.h"

namespace {

XESApp* g_app = nullptr;

// Outside a running event loop deleteLater() waits for the pump, so it runs deferred deletes too.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  return xes_app_test::PumpUntil(done, timeout_ms, xes_app_test::PumpMode::kWithDeferredDeletes);
}

void PumpFor(int ms) { xes_app_test::PumpFor(ms, xes_app_test::PumpMode::kWithDeferredDeletes); }

template <typename T>
T* Child(QObject* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Runs action once the next modal window (dialog or menu) is up, then closes it.
void CloseNextModal(std::function<void(QWidget*)> action = nullptr) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [poll, action] {
    QWidget* modal = QApplication::activePopupWidget();
    if (modal == nullptr) modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
      QTimer::singleShot(10, *poll);
      return;
    }
    if (action) action(modal);
    modal->close();
  };
  QTimer::singleShot(0, *poll);
}

// The service module as the window sees it: replies from this test's own thread (as a module
// that answers from its network thread does), and a record of every command.
class FakePortal {
 public:
  FakePortal() {
    CD->registerTarget(kxportal::kPortalTarget,
                       [this](int command, const kx::Value& value, const kx::ReplyFunction& reply) {
                         std::lock_guard<std::mutex> lock(mutex_);
                         commands_.push_back({command, value});
                         if (command == kxportal::kPortalCmdWebConfigs && !web_configs_.empty()) {
                           kx::ValueMap map;
                           map["errcode"] = kx::Value(0);
                           map["result"] = kx::Value(web_configs_);
                           threads_.emplace_back([reply, map] { reply(kx::Value(map)); });
                         }
                         if (command == kxportal::kPortalCmdAppList && !app_list_.empty()) {
                           kx::ValueMap map;
                           map["errcode"] = kx::Value(0);
                           map["result"] = kx::Value(app_list_);
                           threads_.emplace_back([reply, map] { reply(kx::Value(map)); });
                         }
                         if (command == kxportal::kPortalCmdUserCenter) {
                           kx::ValueMap map;
                           map["errcode"] = kx::Value(0);
                           reply(kx::Value(map));
                         }
                         return kx::Value(true);
                       });
  }
  ~FakePortal() {
    CD->unregisterTarget(kxportal::kPortalTarget);
    for (std::thread& t : threads_) t.join();
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Waits until every reply so far has been handed over. The window passes a reply from another
  // thread on by a queued call, so one pass of the event loop after this delivers it.
  void WaitForReplies() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  void SetWebConfigs(std::string result) { web_configs_ = std::move(result); }
  void SetAppList(std::string result) { app_list_ = std::move(result); }
  std::vector<std::pair<int, kx::Value>> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, kx::Value>> commands_;
  std::vector<std::thread> threads_;
  std::string web_configs_;
  std::string app_list_;
};

void PublishVirtualMonitor(int width, int height) {
  ASSERT_TRUE(virtual_monitor::PublishVirtualMonitor(width, height));
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CD->config->remove("cfg_first_open");
    CD->config->remove("select_app_list");
    for (const char* key : {"avatar", "name", "token"}) CD->appInfo->set(key, kx::Value(""));
    CD->appInfo->set("user_id", kx::Value(0LL));
    CD->valueStore->set("android_download_url", kx::Value(""));
    CD->valueStore->set("ios_download_url", kx::Value(""));
    g_app->device_name_ = QStringLiteral("书房电脑");
    g_app->local_ip_ = QStringLiteral("192.168.1.20");
    PublishVirtualMonitor(0, 0);
    shell::SetOpenerForTesting([this](const shell::ShellRequest& request) {
      opened_.push_back(request);
      return true;
    });
  }
  void TearDown() override { shell::SetOpenerForTesting(nullptr); }

  std::vector<shell::ShellRequest> opened_;
};

QSize LabelPixmapSize(QLabel* label) { return label->pixmap(Qt::ReturnByValue).size(); }

TEST_F(MainWindowTest, StartsDisconnectedWithTheDefaultThumbnailAndTheVersion) {
  MainWindow window;
  window.show();
  auto* stack = Child<QStackedWidget>(&window, "stackedWidget");
  EXPECT_EQ(stack->currentWidget()->objectName(), QStringLiteral("page_disconnected"));
  EXPECT_TRUE(Child<QPushButton>(&window, "pushButton_open_system_setting")->isHidden());
  const QImage compute(QString::fromLatin1(kDefaultThumbnailPath));
  ASSERT_FALSE(compute.isNull());
  EXPECT_EQ(LabelPixmapSize(Child<QLabel>(&window, "label_compute")),
            ShownThumbnailSize(compute.size(), ComputeDpiScale()));
  EXPECT_EQ(Child<QLabel>(&window, "label_app_version")->text(), QStringLiteral("v1.1.0"));
  EXPECT_EQ(Child<QLabel>(&window, "label_host_device_name")->text(), QStringLiteral("书房电脑"));
  EXPECT_EQ(Child<QLabel>(&window, "label_ip")->text(), QStringLiteral("192.168.1.20"));
  for (const char* hidden :
       {"label_connected_num", "label_connected_num_title", "pushButton_user_name",
        "pushButton_user_avatar", "pushButton_promote_4", "pushButton_promote_5",
        "pushButton_promote_more"}) {
    EXPECT_TRUE(Child<QWidget>(&window, hidden)->isHidden()) << hidden;
  }
  for (const char* shown : {"pushButton_user_login", "pushButton_promote_1", "pushButton_promote_2",
                            "pushButton_promote_3", "widget_promote"}) {
    EXPECT_FALSE(Child<QWidget>(&window, shown)->isHidden()) << shown;
  }
  ASSERT_EQ(window.promote_buttons().size(), 5);
  EXPECT_EQ(window.promote_buttons()[0]->objectName(), QStringLiteral("pushButton_promote_1"));
  EXPECT_EQ(window.promote_buttons()[4]->objectName(), QStringLiteral("pushButton_promote_5"));
  // The window is framed as its row says, and the names invoked from elsewhere resolve.
  EXPECT_EQ(window.width(), static_cast<int>(768 * ComputeDpiScale()));
  for (const char* slot : {"GetAppPublicList()", "ShowAvatar(QString)"}) {
    EXPECT_GE(window.metaObject()->indexOfSlot(slot), 0) << slot;
  }
}

TEST_F(MainWindowTest, LongDeviceNameIsElidedWithTheWholeNameAsTooltip) {
  // Where the information block sits with a short name.
  QRect short_ip;
  {
    MainWindow window;
    window.show();
    short_ip = Child<QLabel>(&window, "label_ip")->geometry();
  }
  const QString long_name = QStringLiteral("My-Very-Long-Desktop-Name-For-Testing-1234567890");
  g_app->device_name_ = long_name;
  MainWindow window;
  window.show();
  auto* name = Child<QLabel>(&window, "label_host_device_name");
  auto* info = Child<QWidget>(&window, "widget_info");
  EXPECT_TRUE(name->text().contains(QChar(0x2026))) << name->text().toStdString();
  EXPECT_TRUE(name->text().startsWith(QStringLiteral("My-")));
  EXPECT_TRUE(name->text().endsWith(QStringLiteral("890")));
  EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->contentsRect().width());
  EXPECT_EQ(name->toolTip(), long_name);
  EXPECT_LE(name->geometry().right(), info->contentsRect().right());
  // The rest of the block stays where it was.
  EXPECT_EQ(Child<QLabel>(&window, "label_ip")->geometry(), short_ip);
}

// The message that no driver host serves is longer than the page is wide: it wraps and shows
// whole, and its command is devcon's own, as typed into a shell. The plain text comes back after.
TEST_F(MainWindowTest, DriverHostGiveUpIsShownWholeWithACommandThatWorksAsTyped) {
  MainWindow window;
  window.show();
  auto* label = Child<QLabel>(&window, "label_remote_device_disconnected");
  auto* page = Child<QWidget>(&window, "page_disconnected");
  const QString plain = label->text();
  window.ShowDriverHostFailed(true);
  const QString command = Devcon(DriverFolder(), kDevconTimeoutMs).FindCommandLine();
  EXPECT_TRUE(label->text().endsWith(command)) << label->text().toStdString();
  // The label lies on the page, and the text as the label lays it out fits in the label.
  const auto whole = [&] {
    const QRect room = label->contentsRect();
    const int flags =
        static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    const QRect needed = label->fontMetrics().boundingRect(room, flags, label->text());
    return label->geometry().left() >= 0 && label->geometry().right() < page->width() &&
           needed.width() <= room.width() && needed.height() <= room.height();
  };
  EXPECT_TRUE(PumpUntil(whole)) << "label " << label->geometry().left() << ".."
                                << label->geometry().right() << " x " << label->height()
                                << " on a page " << page->width() << " wide";
  window.ShowDriverHostFailed(false);
  EXPECT_EQ(label->text(), plain);
}

// The page follows each call; the count, the timer and the rearrange button follow the count.
TEST_F(MainWindowTest, ClientStateFollowsConnectsAndDisconnects) {
  MainWindow window;
  auto* stack = Child<QStackedWidget>(&window, "stackedWidget");
  auto* rearrange = Child<QPushButton>(&window, "pushButton_open_system_setting");
  auto* name = Child<ElidedLabel>(&window, "label_connected_device_name");
  struct Step {
    const char* connect;  // null: a disconnect
    const char* page;
    int count;
    bool timer;
    const char* name;
  };
  const Step steps[] = {
      {nullptr, "page_disconnected", 0, false, "TextLabel"},  // never below zero
      {"Pixel 7", "page_connected", 1, true, "Pixel 7"},
      {"iPad", "page_connected", 2, true, "iPad"},  // no second timer
      {nullptr, "page_disconnected", 1, true, "iPad"},
      {nullptr, "page_disconnected", 0, false, "iPad"},
      {"Pixel 7", "page_connected", 1, true, "Pixel 7"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.connect != nullptr ? step.connect : "disconnect");
    if (step.connect != nullptr) {
      window.ClientConnected(QString::fromUtf8(step.connect));
    } else {
      window.ClientDisconnected();
    }
    EXPECT_EQ(stack->currentWidget()->objectName(), QString::fromLatin1(step.page));
    EXPECT_EQ(window.connected_count(), step.count);
    EXPECT_EQ(Child<QLabel>(&window, "label_connected_num")->text(), QString::number(step.count));
    EXPECT_EQ(window.screen_timer_running(), step.timer);
    EXPECT_EQ(rearrange->isHidden(), !step.timer);
    EXPECT_EQ(name->FullText(), QString::fromUtf8(step.name));
  }
}

// While a session is open the connected page says how many other devices wait and what they get
// when it ends (asked about, or with the question off the one that waited longest let in), with
// 拒绝全部 beside it; none waiting shows neither.
TEST_F(MainWindowTest, ConnectedPageSaysHowManyDevicesWait) {
  MainWindow window;
  window.ClientConnected(QStringLiteral("Pixel 7"));
  auto* waiting = Child<QLabel>(&window, "label_waiting_devices");
  auto* refuse_all = Child<QPushButton>(&window, "pushButton_refuse_waiting");
  struct Step {
    int count;
    bool asked;
    bool shown;
    const char* text;
  };
  const Step steps[] = {{0, true, false, nullptr},
                        {3, true, true, "另有 3 台设备在等待，断开后询问"},
                        {1, true, true, "另有 1 台设备在等待，断开后询问"},
                        {2, false, true, "另有 2 台设备在等待，断开后等待最久的一台直接连接"},
                        {0, false, false, nullptr}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.count) + (step.asked ? " asked" : " let in"));
    window.SetWaitingDevices(step.count, step.asked);
    EXPECT_EQ(waiting->isHidden(), !step.shown);
    EXPECT_EQ(refuse_all->isHidden(), !step.shown);
    EXPECT_EQ(refuse_all->text(), QString::fromUtf8("拒绝全部"));
    if (step.text != nullptr) {
      EXPECT_EQ(waiting->text(), QString::fromUtf8(step.text));
    }
  }
}

// Hellos turned away because every waiting place is taken are counted under either page, so the
// person learns that someone fills the line; none turned away shows nothing.
TEST_F(MainWindowTest, TheWindowSaysHowManyHellosTheFullLineTurnedAway) {
  MainWindow window;
  auto* turned_away = Child<QLabel>(&window, "label_turned_away");
  const struct {
    bool connected;
    uint64_t count;
    const char* text;  // null: hidden
  } steps[] = {{false, 0, nullptr},
               {false, 96, "等待的设备已满，已拒绝 96 次连接请求"},
               {true, 97, "等待的设备已满，已拒绝 97 次连接请求"},
               {true, 0, nullptr}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.count);
    if (step.connected && window.connected_count() == 0) window.ClientConnected(QStringLiteral("phone"));
    window.SetTurnedAway(step.count);
    EXPECT_EQ(turned_away->isHidden(), step.text == nullptr);
    if (step.text != nullptr) {
      EXPECT_EQ(turned_away->text(), QString::fromUtf8(step.text));
    }
  }
}

// The connected row shows the name between quotation marks that stay at its ends whatever the
// name's direction, elided in the middle when the row is too narrow, and stays centred.
TEST_F(MainWindowTest, ConnectedRowQuotesElidesAndCentresTheName) {
  MainWindow window;
  window.show();
  auto* page = Child<QWidget>(&window, "page_connected");
  auto* phone = Child<QLabel>(&window, "label_phone_img");
  auto* name = Child<ElidedLabel>(&window, "label_connected_device_name");
  auto* button = Child<QPushButton>(&window, "pushButton_disconnected");
  const QString open = QString::fromUtf8("“") + QChar(0x2068);
  const QString close = QChar(0x2069) + QString::fromUtf8("”");
  const QString ellipsis(QChar(0x2026));
  const struct {
    const char* what;
    QString name;
    bool elided;
  } cases[] = {
      {"short", QStringLiteral("Pixel 7"), false},
      {"short Arabic", QString::fromUtf8("هاتف أحمد"), false},
      {"long", QStringLiteral("Galaxy-S24-Ultra-of-the-family-in-the-living-room-0123456789-end"),
       true},
      {"long Arabic",
       QString::fromUtf8("هاتف أحمد الجديد في غرفة المعيشة الكبيرة مع العائلة كلها في البيت القديم "
                         "قرب الحديقة"),
       true},
      {"long Hebrew with digits",
       QString::fromUtf8("הטלפון של דני 2024 מספר 0541234567 בחדר העבודה הגדול של המשפחה"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window.ClientConnected(c.name);
    for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString shown = name->text();
    EXPECT_EQ(name->FullText(), c.name);
    EXPECT_EQ(name->toolTip(), c.name);
    // The marks in logical order, and so, isolated, at the visual ends.
    EXPECT_TRUE(shown.startsWith(open)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(close)) << shown.toStdString();
    QTextLayout layout(shown, name->font());
    QTextOption option;
    option.setTextDirection(name->layoutDirection());
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    const qreal left = line.cursorToX(0);
    const qreal right = line.cursorToX(shown.size());
    for (int at = 1; at < shown.size(); ++at) {
      const qreal x = line.cursorToX(at);
      EXPECT_LE(left, x) << at;
      EXPECT_LE(x, right) << at;
    }
    EXPECT_EQ(shown.contains(ellipsis), c.elided) << shown.toStdString();
    if (!c.elided) {
      EXPECT_EQ(shown, open + c.name + close);
    }
    // Inside the row, whole: what is shown fits the label, and the label, the picture and the
    // button lie within the page, as far from its left edge as from its right.
    EXPECT_LE(name->fontMetrics().horizontalAdvance(shown), name->contentsRect().width());
    const int first = phone->geometry().left();
    const int last = button->geometry().right();
    EXPECT_GE(first, 0);
    EXPECT_LE(last, page->width() - 1);
    EXPECT_LE(std::abs(first - (page->width() - 1 - last)), 2)
        << first << " " << last << " of " << page->width();
    // A long name does not stretch the row to the page's edges.
    EXPECT_GE(first, page->width() / 16);
    EXPECT_GT(name->geometry().left(), phone->geometry().right());
    EXPECT_LT(name->geometry().right(), button->geometry().left());
  }
}

TEST_F(MainWindowTest, ButtonsOpenTheirWindowsAndPages) {
  MainWindow window;
  window.show();
  // The rearrange button opens the desktop's display settings (an arranger that is "installed"
  // in a folder of this test).
  QTemporaryDir bin;
  QFile arranger(bin.path() + QStringLiteral("/arandr"));
  ASSERT_TRUE(arranger.open(QIODevice::WriteOnly));
  arranger.write("#!/bin/sh\n");
  arranger.close();
  arranger.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", bin.path().toUtf8() + ":" + path);
  window.ClientConnected(QStringLiteral("phone"));
  Child<QPushButton>(&window, "pushButton_open_system_setting")->click();
  qputenv("PATH", path);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].url.isEmpty());
  EXPECT_EQ(opened_[0].program, arranger.fileName());
  // A promotion button without an app opens its product page on the maker's web host.
  opened_.clear();
  window.promote_buttons()[0]->click();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].url.toString().startsWith(QString::fromStdString(WebHost())));
  // The dialogs of the title bar and the menu are modal and come back when closed.
  struct Opener {
    const char* what;
    std::function<void()> open;
    const char* modal_class;
  };
  std::vector<Opener> openers;
  openers.push_back({"settings",
                     [&] {
                       QTest::mouseClick(Child<QPushButton>(&window, "pushButton_setting"),
                                         Qt::LeftButton);
                     },
                     "SettingDialog"});
  openers.push_back({"network test",
                     [&] {
                       QTest::mouseClick(Child<QPushButton>(&window, "pushButton_network_judge"),
                                         Qt::LeftButton);
                     },
                     "JudgeNetworkHelperDialog"});
  openers.push_back(
      {"help", [&] { Child<QAction>(&window, "action_show_help")->trigger(); }, "HelpDialog"});
  openers.push_back({"version",
                     [&] { Child<QAction>(&window, "action_show_version_update")->trigger(); },
                     "VersionUpdateDialog"});
  openers.push_back({"about", [&] { Child<QAction>(&window, "action_show_about_us")->trigger(); },
                     "AboutUsDialog"});
  openers.push_back({"login (nobody logged in)",
                     [&] {
                       QTest::mouseClick(Child<QPushButton>(&window, "pushButton_user_login"),
                                         Qt::LeftButton);
                     },
                     "LoginDialog"});
  for (const Opener& opener : openers) {
    SCOPED_TRACE(opener.what);
    QString seen;
    CloseNextModal([&seen](QWidget* modal) { seen = modal->metaObject()->className(); });
    opener.open();
    EXPECT_EQ(seen, QString::fromLatin1(opener.modal_class));
  }
}

// The connected device's name is whatever the phone's hello says: markup in it stays text.
TEST_F(MainWindowTest, ClientNameIsNeverRichText) {
  MainWindow window;
  window.show();
  auto* label = Child<QLabel>(&window, "label_connected_device_name");
  for (const QString& name :
       {QStringLiteral("<b>phone</b><br>two"), QStringLiteral("<img src=\"/etc/passwd\">"),
        QStringLiteral("<a href=\"http://x\">tap</a>")}) {
    window.ClientConnected(name);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << name.toStdString();
    EXPECT_TRUE(static_cast<ElidedLabel*>(label)->FullText().startsWith(name.left(1)))
        << label->text().toStdString();
  }
}

// The adapters the application object is given decide what the window shows in place of the LAN
// address and what the terminal's "listening on" line says.
TEST_F(MainWindowTest, WithoutALanAddressTheWindowAndTheTerminalSaySo) {
  const std::vector<AdapterInfo> none_on_the_lan = {
      {"lo", "Virtual Loopback adapter", "127.0.0.1"},
      {"docker0", "Virtual Bridge adapter", "172.17.0.1"},
      {"wlan0", "Wireless adapter (iwlwifi)", "0.0.0.0"}};
  const std::vector<AdapterInfo> one_on_the_lan = {
      {"lo", "Virtual Loopback adapter", "127.0.0.1"},
      {"eth0", "Ethernet adapter (e1000e)", "192.168.1.20"}};
  const struct {
    const char* what;
    bool readable;
    std::vector<AdapterInfo> adapters;
    QString shown;
    QString tooltip;
    std::string note;  // the line after "listening on <address>:<port>"
  } cases[] = {
      {"none on the LAN", true, none_on_the_lan, QString::fromUtf8("未找到局域网IP"),
       QString::fromUtf8("已跳过网卡：lo、docker0、wlan0"),
       "XoExtendScreen: no LAN address found; skipped interfaces: lo (virtual), docker0 (virtual), "
       "wlan0 (no IPv4 address)\n"},
      {"no list",
       false,
       {},
       QString::fromUtf8("未找到局域网IP"),
       QString(),
       "XoExtendScreen: no LAN address found\n"},
      {"one on the LAN", true, one_on_the_lan, QStringLiteral("192.168.1.20"), QString(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_app->set_adapter_list_source([&c](std::vector<AdapterInfo>& list) {
      list.insert(list.end(), c.adapters.begin(), c.adapters.end());
      return c.readable;
    });
    g_app->ChooseLanAddress();
    g_app->set_adapter_list_source(GetAdapterList);
    {
      MainWindow window;
      window.show();
      auto* ip = Child<QLabel>(&window, "label_ip");
      EXPECT_EQ(ip->text(), c.shown);
      EXPECT_EQ(ip->toolTip(), c.tooltip);
    }
    testing::internal::CaptureStdout();
    QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(g_app->has_server());
    const std::string address = g_app->local_ip_.isEmpty() ? "0.0.0.0" : "192.168.1.20";
    EXPECT_EQ(out, "XoExtendScreen: " + g_app->device_name_.toStdString() + " listening on " +
                       address + ":" + std::to_string(g_app->server_port()) + "\n" + c.note);
  }
}

TEST_F(MainWindowTest, DisconnectButtonClosesTheClientUntilTheNextConnect) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  ASSERT_TRUE(g_app->has_server());
  xosp_client::XoSPClient client;
  ASSERT_TRUE(client.ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(client.Hello("phone", 640, 480, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));

  MainWindow window;
  window.show();
  window.ClientConnected(QStringLiteral("phone"));
  auto* button = Child<QPushButton>(&window, "pushButton_disconnected");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), QStringLiteral("断开连接中..."));
  // The client hears the close notice.
  Json::Value notice;
  ASSERT_EQ(client.ReadMessage(2000, &notice), xosp_client::ReadStatus::kOk);
  EXPECT_EQ(notice, media_server::MakeCloseNotice());
  client.SendRequest(2);
  ASSERT_TRUE(PumpUntil([] { return !g_app->connected(); }));
  window.ClientDisconnected();
  EXPECT_FALSE(button->isEnabled());
  window.ClientConnected(QStringLiteral("phone"));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), QStringLiteral("断开连接"));
}

// The thumbnail pass is the host's watch on the virtual monitor's size: a changed size reaches
// the client as a resolution notice, an unchanged one sends nothing, and the first pass of a
// connection only records the size.
TEST_F(MainWindowTest, ThumbnailPassTellsTheClientWhenTheVirtualMonitorChangesSize) {
  QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
  xosp_client::XoSPClient client;
  ASSERT_TRUE(client.ConnectCommand("127.0.0.1", g_app->server_port()));
  ASSERT_TRUE(client.Hello("phone", 1280, 720, 30));
  ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));
  const Json::Value notice = media_server::MakeResolutionChangedNotice();
  Json::Value message;

  MainWindow window;
  window.ClientConnected(QStringLiteral("phone"));
  struct Pass {
    int width;
    int height;
    bool notice;
  };
  const Pass passes[] = {{1280, 720, false},  // first pass: recorded only
                         {720, 1280, true},   // turned
                         {720, 1280, false},  // unchanged
                         {1920, 1080, true}};
  for (const Pass& pass : passes) {
    SCOPED_TRACE(std::to_string(pass.width) + "x" + std::to_string(pass.height));
    PublishVirtualMonitor(pass.width, pass.height);
    window.UpdateScreenImage();
    EXPECT_EQ(window.virtual_screen_size(), QSize(pass.width, pass.height));
    if (pass.notice) {
      ASSERT_EQ(client.ReadMessage(2000, &message), xosp_client::ReadStatus::kOk);
      EXPECT_EQ(message, notice);
    } else {
      EXPECT_EQ(client.ReadMessage(200, &message), xosp_client::ReadStatus::kTimeout);
    }
  }
  // The picture was saved and is shown: the primary (1920x1080) beside a 1920x1080 virtual one.
  EXPECT_TRUE(QFile::exists(ThumbnailFilePath()));
  const QImage saved(ThumbnailFilePath());
  ASSERT_FALSE(saved.isNull());
  const int side = static_cast<int>(180 * ComputeDpiScale());
  EXPECT_EQ(saved.size(), QSize(side + 3, side * 1080 / 3840 + 3));
  EXPECT_EQ(LabelPixmapSize(Child<QLabel>(&window, "label_compute")),
            ShownThumbnailSize(saved.size(), ComputeDpiScale()));

  // After the last client left, the next connection's first pass records without a notice.
  window.ClientDisconnected();
  EXPECT_FALSE(window.virtual_screen_size().isValid());
  window.ClientConnected(QStringLiteral("phone"));
  PublishVirtualMonitor(1280, 720);
  window.UpdateScreenImage();
  EXPECT_EQ(client.ReadMessage(200, &message), xosp_client::ReadStatus::kTimeout);
  const QImage again(ThumbnailFilePath());
  EXPECT_EQ(again.size(), QSize(side + 3, side * 1080 / 3200 + 3));
  EXPECT_EQ(LabelPixmapSize(Child<QLabel>(&window, "label_compute")),
            ShownThumbnailSize(again.size(), ComputeDpiScale()));
  // The same layout a pass later still shows its picture, also after the client left and came
  // back (the label showed the default picture meanwhile), and a picture removed meanwhile is
  // drawn again.
  window.UpdateScreenImage();
  window.ClientDisconnected();
  window.ClientConnected(QStringLiteral("phone"));
  window.UpdateScreenImage();
  EXPECT_EQ(LabelPixmapSize(Child<QLabel>(&window, "label_compute")),
            ShownThumbnailSize(again.size(), ComputeDpiScale()));
  QFile::remove(ThumbnailFilePath());
  window.UpdateScreenImage();
  EXPECT_EQ(QImage(ThumbnailFilePath()).size(), again.size());

  client.SendRequest(2);
  PumpUntil([] { return !g_app->connected(); });
}

TEST_F(MainWindowTest, ThumbnailTimerRedrawsWhileAClientIsConnected) {
  PublishVirtualMonitor(1280, 720);
  QFile::remove(ThumbnailFilePath());
  MainWindow window;
  window.ClientConnected(QStringLiteral("phone"));
  ASSERT_TRUE(PumpUntil([] { return QFile::exists(ThumbnailFilePath()); }, 6000));
  EXPECT_EQ(window.virtual_screen_size(), QSize(1280, 720));
  window.ClientDisconnected();
  const QImage compute(QString::fromLatin1(kDefaultThumbnailPath));
  EXPECT_EQ(LabelPixmapSize(Child<QLabel>(&window, "label_compute")),
            ShownThumbnailSize(compute.size(), ComputeDpiScale()));
}

// The thumbnail file lives as long as the window that saved it (the program's), so nothing stays
// in the runtime folder after the program has ended; a file the window never wrote is not its own.
TEST_F(MainWindowTest, ThumbnailFileGoesWithTheWindowThatSavedIt) {
  PublishVirtualMonitor(1280, 720);
  QFile::remove(ThumbnailFilePath());
  {
    MainWindow window;
    window.ClientConnected(QStringLiteral("phone"));
    window.UpdateScreenImage();
    ASSERT_TRUE(QFile::exists(ThumbnailFilePath()));
    window.ClientDisconnected();
  }
  EXPECT_FALSE(QFile::exists(ThumbnailFilePath()));

  QFile other(ThumbnailFilePath());
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  { MainWindow window; }
  EXPECT_TRUE(QFile::exists(ThumbnailFilePath()));
  QFile::remove(ThumbnailFilePath());
}

QPoint ExpectedBubblePos(MainWindow& window, FirstTooltipsForm* bubble) {
  auto* menu = Child<QPushButton>(&window, "pushButton_menu");
  QPoint p = menu->mapToGlobal(QPoint(0, 0));
  p.ry() += static_cast<int>(menu->height() + 5 * ComputeDpiScale());
  p.rx() += menu->width() / 2 - bubble->width() * 3 / 4;
  return p;
}

TEST_F(MainWindowTest, FirstRunBubbleHangsUnderTheMenuUntilTheMenuIsOpened) {
  MainWindow window;
  window.show();
  ASSERT_TRUE(PumpUntil([&] { return window.first_tooltips() != nullptr; }, 10000));
  QPointer<FirstTooltipsForm> bubble = window.first_tooltips();
  ASSERT_TRUE(bubble->isVisible());
  EXPECT_EQ(bubble->pos(), ExpectedBubblePos(window, bubble));
  // The bubble follows the window.
  window.move(window.pos() + QPoint(37, 21));
  QMoveEvent move(window.pos(), window.pos() - QPoint(37, 21));
  QCoreApplication::sendEvent(&window, &move);
  EXPECT_EQ(bubble->pos(), ExpectedBubblePos(window, bubble));

  // Opening the menu ends the hint for good.
  CloseNextModal();
  QTest::mouseClick(Child<QPushButton>(&window, "pushButton_menu"), Qt::LeftButton);
  EXPECT_EQ(window.first_tooltips(), nullptr);
  EXPECT_FALSE(window.first_open());
  EXPECT_EQ(CD->config->get("cfg_first_open"), "0");
  ASSERT_TRUE(PumpUntil([&] { return bubble.isNull(); }));

  // On the next start the bubble is made but stays hidden; closing it deletes it too.
  MainWindow next;
  next.show();
  ASSERT_TRUE(PumpUntil([&] { return next.first_tooltips() != nullptr; }, 10000));
  EXPECT_FALSE(next.first_tooltips()->isVisible());
  QPointer<FirstTooltipsForm> hidden = next.first_tooltips();
  emit hidden->CloseTooltips();
  EXPECT_EQ(next.first_tooltips(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return hidden.isNull(); }));
}

TEST_F(MainWindowTest, TitleMenuOpensTwoPixelsUnderTheMenuButton) {
  MainWindow window;
  window.show();
  auto* button = Child<QPushButton>(&window, "pushButton_menu");
  QPoint at;
  int popup_width = 0;
  int screen_right = 0;
  QStringList entries;
  CloseNextModal([&](QWidget* popup) {
    at = popup->pos();
    popup_width = popup->width();
    screen_right = popup->screen()->geometry().right();
    for (QAction* action : popup->actions()) entries << action->text();
  });
  QTest::mouseClick(button, Qt::LeftButton);
  const QPoint expected = button->mapToGlobal(QPoint(0, button->height() + 2));
  EXPECT_EQ(at.y(), expected.y());
  // The popup is pushed left only where the screen ends (the offscreen screen is small).
  EXPECT_TRUE(at.x() == expected.x() || at.x() + popup_width == screen_right + 1)
      << at.x() << " " << expected.x();
  EXPECT_EQ(entries, (QStringList{QStringLiteral("使用帮助"), QStringLiteral("版本更新"),
                                  QStringLiteral("关于我们")}));
  EXPECT_EQ(window.GetTitleMenu()->objectName(), QStringLiteral("menu_title"));
}

TEST_F(MainWindowTest, DownloadPanelShowsCentredAboveTheButtonWhileHovered) {
  MainWindow window;
  window.show();
  auto* button = Child<QPushButton>(&window, "pushButton_app_download_qr");
  FloatDownloadCodeDialog* panel = window.float_download_dialog();
  ASSERT_NE(panel, nullptr);
  QEvent enter(QEvent::Enter);
  QCoreApplication::sendEvent(button, &enter);
  ASSERT_TRUE(panel->isVisible());
  QPoint expected = Child<QStackedWidget>(&window, "stackedWidget")->mapToGlobal(button->pos());
  expected.ry() -= static_cast<int>(panel->height() + 10 * ComputeDpiScale());
  expected.rx() -= (panel->width() - button->width()) / 2;
  EXPECT_EQ(panel->pos(), expected);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(button, &leave);
  EXPECT_FALSE(panel->isVisible());
}

std::string WebConfigsResult(const std::string& configs_json, bool encode) {
  Json::Value result(Json::objectValue);
  result["configs"] =
      encode ? "b64:" + QByteArray::fromStdString(configs_json).toBase64().toStdString()
             : configs_json;
  return Json::FastWriter().write(result);
}

// The links arrive on another thread; they are stored and the panel redrawn on the GUI thread.
TEST_F(MainWindowTest, WebConfigurationStoresTheDownloadLinks) {
  struct Case {
    const char* name;
    std::string result;
    const char* android;  // expected stored text ("" = unchanged from "")
    const char* ios;
  };
  const std::string both =
      R"({"android_qrcode_url":"https://dl.example/a","ios_qrcode_url":"https://dl.example/i"})";
  const Case cases[] = {
      {"encoded configs", WebConfigsResult(both, true), "https://dl.example/a",
       "https://dl.example/i"},
      {"plain configs", WebConfigsResult(both, false), "https://dl.example/a",
       "https://dl.example/i"},
      {"one member", WebConfigsResult(R"({"ios_qrcode_url":"https://dl.example/下载"})", true), "",
       "https://dl.example/下载"},
      {"result not JSON", "{not json", "", ""},
      {"configs not JSON", WebConfigsResult("[1,", true), "", ""},
      {"configs not text", R"({"configs":{"android_qrcode_url":"x"}})", "", ""},
      {"member not text", WebConfigsResult(R"({"android_qrcode_url":5})", true), "", ""},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CD->valueStore->set("android_download_url", kx::Value(""));
    CD->valueStore->set("ios_download_url", kx::Value(""));
    FakePortal portal;
    portal.SetWebConfigs(c.result);
    MainWindow window;
    // Let the reply cross to the GUI thread (or be dropped).
    portal.WaitForReplies();
    PumpFor(100);
    EXPECT_EQ(CD->valueStore->get("android_download_url", kx::Value("")).toStdString(), c.android);
    EXPECT_EQ(CD->valueStore->get("ios_download_url", kx::Value("")).toStdString(), c.ios);
  }
}

// The panel's codes are drawn when the web configuration arrives, from the links it brought.
TEST_F(MainWindowTest, WebConfigurationRedrawsTheDownloadCodes) {
  FakePortal portal;
  portal.SetWebConfigs(WebConfigsResult(
      R"({"android_qrcode_url":"https://dl.example/a","ios_qrcode_url":"https://dl.example/i"})",
      true));
  MainWindow window;
  ASSERT_NE(window.float_download_dialog(), nullptr);
  auto* android = Child<QLabel>(window.float_download_dialog(), "label_qrcode_android");
  auto* ios = Child<QLabel>(window.float_download_dialog(), "label_qrcode_ios");
  // Nothing is drawn before the reply has crossed to the GUI thread.
  EXPECT_TRUE(android->pixmap(Qt::ReturnByValue).isNull());
  portal.WaitForReplies();
  ASSERT_TRUE(PumpUntil([&] { return !ios->pixmap(Qt::ReturnByValue).isNull(); }));
  EXPECT_EQ(ReadDownloadPicture(android->pixmap(Qt::ReturnByValue)),
            ExpectedGrid("https://dl.example/a"));
  EXPECT_EQ(ReadDownloadPicture(ios->pixmap(Qt::ReturnByValue)),
            ExpectedGrid("https://dl.example/i"));
}

TEST_F(MainWindowTest, AReplyAfterTheWindowIsGoneIsDropped) {
  FakePortal portal;
  portal.SetWebConfigs(WebConfigsResult(R"({"android_qrcode_url":"https://dl.example/a"})", true));
  { MainWindow window; }
  portal.WaitForReplies();
  PumpFor(100);
  EXPECT_EQ(CD->valueStore->get("android_download_url", kx::Value("")).toStdString(), "");
}

// The account area follows "vipstate_sig" as the login dialog stores it; the avatar comes from
// the web service into the temporary folder.
TEST_F(MainWindowTest, AccountAreaFollowsTheLoggedInAccount) {
  webstub::WebStub stub;
  ASSERT_TRUE(stub.running());
  MainWindow window;
  window.show();
  auto* login = Child<QPushButton>(&window, "pushButton_user_login");
  auto* name = Child<QPushButton>(&window, "pushButton_user_name");
  auto* avatar = Child<AvatarButton>(&window, "pushButton_user_avatar");
  const QImage default_avatar(QString::fromLatin1(kDefaultAvatarPath));
  const QString file = QDir::tempPath() + QStringLiteral("/XoExtendScreen_123.jpg");

  struct Case {
    const char* name;
    std::string avatar_url;
    bool downloaded;
  };
  const Case cases[] = {
      {"avatar on the web", stub.base_url() + "/image/avatar.png", true},
      {"same account again", stub.base_url() + "/image/avatar.png", true},
      {"avatar missing (404)", stub.base_url() + "/nothing/here.jpg", false},
      {"no avatar", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(file);
    avatar->SetAvatar(QString());  // nothing shown until the account's picture arrives
    Json::Value info(Json::objectValue);
    info["avatar"] = c.avatar_url;
    info["name"] = "小明";
    info["token"] = "t-123";
    info["user_id"] = 123;
    CD->signalBus->raise(kxportal::kPortalSignalVipState,
                         kx::Value(Json::FastWriter().write(info)));
    ASSERT_TRUE(PumpUntil([&] { return !name->isHidden(); }));
    EXPECT_EQ(name->text(), QStringLiteral("小明"));
    EXPECT_TRUE(login->isHidden());
    EXPECT_FALSE(avatar->isHidden());
    ASSERT_TRUE(PumpUntil([&] { return !avatar->AvatarImage().isNull(); }));
    EXPECT_EQ(QFile::exists(file), c.downloaded);
    EXPECT_EQ(
        avatar->AvatarImage() == default_avatar.convertToFormat(avatar->AvatarImage().format()),
        !c.downloaded);
  }

  // Logged out: the login entry returns, and the account's downloaded picture gives way to the
  // default one.
  ASSERT_FALSE(default_avatar.isNull());
  const QString other = QDir::tempPath() + QStringLiteral("/another-avatar.png");
  QImage picture(40, 40, QImage::Format_RGB32);
  picture.fill(QColor(0x20, 0xA0, 0x40));
  ASSERT_TRUE(picture.save(other, "PNG"));
  avatar->SetAvatar(other);
  ASSERT_FALSE(avatar->AvatarImage().isNull());
  ASSERT_NE(avatar->AvatarImage(), default_avatar.convertToFormat(avatar->AvatarImage().format()));
  CD->appInfo->set("token", kx::Value(""));
  CD->appInfo->set("user_id", kx::Value(0LL));
  window.RefreshUserInfo();
  EXPECT_FALSE(login->isHidden());
  EXPECT_TRUE(name->isHidden());
  EXPECT_TRUE(avatar->isHidden());
  EXPECT_EQ(avatar->AvatarImage(), default_avatar.convertToFormat(avatar->AvatarImage().format()));
}

TEST_F(MainWindowTest, AccountButtonsOpenTheUserCentreOverTheWindowWhileLoggedIn) {
  FakePortal portal;
  MainWindow window;
  window.show();
  CD->appInfo->set("token", kx::Value("t-1"));
  CD->appInfo->set("name", kx::Value("小明"));
  window.RefreshUserInfo();
  for (const char* button : {"pushButton_user_name", "pushButton_user_avatar"}) {
    SCOPED_TRACE(button);
    const std::size_t before = portal.commands().size();
    QTest::mouseClick(Child<QPushButton>(&window, button), Qt::LeftButton);
    const auto commands = portal.commands();
    ASSERT_EQ(commands.size(), before + 1);
    EXPECT_EQ(commands.back().first, kxportal::kPortalCmdUserCenter);
    EXPECT_EQ(commands.back().second.toMap().value("parent").toPointer(),
              static_cast<void*>(&window));
  }
}

std::string AppListResult() {
  Json::Value apps(Json::arrayValue);
  Json::Value own(Json::objectValue);
  own["id"] = 1;
  own["order_num"] = 0;
  own["app_name"] = kAppProductName;
  own["app_cname"] = "Xo扩展屏";
  own["show_ids"] = "7,3";
  apps.append(own);
  const struct {
    int id;
    const char* name;
    const char* cname;
  } rows[] = {{3, "XoRecorder", "Xo录屏"}, {7, "XoPdf", "XoPDF转换"}, {9, "XoZip", "Xo压缩"}};
  int order = 1;
  for (const auto& row : rows) {
    Json::Value entry(Json::objectValue);
    entry["id"] = row.id;
    entry["order_num"] = order++;
    entry["app_name"] = row.name;
    entry["app_cname"] = row.cname;
    entry["brief"] = "brief";
    entry["download_url"] = "http://127.0.0.1:9/download/x.exe";
    entry["reg_url"] = std::string("Software\\XoTest\\") + row.name;
    entry["web_url"] = "http://127.0.0.1:9/apps/x.html";
    entry["icon_url"] = "";
    apps.append(entry);
  }
  Json::Value result(Json::objectValue);
  result["apps"] = apps;
  return Json::FastWriter().write(result);
}

TEST_F(MainWindowTest, PromotionRowShowsTheCatalogueSelection) {
  FakePortal portal;
  portal.SetAppList(AppListResult());
  MainWindow window;
  window.show();
  QMetaObject::invokeMethod(&window, xes_app_names::kGetAppPublicList, Qt::DirectConnection);
  XoToolsDialog* catalogue = window.tools_dialog();
  ASSERT_NE(catalogue, nullptr);
  // A second request keeps the one catalogue.
  window.GetAppPublicList();
  EXPECT_EQ(window.tools_dialog(), catalogue);
  auto* more = Child<QPushButton>(&window, "pushButton_promote_more");
  ASSERT_TRUE(PumpUntil([&] { return !more->isHidden(); }));
  const QList<PromoteButton*>& buttons = window.promote_buttons();
  EXPECT_EQ(buttons[0]->AppId(), 7);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("XoPDF转换"));
  EXPECT_EQ(buttons[1]->AppId(), 3);
  EXPECT_EQ(buttons[1]->text(), QStringLiteral("Xo录屏"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buttons[i]->isHidden(), i >= 2) << i;
  EXPECT_FALSE(catalogue->isVisible());

  // An app that is not installed is presented first.
  QString seen;
  CloseNextModal([&seen](QWidget* modal) { seen = modal->metaObject()->className(); });
  QTest::mousePress(buttons[0], Qt::LeftButton);
  EXPECT_EQ(seen, QStringLiteral("PromoteDrainageDialog"));
  EXPECT_TRUE(opened_.empty());  // the product page of button 1 is not opened any more

  // "更多>" shows the whole catalogue.
  seen.clear();
  CloseNextModal([&seen](QWidget* modal) { seen = modal->metaObject()->className(); });
  QTest::mouseClick(more, Qt::LeftButton);
  EXPECT_EQ(seen, QStringLiteral("XoToolsDialog"));
}

// Every route that closes the window (the title strip's ×, and a close as the window system asks
// for it on Alt+F4 or from its own button) tells the connected phone and ends the program.
TEST_F(MainWindowTest, EveryCloseTellsTheClientAndEndsTheProgram) {
  const struct {
    const char* route;
    std::function<void(MainWindow&)> close;
  } routes[] = {
      {"title strip's close button",
       [](MainWindow& window) {
         QTest::mouseClick(Child<QPushButton>(&window, "pushButton_close"), Qt::LeftButton);
       }},
      {"the window system's close", [](MainWindow& window) { window.close(); }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.route);
    QMetaObject::invokeMethod(g_app, "RestartServer", Qt::DirectConnection);
    xosp_client::XoSPClient client;
    ASSERT_TRUE(client.ConnectCommand("127.0.0.1", g_app->server_port()));
    ASSERT_TRUE(client.Hello("phone", 640, 480, 30));
    ASSERT_TRUE(PumpUntil([] { return g_app->connected(); }));
    MainWindow window;
    window.show();
    window.ClientConnected(QStringLiteral("phone"));
    QTimer::singleShot(0, [&] { route.close(window); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    guard.stop();
    Json::Value notice;
    ASSERT_EQ(client.ReadMessage(2000, &notice), xosp_client::ReadStatus::kOk);
    EXPECT_EQ(notice, media_server::MakeCloseNotice());
    client.SendRequest(2);
    PumpUntil([] { return !g_app->connected(); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  xes_app_test::XesAppHarness harness;
  setenv("XO_DATA_DIR", (harness.root() + "/data").toUtf8().constData(), 1);
  setenv("TMPDIR", harness.root().toUtf8().constData(), 1);
  setenv("XO_PRIMARY_DISPLAY_SIZE", "1920x1080", 1);
  setenv("XO_LOG_STDERR_LEVEL", "2", 1);
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  if (!virtual_monitor::HoldDriverHostLock()) return 1;
  g_app = harness.Start(argc, argv);
  kx::InitBridge(argc, argv);
  // Replies and signals reach the GUI thread as they do in the program.
  CD->setPoster([](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  });
  RegisterApplicationInfo(CD->appInfo);
  Xo_Client::Init(WebHost());
  const int result = harness.RunTests();
  kx::UninitBridge();
  return result;
}
