/*
 * A login dialog with two pages in a stacked widget: account and password, and a QR code to scan.
 * Form builds the widgets in code, and connectSlotsByName ties each on_<object>_<signal> slot to
 * its widget by object name. Requests go to the service module through CD->call. Their replies,
 * and the VIP-state signal, may arrive on any thread and reach the dialog only through the guard,
 * which drops them once the destructor has released it. A reply with errcode 0 accepts the dialog;
 * user information from the VIP-state signal is saved into the app info, together with the login
 * settings.
 */
#include "UI/login/login-dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <memory>
#include <optional>
#include <string>

#include "UI/frame/window-frame.h"
#include "UI/login/protected-text.h"
#include "UI/login/qrcode-widget.h"
#include "UI/web-replies/web-replies.h"
#include "platform/kx/interface.h"
#include "platform/kx/log.h"
#include "platform/kxportal/portal-commands.h"
#include "platform/shell/shell.h"

namespace {

// The automatic login waits this long after construction; the login button stays disabled for
// kLoginButtonRestMs after its reply arrives.
constexpr int kAutoLoginDelayMs = 2000;
constexpr int kLoginButtonRestMs = 1000;
// This is the one login error that also shows the link to the device-unbinding help.
constexpr int kErrcodeDeviceBound = -10;

// Config keys: the auto-login flag is stored as "1" or "0", the account as UTF-8 text, and the
// password in its protected form.
constexpr char kKeyAutoLogin[] = "keyauto";
constexpr char kKeyAccount[] = "account";
constexpr char kKeyPassword[] = "password";

// The dialog's own QR state while a code is being fetched; the others are the service module's.
constexpr int kQrLoading = -1;

const QColor kPictureBlue(0x27, 0x9F, 0xFD);
const QColor kIconGrey(0xAA, 0xAA, 0xAA);

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.c_str()); }

// The maker's account pages lie on its web host.
QString AccountPage(const char* path) {
  // Returns empty without the bridge library or a web host. Trailing slashes are cut, so a host
  // ending in "/" joined with "/newRegister" gets a single slash between them.
  if (CD == nullptr) return QString();
  QString host = FromUtf8(CD->appInfo->webHost());
  while (host.endsWith(QLatin1Char('/'))) host.chop(1);
  return host.isEmpty() ? QString() : host + QLatin1String(path);
}

QString LinkText(const QString& url, const QString& text) {
  // Both parts are HTML-escaped, so a quote in the URL cannot end the href attribute early.
  return QStringLiteral(
             "<a style='color:#009FFF; text-decoration:none; font-size:8pt;' href='%1'>%2</a>")
      .arg(url.toHtmlEscaped(), text.toHtmlEscaped());
}

// The pictures of the page switches and the field icons are drawn here, so the dialog carries no
// picture files of its own.
QPixmap NewPicture(int side) {
  QPixmap picture(side, side);
  // A new QPixmap's pixels are undefined; filling it transparent leaves only what is drawn on it.
  picture.fill(Qt::transparent);
  return picture;
}

QPixmap QrCodePicture() {
  QPixmap picture = NewPicture(58);
  QPainter p(&picture);
  p.setPen(Qt::NoPen);
  p.setBrush(kPictureBlue);
  // Three finder squares and a few modules, in the top-right corner of the switch.
  const auto finder = [&p](int x, int y) {
    p.setBrush(kPictureBlue);
    p.drawRect(x, y, 10, 10);
    p.setBrush(Qt::white);
    p.drawRect(x + 2, y + 2, 6, 6);
    p.setBrush(kPictureBlue);
    p.drawRect(x + 4, y + 4, 2, 2);
  };
  finder(32, 6);
  finder(44, 6);
  finder(32, 18);
  p.drawRect(45, 19, 3, 3);
  p.drawRect(50, 24, 3, 3);
  return picture;
}

QPixmap AccountPicture(const QColor& colour, int side) {
  QPixmap picture = NewPicture(side);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  // The figure is laid out on a 16-unit grid scaled to side: for the 18 px switch, u is 1.125, so
  // the head's circle is 6.75 px wide.
  const double u = side / 16.0;
  p.drawEllipse(QRectF(5 * u, 1.5 * u, 6 * u, 6 * u));
  QPainterPath shoulders;
  shoulders.moveTo(2 * u, 15 * u);
  shoulders.cubicTo(2 * u, 9 * u, 14 * u, 9 * u, 14 * u, 15 * u);
  shoulders.closeSubpath();
  p.drawPath(shoulders);
  return picture;
}

QPixmap SwitchAccountPicture() {
  QPixmap picture = NewPicture(58);
  QPainter p(&picture);
  // An 18 px account figure sits in the same corner as the QR finders, so both page switches look
  // alike.
  p.drawPixmap(34, 6, AccountPicture(kPictureBlue, 18));
  return picture;
}

QPixmap LockPicture(int side) {
  QPixmap picture = NewPicture(side);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  const double u = side / 16.0;
  p.setPen(QPen(kIconGrey, 1.5 * u));
  p.setBrush(Qt::NoBrush);
  // Angles are in sixteenths of a degree, so 0 to 180 degrees draws the shackle's upper half.
  p.drawArc(QRectF(4.5 * u, 1.5 * u, 7 * u, 9 * u), 0, 180 * 16);
  p.drawLine(QPointF(4.5 * u, 6 * u), QPointF(4.5 * u, 8 * u));
  p.drawLine(QPointF(11.5 * u, 6 * u), QPointF(11.5 * u, 8 * u));
  p.setPen(Qt::NoPen);
  p.setBrush(kIconGrey);
  p.drawRoundedRect(QRectF(3 * u, 7 * u, 10 * u, 8 * u), u, u);
  return picture;
}

// The event as the log shows it: a scan's one-time login code stays out of the log.
std::string EventForLog(const kx::Value& event) {
  kx::ValueMap map = event.toMap();
  // Only a code that is present and non-empty is masked. An event that is not a map is logged as
  // it writes itself.
  if (map.contains("wxcode") && !map.value("wxcode").toStdString().empty()) {
    map["wxcode"] = kx::Value("***");
  }
  return event.type() == kx::Value::kMap ? kx::Value(map).write() : event.write();
}

}  // namespace

// The form as the designer lays it out (design size 340 x 380).
struct LoginDialog::Form {
  // The widgets are owned through Qt's parent links; these pointers are only handles and are never
  // deleted here.
  QVBoxLayout* verticalLayout = nullptr;
  QWidget* widget_login_title = nullptr;
  QHBoxLayout* horizontalLayout_title = nullptr;
  QPushButton* pushButton_login_close = nullptr;
  QWidget* widget_login_main = nullptr;
  QVBoxLayout* verticalLayout_main = nullptr;
  QStackedWidget* stackedWidget = nullptr;

  QWidget* page_password_login = nullptr;
  QVBoxLayout* verticalLayout_password = nullptr;
  QWidget* widget_account_title = nullptr;
  QHBoxLayout* horizontalLayout_account_title = nullptr;
  QLabel* label_account = nullptr;
  QToolButton* toolButton_to_qrcode_login_page = nullptr;
  QFrame* frame_account = nullptr;
  QHBoxLayout* horizontalLayout_account = nullptr;
  QLabel* label_user_name_logo = nullptr;
  QLineEdit* lineEdit_user_name = nullptr;
  QFrame* frame_pwd = nullptr;
  QHBoxLayout* horizontalLayout_pwd = nullptr;
  QLabel* label_pwd_logo = nullptr;
  QLineEdit* lineEdit_pwd = nullptr;
  QCheckBox* checkBox_autologin = nullptr;
  QPushButton* pushButton_login = nullptr;
  QHBoxLayout* horizontalLayout_links = nullptr;
  QLabel* lb_register = nullptr;
  QLabel* lb_findpwd = nullptr;

  QWidget* page_qrcode_login = nullptr;
  QVBoxLayout* verticalLayout_qrcode = nullptr;
  QWidget* widget_qrcode_title = nullptr;
  QHBoxLayout* horizontalLayout_qrcode_title = nullptr;
  QLabel* label_wechattitle = nullptr;
  QToolButton* toolButton_to_pwd_login_page = nullptr;
  QHBoxLayout* horizontalLayout_qrcode = nullptr;
  QRCodeWidget* widget_qrcode = nullptr;
  QLabel* label_qrcode_state = nullptr;

  QWidget* widget_errmsg = nullptr;
  QHBoxLayout* horizontalLayout_errmsg = nullptr;
  QLabel* label_errmsg = nullptr;
  QLabel* label_account_unlock = nullptr;

  // Fixed at 58 px, the size the switch pictures are drawn at. Without focus, a click on it leaves
  // the focus in the fields.
  static QToolButton* PageSwitch(QWidget* parent, const char* name, const QPixmap& picture) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(58, 58);
    button->setIconSize(QSize(58, 58));
    button->setIcon(QIcon(picture));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    return button;
  }

  static QLabel* Link(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // The slots open the links, through the shell's web-page check.
    label->setOpenExternalLinks(false);
    return label;
  }

  // A page title centred over the page, with its page switch at the right.
  static QHBoxLayout* TitleRow(QWidget* strip, const char* layout_name, QLabel* label,
                               QToolButton* button) {
    auto* row = new QHBoxLayout(strip);
    row->setObjectName(QString::fromLatin1(layout_name));
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // A fixed 58 px spacer on the left balances the 58 px switch on the right, so the stretched
    // label is centred over the page.
    row->addItem(new QSpacerItem(58, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    label->setAlignment(Qt::AlignCenter);
    row->addWidget(label, 1);
    row->addWidget(button, 0, Qt::AlignTop);
    return row;
  }

  // Order matters: both pages exist before retranslateUi sets their texts, and connectSlotsByName
  // runs last, when every named child exists. Renaming an object disconnects its on_... slot
  // without any error.
  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("LoginDialog"));
    dialog->resize(340, 380);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    widget_login_title = new QWidget(dialog);
    widget_login_title->setObjectName(QStringLiteral("widget_login_title"));
    horizontalLayout_title = new QHBoxLayout(widget_login_title);
    horizontalLayout_title->setObjectName(QStringLiteral("horizontalLayout_title"));
    horizontalLayout_title->setContentsMargins(0, 0, 10, 0);
    horizontalLayout_title->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_login_close = new QPushButton(widget_login_title);
    pushButton_login_close->setObjectName(QStringLiteral("pushButton_login_close"));
    // Not an auto-default button, so it never becomes the dialog's default for Enter.
    pushButton_login_close->setAutoDefault(false);
    horizontalLayout_title->addWidget(pushButton_login_close);
    verticalLayout->addWidget(widget_login_title);

    widget_login_main = new QWidget(dialog);
    widget_login_main->setObjectName(QStringLiteral("widget_login_main"));
    verticalLayout_main = new QVBoxLayout(widget_login_main);
    verticalLayout_main->setObjectName(QStringLiteral("verticalLayout_main"));
    verticalLayout_main->setContentsMargins(20, 0, 20, 10);
    verticalLayout_main->setSpacing(6);

    stackedWidget = new QStackedWidget(widget_login_main);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
    SetupPasswordPage();
    SetupQrCodePage();
    verticalLayout_main->addWidget(stackedWidget);
    verticalLayout_main->addItem(
        new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));

    widget_errmsg = new QWidget(widget_login_main);
    widget_errmsg->setObjectName(QStringLiteral("widget_errmsg"));
    horizontalLayout_errmsg = new QHBoxLayout(widget_errmsg);
    horizontalLayout_errmsg->setObjectName(QStringLiteral("horizontalLayout_errmsg"));
    horizontalLayout_errmsg->setContentsMargins(0, 0, 0, 0);
    label_errmsg = new QLabel(widget_errmsg);
    label_errmsg->setObjectName(QStringLiteral("label_errmsg"));
    // Errors may be the web service's own text.
    label_errmsg->setTextFormat(Qt::PlainText);
    label_errmsg->setAlignment(Qt::AlignCenter);
    label_errmsg->setWordWrap(true);
    horizontalLayout_errmsg->addWidget(label_errmsg);
    verticalLayout_main->addWidget(widget_errmsg);

    // Hidden by the constructor; HandleLoginResult shows it only for kErrcodeDeviceBound.
    label_account_unlock = Link(widget_login_main, "label_account_unlock");
    label_account_unlock->setAlignment(Qt::AlignCenter);
    verticalLayout_main->addWidget(label_account_unlock);
    verticalLayout->addWidget(widget_login_main);

    // Index 0 is the password page, which was added first.
    stackedWidget->setCurrentIndex(0);
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void SetupPasswordPage() {
    // Created without a parent; the addWidget at the end of this method makes the stacked widget
    // its owner.
    page_password_login = new QWidget();
    page_password_login->setObjectName(QStringLiteral("page_password_login"));
    verticalLayout_password = new QVBoxLayout(page_password_login);
    verticalLayout_password->setObjectName(QStringLiteral("verticalLayout_password"));
    verticalLayout_password->setContentsMargins(0, 0, 0, 0);
    verticalLayout_password->setSpacing(12);

    widget_account_title = new QWidget(page_password_login);
    widget_account_title->setObjectName(QStringLiteral("widget_account_title"));
    label_account = new QLabel(widget_account_title);
    label_account->setObjectName(QStringLiteral("label_account"));
    toolButton_to_qrcode_login_page =
        PageSwitch(widget_account_title, "toolButton_to_qrcode_login_page", QrCodePicture());
    horizontalLayout_account_title =
        TitleRow(widget_account_title, "horizontalLayout_account_title", label_account,
                 toolButton_to_qrcode_login_page);
    verticalLayout_password->addWidget(widget_account_title);

    frame_account = new QFrame(page_password_login);
    frame_account->setObjectName(QStringLiteral("frame_account"));
    horizontalLayout_account = new QHBoxLayout(frame_account);
    horizontalLayout_account->setObjectName(QStringLiteral("horizontalLayout_account"));
    horizontalLayout_account->setContentsMargins(0, 4, 0, 4);
    label_user_name_logo = new QLabel(frame_account);
    label_user_name_logo->setObjectName(QStringLiteral("label_user_name_logo"));
    label_user_name_logo->setPixmap(AccountPicture(kIconGrey, 16));
    horizontalLayout_account->addWidget(label_user_name_logo);
    lineEdit_user_name = new QLineEdit(frame_account);
    lineEdit_user_name->setObjectName(QStringLiteral("lineEdit_user_name"));
    horizontalLayout_account->addWidget(lineEdit_user_name);
    verticalLayout_password->addWidget(frame_account);

    frame_pwd = new QFrame(page_password_login);
    frame_pwd->setObjectName(QStringLiteral("frame_pwd"));
    horizontalLayout_pwd = new QHBoxLayout(frame_pwd);
    horizontalLayout_pwd->setObjectName(QStringLiteral("horizontalLayout_pwd"));
    horizontalLayout_pwd->setContentsMargins(0, 4, 0, 4);
    label_pwd_logo = new QLabel(frame_pwd);
    label_pwd_logo->setObjectName(QStringLiteral("label_pwd_logo"));
    label_pwd_logo->setPixmap(LockPicture(16));
    horizontalLayout_pwd->addWidget(label_pwd_logo);
    lineEdit_pwd = new QLineEdit(frame_pwd);
    lineEdit_pwd->setObjectName(QStringLiteral("lineEdit_pwd"));
    horizontalLayout_pwd->addWidget(lineEdit_pwd);
    verticalLayout_password->addWidget(frame_pwd);

    checkBox_autologin = new QCheckBox(page_password_login);
    checkBox_autologin->setObjectName(QStringLiteral("checkBox_autologin"));
    verticalLayout_password->addWidget(checkBox_autologin);

    pushButton_login = new QPushButton(page_password_login);
    pushButton_login->setObjectName(QStringLiteral("pushButton_login"));
    // Enter and Return are handled on release by the dialog; a default button would log in a
    // second time on the press.
    pushButton_login->setAutoDefault(false);
    pushButton_login->setCursor(Qt::PointingHandCursor);
    verticalLayout_password->addWidget(pushButton_login);

    // Parentless until addLayout places it under the page's layout.
    horizontalLayout_links = new QHBoxLayout();
    horizontalLayout_links->setObjectName(QStringLiteral("horizontalLayout_links"));
    lb_register = Link(page_password_login, "lb_register");
    horizontalLayout_links->addWidget(lb_register);
    horizontalLayout_links->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    lb_findpwd = Link(page_password_login, "lb_findpwd");
    horizontalLayout_links->addWidget(lb_findpwd);
    verticalLayout_password->addLayout(horizontalLayout_links);
    stackedWidget->addWidget(page_password_login);
  }

  void SetupQrCodePage() {
    page_qrcode_login = new QWidget();
    page_qrcode_login->setObjectName(QStringLiteral("page_qrcode_login"));
    verticalLayout_qrcode = new QVBoxLayout(page_qrcode_login);
    verticalLayout_qrcode->setObjectName(QStringLiteral("verticalLayout_qrcode"));
    verticalLayout_qrcode->setContentsMargins(0, 0, 0, 0);
    verticalLayout_qrcode->setSpacing(6);

    widget_qrcode_title = new QWidget(page_qrcode_login);
    widget_qrcode_title->setObjectName(QStringLiteral("widget_qrcode_title"));
    label_wechattitle = new QLabel(widget_qrcode_title);
    label_wechattitle->setObjectName(QStringLiteral("label_wechattitle"));
    toolButton_to_pwd_login_page =
        PageSwitch(widget_qrcode_title, "toolButton_to_pwd_login_page", SwitchAccountPicture());
    horizontalLayout_qrcode_title = TitleRow(widget_qrcode_title, "horizontalLayout_qrcode_title",
                                             label_wechattitle, toolButton_to_pwd_login_page);
    verticalLayout_qrcode->addWidget(widget_qrcode_title);

    horizontalLayout_qrcode = new QHBoxLayout();
    horizontalLayout_qrcode->setObjectName(QStringLiteral("horizontalLayout_qrcode"));
    // The dialog drives the QR square only through its SetState.
    widget_qrcode = new QRCodeWidget(page_qrcode_login);
    widget_qrcode->setObjectName(QStringLiteral("widget_qrcode"));
    horizontalLayout_qrcode->addWidget(widget_qrcode, 0, Qt::AlignHCenter);
    verticalLayout_qrcode->addLayout(horizontalLayout_qrcode);

    label_qrcode_state = new QLabel(page_qrcode_login);
    label_qrcode_state->setObjectName(QStringLiteral("label_qrcode_state"));
    label_qrcode_state->setAlignment(Qt::AlignCenter);
    verticalLayout_qrcode->addWidget(label_qrcode_state);
    verticalLayout_qrcode->addItem(
        new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
    stackedWidget->addWidget(page_qrcode_login);
  }

  void retranslateUi(QDialog* dialog) {
    const auto tr = [](const char* text) {
      // The context is "LoginDialog", which the translation files must use for these strings.
      return QCoreApplication::translate("LoginDialog", text);
    };
    dialog->setWindowTitle(tr("Dialog"));
    label_account->setText(tr("账号登录"));
    checkBox_autologin->setText(tr("自动登录"));
    pushButton_login->setText(tr("登录"));
    // Each href comes from AccountPage and is empty when there is no web host.
    lb_register->setText(LinkText(AccountPage("/newRegister"), tr("注册帐号")));
    lb_findpwd->setText(LinkText(AccountPage("/forgetName"), tr("找回密码")));
    label_wechattitle->setText(tr("微信扫码登录"));
    label_account_unlock->setText(LinkText(AccountPage("/help/unbindDevice"), tr("如何解绑设备")));
  }
};

// setupUi must run before RunFrameSequence, which finds widget_login_title and
// pushButton_login_close by name and scales the layouts the form built.
LoginDialog::LoginDialog(QWidget* parent)
    : QDialog(parent), ui_(new Form), guard_(std::make_shared<Guard>(this)) {
  ui_->setupUi(this);
  RunFrameSequence(this, "LoginDialog");

  // styleSheet() is read after RunFrameSequence has loaded it, so each page and field frame gets a
  // copy of the DPI-scaled sheet.
  const QString sheet = styleSheet();
  for (QWidget* part :
       {ui_->page_password_login, ui_->page_qrcode_login, ui_->widget_account_title,
        static_cast<QWidget*>(ui_->frame_account), static_cast<QWidget*>(ui_->frame_pwd)}) {
    part->setStyleSheet(sheet);
  }
  ui_->label_account_unlock->hide();
  // Starts on the password page; the call also hides the error label.
  on_toolButton_to_pwd_login_page_clicked();

  // Puts the QR page into the loading state and connects the square's signals.
  InitWidgets();

  if (CD != nullptr) {
    // The callback holds its own guard copy rather than this, so it can run after the dialog is
    // gone and be dropped there. On the dialog's thread it saves the user info first, so the app
    // info already holds the token when sig_UserInfoChanged reaches its receivers; the login
    // settings are saved after that.
    std::shared_ptr<Guard> guard = guard_;
    subscription_id_ = CD->signalBus->subscribe(
        kxportal::kPortalSignalVipState,
        [guard](const kx::Value& info, const kx::ReplyFunction& /*reply*/) {
          Guard::Deliver(guard, [info](LoginDialog& dialog) {
            dialog.SaveUserInfo(info);
            dialog.SaveLoginSettings();
            emit dialog.sig_UserInfoChanged();
          });
        },
        subscription_id_);
  }

  // With this as the context, the timer is dropped if the dialog is destroyed first.
  QTimer::singleShot(kAutoLoginDelayMs, this, &LoginDialog::AutoLogin);
}

LoginDialog::~LoginDialog() {
  // Released first, so no reply or signal delivered from now on touches the dialog; the
  // subscription is dropped after that.
  guard_->Release();
  if (CD != nullptr && subscription_id_ != -1) CD->signalBus->unsubscribe(subscription_id_);
}

bool LoginDialog::IsLoggedIn() {
  // Logged in when the app info holds a non-empty token or a non-zero user id; without the bridge
  // library, never.
  if (CD == nullptr) return false;
  return !CD->appInfo->get("token").toStdString().empty() ||
         CD->appInfo->get("user_id").toInt64() != 0;
}

QRCodeWidget* LoginDialog::GetQrCodeWidget() const { return ui_->widget_qrcode; }

void LoginDialog::InitWidgets() {
  ui_->pushButton_login_close->setFocusPolicy(Qt::NoFocus);
  SetQrState(kQrLoading);
  ui_->lineEdit_user_name->setPlaceholderText(tr("请输入您的账号"));
  ui_->lineEdit_pwd->setPlaceholderText(tr("请输入您的密码"));
  ui_->lineEdit_pwd->setEchoMode(QLineEdit::Password);
  // A refresh on the square restarts the QR login, as the page switch does. The square's state
  // changes go through SetQrState, so the label follows them.
  connect(ui_->widget_qrcode, &QRCodeWidget::sigRefresh, this,
          &LoginDialog::on_toolButton_to_qrcode_login_page_clicked);
  connect(ui_->widget_qrcode, &QRCodeWidget::sigState, this, &LoginDialog::SetQrState);
}

bool LoginDialog::QrPageIsCurrent() const {
  return ui_->stackedWidget->currentWidget() == ui_->page_qrcode_login;
}

void LoginDialog::on_pushButton_login_clicked() {
  const QString account = ui_->lineEdit_user_name->text();
  const QString password = ui_->lineEdit_pwd->text();
  // Nothing happens when either field is empty. The password is transformed before Login, so
  // password_ and the saved password hold the transformed form, not what was typed.
  if (account.isEmpty() || password.isEmpty()) return;
  Login(account, FromUtf8(kx::StringUtil::transformPassword(Utf8(password))));
}

void LoginDialog::Login(const QString& account, const QString& password) {
  // Kept even without the bridge library, for SaveLoginSettings to store.
  account_ = account;
  password_ = password;
  if (CD == nullptr) return;
  // Disabled while the request is out and until kLoginButtonRestMs after its reply.
  ui_->pushButton_login->setEnabled(false);
  kx::ValueMap request;
  request["account"] = kx::Value(Utf8(account));
  request["password"] = kx::Value(Utf8(password));
  std::shared_ptr<Guard> guard = guard_;
  CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdLoginByAccountPwd, kx::Value(request),
           [guard](const kx::Value& reply) {
             Guard::Deliver(guard, [reply](LoginDialog& dialog) {
               // The button comes back after a pause, whatever the reply, so that a held key or
               // quick clicks do not send a burst of logins.
               LoginDialog* const self = &dialog;
               // self is the timer's context, so the re-enable is dropped if the dialog goes
               // first.
               QTimer::singleShot(kLoginButtonRestMs, self,
                                  [self] { self->ui_->pushButton_login->setEnabled(true); });
               dialog.HandleLoginResult(reply);
             });
           });
}

void LoginDialog::HandleLoginResult(const kx::Value& reply) {
  const kx::ValueMap map = reply.toMap();
  // A reply without a code is no success.
  const int errcode = map.value("errcode").toInt(kxportal::kPortalErrBadReply);
  const QString errmsg = FromUtf8(map.value("errmsg").toStdString());
  // The unbind-help link shows only for kErrcodeDeviceBound and hides on any other code, success
  // included.
  ui_->label_account_unlock->setVisible(errcode == kErrcodeDeviceBound);
  if (errcode != 0) {
    ShowErrorMsg(errmsg);
    return;
  }
  ShowErrorMsg(QString());
  // accept ends the dialog with the Accepted result; the error label was cleared just before.
  accept();
}

void LoginDialog::ShowErrorMsg(const QString& msg) {
  ui_->label_errmsg->setText(msg);
  // An empty message hides the label, so it takes no space.
  ui_->label_errmsg->setVisible(!msg.isEmpty());
}

void LoginDialog::on_toolButton_to_qrcode_login_page_clicked() { StartQrLogin(); }

void LoginDialog::StartQrLogin() {
  // The page shows the loading square and no old error before the request goes out; without the
  // bridge library it stays in the loading state.
  SetQrState(kQrLoading);
  ui_->stackedWidget->setCurrentWidget(ui_->page_qrcode_login);
  ShowErrorMsg(QString());
  if (CD == nullptr) return;
  std::shared_ptr<Guard> guard = guard_;
  // Each QR event this call reports reaches QRCode_callBack on the dialog's thread, and only while
  // the dialog is alive.
  CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdQrCodeLogin, kx::Value(),
           [guard](const kx::Value& event) {
             Guard::Deliver(guard, [event](LoginDialog& dialog) { dialog.QRCode_callBack(event); });
           });
}

void LoginDialog::QRCode_callBack(const kx::Value& event) {
  // The log line goes through EventForLog, which masks the scan's one-time code.
  qDebug() << "[QRCode_callBack]:" << EventForLog(event).c_str();
  const kx::ValueMap map = event.toMap();
  const std::string type = map.value("type").toStdString();
  // A "net" event tells whether the code could be fetched; on success, its wechat_qrcode text is
  // shown in the square.
  if (type == "net") {
    if (map.value("errcode").toInt() != 0) {
      ShowErrorMsg(FromUtf8(map.value("errmsg").toStdString()));
      // No code will come: the square stops loading and offers a new try.
      ui_->widget_qrcode->SetState(QRCodeWidget::kStateExpired, QString());
    } else {
      ui_->widget_qrcode->SetState(QRCodeWidget::kStateShown,
                                   FromUtf8(map.value("wechat_qrcode").toStdString()));
    }
  } else if (type == "scan") {
    // A "scan" event carries the scan state and, when present, a one-time code. That code is sent
    // at once for a login whose reply goes to HandleLoginResult, and the state is shown either
    // way. Events of any other type are ignored.
    const int state = map.value("state").toInt();
    const std::string wxcode = map.value("wxcode").toStdString();
    if (!wxcode.empty() && CD != nullptr) {
      std::shared_ptr<Guard> guard = guard_;
      CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdLoginByWechatCode, kx::Value(wxcode),
               [guard](const kx::Value& reply) {
                 Guard::Deliver(guard,
                                [reply](LoginDialog& dialog) { dialog.HandleLoginResult(reply); });
               });
    }
    SetQrState(state);
  }
}

void LoginDialog::SetQrState(int state) {
  // Kept for showEvent, which uses it to decide whether to fetch a new code.
  qr_state_ = state;
  QString text;
  // Only the loading state hides the unlock link. Cancelled, expired and failed scans set the
  // square to expired, and states not listed clear the text.
  switch (state) {
    case kQrLoading:
      ui_->label_account_unlock->hide();
      ui_->widget_qrcode->SetState(QRCodeWidget::kStateLoading, QString());
      break;
    case kxportal::kPortalQrWaiting:
      text = tr("请扫码");
      break;
    case kxportal::kPortalQrCancelled:
      text = tr("扫码取消");
      ui_->widget_qrcode->SetState(QRCodeWidget::kStateExpired, QString());
      break;
    case kxportal::kPortalQrScanned:
      text = tr("扫码完成");
      break;
    case kxportal::kPortalQrNotScanned:
      text = tr("未扫码");
      break;
    case kxportal::kPortalQrExpired:
      text = tr("二维码超时");
      ui_->widget_qrcode->SetState(QRCodeWidget::kStateExpired, QString());
      break;
    case kxportal::kPortalQrFailed:
      text = tr("扫码错误");
      ui_->widget_qrcode->SetState(QRCodeWidget::kStateExpired, QString());
      break;
    default:
      break;
  }
  // Visibility is changed only while the QR page is current; the text is set in any case.
  if (QrPageIsCurrent()) ui_->label_qrcode_state->setVisible(state != kQrLoading);
  ui_->label_qrcode_state->setText(text);
}

void LoginDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A new code is fetched only when the QR page is current and the last state is loading,
  // cancelled, scanned, expired or failed. Waiting and not-scanned states keep the code already
  // shown.
  if (!QrPageIsCurrent()) return;
  switch (qr_state_) {
    case kQrLoading:
    case kxportal::kPortalQrCancelled:
    case kxportal::kPortalQrScanned:
    case kxportal::kPortalQrExpired:
    case kxportal::kPortalQrFailed:
      StartQrLogin();
      break;
    default:
      break;
  }
}

void LoginDialog::keyReleaseEvent(QKeyEvent* event) {
  const int key = event->key();
  // Handled on release and only while the password page is visible. Auto-repeated releases are
  // ignored, so a held key sends one login.
  if (ui_->page_password_login->isVisible() && (key == Qt::Key_Enter || key == Qt::Key_Return) &&
      !event->isAutoRepeat()) {
    on_pushButton_login_clicked();
  }
}

void LoginDialog::on_toolButton_to_pwd_login_page_clicked() {
  ui_->stackedWidget->setCurrentWidget(ui_->page_password_login);
  ShowErrorMsg(QString());
}

void LoginDialog::on_pushButton_login_close_clicked() { close(); }

void LoginDialog::on_label_account_unlock_linkActivated(QString link) {
  shell::OpenWebPage(QUrl(link));
}

void LoginDialog::on_lb_register_linkActivated(QString link) { shell::OpenWebPage(QUrl(link)); }

void LoginDialog::on_lb_findpwd_linkActivated(QString link) { shell::OpenWebPage(QUrl(link)); }

// Saves the account and password of the last login or load, not what the fields hold now.
void LoginDialog::on_checkBox_autologin_clicked() { SaveLoginSettings(); }

void LoginDialog::AutoLogin() {
  LoadLoginSettings();
  // Needs the saved flag and both values. A saved password that cannot be read has been cleared,
  // so no login starts.
  if (!auto_login_ || account_.isEmpty() || password_.isEmpty()) return;
  ui_->checkBox_autologin->setChecked(true);
  // Only the account goes into its field; the password field stays empty.
  ui_->lineEdit_user_name->setText(account_);
  // The saved form is the one that travels: it is sent as it is.
  Login(account_, password_);
}

void LoginDialog::LoadLoginSettings() {
  if (CD == nullptr) return;
  // Only a stored "1" turns automatic login on; a missing key reads as "0".
  auto_login_ = CD->config->getString(kKeyAutoLogin, "0") == "1";
  account_ = FromUtf8(CD->config->getString(kKeyAccount, ""));
  const std::string stored = CD->config->getString(kKeyPassword, "");
  std::string password;
  // When unprotecting fails, the password is left empty rather than holding the sealed text.
  if (!ProtectedText(ProtectedText::DefaultKeyFile()).Unprotect(stored, &password)) {
    XO_LOGW("login: the saved password cannot be read; automatic login needs a new login");
    password.clear();
  }
  password_ = FromUtf8(password);
}

void LoginDialog::SaveLoginSettings() {
  if (CD == nullptr) return;
  // The three keys are written first and then flushed together.
  CD->config->setString(kKeyAutoLogin, ui_->checkBox_autologin->isChecked() ? "1" : "0");
  CD->config->setString(kKeyAccount, Utf8(account_));
  const std::string sealed =
      ProtectedText(ProtectedText::DefaultKeyFile()).Protect(Utf8(password_));
  // The empty sealed value is still written below, so any password saved earlier is overwritten.
  if (sealed.empty() && !password_.isEmpty()) {
    XO_LOGE("login: the password cannot be protected; it is not saved");
  }
  CD->config->setString(kKeyPassword, sealed);
  CD->config->flush();
}

void LoginDialog::SaveUserInfo(const kx::Value& info) {
  if (CD == nullptr) return;
  std::string error;
  // info is read as JSON text. On failure, nothing is set and the app info keeps its earlier
  // values.
  const std::optional<web_replies::UserInfo> user =
      web_replies::ReadUserInfo(info.toStdString(), &error);
  if (!user) {
    XO_LOGW("login: user information is not a JSON object");
    return;
  }
  CD->appInfo->set("avatar", kx::Value(user->avatar), 0);
  CD->appInfo->set("name", kx::Value(user->name), 0);
  CD->appInfo->set("token", kx::Value(user->token), 0);
  CD->appInfo->set("user_id", kx::Value(user->user_id), 0);
}
