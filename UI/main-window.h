// MainWindow: the host program's one main window. It shows the PC's device name and LAN address,
// whether a mobile client is connected and under which name, the monitor-layout thumbnail (redrawn
// every 3 s while a client is connected), a hover panel with the mobile app's download codes, the
// account area of the title bar, the title menu (help, version, about) and the row of buttons that
// promote the maker's other programs.
//
// The application object (XESApp) creates it once, calls ClientConnected/ClientDisconnected and,
// by name, GetAppPublicList, and deletes it. The window reaches the application object only as
// QCoreApplication::instance() cast to XESApp (device name, address, CloseClient, CloseProgram when
// the window is closed by any route, and the two calls of the thumbnail pass); under any other
// application object those calls are skipped.
//
// Owns its form, the hover panel (deleted first by the destructor), and through the Qt parent
// link the login dialog, the about dialog, the app catalogue and the first-run bubble. The title
// menu is one per process and has no parent. GUI thread only: the replies of the service module
// and the avatar download reach the window by queued calls, and none reaches a window that is gone.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>
#include <memory>
#include <vector>

#include "UI/main-window-screen-image.h"
#include "platform/kx/value.h"

class AboutUsDialog;
class FirstTooltipsForm;
class FloatDownloadCodeDialog;
class LoginDialog;
class PromoteButton;
class QCloseEvent;
class QEvent;
class QMenu;
class QMoveEvent;
class QTimerEvent;
class XoToolsDialog;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The title menu (help, version, about), one for the whole process; made on the first call.
  QMenu* GetTitleMenu();

  // One pass of the thumbnail: enumerate the displays, tell the application object about a
  // changed virtual-monitor size and the primary display's size, draw, save and show the picture.
  void UpdateScreenImage();
  // Shows the picture at path in the thumbnail label; an empty path shows the default picture.
  void SetScreenImage(const QString& path);
  // Brings the account area up to date with the application information.
  void RefreshUserInfo();
  // The first-run bubble under the menu button, while the first-use flag is set.
  void ShowFirstTooltips();
  // Says in place of "no device connected" that no driver host serves the virtual monitor (its
  // supervisor gave up on it), or takes that back.
  void ShowDriverHostFailed(bool failed);

  // State for the owner and for tests.
  int connected_count() const { return connected_count_; }
  bool first_open() const { return first_open_; }
  bool screen_timer_running() const { return screen_timer_id_ != 0; }
  QSize virtual_screen_size() const { return virtual_screen_size_; }
  FirstTooltipsForm* first_tooltips() const { return first_tooltips_; }
  FloatDownloadCodeDialog* float_download_dialog() const { return float_download_dialog_; }
  LoginDialog* login_dialog() const { return login_dialog_; }
  XoToolsDialog* tools_dialog() const;
  AboutUsDialog* about_dialog() const;
  const QList<PromoteButton*>& promote_buttons() const { return promote_buttons_; }

 public Q_SLOTS:
  void ClientConnected(QString client_name);
  // How many devices wait while a session is open, with 拒绝全部 for them, and what they get when
  // it ends: asked about (`asked`), or the one that waited longest let in; 0 hides both.
  void SetWaitingDevices(int count, bool asked);
  // How many hellos were turned away because every waiting place was taken; 0 hides the line.
  void SetTurnedAway(uint64_t count);
  // Why the host let the last phone go or turned it away at its hello; empty hides it. The next
  // session hides it too.
  void ShowDeviceEnd(const QString& text);
  void ClientDisconnected();
  // Creates the app catalogue (once) and asks it for the list.
  void GetAppPublicList();
  // Despite the name, a local file or resource path of the picture to show.
  void ShowAvatar(QString avatar_url);
  void CloseHelpFresh();
  void OpenPromoteApp(int app_id);
  void UpdatePromoteAppBtns();

 protected:
  bool eventFilter(QObject* object, QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  // Every close of the window ends the program through the application object.
  void closeEvent(QCloseEvent* event) override;

 private Q_SLOTS:
  void on_pushButton_disconnected_clicked();
  void on_pushButton_refuse_waiting_clicked();
  void on_pushButton_close_clicked();
  void on_pushButton_min_clicked();
  void on_pushButton_menu_clicked();
  void on_pushButton_setting_clicked();
  void on_pushButton_user_login_clicked();
  void on_action_show_help_triggered();
  void on_action_show_version_update_triggered();
  void on_action_show_about_us_triggered();
  void on_pushButton_user_avatar_clicked();
  void on_pushButton_user_name_clicked();
  void on_pushButton_network_judge_clicked();
  void on_pushButton_open_system_setting_clicked();
  void on_pushButton_promote_more_clicked();

 private:
  struct Form;

  void InitWindow();
  void OnFirstTooltipsTimer();
  // The web configuration: the mobile app's download links for the hover panel.
  void OnWebConfigs(const kx::Value& reply);
  // The account buttons: the user centre while logged in, else the login dialog.
  void OpenAccount();

  std::unique_ptr<Form> ui_;
  LoginDialog* login_dialog_ = nullptr;
  FirstTooltipsForm* first_tooltips_ = nullptr;
  bool first_open_ = true;
  int connected_count_ = 0;
  FloatDownloadCodeDialog* float_download_dialog_ = nullptr;
  QPointer<XoToolsDialog> tools_dialog_;
  QPointer<AboutUsDialog> about_dialog_;
  QList<PromoteButton*> promote_buttons_;
  int screen_timer_id_ = 0;
  bool screen_timer_started_ = false;
  QSize virtual_screen_size_;
  // The thumbnail file this window saved, removed with the window: nothing is left behind in the
  // runtime folder once the program has ended.
  QString saved_thumbnail_;
  // What saved_thumbnail_ shows: the timer redraws only when the layout or the scale changed.
  std::vector<MonitorRect> shown_monitors_;
  double shown_scale_ = 0;
};
