// LoginDialog offscreen against the real service module and the stand-in web service: account
// login and its replies, the login button's pause, Enter/Return, automatic login from the saved
// settings, the saved settings themselves, the user information of "vipstate_sig", the QR login
// from code to WeChat login, and a dialog that goes while replies are still on their way.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCryptographicHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <mutex>
#include <string>
#include <thread>

#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "UI/login/login-dialog.h"
#include "UI/login/protected-text.h"
#include "UI/login/qrcode-widget.h"
#include "tests/UI/login/login-fixture.h"

namespace {

using login_test::Settle;
using login_test::WaitFor;

// Each path is compared exactly against the "path" field of the stub's log. A query string or a
// trailing slash would therefore not count.
const QString kLoginPath = QStringLiteral("/goapi/login");
const QString kWechatPath = QStringLiteral("/goapi/login/wechat");
// Counts only the requests that fetch a new code. The polling route "/goapi/qrcode/state" is a
// different path and is counted separately, in the test of a dialog that goes while replies are
// still on their way.
const QString kQrPath = QStringLiteral("/goapi/qrcode");

// Gives the lowercase hex that QByteArray::toHex produces, so Sha256Hex("secret") is a
// 64-character digest. The tests expect exactly this form in login bodies and in the sealed saved
// password.
std::string Sha256Hex(const char* text) {
  return QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// Debug lines of the process, for the checks on what is logged.
std::mutex g_messages_mutex;
// Can be appended to from whatever thread logs, so every access holds g_messages_mutex, including
// the test's own reads and its clearing.
QStringList g_messages;
// Installed as the Qt message handler only for the QR test. It keeps the text and drops the type
// and context, so checks can only match on message content.
void CaptureMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
  std::lock_guard<std::mutex> lock(g_messages_mutex);
  g_messages.append(message);
}

// The fixture runs before every test here. It loads the service module, starts the stub as the
// host, and records into opened_ each URL the shell would open.
class LoginDialogTest : public login_test::LoginFixture {
 protected:
  // Searches all descendants by objectName. A missing child records a failure that names it, and
  // null is still returned to the caller.
  template <typename T>
  static T* Find(LoginDialog& dialog, const char* name) {
    T* child = dialog.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  // Each call searches again, so these accessors fit the loops that build a new dialog per case.
  static QLabel* ErrMsg(LoginDialog& d) { return Find<QLabel>(d, "label_errmsg"); }
  static QLabel* Unlock(LoginDialog& d) { return Find<QLabel>(d, "label_account_unlock"); }
  static QLabel* QrStateText(LoginDialog& d) { return Find<QLabel>(d, "label_qrcode_state"); }
  static QPushButton* LoginButton(LoginDialog& d) { return Find<QPushButton>(d, "pushButton_login"); }
  static QCheckBox* AutoBox(LoginDialog& d) { return Find<QCheckBox>(d, "checkBox_autologin"); }
  static QStackedWidget* Pages(LoginDialog& d) { return Find<QStackedWidget>(d, "stackedWidget"); }
  // Decides by the current page's objectName rather than its index.
  static bool OnQrPage(LoginDialog& d) {
    return Pages(d)->currentWidget()->objectName() == QLatin1String("page_qrcode_login");
  }

  // setText sends no key events. Only the explicit Release calls exercise the dialog's key
  // handling.
  static void Type(LoginDialog& d, const QString& account, const QString& password) {
    Find<QLineEdit>(d, "lineEdit_user_name")->setText(account);
    Find<QLineEdit>(d, "lineEdit_pwd")->setText(password);
  }
  // Delivers a synthetic key release to target synchronously. With auto_repeat true it looks like
  // the releases of a held key.
  static void Release(QWidget* target, int key, bool auto_repeat = false) {
    QKeyEvent event(QEvent::KeyRelease, key, Qt::NoModifier, QString(), auto_repeat);
    QApplication::sendEvent(target, &event);
  }
  std::string Config(const char* key) { return CD->config->get(key); }
  // Converted to std::string so it compares directly with C string literals in EXPECT_EQ.
  std::string Info(const char* key) { return CD->appInfo->get(key).toStdString(); }
};

// The expected size is 340 by 380 times ComputeDpiScale, truncated by the cast; at scale 1.25 that
// is 425 by 475. Equal minimum and maximum sizes mean the dialog cannot be resized.
TEST_F(LoginDialogTest, IsFramedWithThePasswordPageFirst) {
  LoginDialog dialog;
  const double s = ComputeDpiScale();
  EXPECT_EQ(dialog.size(), QSize(static_cast<int>(340 * s), static_cast<int>(380 * s)));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("账号登录"));
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  EXPECT_FALSE(OnQrPage(dialog));
  EXPECT_TRUE(Unlock(dialog)->isHidden());
  EXPECT_TRUE(ErrMsg(dialog)->isHidden());
  EXPECT_EQ(Find<QPushButton>(dialog, "pushButton_login_close")->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(Find<QLineEdit>(dialog, "lineEdit_pwd")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Find<QLineEdit>(dialog, "lineEdit_user_name")->placeholderText(),
            QStringLiteral("请输入您的账号"));
  EXPECT_EQ(Find<QLineEdit>(dialog, "lineEdit_pwd")->placeholderText(),
            QStringLiteral("请输入您的密码"));
  // The QR square starts loading, before any QR login.
  EXPECT_EQ(dialog.GetQrCodeWidget()->GetState(), 1);
  EXPECT_EQ(dialog.GetQrCodeWidget()->objectName(), QStringLiteral("widget_qrcode"));

  // Every slot the form connects by name has its object.
  const char* const named[][2] = {
      {"toolButton_to_qrcode_login_page", "on_toolButton_to_qrcode_login_page_clicked()"},
      {"toolButton_to_pwd_login_page", "on_toolButton_to_pwd_login_page_clicked()"},
      {"pushButton_login_close", "on_pushButton_login_close_clicked()"},
      {"pushButton_login", "on_pushButton_login_clicked()"},
      {"label_account_unlock", "on_label_account_unlock_linkActivated(QString)"},
      {"lb_register", "on_lb_register_linkActivated(QString)"},
      {"lb_findpwd", "on_lb_findpwd_linkActivated(QString)"},
      {"checkBox_autologin", "on_checkBox_autologin_clicked()"},
  };
  // Both halves of each by-name connection must hold: a child with that objectName, and a dialog
  // slot whose normalised signature matches. Qt's name-based connection needs both.
  for (const auto& n : named) {
    EXPECT_NE(dialog.findChild<QWidget*>(QString::fromLatin1(n[0])), nullptr) << n[0];
    EXPECT_GE(dialog.metaObject()->indexOfSlot(QMetaObject::normalizedSignature(n[1])), 0) << n[1];
  }
  // The property must equal the title widget's actual height, so it is checked against the built
  // widget rather than a constant.
  EXPECT_EQ(dialog.property(kHeaderHeightProperty).toInt(),
            Find<QWidget>(dialog, "widget_login_title")->height());
}

// The stub decides each reply from the account and password. "locked" gets the device-bound
// message with the unlock link, "wrong" gets the credential message, and "user"/"secret" succeeds.
TEST_F(LoginDialogTest, AccountLoginRepliesDriveTheMessageAndTheUnbindLink) {
  struct Case {
    const char* account;
    const char* password;
    const char* message;  // "" for a successful login
    bool unlock_visible;
  };
  // In this order: the -10 link stays only until the next reply.
  const Case cases[] = {
      {"locked", "x", "该账号已绑定其他设备", true},
      {"user", "wrong", "账号或密码错误", false},
      {"locked", "x", "该账号已绑定其他设备", true},
      {"user", "secret", "", false},
  };
  // A single dialog serves every case, so the success case must come last: it hides and accepts
  // the dialog.
  LoginDialog dialog;
  // Created before any click, so the spy counts each emission of the signal.
  QSignalSpy changed(&dialog, &LoginDialog::sig_UserInfoChanged);
  dialog.show();
  // Counts the clicks that must reach the stub. Waiting for the request count to equal it ties
  // each set of checks to its own reply.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + std::string("/") + c.password);
    // Waits out the button's rest after the previous reply before clicking again.
    ASSERT_TRUE(WaitFor([&] { return LoginButton(dialog)->isEnabled(); }));
    // Clearing first lets the wait below notice a new reply even when its text equals the old one.
    // The third case repeats the first case's message, for example.
    ErrMsg(dialog)->clear();
    Type(dialog, QString::fromUtf8(c.account), QString::fromUtf8(c.password));
    QTest::mouseClick(LoginButton(dialog), Qt::LeftButton);
    ++sent;
    ASSERT_TRUE(WaitFor([&] { return CountRequests(kLoginPath) == sent; }));
    // An empty message marks the success case, so only its first byte is tested.
    if (c.message[0] != '\0') {
      ASSERT_TRUE(WaitFor([&] { return !ErrMsg(dialog)->text().isEmpty(); }));
      EXPECT_EQ(ErrMsg(dialog)->text(), QString::fromUtf8(c.message));
      // The web service's own text: never rendered as markup.
      EXPECT_EQ(ErrMsg(dialog)->textFormat(), Qt::PlainText);
      EXPECT_TRUE(ErrMsg(dialog)->isVisible());
      EXPECT_TRUE(dialog.isVisible());
    } else {
      // On success the dialog hides itself, its result is Accepted, and no message is left.
      ASSERT_TRUE(WaitFor([&] { return dialog.isHidden(); }));
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_TRUE(ErrMsg(dialog)->text().isEmpty());
    }
    // Checked after every reply. The second case proves that a non-locked reply hides the link the
    // first case showed.
    EXPECT_EQ(Unlock(dialog)->isVisible(), c.unlock_visible);
  }
  // The password travels transformed, never as typed.
  for (const QJsonObject& request : RequestsTo(kLoginPath)) {
    // Scans every login body, failed ones included, for the literal typed password.
    EXPECT_FALSE(request.value(QLatin1String("body")).toString().contains(QLatin1String("secret")));
  }
  // The last request is the successful one. Its body is parsed as JSON to read the password field.
  const QJsonObject last = QJsonDocument::fromJson(RequestsTo(kLoginPath).back()
                                                       .value(QLatin1String("body"))
                                                       .toString()
                                                       .toUtf8())
                               .object();
  EXPECT_EQ(last.value(QLatin1String("password")).toString().toStdString(), Sha256Hex("secret"));

  // The signal after the login stored the account and the settings.
  ASSERT_TRUE(WaitFor([&] { return changed.count() == 1; }));
  // IsLoggedIn is static, so it reports the shared application state, not something held by this
  // dialog.
  EXPECT_TRUE(LoginDialog::IsLoggedIn());
  EXPECT_EQ(Info("name"), "user");
  // Compared as a 64-bit integer; 10086 and the avatar path come from the stub's successful reply.
  EXPECT_EQ(CD->appInfo->get("user_id").toInt64(), 10086);
  EXPECT_FALSE(Info("token").empty());
  EXPECT_NE(Info("avatar").find("/image/avatar.png"), std::string::npos);
  EXPECT_EQ(Config("account"), "user");
  // Stays "0" because the automatic-login box was never ticked in this test.
  EXPECT_EQ(Config("keyauto"), "0");
  std::string saved;
  // The saved password must unseal with the default key file. It must yield the hashed form, not
  // the typed text.
  ASSERT_TRUE(ProtectedText(ProtectedText::DefaultKeyFile()).Unprotect(Config("password"), &saved));
  EXPECT_EQ(saved, Sha256Hex("secret"));
  // Neither the typed password nor the form that logs in rests anywhere in the clear.
  const std::string file = ReadFile(ConfigFile());
  // Finding the quoted account proves the file was written, which gives meaning to the absence
  // checks after it.
  EXPECT_NE(file.find("\"user\""), std::string::npos);
  EXPECT_EQ(file.find(Sha256Hex("secret")), std::string::npos);
  EXPECT_EQ(file.find("secret"), std::string::npos);
  // The log file is searched for the hash too, not only the config file.
  const std::string log = ReadFile(CD->logger->logFile());
  EXPECT_EQ(log.find(Sha256Hex("secret")), std::string::npos);
}

// A wrong password gets its failure reply quickly, so the timing below starts at the reply rather
// than the click.
TEST_F(LoginDialogTest, LoginButtonRestsUntilASecondAfterTheReply) {
  LoginDialog dialog;
  Type(dialog, QStringLiteral("user"), QStringLiteral("wrong"));
  QTest::mouseClick(LoginButton(dialog), Qt::LeftButton);
  // The button is disabled at once on the click, before any reply.
  EXPECT_FALSE(LoginButton(dialog)->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return !ErrMsg(dialog)->text().isEmpty(); }));
  // Started only once the error text appears, so elapsed time is a lower bound on the rest after
  // the reply.
  QElapsedTimer since_reply;
  since_reply.start();
  // Clicks while it rests send nothing.
  QTest::mouseClick(LoginButton(dialog), Qt::LeftButton);
  // Triggers the button programmatically as well as by mouse. QAbstractButton::click does nothing
  // on a disabled button, so neither route may send.
  QMetaObject::invokeMethod(LoginButton(dialog), "click");
  ASSERT_TRUE(WaitFor([&] { return LoginButton(dialog)->isEnabled(); }));
  // 900 ms rather than 1000 leaves slack for timer granularity against the nominal second.
  EXPECT_GE(since_reply.elapsed(), 900);
  // Exactly one request: the two clicks made during the rest added nothing.
  EXPECT_EQ(CountRequests(kLoginPath), 1u);
}

TEST_F(LoginDialogTest, EnterAndReturnReleasedOnThePasswordPageLogIn) {
  struct Case {
    int key;
    bool auto_repeat;
    bool on_qr_page;
    bool logs_in;
  };
  // Only a non-repeated release of Return or Enter on the password page logs in. Repeated
  // releases, other keys and the QR page send nothing.
  const Case cases[] = {
      {Qt::Key_Return, false, false, true}, {Qt::Key_Enter, false, false, true},
      {Qt::Key_Return, true, false, false}, {Qt::Key_Enter, true, false, false},
      {Qt::Key_Space, false, false, false}, {Qt::Key_A, false, false, false},
      {Qt::Key_Return, false, true, false},
  };
  // A running total across cases, because each case builds a new dialog but the stub's log keeps
  // growing.
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " repeat " << c.auto_repeat << " qr " << c.on_qr_page);
    // A fresh dialog per case, so the button's rest after one login cannot block the next case.
    LoginDialog dialog;
    dialog.show();
    // The page switch comes before typing. The password field keeps its text while hidden, so only
    // the page decides the outcome.
    if (c.on_qr_page) QTest::mouseClick(Find<QToolButton>(dialog, "toolButton_to_qrcode_login_page"), Qt::LeftButton);
    Type(dialog, QStringLiteral("user"), QStringLiteral("wrong"));
    auto* field = Find<QLineEdit>(dialog, "lineEdit_pwd");
    // The key reaches the dialog from the focused field, as a typed key does.
    Release(field, c.key, c.auto_repeat);
    if (c.logs_in) {
      ++expected;
      ASSERT_TRUE(WaitFor([&] { return CountRequests(kLoginPath) == expected; }));
      // A login from the key disables the button just as a click does.
      EXPECT_FALSE(LoginButton(dialog)->isEnabled());
    }
    // Gives a late, asynchronous request time to reach the log before the count is compared.
    Settle(60);
    EXPECT_EQ(CountRequests(kLoginPath), expected);
  }
}

TEST_F(LoginDialogTest, EmptyFieldsSendNothing) {
  // Each pair leaves at least one field empty, and Type overwrites both fields every time.
  const char* const fields[][2] = {{"", "secret"}, {"user", ""}, {"", ""}};
  LoginDialog dialog;
  for (const auto& f : fields) {
    Type(dialog, QString::fromUtf8(f[0]), QString::fromUtf8(f[1]));
    QTest::mouseClick(LoginButton(dialog), Qt::LeftButton);
    // The button stays enabled and no message shows: the dialog stops before sending and before
    // starting its rest.
    EXPECT_TRUE(LoginButton(dialog)->isEnabled());
    EXPECT_TRUE(ErrMsg(dialog)->isHidden());
  }
  // 100 ms of events so that any asynchronously sent request would have reached the stub's log.
  Settle(100);
  EXPECT_EQ(CountRequests(kLoginPath), 0u);
}

TEST_F(LoginDialogTest, LogsInAutomaticallyTwoSecondsAfterConstructionWithoutBeingShown) {
  // The saved password is the sealed hash, the same form the dialog itself saves.
  CD->config->setString("keyauto", "1");
  CD->config->setString("account", "user");
  CD->config->setString("password",
                        ProtectedText(ProtectedText::DefaultKeyFile()).Protect(Sha256Hex("secret")));
  // Started before construction, so elapsed time counts from the constructor. 1900 ms leaves slack
  // against two seconds.
  QElapsedTimer timer;
  timer.start();
  LoginDialog dialog;
  // Connected after construction but before any events run, so the signal from the timed login is
  // not missed.
  QSignalSpy changed(&dialog, &LoginDialog::sig_UserInfoChanged);
  ASSERT_TRUE(WaitFor([&] { return CountRequests(kLoginPath) == 1; }));
  EXPECT_GE(timer.elapsed(), 1900);
  EXPECT_TRUE(dialog.isHidden());
  // The saved form is sent as it is, not transformed again.
  const QJsonObject body = QJsonDocument::fromJson(
      RequestsTo(kLoginPath).front().value(QLatin1String("body")).toString().toUtf8()).object();
  EXPECT_EQ(body.value(QLatin1String("account")).toString(), QStringLiteral("user"));
  EXPECT_EQ(body.value(QLatin1String("password")).toString().toStdString(), Sha256Hex("secret"));
  // The form reflects the saved state: box ticked, account filled, password field empty. The saved
  // hash is never put back into the field.
  EXPECT_TRUE(AutoBox(dialog)->isChecked());
  EXPECT_EQ(Find<QLineEdit>(dialog, "lineEdit_user_name")->text(), QStringLiteral("user"));
  EXPECT_TRUE(Find<QLineEdit>(dialog, "lineEdit_pwd")->text().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return changed.count() == 1; }));
  EXPECT_EQ(Info("name"), "user");
  EXPECT_EQ(Config("keyauto"), "1");
}

TEST_F(LoginDialogTest, AutomaticLoginNeedsTheSwitchAndBothSavedTexts) {
  // Both values are sealed with the default key. The wrong one unseals fine but carries a wrong
  // hash, so it reaches the stub and fails there.
  const std::string sealed_good =
      ProtectedText(ProtectedText::DefaultKeyFile()).Protect(Sha256Hex("secret"));
  const std::string sealed_wrong =
      ProtectedText(ProtectedText::DefaultKeyFile()).Protect(Sha256Hex("wrong"));
  struct Case {
    const char* keyauto;
    const char* account;
    std::string password;
    bool sends;
    const char* message;
  };
  // Only the last case sends. Automatic login is on only for "1" (not "true") with both texts
  // present and the password unsealing; the last case changes the end of a sealed value.
  const Case cases[] = {
      {"1", "user", "", false, ""},
      {"1", "", sealed_good, false, ""},
      {"0", "user", sealed_good, false, ""},
      {"true", "user", sealed_good, false, ""},
      // A value that was not sealed here (copied in, edited, or from elsewhere) is not sent.
      {"1", "user", Sha256Hex("secret"), false, ""},
      {"1", "user", sealed_good.substr(0, sealed_good.size() - 4) + "AAA=", false, ""},
      // A failed automatic login leaves its message for when the dialog is opened.
      {"1", "user", sealed_wrong, true, "账号或密码错误"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keyauto) + "/" + c.account + "/" + c.password);
    CD->config->setString("keyauto", c.keyauto);
    CD->config->setString("account", c.account);
    CD->config->setString("password", c.password);
    LoginDialog dialog;
    // Calls AutoLogin directly instead of waiting two seconds for the timed start.
    dialog.AutoLogin();
    if (c.sends) {
      ++expected;
      ASSERT_TRUE(WaitFor([&] { return !ErrMsg(dialog)->text().isEmpty(); }));
      EXPECT_EQ(ErrMsg(dialog)->text(), QString::fromUtf8(c.message));
      // isVisibleTo: the label would show once the dialog is opened, even though the dialog itself
      // is never shown here.
      EXPECT_TRUE(ErrMsg(dialog)->isVisibleTo(&dialog));
      EXPECT_TRUE(AutoBox(dialog)->isChecked());
    } else {
      // When nothing is sent, the form stays blank: box unticked and account empty.
      EXPECT_FALSE(AutoBox(dialog)->isChecked());
      EXPECT_TRUE(Find<QLineEdit>(dialog, "lineEdit_user_name")->text().isEmpty());
    }
    Settle(60);
    EXPECT_EQ(CountRequests(kLoginPath), expected);
  }
}

TEST_F(LoginDialogTest, FirstStartWritesTheDefaults) {
  LoginDialog dialog;
  // With no saved keys, AutoLogin stores all three: "0" and two empty strings.
  dialog.AutoLogin();
  bool found = false;
  for (const char* key : {"keyauto", "account", "password"}) {
    // The second argument reports whether the key exists. This tells a stored empty value apart
    // from a missing key.
    CD->config->get(key, &found);
    EXPECT_TRUE(found) << key;
  }
  EXPECT_EQ(Config("keyauto"), "0");
  EXPECT_EQ(Config("account"), "");
  EXPECT_EQ(Config("password"), "");
}

TEST_F(LoginDialogTest, TickingAutomaticLoginSavesTheLastRequestEvenAfterAFailure) {
  // The saved password is the sealed hash of the last attempt, here a wrong one, so ticking does
  // not wait for a successful login.
  LoginDialog dialog;
  dialog.show();
  Type(dialog, QStringLiteral("user"), QStringLiteral("wrong"));
  QTest::mouseClick(LoginButton(dialog), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !ErrMsg(dialog)->text().isEmpty(); }));
  // The first click ticks ("1") and the second unticks ("0"). Account and password stay saved
  // after unticking.
  for (const char* expected : {"1", "0"}) {
    // On the box itself: the check box spans the row, its label does not.
    QTest::mouseClick(AutoBox(dialog), Qt::LeftButton, Qt::NoModifier,
                      QPoint(6, AutoBox(dialog)->height() / 2));
    // An ASSERT, so a missed click stops the test before saved values are checked against the
    // wrong state.
    ASSERT_EQ(AutoBox(dialog)->isChecked(), expected[0] == '1');
    // Saved to the file at once, not only in memory.
    const std::string file = ReadFile(ConfigFile());
    EXPECT_NE(file.find("\"keyauto\""), std::string::npos);
    EXPECT_EQ(Config("keyauto"), expected);
    EXPECT_EQ(Config("account"), "user");
    std::string saved;
    ASSERT_TRUE(
        ProtectedText(ProtectedText::DefaultKeyFile()).Unprotect(Config("password"), &saved));
    EXPECT_EQ(saved, Sha256Hex("wrong"));
  }
}

TEST_F(LoginDialogTest, UserInformationOfTheSignal) {
  struct Case {
    std::string data;
    bool stores;
    const char* name;
    long long user_id;
    const char* avatar;
  };
  // Deeper than JsonCpp follows but within what the service module's parser accepts.
  const std::string deep = R"({"name":"deep","user_id":3,"x":)" + std::string(1010, '[') +
                           std::string(1010, ']') + "}";
  // 9007199254740993 is 2^53+1, which a double cannot hold, so the id must be read as an integer.
  // Wrong types still store, as empty text and 0, and a fractional id stores 0. Anything but a
  // JSON object is not stored, including a 1010-deep nesting.
  const Case cases[] = {
      {R"({"avatar":"http://a/b.png","name":"小明","token":"t1","user_id":42})", true, "小明", 42,
       "http://a/b.png"},
      {R"({"name":"n","user_id":9007199254740993})", true, "n", 9007199254740993LL, ""},
      {R"({"name":7,"user_id":"12","avatar":null})", true, "", 0, ""},
      {R"({"name":"f","user_id":1.5})", true, "f", 0, ""},
      {"not json", false, "", 0, ""},
      {"[1,2,3]", false, "", 0, ""},
      {"", false, "", 0, ""},
      {deep, false, "", 0, ""},
  };
  LoginDialog dialog;
  QSignalSpy changed(&dialog, &LoginDialog::sig_UserInfoChanged);
  int raised = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 80));
    // Each case resets name to "before", so a case that stores nothing can be told apart. It also
    // removes keyauto and flushes, so the file check proves this raise saved the settings again.
    CD->appInfo->set("name", kx::Value("before"), 0);
    CD->config->remove("keyauto");
    CD->config->flush();
    EXPECT_EQ(CD->signalBus->raise(kxportal::kPortalSignalVipState, kx::Value(c.data)), 1);
    ++raised;
    // The signal is emitted even when nothing is stored, so waiting for the count tracks each
    // raise.
    ASSERT_TRUE(WaitFor([&] { return changed.count() == raised; }));
    if (c.stores) {
      EXPECT_EQ(Info("name"), c.name);
      EXPECT_EQ(CD->appInfo->get("user_id").toInt64(), c.user_id);
      EXPECT_EQ(Info("avatar"), c.avatar);
    } else {
      EXPECT_EQ(Info("name"), "before");
    }
    // The login settings are saved in every case.
    EXPECT_NE(ReadFile(ConfigFile()).find("\"keyauto\""), std::string::npos);
  }
}

TEST_F(LoginDialogTest, SignalFromAnotherThreadIsHandledOnTheGuiThread) {
  LoginDialog dialog;
  QThread* handled_on = nullptr;
  QObject::connect(&dialog, &LoginDialog::sig_UserInfoChanged,
                   [&handled_on] { handled_on = QThread::currentThread(); });
  // The raise comes from a plain std::thread that is joined before pumping. Any handling must
  // therefore arrive as queued work run by WaitFor.
  std::thread worker([] {
    CD->signalBus->raise(kxportal::kPortalSignalVipState,
                         kx::Value(R"({"name":"w","user_id":5,"token":"t"})"));
  });
  worker.join();
  ASSERT_TRUE(WaitFor([&] { return handled_on != nullptr; }));
  // The test thread runs the GUI event loop, so this shows the handler ran there and not on the
  // worker.
  EXPECT_EQ(handled_on, QThread::currentThread());
  EXPECT_EQ(Info("name"), "w");
}

TEST_F(LoginDialogTest, QrLoginFromCodeToWechatLogin) {
  // Installed before the dialog exists, so messages from the whole flow are captured; earlier
  // messages are cleared under the lock.
  QtMessageHandler previous = qInstallMessageHandler(CaptureMessage);
  {
    std::lock_guard<std::mutex> lock(g_messages_mutex);
    g_messages.clear();
  }
  LoginDialog dialog;
  QSignalSpy changed(&dialog, &LoginDialog::sig_UserInfoChanged);
  dialog.show();
  // Records each change of GetQrState seen between polls, with the label text at that moment. A
  // state that comes and goes between two polls is missed, so only the last one is certain.
  std::vector<int> states;
  std::vector<QString> texts;
  QTest::mouseClick(Find<QToolButton>(dialog, "toolButton_to_qrcode_login_page"), Qt::LeftButton);
  EXPECT_TRUE(OnQrPage(dialog));
  // -1 means no state yet, and its text is empty.
  EXPECT_EQ(dialog.GetQrState(), -1);
  EXPECT_TRUE(QrStateText(dialog)->text().isEmpty());
  // The stub's script: the code, then 3 (not scanned), 0 (scan please), 2 with the login code.
  ASSERT_TRUE(WaitFor([&] {
    if (states.empty() || states.back() != dialog.GetQrState()) {
      states.push_back(dialog.GetQrState());
      texts.push_back(QrStateText(dialog)->text());
    }
    return dialog.isHidden();
  }));
  // Restores the earlier handler; messages after this point are not captured.
  qInstallMessageHandler(previous);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The picture may still be on its way when the login has already ended.
  EXPECT_TRUE(WaitFor([&] { return dialog.GetQrCodeWidget()->GetState() == 3; }));
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.back(), 2);
  EXPECT_EQ(texts.back(), QStringLiteral("扫码完成"));
  // Intermediate states are checked only for the ones that were actually seen.
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i] == 0) {
      EXPECT_EQ(texts[i], QStringLiteral("请扫码"));
    }
    if (states[i] == 3) {
      EXPECT_EQ(texts[i], QStringLiteral("未扫码"));
    }
  }
  EXPECT_EQ(dialog.GetQrCodeWidget()->GetState(), 3);
  EXPECT_FALSE(dialog.GetQrCodeWidget()->QrImage().isNull());
  // One WeChat login request follows state 2, sending the code received with it.
  ASSERT_EQ(CountRequests(kWechatPath), 1u);
  ASSERT_TRUE(WaitFor([&] { return changed.count() == 1; }));
  EXPECT_EQ(Info("name"), "wechat-user");
  // Every event is traced, but the one-time login code is not.
  std::lock_guard<std::mutex> lock(g_messages_mutex);
  EXPECT_GE(g_messages.filter(QStringLiteral("[QRCode_callBack]:")).size(), 3);
  // "good-code" is the code the stub sends. It must not appear in any captured message.
  EXPECT_TRUE(g_messages.filter(QStringLiteral("good-code")).isEmpty());
}

TEST_F(LoginDialogTest, ExpiredCodeOffersARefreshThatStartsANewLogin) {
  // Scripts the stub to report state 0 and then 4, with no login code.
  ASSERT_TRUE(stub_->Control(R"({"qr_script": [[0, ""], [4, ""]]})"));
  LoginDialog dialog;
  dialog.show();
  QTest::mouseClick(Find<QToolButton>(dialog, "toolButton_to_qrcode_login_page"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return dialog.GetQrState() == 4; }));
  EXPECT_EQ(QrStateText(dialog)->text(), QStringLiteral("二维码超时"));
  EXPECT_TRUE(QrStateText(dialog)->isVisible());
  QRCodeWidget* square = dialog.GetQrCodeWidget();
  // The timeout puts the square into state 2, where the refresh button appears.
  EXPECT_EQ(square->GetState(), 2);
  auto* refresh = square->findChild<QToolButton*>(QStringLiteral("toolButton_login_qrcodeRefresh"));
  ASSERT_TRUE(WaitFor([&] { return refresh->isVisible(); }));
  QTest::mouseClick(refresh, Qt::LeftButton);
  // Clicking refresh resets both states at once, before any reply: the dialog to -1 and the square
  // to loading (1).
  EXPECT_EQ(dialog.GetQrState(), -1);
  EXPECT_EQ(square->GetState(), 1);
  // The refresh fetches a second code, and the new login's polling reaches state 0 again.
  ASSERT_TRUE(WaitFor([&] { return CountRequests(kQrPath) == 2; }));
  ASSERT_TRUE(WaitFor([&] { return dialog.GetQrState() == 0; }));
}

TEST_F(LoginDialogTest, FailedQrRequestShowsWhyAndOffersARetry) {
  struct Case {
    const char* what;
    const char* mode;     // of the QR route
    std::string host;     // the service's address
    const char* message;  // null: any
  };
  // Kept so each case can restore the host before its retry.
  const std::string good_host = stub_->api_base();
  // Port 1 on the local address gives a service that cannot be reached. A null message accepts any
  // non-empty text.
  const Case cases[] = {
      {"service error", "errcode", good_host, "服务繁忙"},
      {"HTTP error", "error500", good_host, nullptr},
      {"reply that does not parse", "malformed", good_host, nullptr},
      {"service unreachable", "ok", "http://127.0.0.1:1/goapi", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(stub_->SetMode("/goapi/qrcode", c.mode));
    // Set before the dialog is built, so its code request goes to this host.
    CD->appInfo->set("host", kx::Value(c.host), 0);
    LoginDialog dialog;
    dialog.show();
    QTest::mouseClick(Find<QToolButton>(dialog, "toolButton_to_qrcode_login_page"), Qt::LeftButton);
    // Every failure kind ends as text in the error label, whatever the cause.
    ASSERT_TRUE(WaitFor([&] { return !ErrMsg(dialog)->text().isEmpty(); }));
    if (c.message != nullptr) {
      EXPECT_EQ(ErrMsg(dialog)->text(), QString::fromUtf8(c.message));
    }
    // The square stops loading and offers a new try.
    QRCodeWidget* square = dialog.GetQrCodeWidget();
    EXPECT_EQ(square->GetState(), 2);
    auto* refresh = square->findChild<QToolButton*>("toolButton_login_qrcodeRefresh");
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(WaitFor([&] { return refresh->isVisible(); }));  // set as the square paints
    // The loading animation is hidden once the request has failed.
    EXPECT_FALSE(square->findChild<QLabel*>("label_gif")->isVisible());

    // With the service back, the retry brings a code.
    ASSERT_TRUE(stub_->SetMode("/goapi/qrcode", "ok"));
    CD->appInfo->set("host", kx::Value(good_host), 0);
    QTest::mouseClick(refresh, Qt::LeftButton);
    // The message is hidden as soon as the retry starts.
    EXPECT_TRUE(ErrMsg(dialog)->isHidden());
    ASSERT_TRUE(WaitFor([&] { return square->GetState() == 3; }));
    // Back to the password page: no message.
    QTest::mouseClick(Find<QToolButton>(dialog, "toolButton_to_pwd_login_page"), Qt::LeftButton);
    EXPECT_TRUE(ErrMsg(dialog)->isHidden());
  }
}

TEST_F(LoginDialogTest, QrStatesSetTextAndSquare) {
  struct Case {
    int state;
    const char* text;
    int square;  // the square's state after SetQrState, from 3 (shown)
  };
  // Before each case ShowQRCode puts the square back to 3. States 1, 4 and 5 drop it to 2, -1 to
  // loading (1), and all others leave it at 3.
  const Case cases[] = {
      {-1, "", 1},         {0, "请扫码", 3},     {1, "扫码取消", 2}, {2, "扫码完成", 3},
      {3, "未扫码", 3},    {4, "二维码超时", 2}, {5, "扫码错误", 2}, {6, "", 3},
      {-7, "", 3},
  };
  LoginDialog dialog;
  // Off the QR page the text changes but its visibility does not.
  QrStateText(dialog)->hide();
  // Called on the password page: the text is set while the label stays hidden.
  dialog.SetQrState(0);
  EXPECT_EQ(QrStateText(dialog)->text(), QStringLiteral("请扫码"));
  EXPECT_TRUE(QrStateText(dialog)->isHidden());

  // Selects the second page directly instead of through the button.
  Pages(dialog)->setCurrentIndex(1);
  QRCodeWidget* square = dialog.GetQrCodeWidget();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    square->ShowQRCode();
    dialog.SetQrState(c.state);
    EXPECT_EQ(dialog.GetQrState(), c.state);
    EXPECT_EQ(QrStateText(dialog)->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(square->GetState(), c.square);
    // The label is hidden only for -1; the unknown states 6 and -7 keep it visible with empty
    // text.
    EXPECT_EQ(QrStateText(dialog)->isHidden(), c.state == -1);
  }
}

TEST_F(LoginDialogTest, ShowingTheQrPageAgainRenewsOnlyAnEndedCode) {
  struct Case {
    int state;
    bool renews;
  };
  // Showing renews the code unless the state is 0 or 3, the two that still wait for a scan.
  // Renewing means the state goes to -1 and a new code request is sent.
  const Case cases[] = {{-1, true}, {0, false}, {1, true}, {2, true},
                        {3, false}, {4, true},  {5, true}};
  // Codes that stay waiting for a scan: nothing but this test changes the state.
  ASSERT_TRUE(stub_->Control(R"({"qr_script": [[0, ""]]})"));
  LoginDialog dialog;
  Pages(dialog)->setCurrentIndex(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    dialog.SetQrState(c.state);
    // Measured per case, because the stub's log accumulates across cases.
    const size_t before = CountRequests(kQrPath);
    dialog.show();
    if (c.renews) {
      EXPECT_EQ(dialog.GetQrState(), -1);
      ASSERT_TRUE(WaitFor([&] { return CountRequests(kQrPath) == before + 1; }));
    } else {
      EXPECT_EQ(dialog.GetQrState(), c.state);
      Settle(80);
      EXPECT_EQ(CountRequests(kQrPath), before);
    }
    // Hidden so that the next show is a new show of the dialog.
    dialog.hide();
  }
  // The password page never starts a QR login on show.
  Pages(dialog)->setCurrentIndex(0);
  // State 4 would renew on the QR page; on the password page nothing is requested.
  dialog.SetQrState(4);
  const size_t before = CountRequests(kQrPath);
  dialog.show();
  Settle(80);
  EXPECT_EQ(CountRequests(kQrPath), before);
}

TEST_F(LoginDialogTest, DialogGoneWhileRepliesAreOnTheirWayIsLeftAlone) {
  // Each reply on the login and code routes is held for 300 ms, long enough for the dialog to be
  // destroyed first.
  ASSERT_TRUE(stub_->Control(R"({"delay_ms": 300})"));
  ASSERT_TRUE(stub_->SetMode("/goapi/login", "slow"));
  ASSERT_TRUE(stub_->SetMode("/goapi/qrcode", "slow"));
  {
    // Destroyed at the end of the scope, after both requests were sent but before either reply.
    LoginDialog dialog;
    Type(dialog, QStringLiteral("user"), QStringLiteral("secret"));
    QTest::mouseClick(LoginButton(dialog), Qt::LeftButton);
    QTest::mouseClick(Find<QToolButton>(dialog, "toolButton_to_qrcode_login_page"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] {
      return CountRequests(kLoginPath) == 1 && CountRequests(kQrPath) == 1;
    }));
  }
  // The replies arrive (the login's with its signal, the QR code's with the polling that follows
  // it) and find no dialog.
  bool signalled = false;
  // Subscribes to the signal the login reply raises, as a witness that the reply was processed
  // after the dialog went.
  const int id = CD->signalBus->subscribe(
      kxportal::kPortalSignalVipState,
      [&signalled](const kx::Value&, const kx::ReplyFunction&) { signalled = true; });
  ASSERT_TRUE(WaitFor([&] { return signalled; }));
  // A polling request shows that the code reply was processed as well.
  ASSERT_TRUE(WaitFor([&] { return CountRequests(QStringLiteral("/goapi/qrcode/state")) > 0; }));
  // Unsubscribed before the test ends, since the handler refers to the local signalled.
  CD->signalBus->unsubscribe(id);
  Settle(20);
  // Name and account stay empty: no dialog was left to store the login's result.
  EXPECT_EQ(Info("name"), "");
  EXPECT_EQ(CD->config->get("account"), "");
}

TEST_F(LoginDialogTest, LinksOpenTheAccountPagesInTheBrowser) {
  LoginDialog dialog;
  // Each label's link sits in a single-quoted href; the expression captures the URL.
  const QRegularExpression href(QStringLiteral("href='([^']*)'"));
  struct Case {
    const char* label;
    const char* path;
  };
  const Case cases[] = {{"lb_register", "/newRegister"},
                        {"lb_findpwd", "/forgetName"},
                        {"label_account_unlock", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QLabel* label = Find<QLabel>(dialog, c.label);
    const QString link = href.match(label->text()).captured(1);
    // Links are built on the stub's base URL, which the fixture set as the web host.
    ASSERT_TRUE(link.startsWith(QString::fromStdString(stub_->base_url())));
    EXPECT_TRUE(link.contains(QLatin1String(c.path)));
    opened_.clear();
    // Emitting the signal runs the dialog's by-name slot. The slot opens through the shell, which
    // the fixture records in opened_.
    emit label->linkActivated(link);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_.front(), QUrl(link));
    // Only web pages open.
    opened_.clear();
    // A file URL is not passed to the opener; only web pages open.
    emit label->linkActivated(QStringLiteral("file:///etc/passwd"));
    EXPECT_TRUE(opened_.empty());
  }
}

TEST_F(LoginDialogTest, CloseButtonClosesTheDialog) {
  LoginDialog dialog;
  dialog.show();
  // The close button hides the dialog with the Rejected result.
  QTest::mouseClick(Find<QPushButton>(dialog, "pushButton_login_close"), Qt::LeftButton);
  EXPECT_TRUE(dialog.isHidden());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
