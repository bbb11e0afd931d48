/*
 * Builds the main window in code and keeps it in step with the phone sessions. ClientConnected and
 * ClientDisconnected switch between the two pages and count sessions. The first connection starts
 * a 3-second timer whose ticks list the displays, report a resize of the virtual monitor to the
 * application, and redraw the layout thumbnail only when the monitors or the DPI factor changed;
 * the last disconnection stops the timer and restores the default picture. Replies from service
 * calls and pool threads reach the window through OnGuiThread or queued calls guarded by QPointer,
 * so a reply that arrives after the window is gone changes nothing. The title menu, first-run
 * bubble, download-code panel, account area and promotion row hang off the form's buttons, most of
 * them bound by connectSlotsByName.
 */
#include "UI/main-window.h"

#include <QAction>
#include <QChar>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "UI/about/about-us-dialog.h"
#include "UI/about/help-dialog.h"
#include "UI/about/version-update-dialog.h"
#include "UI/app-info.h"
#include "UI/catalog/promote-drainage-dialog.h"
#include "UI/catalog/xo-tools-dialog.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "UI/login/login-dialog.h"
#include "UI/main-window-resources/main-window-resources.h"
#include "UI/main-window-screen-image.h"
#include "UI/network-test/judge-network-helper-dialog.h"
#include "UI/no-lan-address.h"
#include "UI/qrcode/float-download-code-dialog.h"
#include "UI/settings/setting-dialog.h"
#include "UI/values/value-qt.h"
#include "UI/web-replies/web-replies.h"
#include "UI/widgets/avatar-button.h"
#include "UI/widgets/elided-label.h"
#include "UI/widgets/first-tooltips-form.h"
#include "UI/widgets/promote-button.h"
#include "UI/xes-app.h"
#include "core/system/devcon.h"
#include "platform/kx/interface.h"
#include "platform/kxnet/xo-client.h"
#include "platform/kxportal/portal-commands.h"
#include "platform/shell/shell.h"

namespace {

// The thumbnail refresh period while any session is connected; ClientConnected starts it as a
// coarse timer, which lets the system batch wakeups.
constexpr int kScreenTimerMs = 3000;
// Around the connected device's name, as the question before the session has them: a name written
// right to left cannot move the quotation marks.
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;
// Counted from InitWindow; once it has passed, OnFirstTooltipsTimer places the bubble under the
// menu button wherever that button then is.
constexpr int kFirstTooltipsDelayMs = 500;
constexpr int kMenuGap = 2;         // unscaled pixels under the menu button
constexpr double kBubbleGap = 5.0;  // times the DPI factor
constexpr double kPanelGap = 10.0;  // times the DPI factor
// The size of the form's button array and of its name and text tables; only the first three
// entries have a default page in kPromotePagePaths.
constexpr int kPromoteButtonCount = 5;
// A boolean setting, read with a default of true, so a new install shows the bubble until
// CloseHelpFresh stores false.
constexpr char kFirstOpenKey[] = "cfg_first_open";
constexpr char kDefaultAvatar[] = ":/image/user_default_login_img.png";
// Slot names handed to invokeMethod as strings: a wrong name fails only at run time, when
// invokeMethod returns false.
constexpr char kShowAvatarSlot[] = "ShowAvatar";
constexpr char kExecuteAppSlot[] = "Slot_ExecuteApp";

// The product pages that the first three promotion buttons open until the catalogue gives them
// an app.
const char* const kPromotePagePaths[] = {"/product/recorder", "/product/pdf", "/product/recovery"};

// Null when no application exists or it is not an XESApp; every caller in this file checks before
// using it.
XESApp* App() { return qobject_cast<XESApp*>(QCoreApplication::instance()); }

// Uses the same "MainWindow" context as the form's retranslateUi, so both share one set of
// catalogue entries.
QString Tr(const char* text) { return QCoreApplication::translate("MainWindow", text); }

QHBoxLayout* NewHBox(const char* name, int spacing) {
  auto* layout = new QHBoxLayout();
  layout->setObjectName(QString::fromLatin1(name));
  // A negative spacing keeps the style's default, as NewHBox("horizontalLayout", -1) does.
  if (spacing >= 0) layout->setSpacing(spacing);
  return layout;
}

QSpacerItem* HSpacer() {
  return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}
QSpacerItem* VSpacer() {
  return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// Each form object gets its object name here, which connectSlotsByName needs in order to bind the
// on_<name>_<signal> slots.
template <typename W>
W* NewWidget(QWidget* parent, const char* name) {
  auto* widget = new W(parent);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// Runs task on the GUI thread while guard still holds its window: at once when called there,
// else by a queued call (the service module may answer on any thread).
template <typename Task>
void OnGuiThread(const QPointer<MainWindow>& guard, Task task) {
  // With no application there is no event loop to queue to, so the task is dropped.
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  // Already on the GUI thread: the task runs at once, so the caller sees its effect before
  // returning.
  if (QThread::currentThread() == app->thread()) {
    if (guard) task(guard.data());
    return;
  }
  // The lambda is queued to the application object, which lives on the GUI thread; guard is tested
  // again when it runs, because the window may have been destroyed in the meantime.
  QMetaObject::invokeMethod(
      app,
      [guard, task] {
        if (guard) task(guard.data());
      },
      Qt::QueuedConnection);
}

}  // namespace

// The form as the designer lays it out (design size 768 x 540; the frame fixes the size).
struct MainWindow::Form {
  QAction* action_show_help = nullptr;
  QAction* action_show_version_update = nullptr;
  QAction* action_show_about_us = nullptr;
  QWidget* centralwidget = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  // Title strip.
  QWidget* widget_title = nullptr;
  QHBoxLayout* horizontalLayout_7 = nullptr;
  QLabel* label_app_name = nullptr;
  QHBoxLayout* horizontalLayout_6 = nullptr;
  QPushButton* pushButton_user_login = nullptr;
  AvatarButton* pushButton_user_avatar = nullptr;
  QPushButton* pushButton_user_name = nullptr;
  QPushButton* pushButton_setting = nullptr;
  QPushButton* pushButton_menu = nullptr;
  QPushButton* pushButton_min = nullptr;
  QPushButton* pushButton_close = nullptr;
  // Main band.
  QWidget* widget_main = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QWidget* widget_host_info = nullptr;
  QHBoxLayout* horizontalLayout_3 = nullptr;
  QWidget* widget_show_img = nullptr;
  QVBoxLayout* verticalLayout_4 = nullptr;
  QWidget* widget_scn_img = nullptr;
  QGridLayout* gridLayout_2 = nullptr;
  QLabel* label_compute = nullptr;
  QPushButton* pushButton_open_system_setting = nullptr;
  QWidget* widget_info = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QHBoxLayout* horizontalLayout_9 = nullptr;
  QLabel* label_host_device_name_title = nullptr;
  ElidedLabel* label_host_device_name = nullptr;
  QHBoxLayout* horizontalLayout_10 = nullptr;
  QLabel* label_ip_title = nullptr;
  QHBoxLayout* horizontalLayout_8 = nullptr;
  QLabel* label_ip = nullptr;
  QPushButton* pushButton_network_judge = nullptr;
  QHBoxLayout* horizontalLayout_11 = nullptr;
  QLabel* label_connected_num_title = nullptr;
  QLabel* label_connected_num = nullptr;
  QLabel* label_remote_device_title = nullptr;
  QStackedWidget* stackedWidget = nullptr;
  QWidget* page_disconnected = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QLabel* label_remote_device_disconnected = nullptr;
  QPushButton* pushButton_app_download_qr = nullptr;
  QWidget* page_connected = nullptr;
  QHBoxLayout* horizontalLayout_5 = nullptr;
  QHBoxLayout* horizontalLayout_4 = nullptr;
  QLabel* label_phone_img = nullptr;
  ElidedLabel* label_connected_device_name = nullptr;
  QLabel* label_waiting_devices = nullptr;
  QPushButton* pushButton_refuse_waiting = nullptr;
  QLabel* label_turned_away = nullptr;
  QLabel* label_device_end = nullptr;
  QPushButton* pushButton_disconnected = nullptr;
  // Promotion row.
  QWidget* widget_promote = nullptr;
  QHBoxLayout* horizontalLayout_12 = nullptr;
  // Indexed 0 to 4; InitWindow hides 3 and 4, and UpdatePromoteAppBtns decides which buttons show
  // once the catalogue has answered.
  PromoteButton* pushButton_promote[kPromoteButtonCount] = {};
  QPushButton* pushButton_promote_more = nullptr;
  QLabel* label_app_version = nullptr;

  // The order matters: the three Setup parts add their bands top to bottom into verticalLayout_2,
  // retranslateUi needs every widget made, and connectSlotsByName comes last so that every named
  // child exists.
  void setupUi(QMainWindow* window) {
    window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(768, 540);
    action_show_help = NewWidget<QAction>(window, "action_show_help");
    action_show_version_update = NewWidget<QAction>(window, "action_show_version_update");
    action_show_about_us = NewWidget<QAction>(window, "action_show_about_us");

    centralwidget = NewWidget<QWidget>(window, "centralwidget");
    verticalLayout_2 = new QVBoxLayout(centralwidget);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    SetupTitle();
    SetupMain();
    SetupPromote();

    window->setCentralWidget(centralwidget);
    retranslateUi(window);
    // Index 1 is page_connected, the second page added; InitWindow's call of ClientDisconnected
    // switches to page_disconnected right away.
    stackedWidget->setCurrentIndex(1);
    QMetaObject::connectSlotsByName(window);
  }

  void SetupTitle() {
    widget_title = NewWidget<QWidget>(centralwidget, "widget_title");
    horizontalLayout_7 = new QHBoxLayout(widget_title);
    horizontalLayout_7->setObjectName(QStringLiteral("horizontalLayout_7"));
    horizontalLayout_7->setSpacing(20);
    horizontalLayout_7->setContentsMargins(20, 0, 20, 0);
    label_app_name = NewWidget<QLabel>(widget_title, "label_app_name");
    horizontalLayout_7->addWidget(label_app_name);
    horizontalLayout_7->addItem(HSpacer());
    horizontalLayout_6 = NewHBox("horizontalLayout_6", 10);
    pushButton_user_login = NewWidget<QPushButton>(widget_title, "pushButton_user_login");
    pushButton_user_avatar = NewWidget<AvatarButton>(widget_title, "pushButton_user_avatar");
    pushButton_user_name = NewWidget<QPushButton>(widget_title, "pushButton_user_name");
    horizontalLayout_6->addWidget(pushButton_user_login);
    horizontalLayout_6->addWidget(pushButton_user_avatar);
    horizontalLayout_6->addWidget(pushButton_user_name);
    horizontalLayout_7->addLayout(horizontalLayout_6);
    pushButton_setting = NewWidget<QPushButton>(widget_title, "pushButton_setting");
    pushButton_menu = NewWidget<QPushButton>(widget_title, "pushButton_menu");
    pushButton_min = NewWidget<QPushButton>(widget_title, "pushButton_min");
    pushButton_close = NewWidget<QPushButton>(widget_title, "pushButton_close");
    // NoFocus keeps the title buttons out of the tab chain, so clicking them leaves keyboard focus
    // where it was.
    for (QPushButton* button :
         {pushButton_setting, pushButton_menu, pushButton_min, pushButton_close}) {
      button->setFocusPolicy(Qt::NoFocus);
      horizontalLayout_7->addWidget(button);
    }
    verticalLayout_2->addWidget(widget_title);
  }

  void SetupMain() {
    widget_main = NewWidget<QWidget>(centralwidget, "widget_main");
    verticalLayout = new QVBoxLayout(widget_main);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(10);
    verticalLayout->setContentsMargins(0, 20, 0, 20);

    horizontalLayout = NewHBox("horizontalLayout", -1);
    horizontalLayout->addItem(HSpacer());
    widget_host_info = NewWidget<QWidget>(widget_main, "widget_host_info");
    horizontalLayout_3 = new QHBoxLayout(widget_host_info);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setSpacing(20);
    horizontalLayout_3->setContentsMargins(40, 0, 40, 0);

    widget_show_img = NewWidget<QWidget>(widget_host_info, "widget_show_img");
    verticalLayout_4 = new QVBoxLayout(widget_show_img);
    verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
    widget_scn_img = NewWidget<QWidget>(widget_show_img, "widget_scn_img");
    gridLayout_2 = new QGridLayout(widget_scn_img);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    gridLayout_2->setSpacing(0);
    gridLayout_2->setContentsMargins(0, 0, 0, 0);
    label_compute = NewWidget<QLabel>(widget_scn_img, "label_compute");
    label_compute->setAlignment(Qt::AlignCenter);
    gridLayout_2->addWidget(label_compute, 0, 0, 1, 1);
    verticalLayout_4->addWidget(widget_scn_img);
    pushButton_open_system_setting =
        NewWidget<QPushButton>(widget_show_img, "pushButton_open_system_setting");
    verticalLayout_4->addWidget(pushButton_open_system_setting);
    horizontalLayout_3->addWidget(widget_show_img);

    widget_info = NewWidget<QWidget>(widget_host_info, "widget_info");
    widget_info->setMinimumSize(QSize(300, 200));
    verticalLayout_3 = new QVBoxLayout(widget_info);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(25);
    verticalLayout_3->setContentsMargins(10, 60, 10, 0);
    horizontalLayout_9 = NewHBox("horizontalLayout_9", 5);
    label_host_device_name_title = NewWidget<QLabel>(widget_info, "label_host_device_name_title");
    label_host_device_name = NewWidget<ElidedLabel>(widget_info, "label_host_device_name");
    horizontalLayout_9->addWidget(label_host_device_name_title);
    horizontalLayout_9->addWidget(label_host_device_name);
    verticalLayout_3->addLayout(horizontalLayout_9);
    horizontalLayout_10 = NewHBox("horizontalLayout_10", 5);
    label_ip_title = NewWidget<QLabel>(widget_info, "label_ip_title");
    horizontalLayout_10->addWidget(label_ip_title);
    horizontalLayout_8 = NewHBox("horizontalLayout_8", 20);
    label_ip = NewWidget<QLabel>(widget_info, "label_ip");
    pushButton_network_judge = NewWidget<QPushButton>(widget_info, "pushButton_network_judge");
    horizontalLayout_8->addWidget(label_ip);
    horizontalLayout_8->addWidget(pushButton_network_judge);
    horizontalLayout_10->addLayout(horizontalLayout_8);
    verticalLayout_3->addLayout(horizontalLayout_10);
    horizontalLayout_11 = NewHBox("horizontalLayout_11", 5);
    label_connected_num_title = NewWidget<QLabel>(widget_info, "label_connected_num_title");
    label_connected_num = NewWidget<QLabel>(widget_info, "label_connected_num");
    horizontalLayout_11->addWidget(label_connected_num_title);
    horizontalLayout_11->addWidget(label_connected_num);
    verticalLayout_3->addLayout(horizontalLayout_11);
    verticalLayout_3->addItem(VSpacer());
    // The captions keep their text's width; the values take the rest of the row.
    for (QLabel* caption :
         {label_host_device_name_title, label_ip_title, label_connected_num_title}) {
      caption->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    }
    pushButton_network_judge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    horizontalLayout_3->addWidget(widget_info);
    // Index 1 is widget_info: with stretch 2 against the picture column's 0, the spare width goes
    // to the information column.
    horizontalLayout_3->setStretch(1, 2);
    horizontalLayout->addWidget(widget_host_info);
    horizontalLayout->addItem(HSpacer());
    verticalLayout->addLayout(horizontalLayout);

    verticalLayout->addItem(VSpacer());
    label_remote_device_title = NewWidget<QLabel>(widget_main, "label_remote_device_title");
    label_remote_device_title->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label_remote_device_title);

    stackedWidget = NewWidget<QStackedWidget>(widget_main, "stackedWidget");
    // Both pages are made without a parent and handed to the stack.
    page_disconnected = NewWidget<QWidget>(nullptr, "page_disconnected");
    horizontalLayout_2 = new QHBoxLayout(page_disconnected);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSpacing(50);
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_2->addItem(HSpacer());
    label_remote_device_disconnected =
        NewWidget<QLabel>(page_disconnected, "label_remote_device_disconnected");
    horizontalLayout_2->addWidget(label_remote_device_disconnected);
    pushButton_app_download_qr =
        NewWidget<QPushButton>(page_disconnected, "pushButton_app_download_qr");
    horizontalLayout_2->addWidget(pushButton_app_download_qr);
    horizontalLayout_2->addItem(HSpacer());
    stackedWidget->addWidget(page_disconnected);

    page_connected = NewWidget<QWidget>(nullptr, "page_connected");
    horizontalLayout_5 = new QHBoxLayout(page_connected);
    horizontalLayout_5->setObjectName(QStringLiteral("horizontalLayout_5"));
    horizontalLayout_5->setSpacing(120);
    horizontalLayout_5->addItem(HSpacer());
    horizontalLayout_4 = NewHBox("horizontalLayout_4", 15);
    label_phone_img = NewWidget<QLabel>(page_connected, "label_phone_img");
    label_connected_device_name =
        NewWidget<ElidedLabel>(page_connected, "label_connected_device_name");
    // The name comes from the phone's hello: anyone on the LAN chooses it, of any length and
    // direction. The row centres it at its own width; a long one shrinks to what the row leaves.
    label_connected_device_name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    label_connected_device_name->SetEnds(QString::fromUtf8("“") + QChar(kFirstStrongIsolate),
                                         QChar(kPopDirectionalIsolate) + QString::fromUtf8("”"));
    horizontalLayout_4->addWidget(label_phone_img);
    horizontalLayout_4->addWidget(label_connected_device_name);
    // Under the connected device: how many others wait to be asked once its session ends.
    auto* connected_column = new QVBoxLayout();
    connected_column->setObjectName(QStringLiteral("verticalLayout_connected"));
    connected_column->addLayout(horizontalLayout_4);
    label_waiting_devices = NewWidget<QLabel>(page_connected, "label_waiting_devices");
    label_waiting_devices->setTextFormat(Qt::PlainText);
    label_waiting_devices->setAlignment(Qt::AlignCenter);
    label_waiting_devices->hide();
    pushButton_refuse_waiting = NewWidget<QPushButton>(page_connected, "pushButton_refuse_waiting");
    pushButton_refuse_waiting->hide();
    auto* waiting_row = NewHBox("horizontalLayout_waiting_devices", 10);
    waiting_row->addItem(HSpacer());
    waiting_row->addWidget(label_waiting_devices);
    waiting_row->addWidget(pushButton_refuse_waiting);
    waiting_row->addItem(HSpacer());
    connected_column->addLayout(waiting_row);
    horizontalLayout_5->addLayout(connected_column);
    pushButton_disconnected = NewWidget<QPushButton>(page_connected, "pushButton_disconnected");
    horizontalLayout_5->addWidget(pushButton_disconnected);
    horizontalLayout_5->addItem(HSpacer());
    stackedWidget->addWidget(page_connected);
    verticalLayout->addWidget(stackedWidget);
    // Under either page: strangers filling the line keep devices out, and the person is told.
    label_turned_away = NewWidget<QLabel>(widget_main, "label_turned_away");
    label_turned_away->setTextFormat(Qt::PlainText);
    label_turned_away->setAlignment(Qt::AlignCenter);
    label_turned_away->hide();
    verticalLayout->addWidget(label_turned_away);
    // Why the last phone was let go or turned away at its hello: the phone itself hears only the
    // close notice.
    label_device_end = NewWidget<QLabel>(widget_main, "label_device_end");
    label_device_end->setTextFormat(Qt::PlainText);
    label_device_end->setAlignment(Qt::AlignCenter);
    label_device_end->setWordWrap(true);
    label_device_end->hide();
    verticalLayout->addWidget(label_device_end);
    verticalLayout_2->addWidget(widget_main);
  }

  void SetupPromote() {
    widget_promote = NewWidget<QWidget>(centralwidget, "widget_promote");
    widget_promote->setMinimumHeight(30);
    horizontalLayout_12 = new QHBoxLayout(widget_promote);
    horizontalLayout_12->setObjectName(QStringLiteral("horizontalLayout_12"));
    horizontalLayout_12->setSpacing(20);
    horizontalLayout_12->setContentsMargins(20, 0, 10, 0);
    // The object names count from 1 while the array counts from 0; the slot
    // on_pushButton_promote_more_clicked binds by these names.
    const char* names[kPromoteButtonCount] = {"pushButton_promote_1", "pushButton_promote_2",
                                              "pushButton_promote_3", "pushButton_promote_4",
                                              "pushButton_promote_5"};
    for (int i = 0; i < kPromoteButtonCount; ++i) {
      pushButton_promote[i] = NewWidget<PromoteButton>(widget_promote, names[i]);
      horizontalLayout_12->addWidget(pushButton_promote[i]);
    }
    pushButton_promote_more = NewWidget<QPushButton>(widget_promote, "pushButton_promote_more");
    horizontalLayout_12->addWidget(pushButton_promote_more);
    horizontalLayout_12->addItem(HSpacer());
    label_app_version = NewWidget<QLabel>(widget_promote, "label_app_version");
    horizontalLayout_12->addWidget(label_app_version);
    verticalLayout_2->addWidget(widget_promote);
  }

  void retranslateUi(QMainWindow* window) {
    window->setWindowTitle(Tr("MainWindow"));
    action_show_help->setText(Tr("使用帮助"));
    action_show_help->setToolTip(Tr("使用帮助"));
    action_show_version_update->setText(Tr("版本更新"));
    action_show_version_update->setToolTip(Tr("版本更新"));
    action_show_about_us->setText(Tr("关于我们"));
    action_show_about_us->setToolTip(Tr("关于我们"));
    label_app_name->setText(Tr("Xo扩展屏"));
    label_compute->setText(Tr("img_compute"));
    pushButton_open_system_setting->setText(Tr("重新排列显示器"));
    label_host_device_name_title->setText(Tr("本机设备名："));
    label_host_device_name->SetFullText(Tr("TextLabel"));
    label_ip_title->setText(Tr("本机IP:"));
    label_ip->setText(Tr("127.0.0.1"));
    pushButton_network_judge->setText(Tr("网络诊断"));
    label_connected_num_title->setText(Tr("已连接设备数："));
    label_connected_num->setText(Tr("0"));
    label_remote_device_title->setText(Tr("已连接的设备"));
    label_remote_device_disconnected->setText(Tr("当前未连接设备"));
    pushButton_app_download_qr->setText(Tr("移动端APP下载"));
    label_phone_img->setText(Tr("img_phone"));
    label_connected_device_name->SetFullText(Tr("TextLabel"));
    pushButton_disconnected->setText(Tr("断开连接"));
    pushButton_refuse_waiting->setText(Tr("拒绝全部"));
    // Further programs of the maker; the catalogue replaces them once its list has arrived.
    const char* promote_texts[kPromoteButtonCount] = {"Xo录屏大师", "Xo PDF转换器", "Xo数据恢复",
                                                      "Xo压缩", "Xo截图"};
    for (int i = 0; i < kPromoteButtonCount; ++i) {
      pushButton_promote[i]->setText(Tr(promote_texts[i]));
    }
    pushButton_promote_more->setText(Tr("更多>"));
    label_app_version->setText(Tr("TextLabel"));
  }
};

// Resources are registered first because InitWindow loads ":/image/compute.png" through
// SetScreenImage. The web-configs request is sent at once, and its reply, which may come on any
// thread, reaches OnWebConfigs through OnGuiThread.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui_(new Form) {
  InitMainWindowResources();
  ui_->setupUi(this);
  RunFrameSequence(this, "MainWindow");
  InitWindow();
  // The filter shows and hides the download-code panel as the pointer enters and leaves this
  // button.
  ui_->pushButton_app_download_qr->installEventFilter(this);
  if (CD != nullptr) {
    // A QPointer rather than this: the reply may come after the window is destroyed, and
    // OnGuiThread then drops it.
    const QPointer<MainWindow> guard(this);
    CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdWebConfigs, kx::Value(),
             [guard](const kx::Value& reply) {
               OnGuiThread(guard, [reply](MainWindow* window) { window->OnWebConfigs(reply); });
             });
  }
}

// Removes this session's thumbnail file; a failed removal is logged only when the file is still
// there, so a file already gone stays silent.
MainWindow::~MainWindow() {
  if (!saved_thumbnail_.isEmpty() && !QFile::remove(saved_thumbnail_) &&
      QFile::exists(saved_thumbnail_)) {
    qDebug() << "[screen image]: not removed:" << saved_thumbnail_;
  }
  delete float_download_dialog_;
  float_download_dialog_ = nullptr;
}

XoToolsDialog* MainWindow::tools_dialog() const { return tools_dialog_.data(); }

AboutUsDialog* MainWindow::about_dialog() const { return about_dialog_.data(); }

void MainWindow::InitWindow() {
  // Made without a parent, the pages would not inherit the window's sheet.
  ui_->page_disconnected->setStyleSheet(styleSheet());
  ui_->page_connected->setStyleSheet(styleSheet());
  // With connected_count_ at 0, max keeps it at 0, so this shows the disconnected page and the
  // default picture without touching any session.
  ClientDisconnected();
  // The count is kept but never shown.
  ui_->label_connected_num->hide();
  ui_->label_connected_num_title->hide();
  ui_->pushButton_user_name->hide();
  ui_->pushButton_user_avatar->hide();
  // Read once: a renamed device shows after the next start.
  if (XESApp* app = App()) {
    ui_->label_host_device_name->SetFullText(app->device_name_);
    // Without a LAN address the label shows why, and its tooltip lists the adapters that were
    // passed over.
    if (app->local_ip_.isEmpty()) {
      ui_->label_ip->setText(NoLanAddressText());
      ui_->label_ip->setToolTip(SkippedAdaptersText(app->skipped_adapters_));
    } else {
      ui_->label_ip->setText(app->local_ip_);
    }
  }
  ui_->label_connected_num->setText(QString::number(connected_count_));

  // Made once; its sig_UserInfoChanged drives the account area through RefreshUserInfo.
  if (login_dialog_ == nullptr) {
    login_dialog_ = new LoginDialog(this);
    connect(login_dialog_, &LoginDialog::sig_UserInfoChanged, this, &MainWindow::RefreshUserInfo);
  }

  // True when the key is absent, and always true when CD is null, so the bubble shows unless it
  // was closed in an earlier run.
  first_open_ = CD != nullptr ? CD->config->getBool(kFirstOpenKey, true, false) : true;
  QTimer::singleShot(kFirstTooltipsDelayMs, this, &MainWindow::OnFirstTooltipsTimer);

  float_download_dialog_ = new FloatDownloadCodeDialog(this);
  // The default picture stays until the first timer tick of a session replaces it.
  SetScreenImage(QString());
  about_dialog_ = new AboutUsDialog(this);
  ui_->pushButton_open_system_setting->hide();
  ui_->widget_promote->show();

  // Falls back to the built-in kAppVersion when CD is null; shown as "v" followed by the version.
  const QString version = CD != nullptr ? QString::fromStdString(CD->appInfo->version())
                                        : QString::fromLatin1(kAppVersion);
  ui_->label_app_version->setText(QStringLiteral("v%1").arg(version));

  const QString web_host = QString::fromStdString(WebHost());
  for (int i = 0; i < kPromoteButtonCount; ++i) {
    PromoteButton* button = ui_->pushButton_promote[i];
    connect(button, &PromoteButton::sig_OpenApp, this, &MainWindow::OpenPromoteApp);
    // A button that carries an app asks for it instead of clicking, so these pages open only
    // until the catalogue has filled the row.
    if (i < static_cast<int>(std::size(kPromotePagePaths))) {
      const QUrl page(web_host + QString::fromLatin1(kPromotePagePaths[i]));
      // Each lambda holds its own page URL by value; the clicked signal carries no app id.
      connect(button, &QPushButton::clicked, this, [page] { shell::OpenWebPage(page); });
    }
    promote_buttons_.append(button);
  }
  // Only three buttons have a default page; the last two and "more" appear once
  // UpdatePromoteAppBtns has a list.
  ui_->pushButton_promote[3]->hide();
  ui_->pushButton_promote[4]->hide();
  ui_->pushButton_promote_more->hide();
}

// ---- Client state ----

void MainWindow::ShowDeviceEnd(const QString& text) {
  // An empty text both clears and hides the label, so ClientConnected's ShowDeviceEnd(QString())
  // removes the previous session's end notice.
  ui_->label_device_end->setText(text);
  ui_->label_device_end->setVisible(!text.isEmpty());
}

void MainWindow::ClientConnected(QString client_name) {
  ShowDeviceEnd(QString());
  // The peer chooses the name, so it passes through the approval dialog's ShownName before it is
  // shown.
  ui_->label_connected_device_name->SetFullText(ConnectApprovalDialog::ShownName(client_name));
  // Restores the text and enabled state that on_pushButton_disconnected_clicked changed during the
  // previous session.
  ui_->pushButton_disconnected->setText(tr("断开连接"));
  ui_->pushButton_disconnected->setEnabled(true);
  ui_->stackedWidget->setCurrentWidget(ui_->page_connected);
  ++connected_count_;
  ui_->label_connected_num->setText(QString::number(connected_count_));
  // Only the first connection starts the timer: a second startTimer would overwrite
  // screen_timer_id_, and the first timer could then never be killed. The first tick comes 3
  // seconds later, with no immediate redraw.
  if (!screen_timer_started_) {
    screen_timer_started_ = true;
    screen_timer_id_ = startTimer(kScreenTimerMs, Qt::CoarseTimer);
    ui_->pushButton_open_system_setting->show();
  }
}

void MainWindow::SetWaitingDevices(int count, bool asked) {
  // asked picks the wording: whether the longest-waiting device will be asked, or connected
  // directly, once this session ends; both wordings take count as %1.
  ui_->label_waiting_devices->setText(asked ? tr("另有 %1 台设备在等待，断开后询问").arg(count)
                                            : tr("另有 %1 台设备在等待，断开后等待最久的一台直接连接")
                                                  .arg(count));
  // A count of 0 hides the label and the refuse button together, whatever text was set.
  ui_->label_waiting_devices->setVisible(count > 0);
  ui_->pushButton_refuse_waiting->setVisible(count > 0);
}

void MainWindow::SetTurnedAway(uint64_t count) {
  // The qulonglong cast hands arg() the full 64-bit count.
  ui_->label_turned_away->setText(
      tr("等待的设备已满，已拒绝 %1 次连接请求").arg(static_cast<qulonglong>(count)));
  ui_->label_turned_away->setVisible(count > 0);
}

void MainWindow::ShowDriverHostFailed(bool failed) {
  QLabel* label = ui_->label_remote_device_disconnected;
  // The give-up message is longer than the page is wide: wrapped, it is read whole; the command in
  // it works as typed (full path, quoted hardware id) and can be selected and copied.
  label->setWordWrap(failed);
  // Selection is enabled only while the failure text shows; the ordinary caption goes back to no
  // interaction.
  label->setTextInteractionFlags(failed ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  label->setSizePolicy(failed ? QSizePolicy::Expanding : QSizePolicy::Preferred,
                       QSizePolicy::Preferred);
  label->setText(failed ? Tr("虚拟显示器驱动多次异常退出，已停止运行；请重新启动本程序，或运行 %1")
                              .arg(Devcon(DriverFolder(), kDevconTimeoutMs).FindCommandLine())
                        : Tr("当前未连接设备"));
}

void MainWindow::ClientDisconnected() {
  ui_->stackedWidget->setCurrentWidget(ui_->page_disconnected);
  // max keeps a disconnection without a matching connection from driving the count below 0.
  connected_count_ = std::max(connected_count_ - 1, 0);
  ui_->label_connected_num->setText(QString::number(connected_count_));
  // Other sessions remain: the timer and the thumbnail stay as they are, and only the page has
  // switched.
  if (connected_count_ != 0) return;
  if (screen_timer_id_ != 0) {
    killTimer(screen_timer_id_);
    screen_timer_id_ = 0;
  }
  screen_timer_started_ = false;
  // Clearing shown_monitors_ and virtual_screen_size_ makes the next session draw on its first
  // tick and take its first virtual size as a baseline rather than a change.
  SetScreenImage(QString());
  shown_monitors_.clear();
  virtual_screen_size_ = QSize();
  ui_->pushButton_open_system_setting->hide();
}

void MainWindow::timerEvent(QTimerEvent* event) {
  // Timer events with any other id are ignored here.
  if (event->timerId() == screen_timer_id_) UpdateScreenImage();
}

// ---- Thumbnail ----

void MainWindow::UpdateScreenImage() {
  XESApp* app = App();
  std::vector<MonitorRect> monitors;
  // Every attached display goes into the thumbnail, virtual ones too; the virtual flag only feeds
  // the resize check.
  for (const EnumeratedDisplay& display : EnumerateAttachedDisplays()) {
    const MonitorRect& rect = display.rect;
    if (display.virtual_monitor) {
      const QSize size(rect.width, rect.height);
      // The first pass after a connection only records the size.
      if (!virtual_screen_size_.isEmpty() && size != virtual_screen_size_ && app != nullptr) {
        // The new size is stored right after, so 1920x1080 followed by 1280x720 notifies once, and
        // a second pass at 1280x720 does not. The notice is skipped, though the size is still
        // stored, while there is no XESApp.
        app->NotifyResolutionChanged();
      }
      virtual_screen_size_ = size;
    }
    monitors.push_back(rect);
  }
  // Read on every pass, so a change of the DPI factor alone also counts as a change of the picture
  // below.
  const double scale = ComputeDpiScale();
  const QString path = ThumbnailFilePath();
  // The layout rarely changes while the timer runs all session long: drawing, encoding and
  // reloading the same picture every few seconds is most of what an idle session costs here.
  if (!saved_thumbnail_.isEmpty() && saved_thumbnail_ == path && monitors == shown_monitors_ &&
      scale == shown_scale_ && QFileInfo::exists(path)) {
    // Nothing changed and the saved file is still there: the label keeps the pixmap it already
    // holds.
    return;
  }
  const QImage image = DrawThumbnail(monitors, scale);
  // Null when no display has extent, including when none could be read at all.
  if (image.isNull()) {
    // No display could be read: nothing to scale, so the default picture stays meaningful.
    shown_monitors_.clear();
    SetScreenImage(QString());
    return;
  }
  // A failed save leaves the previous file.
  if (SaveThumbnail(image, path)) {
    // The shown_ values are recorded only after a successful save, so a failed save is tried again
    // on the next tick.
    saved_thumbnail_ = path;
    shown_monitors_ = monitors;
    shown_scale_ = scale;
  }
  // Loaded after a failed save too: the path then still holds the previous picture, or nothing
  // readable, in which case SetScreenImage falls back to the default.
  SetScreenImage(path);
}

void MainWindow::SetScreenImage(const QString& path) {
  // An empty path means the default picture, and a path that does not load falls back to it as
  // well; only a default that fails too leaves the label empty.
  const QString file = path.isEmpty() ? QString::fromLatin1(kDefaultThumbnailPath) : path;
  QImage image(file);
  if (image.isNull() && file != QLatin1String(kDefaultThumbnailPath)) {
    image = QImage(QString::fromLatin1(kDefaultThumbnailPath));
  }
  // The shown size comes from the picture's own ratio, so IgnoreAspectRatio distorts it only by
  // truncation; FastTransformation scales without smoothing.
  const QSize shown = ShownThumbnailSize(image.size(), ComputeDpiScale());
  if (shown.isEmpty()) {
    ui_->label_compute->setPixmap(QPixmap());
    return;
  }
  ui_->label_compute->setPixmap(
      QPixmap::fromImage(image.scaled(shown, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
}

// ---- Title menu and first-run hint ----

QMenu* MainWindow::GetTitleMenu() {
  // One menu for the whole process, made without a parent; the QPointer notices if it is deleted
  // elsewhere. Its style sheet is that of the window that first asked.
  static QPointer<QMenu> menu;
  if (menu.isNull()) {
    menu = new QMenu(tr("菜单"));
    menu->setObjectName(QStringLiteral("menu_title"));
    menu->setStyleSheet(styleSheet());
  }
  // The actions belong to the window that first asked; a later window (tests make several)
  // brings its own when those went with theirs.
  if (menu->actions().isEmpty()) {
    menu->addAction(ui_->action_show_help);
    menu->addAction(ui_->action_show_version_update);
    menu->addAction(ui_->action_show_about_us);
  }
  return menu;
}

void MainWindow::on_pushButton_menu_clicked() {
  QPoint p = ui_->pushButton_menu->mapToGlobal(QPoint(0, 0));
  // The menu opens kMenuGap unscaled pixels below the button, aligned with its left edge.
  p.ry() += ui_->pushButton_menu->height() + kMenuGap;
  // Opening the menu counts as having seen the hint: the bubble closes and the first-open setting
  // is stored false.
  CloseHelpFresh();
  // exec blocks in a nested event loop until the menu closes.
  GetTitleMenu()->exec(p);
}

void MainWindow::OnFirstTooltipsTimer() {
  // The null check keeps a second call from making another bubble; it is parented to the top-level
  // window.
  if (first_tooltips_ == nullptr) {
    first_tooltips_ = new FirstTooltipsForm(window());
    connect(first_tooltips_, &FirstTooltipsForm::CloseTooltips, this, &MainWindow::CloseHelpFresh);
  }
  ShowFirstTooltips();
}

void MainWindow::ShowFirstTooltips() {
  // Does nothing once CloseHelpFresh has cleared first_open_ and the bubble, which moveEvent
  // relies on when the window moves later.
  if (!first_open_ || first_tooltips_ == nullptr) return;
  const double s = ComputeDpiScale();
  QPoint p = ui_->pushButton_menu->mapToGlobal(QPoint(0, 0));
  // At a DPI factor of 1.5 with a 30-pixel-high button, the bubble's top sits 30 + 7 = 37 pixels
  // below the button's top (37.5 truncated).
  p.ry() += static_cast<int>(ui_->pushButton_menu->height() + kBubbleGap * s);
  // The button's centre lines up with the point three quarters across the bubble, so most of the
  // bubble lies to the left of it.
  p.rx() += ui_->pushButton_menu->width() / 2 - first_tooltips_->width() * 3 / 4;
  first_tooltips_->move(p);
  first_tooltips_->show();
}

// Keeps the bubble under the menu button while the window is dragged.
void MainWindow::moveEvent(QMoveEvent* /*event*/) { ShowFirstTooltips(); }

void MainWindow::CloseHelpFresh() {
  first_open_ = false;
  // Stored, so the bubble does not return at the next start.
  if (CD != nullptr) CD->config->setBool(kFirstOpenKey, false);
  if (first_tooltips_ != nullptr) {
    first_tooltips_->close();
    // deleteLater rather than delete: this runs from the bubble's own CloseTooltips signal, and
    // the sender must outlive its emission.
    first_tooltips_->deleteLater();
    first_tooltips_ = nullptr;
  }
}

// ---- Download codes ----

bool MainWindow::eventFilter(QObject* object, QEvent* event) {
  // Enter and Leave on the download button are consumed here; its other events, and every event of
  // any other object, go to the base filter.
  if (object == ui_->pushButton_app_download_qr) {
    if (event->type() == QEvent::Enter) {
      qDebug() << "[mouse enter]";
      if (float_download_dialog_ != nullptr) {
        const float s = static_cast<float>(ComputeDpiScale());
        // pos() is in page_disconnected's coordinates, and the stack places that page at its own
        // origin, so mapping through stackedWidget gives the button's place on the screen.
        QPoint p = ui_->stackedWidget->mapToGlobal(ui_->pushButton_app_download_qr->pos());
        // At a DPI factor of 1.25, a 200-pixel-high panel rises 200 + 12 = 212 pixels above the
        // button's top (212.5 truncated) and is centred on the button horizontally.
        p.ry() -= static_cast<int>(static_cast<float>(float_download_dialog_->height()) +
                                   s * static_cast<float>(kPanelGap));
        p.rx() -= (float_download_dialog_->width() - ui_->pushButton_app_download_qr->width()) / 2;
        float_download_dialog_->move(p);
        float_download_dialog_->show();
      }
      return true;
    }
    if (event->type() == QEvent::Leave) {
      qDebug() << "[mouse leave]";
      if (float_download_dialog_ != nullptr) float_download_dialog_->hide();
      return true;
    }
  }
  return QMainWindow::eventFilter(object, event);
}

void MainWindow::OnWebConfigs(const kx::Value& reply) {
  // The reply's "result" entry holds the text that ReadWebConfigs parses; a failed parse logs the
  // error and changes nothing.
  const kx::ValueMap map = reply.toMap();
  std::string error;
  const std::optional<web_replies::DownloadLinks> links =
      web_replies::ReadWebConfigs(map.value("result").toStdString(""), &error);
  if (!links) {
    qDebug() << "[web configs]: not parsed:" << error.c_str();
    return;
  }
  // Pairs each optional link with its value-store key, so the android and ios links share one
  // loop.
  const struct {
    const std::optional<std::string>& url;
    const char* key;
  } stored[] = {{links->android, "android_download_url"}, {links->ios, "ios_download_url"}};
  for (const auto& link : stored) {
    // A link that is not text is treated as missing: the stored link stays as it was.
    if (!link.url) continue;
    const kx::ValueQt wrapped(QString::fromUtf8(link.url->c_str()));
    const kx::Value value = wrapped;
    if (CD != nullptr) CD->valueStore->set(link.key, value);
  }
  // The panel rereads its code even when no link was stored.
  if (float_download_dialog_ != nullptr) float_download_dialog_->UpdateQRCode();
}

// ---- Buttons and menu entries ----

void MainWindow::on_pushButton_close_clicked() { close(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  // The title strip's ×, the window manager's close (Alt+F4, WM_DELETE_WINDOW) and any other
  // route end the program one way, which tells a connected phone first.
  XESApp* app = App();
  // Without an XESApp the window closes the ordinary way.
  if (app == nullptr) {
    QMainWindow::closeEvent(event);
    return;
  }
  app->CloseProgram();
  event->accept();
}

void MainWindow::on_pushButton_min_clicked() { showMinimized(); }

void MainWindow::on_pushButton_setting_clicked() {
  // Each of these dialogs lives on the stack: exec runs a nested event loop, and the dialog is
  // destroyed when it returns.
  SettingDialog dialog(this);
  dialog.exec();
}

void MainWindow::on_action_show_help_triggered() {
  HelpDialog dialog(this);
  dialog.exec();
}

void MainWindow::on_action_show_version_update_triggered() {
  VersionUpdateDialog dialog(this);
  dialog.exec();
}

void MainWindow::on_action_show_about_us_triggered() {
  // The about dialog made in InitWindow is reused; the QPointer check skips it if it has been
  // deleted.
  if (!about_dialog_.isNull()) about_dialog_->exec();
}

void MainWindow::on_pushButton_network_judge_clicked() {
  // Made without a parent, so the main window does not own it; its stack lifetime ends it.
  JudgeNetworkHelperDialog dialog;
  dialog.exec();
}

void MainWindow::on_pushButton_open_system_setting_clicked() {
  shell::OpenDisplaySettings();  // a failure is not reported
}

void MainWindow::on_pushButton_disconnected_clicked() {
  qDebug() << "[断开连接]";
  // Disabled, showing progress, until the next ClientConnected restores it; ClientDisconnected
  // leaves it as it is.
  ui_->pushButton_disconnected->setEnabled(false);
  ui_->pushButton_disconnected->setText(tr("断开连接中..."));
  if (XESApp* app = App()) app->CloseClient(0);
}

void MainWindow::on_pushButton_refuse_waiting_clicked() {
  if (XESApp* app = App()) app->RefuseWaiting();
}

// ---- Account area ----

namespace {

// The avatar file of an account: one per user id, overwritten by each new download.
QString AvatarFilePath(int32_t user_id) {
  // In the shared temporary folder; ids whose low 32 bits are equal name the same file.
  return QDir::tempPath() + QStringLiteral("/XoExtendScreen_%1.jpg").arg(user_id);
}

// On a pool thread: fetch the picture and hand the path to show (the default one on failure) to
// the window's ShowAvatar on the GUI thread.
void DownloadAvatar(QPointer<MainWindow> guard, QString url, QString path) {
  qDebug() << "开始下载图片:" << path;
  const Xo_Client::XoResponse response = Xo_Client::XoNet::downLoad(
      url.toUtf8().toStdString(), path.toUtf8().toStdString(), true, 0, nullptr, nullptr);
  // Any status other than 200 shows the default picture instead of whatever the file now holds.
  if (response.status_code != 200) path = QString::fromLatin1(kDefaultAvatar);
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  // Queued to the application first, where the QPointer is tested on the GUI thread; the inner
  // AutoConnection then calls ShowAvatar directly, since the window lives on that same thread.
  QMetaObject::invokeMethod(
      app,
      [guard, path] {
        if (guard) {
          QMetaObject::invokeMethod(guard.data(), kShowAvatarSlot, Qt::AutoConnection,
                                    Q_ARG(QString, path));
        }
      },
      Qt::QueuedConnection);
}

}  // namespace

void MainWindow::RefreshUserInfo() {
  // Logged out: only the login button shows, and the avatar is reset to the default picture.
  if (!LoginDialog::IsLoggedIn()) {
    ui_->pushButton_user_name->hide();
    ui_->pushButton_user_avatar->hide();
    ui_->pushButton_user_login->show();
    ShowAvatar(QString::fromLatin1(kDefaultAvatar));
    return;
  }
  // Name and avatar come from the "name" and "avatar" entries of appInfo, read as "" when missing.
  const std::string name = CD->appInfo->get("name", kx::Value("")).toStdString("");
  ui_->pushButton_user_name->show();
  ui_->pushButton_user_name->setText(QString::fromUtf8(name.c_str()));
  ui_->pushButton_user_login->hide();
  const QString url =
      QString::fromUtf8(CD->appInfo->get("avatar", kx::Value("")).toStdString("").c_str());
  if (!url.isEmpty()) {
    // The low 32 bits of the id name the file.
    const auto user_id = static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<uint64_t>(CD->appInfo->get("user_id").toInt64())));
    // Runs on a pool thread; the avatar button shows at once with its previous picture until
    // ShowAvatar arrives.
    QtConcurrent::run(DownloadAvatar, QPointer<MainWindow>(this), url, AvatarFilePath(user_id));
  } else {
    ShowAvatar(QString::fromLatin1(kDefaultAvatar));
  }
  ui_->pushButton_user_avatar->show();
}

void MainWindow::ShowAvatar(QString avatar_url) {
  ui_->pushButton_user_avatar->SetAvatar(avatar_url);
}

void MainWindow::OpenAccount() {
  // Logged in: the user centre is requested with this window under "parent" and its reply only
  // logged. Otherwise, also when CD is null, the login dialog opens modally.
  if (LoginDialog::IsLoggedIn() && CD != nullptr) {
    kx::ValueMap value;
    value["parent"] = kx::Value(static_cast<void*>(this));
    CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdUserCenter, kx::Value(value),
             [](const kx::Value& reply) {
               qDebug() << "[User_Info]:" << QString::fromStdString(reply.write());
             });
    return;
  }
  if (login_dialog_ != nullptr) login_dialog_->exec();
}

void MainWindow::on_pushButton_user_login_clicked() { OpenAccount(); }
void MainWindow::on_pushButton_user_avatar_clicked() { OpenAccount(); }
void MainWindow::on_pushButton_user_name_clicked() { OpenAccount(); }

// ---- Promotion row ----

void MainWindow::GetAppPublicList() {
  // The tools dialog is made only once, so the app list is requested only once.
  if (!tools_dialog_.isNull()) return;
  tools_dialog_ = new XoToolsDialog(this);
  // Each sig_UpdateAppList from the tools dialog refills the row.
  connect(tools_dialog_, &XoToolsDialog::sig_UpdateAppList, this,
          &MainWindow::UpdatePromoteAppBtns);
  tools_dialog_->RequestAppList();
}

void MainWindow::UpdatePromoteAppBtns() {
  if (tools_dialog_.isNull()) return;
  const QList<int> ids = tools_dialog_->GetSelectAppList();
  // An empty selection leaves the default row as it is, with "more" still hidden.
  if (ids.isEmpty()) return;
  ui_->pushButton_promote_more->show();
  for (int i = 0; i < promote_buttons_.size(); ++i) {
    PromoteButton* button = promote_buttons_[i];
    // Buttons beyond the selected ids hide: three ids show buttons 0 to 2 and hide 3 and 4.
    if (i >= ids.size()) {
      button->hide();
      continue;
    }
    const CatalogAppInfo info = tools_dialog_->GetAppInfo(ids[i]);
    // An entry the catalogue does not know keeps the button's earlier app and text.
    if (info.valid) {
      button->SetAppId(info.id);
      button->SetAppText(info.app_cname);
    }
    button->show();
  }
}

void MainWindow::OpenPromoteApp(int app_id) {
  if (tools_dialog_.isNull()) return;
  const CatalogAppInfo info = tools_dialog_->GetAppInfo(app_id);
  // Installed apps marked for direct launch start through the tools dialog's slot, named by
  // string, with the flags true and false; any other app gets the drainage dialog, whose
  // sig_ExecuteApp reaches the same slot.
  if (info.installed && info.launch_direct) {
    QMetaObject::invokeMethod(tools_dialog_.data(), kExecuteAppSlot, Qt::AutoConnection,
                              Q_ARG(int, app_id), Q_ARG(bool, true), Q_ARG(bool, false));
    return;
  }
  PromoteDrainageDialog dialog(this);
  connect(&dialog, &PromoteDrainageDialog::sig_ExecuteApp, tools_dialog_.data(),
          &XoToolsDialog::Slot_ExecuteApp);
  dialog.SetAppInfo(info);
  dialog.exec();
}

void MainWindow::on_pushButton_promote_more_clicked() {
  // Until GetAppPublicList has made the tools dialog, this does nothing; the button stays hidden
  // until UpdatePromoteAppBtns shows it.
  if (!tools_dialog_.isNull()) tools_dialog_->exec();
}
