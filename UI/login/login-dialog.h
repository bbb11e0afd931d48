// LoginDialog: logs the user in to the maker's account service, with an account and password or
// by a WeChat QR scan, through the service module; logs in automatically 2000 ms after it is
// built when the saved settings ask for it; and stores the account information that the service
// module announces with the bridge signal "vipstate_sig" in the application information
// ("avatar", "name", "token", "user_id"), emitting sig_UserInfoChanged afterwards.
//
// The main window builds one at start and keeps it; it runs modally only when the user asks to
// log in, but it listens and logs in automatically whether or not it is ever shown.
//
// Owns its form and its signal-bus subscription (ended in the destructor). GUI thread only: the
// service module's replies and the signal handler are brought to the GUI thread before they touch
// the dialog, and none reaches a dialog that is gone. The password never travels or rests in the
// clear: the field's text is hashed (kx::StringUtil::transformPassword) before it is sent, and the
// hash is kept in the configuration only in protected form (UI/login/protected-text.h).
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>

#include "UI/frame/life-guard.h"
#include "UI/login/base-data.h"
#include "platform/kx/value.h"

class QKeyEvent;
class QShowEvent;
class QRCodeWidget;

class LoginDialog : public QDialog, public xo::BaseData {
  Q_OBJECT

 public:
  explicit LoginDialog(QWidget* parent = nullptr);
  ~LoginDialog() override;
  LoginDialog(const LoginDialog&) = delete;
  LoginDialog& operator=(const LoginDialog&) = delete;

  // True while the application information holds an account of a login ("token" not empty or
  // "user_id" not 0). The main window chooses between the user centre and this dialog by it.
  static bool IsLoggedIn();

  // Sends one account login; password is the form that travels (already transformed).
  void Login(const QString& account, const QString& password);
  // The replies of the account and the WeChat-code logins.
  void HandleLoginResult(const kx::Value& reply);
  // label_errmsg shows msg and is visible exactly when msg is not empty.
  void ShowErrorMsg(const QString& msg);
  // One event of the QR login ("net" or "scan").
  void QRCode_callBack(const kx::Value& event);

  void LoadLoginSettings();
  void SaveLoginSettings();
  // Stores the "vipstate_sig" data (JSON text) in the application information.
  void SaveUserInfo(const kx::Value& info);

  int GetQrState() const { return qr_state_; }
  QRCodeWidget* GetQrCodeWidget() const;

 Q_SIGNALS:
  // After every "vipstate_sig" this dialog handled: the user information is stored.
  void sig_UserInfoChanged();

 public Q_SLOTS:
  void on_pushButton_login_clicked();
  void SetQrState(int state);
  void AutoLogin();

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private Q_SLOTS:
  void on_toolButton_to_qrcode_login_page_clicked();
  void on_toolButton_to_pwd_login_page_clicked();
  void on_pushButton_login_close_clicked();
  void on_label_account_unlock_linkActivated(QString link);
  void on_lb_register_linkActivated(QString link);
  void on_lb_findpwd_linkActivated(QString link);
  void on_checkBox_autologin_clicked();

 private:
  struct Form;
  // Brings the service module's replies and the signal handler to the dialog on the GUI thread.
  using Guard = LifeGuard<LoginDialog>;

  void InitWidgets();
  void StartQrLogin();
  bool QrPageIsCurrent() const;

  std::unique_ptr<Form> ui_;
  int subscription_id_ = -1;
  QString account_;
  QString password_;  // as sent: the transformed form, never the typed text
  bool auto_login_ = false;
  int qr_state_ = -1;
  std::shared_ptr<Guard> guard_;
};
