// XoToolsItemWidget: one row of the app catalogue. It shows a program of the catalogue (logo,
// name, description), its home-page tick "展示在首页" and one main button whose text is the
// row's state: "下载", "正在下载", "安装", "正在安装" or "打开". A pop-up panel repeats the
// main action and opens the program's web page. Whether the program is installed comes from its
// uninstall entry in the registry ("DisplayVersion"); the downloaded installer lies in a fixed
// folder (the parent of the log folder); the download progress is drawn behind the row.
//
// Owns its form, its pop-up panel (a separate tool window) and the latest download and install
// threads (deleted with the row; a running one is stopped and waited for first). GUI thread only;
// the threads and the logo task report by queued invocation of the slots by name.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "UI/catalog/catalog-meta-types.h"

class AppDowloadThread;
class AppInstallThread;
class QTimer;
class QEvent;
class QListWidgetItem;
class QPaintEvent;

class XoToolsItemWidget final : public QWidget {
  Q_OBJECT

 public:
  // The main button's texts, one per state.
  static const QString& TextDownload();    // "下载"
  static const QString& TextDownloading(); // "正在下载"
  static const QString& TextInstall();     // "安装"
  static const QString& TextInstalling();  // "正在安装"
  static const QString& TextOpen();        // "打开"

  explicit XoToolsItemWidget(QWidget* parent = nullptr);
  ~XoToolsItemWidget() override;
  XoToolsItemWidget(const XoToolsItemWidget&) = delete;
  XoToolsItemWidget& operator=(const XoToolsItemWidget&) = delete;

  // The list item that holds the row (not owned; the list keeps it).
  void SetListItem(QListWidgetItem* item) { list_item_ = item; }
  QListWidgetItem* ListItem() const { return list_item_; }

  // Takes one app entry of the list: fields, texts, state, and the logo download.
  void SetData(const Json::Value& entry);
  // Sets the tick without a signal.
  void SetSelected(bool selected);
  bool IsSelected() const;
  // True while the main button reads "打开".
  bool IsInstalled() const;
  // The state from the registry and the installer file.
  void RefreshState();

  int id() const { return id_; }
  int order_num() const { return order_num_; }
  QString app_cname() const { return app_cname_; }
  QString app_name() const { return app_name_; }
  QString brief() const { return brief_; }
  QString download_url() const { return download_url_; }
  QString reg_url() const { return reg_url_; }
  QString web_url() const { return web_url_; }
  QString icon_url() const { return icon_url_; }
  QImage logo() const { return logo_; }
  // Percent shown by the bar (0: none), or kProgressUnknown while the size is not known.
  int progress() const { return progress_; }
  // The main button's current text.
  QString MainButtonText() const;

  // Whether app_name can take part in file names and the launch command: not empty, not "." or
  // "..", without '/', '\' or ':'.
  static bool IsPlainFileName(const QString& name);
  // "<parent of the log folder>/<app_name>_.exe", or empty when app_name is not plain.
  QString InstallerPath() const;
  // InstallerPath() + ".xotmp" (empty likewise).
  QString DownloadFilePath() const;
  // The launch program for an install location: backslashes become '/', one '/' joins it to
  // "<app_name>.exe".
  static QString LaunchProgram(const QString& location, const QString& app_name);

  // The latest workers (null before the first, and after they are gone).
  AppDowloadThread* DownloadThread() const;
  AppInstallThread* InstallThread() const;
  // The pop-up panel (a separate window).
  QWidget* MorePanel() const;

 Q_SIGNALS:
  void sig_ChangeSelected(bool type);
  void sig_ShowTooltips(QString msg);

 public Q_SLOTS:
  void on_radioButton_show_outside_clicked(bool checked);
  void on_pushButton_install_open_clicked();
  void on_pushButton_show_more_clicked();
  void on_pushButton_more_install_open_clicked();
  void on_pushButton_more_website_clicked();
  void OnDownloadProgress(int p);
  void OnDownloadCompleted(QString path);
  void OnDownloadError();
  void OnInstallCompleted();
  // The logo decoded by the logo task; an empty image changes nothing.
  void OnUpdateAppIcon(QImage image);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Form;
  struct LogoSink;

  void StartDownload();
  void StartInstall();
  void LaunchApp();
  void LoadAppIcon();
  void SetButtons(const QString& text, bool enabled);
  // Stops and waits for the workers; used when the row goes away.
  void StopWorkers();

  std::unique_ptr<Form> ui_;
  QListWidgetItem* list_item_ = nullptr;
  QPointer<AppDowloadThread> download_thread_;
  QPointer<AppInstallThread> install_thread_;
  int progress_ = 0;
  // While the size is not known a block sweeps across the row, moved on by this timer.
  QTimer* busy_timer_ = nullptr;
  QElapsedTimer busy_clock_;
  QString app_cname_;
  QString app_name_;
  QString brief_;
  QString download_url_;
  int id_ = 0;
  int order_num_ = 0;
  QString os_name_;
  QString reg_url_;
  QString web_url_;
  QString icon_url_;
  QImage logo_;
  // Lets a logo task that outlives the row drop its report (shared with the tasks).
  std::shared_ptr<LogoSink> logo_sink_;
};
