/*
 * A help dialog that explains how to check that the phone and the PC share a LAN and, on request,
 * runs a small HTTP listener the phone's browser can open. The constructor builds the Form, runs
 * the frame sequence, hides the address row and starts a 10 ms timer that lives as long as the
 * dialog. While server_ exists, each tick hands the GUI thread to the server's Poll, and the
 * server calls back GetRespondMsg for the page. Toggling the start button always drops the current
 * server first, so the timer, the page callback and the address row all follow whether server_ is
 * null.
 */
#include "UI/network-test/judge-network-helper-dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QTimerEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "UI/app-info.h"
#include "UI/frame/window-frame.h"
#include "UI/no-lan-address.h"
#include "UI/xes-app.h"
#include "platform/shell/shell.h"

namespace {

// Period of the dialog-lifetime timer; ticks that come while no server exists fall through to
// QDialog::timerEvent and cost only the dispatch.
constexpr int kPollIntervalMs = 10;
// How long the copy button shows its success text and stays disabled before the single-shot in
// on_pushButton_copy_url_clicked restores it.
constexpr int kCopyRestoreMs = 2000;
// Help pages on the maker's web site, below its web host.
constexpr char kPhoneIpHelpPath[] = "/help/phone-ip.html";
constexpr char kSameNetworkHelpPath[] = "/help/same-network.html";

// Every text of this file, the form's included, is looked up under one context, so one translation
// context named after the class covers them all.
QString Tr(const char* text) {
  return QCoreApplication::translate("JudgeNetworkHelperDialog", text);
}

// Builds one rich-text paragraph linking to path under WebHost(); for a host H and
// kPhoneIpHelpPath the href is H + "/help/phone-ip.html". The URL is HTML-escaped for the
// attribute, while the translated text is inserted as it is. A click emits linkActivated with this
// URL, which the constructor routes to slot_OpenUrl.
QString LinkParagraph(const char* path, const char* text) {
  const QString url = QString::fromStdString(WebHost()) + QString::fromLatin1(path);
  return QStringLiteral("<p><a href=\"%1\" style=\"color:#009FFF; text-decoration:none;\">%2</a>"
                        "</p>")
      .arg(url.toHtmlEscaped(), Tr(text));
}

// Null when no application object exists or it is not an XESApp; each caller below checks before
// reading its fields.
XESApp* App() { return qobject_cast<XESApp*>(QCoreApplication::instance()); }

// An empty result is how on_pushButton_start_test_server_clicked learns that there is no LAN
// address and shows NoAddressText in place of a URL.
QString LocalIp() { return App() != nullptr ? App()->local_ip_ : QString(); }

// In place of the test address when the PC has no LAN address: why, and the port that listens.
QString NoAddressText(uint16_t port) {
  const QString skipped =
      App() != nullptr ? SkippedAdaptersText(App()->skipped_adapters_) : QString();
  // With skipped adapters, the reason gains their names in full-width brackets; with none, it is
  // the plain no-address text.
  const QString why =
      skipped.isEmpty() ? NoLanAddressText() : Tr("%1（%2）").arg(NoLanAddressText(), skipped);
  // The port is still shown because the listener does run; e.g. port 9702 and no skipped adapters
  // give the no-address text, a full-width comma, then the port label and 9702.
  return Tr("%1，端口 %2").arg(why).arg(port);
}

}  // namespace

// The form as the designer lays it out; the frame makes the window 502 x 490 (times the factor).
struct JudgeNetworkHelperDialog::Form {
  QVBoxLayout* verticalLayout_5 = nullptr;
  QWidget* widget_title = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QPushButton* pushButton_close = nullptr;
  QWidget* widget_main = nullptr;
  QVBoxLayout* verticalLayout_4 = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QLabel* label_check_ip_title = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QLabel* label_check_ip_note = nullptr;
  QLabel* label_phone_check_ip = nullptr;
  QLabel* label_check_same_netwaork = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QLabel* label_test_judge_title = nullptr;
  QLabel* label_test_judge_steps_1 = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QPushButton* pushButton_start_test_server = nullptr;
  QFrame* frame_test_server_url = nullptr;
  QHBoxLayout* horizontalLayout_3 = nullptr;
  QLabel* label_test_note = nullptr;
  QLabel* label_test_url = nullptr;
  QPushButton* pushButton_copy_url = nullptr;
  QLabel* label_test_judge_steps_2 = nullptr;

  // Gives each label an object name, so it can be found by name, and the chosen word wrap; the
  // parent widget owns it, and the caller adds it to a layout afterwards.
  static QLabel* MakeLabel(QWidget* parent, const char* name, bool wrap) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(wrap);
    return label;
  }

  // Layouts added through addLayout own no widgets, so each label and button is parented to
  // widget_main or the URL frame, and that parent owns it.
  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("JudgeNetworkHelperDialog"));
    dialog->resize(502, 490);
    verticalLayout_5 = new QVBoxLayout(dialog);
    verticalLayout_5->setObjectName(QStringLiteral("verticalLayout_5"));
    verticalLayout_5->setSpacing(0);
    verticalLayout_5->setContentsMargins(0, 0, 0, 0);

    widget_title = new QWidget(dialog);
    widget_title->setObjectName(QStringLiteral("widget_title"));
    horizontalLayout = new QHBoxLayout(widget_title);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    // The expanding spacer pushes the close button to the right end of the title bar.
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_close = new QPushButton(widget_title);
    pushButton_close->setObjectName(QStringLiteral("pushButton_close"));
    horizontalLayout->addWidget(pushButton_close);
    verticalLayout_5->addWidget(widget_title);

    widget_main = new QWidget(dialog);
    widget_main->setObjectName(QStringLiteral("widget_main"));
    verticalLayout_4 = new QVBoxLayout(widget_main);
    verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
    verticalLayout_4->setSpacing(20);
    verticalLayout_4->setContentsMargins(20, 10, 20, 20);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(15);
    label_check_ip_title = MakeLabel(widget_main, "label_check_ip_title", true);
    verticalLayout_2->addWidget(label_check_ip_title);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(10);
    label_check_ip_note = MakeLabel(widget_main, "label_check_ip_note", true);
    verticalLayout->addWidget(label_check_ip_note);
    label_phone_check_ip = MakeLabel(widget_main, "label_phone_check_ip", false);
    // Rich text makes the anchor from LinkParagraph show as a clickable link and not as raw
    // markup.
    label_phone_check_ip->setTextFormat(Qt::RichText);
    verticalLayout->addWidget(label_phone_check_ip);
    label_check_same_netwaork = MakeLabel(widget_main, "label_check_same_netwaork", false);
    label_check_same_netwaork->setTextFormat(Qt::RichText);
    verticalLayout->addWidget(label_check_same_netwaork);
    verticalLayout_2->addLayout(verticalLayout);
    verticalLayout_4->addLayout(verticalLayout_2);

    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(10);
    verticalLayout_3->setContentsMargins(0, 0, 0, 10);
    label_test_judge_title = MakeLabel(widget_main, "label_test_judge_title", false);
    verticalLayout_3->addWidget(label_test_judge_title);
    label_test_judge_steps_1 = MakeLabel(widget_main, "label_test_judge_steps_1", false);
    verticalLayout_3->addWidget(label_test_judge_steps_1);
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    pushButton_start_test_server = new QPushButton(widget_main);
    pushButton_start_test_server->setObjectName(QStringLiteral("pushButton_start_test_server"));
    horizontalLayout_2->addWidget(pushButton_start_test_server);
    horizontalLayout_2->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_3->addLayout(horizontalLayout_2);

    // The address row sits in its own frame so the constructor and the toggle can hide or show the
    // note, the address and the copy button together.
    frame_test_server_url = new QFrame(widget_main);
    frame_test_server_url->setObjectName(QStringLiteral("frame_test_server_url"));
    horizontalLayout_3 = new QHBoxLayout(frame_test_server_url);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setSpacing(5);
    horizontalLayout_3->setContentsMargins(0, 0, 0, 0);
    label_test_note = MakeLabel(frame_test_server_url, "label_test_note", false);
    horizontalLayout_3->addWidget(label_test_note);
    // Wraps within the row's width: in place of the address it may say why there is none.
    label_test_url = MakeLabel(frame_test_server_url, "label_test_url", true);
    label_test_url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Stretch 1 gives the address label the spare width, so a long no-address reason wraps inside
    // the row.
    horizontalLayout_3->addWidget(label_test_url, 1);
    horizontalLayout_3->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_copy_url = new QPushButton(frame_test_server_url);
    pushButton_copy_url->setObjectName(QStringLiteral("pushButton_copy_url"));
    pushButton_copy_url->setFlat(true);
    horizontalLayout_3->addWidget(pushButton_copy_url);
    verticalLayout_3->addWidget(frame_test_server_url);
    // This expanding spacer pushes the closing instructions to the bottom of the main area.
    verticalLayout_3->addItem(
        new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    label_test_judge_steps_2 = MakeLabel(widget_main, "label_test_judge_steps_2", true);
    verticalLayout_3->addWidget(label_test_judge_steps_2);
    verticalLayout_4->addLayout(verticalLayout_3);
    verticalLayout_5->addWidget(widget_main);

    retranslateUi(dialog);
    // Wires every slot named on_<objectName>_<signal> to its widget, so the object names of
    // pushButton_close, pushButton_start_test_server and pushButton_copy_url must stay exactly as
    // set above, or their clicks reach nothing.
    QMetaObject::connectSlotsByName(dialog);
  }

  // The link paragraphs are built here, so WebHost() is read whenever the form's texts are set.
  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(Tr("Dialog"));
    label_check_ip_title->setText(
        Tr("如果手机Xo扩展屏APP未发现可连接设备，请先诊断您的设备是否处于同一局域网络。"));
    label_check_ip_note->setText(
        Tr("比如电脑端显示本机IP：192.168.1.5，手机端IP：192.168.1.3，两端IP仅最后一段数字不同，"
           "则表示电脑和手机处于同一局域网。\n其余情况则代表不在同一网络段。"));
    label_phone_check_ip->setText(LinkParagraph(kPhoneIpHelpPath, "手机IP查看方法"));
    label_check_same_netwaork->setText(
        LinkParagraph(kSameNetworkHelpPath, "家庭网络带宽不在同一网络段自查办法"));
    label_test_judge_title->setText(Tr("软件是否可连接排查步骤："));
    label_test_judge_steps_1->setText(
        Tr("1、电脑开启测试服务监听。\n2、APP端点击连接测试。\n3、手机复制监听测试地址在浏览器打开。"));
    pushButton_start_test_server->setText(Tr("开启测试服务监听"));
    label_test_note->setText(Tr("测试地址："));
    pushButton_copy_url->setText(Tr("复制地址"));
    label_test_judge_steps_2->setText(
        Tr("步骤2显示可连接，则请关闭电脑端防火墙后再重启软件。\n步骤2显示无法连接，步骤3显示可连接，"
           "则APP未获得网络权限，请给予网络权限或者重新安装APP并授权。\n步骤2和步骤3均无法连接，"
           "请联系网络管理员。"));
  }
};

JudgeNetworkHelperDialog::JudgeNetworkHelperDialog(QWidget* parent)
    : QDialog(parent), ui_(new Form) {
  ui_->setupUi(this);
  // Runs after setupUi, so the frame step works on the finished form.
  RunFrameSequence(this, "JudgeNetworkHelperDialog");
  // The address row stays hidden until the test is switched on; the toggle's last steps set its
  // visibility from the checked state.
  ui_->frame_test_server_url->hide();
  // Checkable, so clicked(bool) carries the on/off state that
  // on_pushButton_start_test_server_clicked branches on.
  ui_->pushButton_start_test_server->setCheckable(true);
  // Link clicks are handled by slot_OpenUrl, which opens the page through the platform shell.
  connect(ui_->label_phone_check_ip, &QLabel::linkActivated, this,
          &JudgeNetworkHelperDialog::slot_OpenUrl);
  connect(ui_->label_check_same_netwaork, &QLabel::linkActivated, this,
          &JudgeNetworkHelperDialog::slot_OpenUrl);
  // Started once for the dialog's whole life; an id of 0 means the timer could not be started,
  // which the destructor checks.
  timer_id_ = startTimer(kPollIntervalMs);
}

JudgeNetworkHelperDialog::~JudgeNetworkHelperDialog() {
  if (timer_id_ != 0) killTimer(timer_id_);
  // The listener closes before the form (and the callback this object is) goes.
  server_.reset();
}

uint16_t JudgeNetworkHelperDialog::test_port() const {
  return server_ != nullptr ? server_->port() : 0;
}

void JudgeNetworkHelperDialog::timerEvent(QTimerEvent* event) {
  // Only our own timer, and only while a server exists, reaches Poll; any other timer goes to the
  // base class.
  if (event->timerId() == timer_id_ && server_ != nullptr) {
    // The server runs here on the GUI thread and calls GetRespondMsg from inside Poll, so the page
    // callback runs on this thread too.
    server_->Poll(0);
    return;
  }
  QDialog::timerEvent(event);
}

void JudgeNetworkHelperDialog::on_pushButton_close_clicked() { accept(); }

// The button is disabled while ports are tried. Any previous server is released first, so
// switching off closes the listener and switching on always binds anew.
void JudgeNetworkHelperDialog::on_pushButton_start_test_server_clicked(bool checked) {
  ui_->pushButton_start_test_server->setEnabled(false);
  server_.reset();
  if (checked) {
    // Tries 9701 upward and keeps the first server that starts; e.g. if 9701 is taken and 9702
    // binds, port stays 9702 and that is the port shown.
    uint16_t port = kHttpTestPortFirst;
    for (;; ++port) {
      // Each attempt builds a new server; one that fails to start is destroyed at the end of its
      // iteration.
      auto server = std::make_unique<io::HttpServer>(this);
      if (server->Start(port)) {
        server_ = std::move(server);
        break;
      }
      // Checked before the increment, so the loop ends after 9800 with no uint16_t wrap, and
      // server_ stays null if every port failed.
      if (port == kHttpTestPortLast) break;
    }
    if (server_ != nullptr) {
      const QString ip = LocalIp();
      ui_->label_test_url->setText(ip.isEmpty() ? NoAddressText(port)
                                                : QStringLiteral("http://%1:%2").arg(ip).arg(port));
      // Without a LAN address there is no address to copy.
      ui_->pushButton_copy_url->setVisible(!ip.isEmpty());
    } else {
      // After a failure there is nothing to copy, so the copy button is hidden.
      ui_->label_test_url->setText(QString::fromUtf8("服务开启失败，请重试"));
      ui_->pushButton_copy_url->hide();
    }
    // The button stays checked after a failure as well, so the next click switches the test off
    // and a further click tries the ports again.
    ui_->pushButton_start_test_server->setText(QString::fromUtf8("关闭测试服务监听"));
  } else {
    ui_->pushButton_start_test_server->setText(QString::fromUtf8("开启测试服务监听"));
  }
  // The address row is visible exactly while the button is checked.
  ui_->frame_test_server_url->setVisible(checked);
  ui_->pushButton_start_test_server->setEnabled(true);
}

// The button is disabled while its success text shows, so repeated clicks cannot stack timers.
void JudgeNetworkHelperDialog::on_pushButton_copy_url_clicked() {
  ui_->pushButton_copy_url->setText(QString::fromUtf8("复制成功"));
  ui_->pushButton_copy_url->setEnabled(false);
  QGuiApplication::clipboard()->setText(ui_->label_test_url->text());
  // The lambda is bound to this, so Qt drops it if the dialog is destroyed within the 2 s.
  QTimer::singleShot(kCopyRestoreMs, this, [this] {
    ui_->pushButton_copy_url->setText(Tr("复制地址"));
    ui_->pushButton_copy_url->setEnabled(true);
  });
}

void JudgeNetworkHelperDialog::slot_OpenUrl(const QString& url) {
  shell::OpenWebPage(QUrl(url));
}

// A fixed page that declares UTF-8 to match the returned bytes; if the phone's browser can show
// it, the phone reaches this PC on the shown port.
std::string JudgeNetworkHelperDialog::GetRespondMsg() {
  return "<html><head><meta charset=\"UTF-8\"><style>body {display: flex;justify-content: "
         "center;height: 100vh;}h1 {font-size: 24px;text-align: center;}</style></head><body><h1>"
         "网络可连接！(Network connected!)"
         "</h1></body></html>";
}
