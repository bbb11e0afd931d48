/*
 * One catalogue row. SetData takes an app entry, shows the name, the elided description and a logo
 * fetched on the thread pool, and derives the main button's state from the registry and the
 * installer file. The main button drives a chain of steps. StartDownload runs an AppDowloadThread
 * into a ".xotmp" file. The thread's progress and completion slots repaint the bar and rename the
 * file to the installer, and StartInstall then runs an AppInstallThread. OnInstallCompleted reads
 * the state again and removes the installer once the program reads as installed. The logo task
 * reaches the row only through the shared LogoSink, which the destructor clears under its mutex
 * before it stops and awaits the workers.
 */
#include "UI/catalog/xo-tools-item-widget.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPen>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpacerItem>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <mutex>
#include <string>

#include "UI/catalog/catalog-names.h"
#include "UI/catalog/installer-threads.h"
#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "platform/kx/log.h"
#include "platform/kxnet/xo-client.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"

namespace {

// Value names read under the program's registry key (reg_url_). The presence of the first means
// "installed"; the second gives the folder to launch from.
const QString kDisplayVersion = QStringLiteral("DisplayVersion");
const QString kInstallLocation = QStringLiteral("InstallLocation");

// Gives the string at key, or an empty string when the key is missing or holds another type; a
// numeric "brief", for example, becomes "".
QString JsonText(const Json::Value& entry, const char* key) {
  const Json::Value& value = entry[key];
  return value.isString() ? QString::fromStdString(value.asString()) : QString();
}

// A whole number of the entry, also when it comes as text; 0 for anything else.
int JsonInt(const Json::Value& entry, const char* key) {
  // Example: 12 and "12" give 12, while "abc" gives 0 because QString::toInt fails. An object, an
  // array or null also gives 0.
  const Json::Value& value = entry[key];
  if (value.isInt()) return value.asInt();
  if (value.isString()) return QString::fromStdString(value.asString()).toInt();
  return 0;
}

// Write callback of the logo download. It appends size*count bytes to the QByteArray in user_data
// and reports all of them as taken. The chunk length is passed to append as an int.
size_t AppendToBuffer(const void* data, size_t size, size_t count,
                      Xo_Client::XoNet::DownCb* record) {
  auto* buffer = static_cast<QByteArray*>(record->user_data);
  const size_t bytes = size * count;
  buffer->append(static_cast<const char*>(data), static_cast<int>(bytes));
  return bytes;
}

}  // namespace

// The row as long as it lives; logo tasks on the pool report through it only while it is set.
struct XoToolsItemWidget::LogoSink {
  // The logo task holds this lock while it posts to the row, and the destructor holds it while it
  // clears row. A task therefore either posts before teardown starts or sees null.
  std::mutex mutex;
  XoToolsItemWidget* row = nullptr;  // guarded by mutex; cleared by the row's destructor
};

// The form as the designer lays it out (design size 840 x 128).
struct XoToolsItemWidget::Form {
  QHBoxLayout* horizontalLayout_3 = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QLabel* label_item_logo = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QLabel* label_item_name = nullptr;
  QLabel* label_item_describe = nullptr;
  QRadioButton* radioButton_show_outside = nullptr;
  QVBoxLayout* verticalLayout_4 = nullptr;
  QFrame* frame_btn_border = nullptr;
  QHBoxLayout* horizontalLayout_4 = nullptr;
  QPushButton* pushButton_install_open = nullptr;
  QPushButton* pushButton_show_more = nullptr;
  QWidget* widget_more_operate = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QPushButton* pushButton_more_install_open = nullptr;
  QPushButton* pushButton_more_website = nullptr;

  // Lays out the logo beside the name and description, then a stretch, the tick and the button
  // frame, with each column centred by spacers and 80 px between the groups. connectSlotsByName at
  // the end binds the on_<object>_<signal> slots to the object names set here, so renaming an
  // object silently unbinds its slot.
  void setupUi(QWidget* row) {
    row->setObjectName(QStringLiteral("XoToolsItemWidget"));
    row->resize(840, 128);
    horizontalLayout_3 = new QHBoxLayout(row);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setSpacing(80);
    horizontalLayout_3->setContentsMargins(20, 0, 15, 0);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(15);
    label_item_logo = new QLabel(row);
    label_item_logo->setObjectName(QStringLiteral("label_item_logo"));
    horizontalLayout->addWidget(label_item_logo);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    label_item_name = new QLabel(row);
    label_item_name->setObjectName(QStringLiteral("label_item_name"));
    // Name and description come from the web service's catalogue.
    label_item_name->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(label_item_name);
    label_item_describe = new QLabel(row);
    label_item_describe->setObjectName(QStringLiteral("label_item_describe"));
    label_item_describe->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(label_item_describe);
    horizontalLayout->addLayout(verticalLayout);
    verticalLayout_2->addLayout(horizontalLayout);
    verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_3->addLayout(verticalLayout_2);

    horizontalLayout_3->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    radioButton_show_outside = new QRadioButton(row);
    radioButton_show_outside->setObjectName(QStringLiteral("radioButton_show_outside"));
    horizontalLayout_3->addWidget(radioButton_show_outside);

    verticalLayout_4 = new QVBoxLayout();
    verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
    verticalLayout_4->setSpacing(0);
    verticalLayout_4->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    frame_btn_border = new QFrame(row);
    frame_btn_border->setObjectName(QStringLiteral("frame_btn_border"));
    frame_btn_border->setFrameShape(QFrame::StyledPanel);
    frame_btn_border->setFrameShadow(QFrame::Raised);
    horizontalLayout_4 = new QHBoxLayout(frame_btn_border);
    horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
    horizontalLayout_4->setSpacing(0);
    horizontalLayout_4->setContentsMargins(0, 0, 0, 0);
    pushButton_install_open = new QPushButton(frame_btn_border);
    pushButton_install_open->setObjectName(QStringLiteral("pushButton_install_open"));
    horizontalLayout_4->addWidget(pushButton_install_open);
    pushButton_show_more = new QPushButton(frame_btn_border);
    pushButton_show_more->setObjectName(QStringLiteral("pushButton_show_more"));
    horizontalLayout_4->addWidget(pushButton_show_more);
    verticalLayout_4->addWidget(frame_btn_border);
    verticalLayout_4->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_3->addLayout(verticalLayout_4);

    // The pop-up panel becomes a window of its own after setupUi; it is not part of the row's
    // layout.
    widget_more_operate = new QWidget(row);
    widget_more_operate->setObjectName(QStringLiteral("widget_more_operate"));
    verticalLayout_3 = new QVBoxLayout(widget_more_operate);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setContentsMargins(5, 0, 5, 0);
    verticalLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    pushButton_more_install_open = new QPushButton(widget_more_operate);
    pushButton_more_install_open->setObjectName(QStringLiteral("pushButton_more_install_open"));
    verticalLayout_3->addWidget(pushButton_more_install_open);
    pushButton_more_website = new QPushButton(widget_more_operate);
    pushButton_more_website->setObjectName(QStringLiteral("pushButton_more_website"));
    verticalLayout_3->addWidget(pushButton_more_website);
    verticalLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    retranslateUi(row);
    QMetaObject::connectSlotsByName(row);
  }

  // The main buttons get no text here; RefreshState sets it from the program's state. The "more"
  // button has no text.
  void retranslateUi(QWidget* row) {
    row->setWindowTitle(QCoreApplication::translate("XoToolsItemWidget", "Form"));
    label_item_name->setText(QCoreApplication::translate("XoToolsItemWidget", "name"));
    label_item_describe->setText(QCoreApplication::translate("XoToolsItemWidget", "describe"));
    radioButton_show_outside->setText(
        QCoreApplication::translate("XoToolsItemWidget", "展示在首页"));
    pushButton_more_website->setText(QCoreApplication::translate("XoToolsItemWidget", "详情"));
  }
};

// Each text is built once on first use. The row learns its state by comparing the main button's
// text with these, so changing one text changes which action a click takes.
const QString& XoToolsItemWidget::TextDownload() {
  static const QString text = QStringLiteral("下载");
  return text;
}
const QString& XoToolsItemWidget::TextDownloading() {
  static const QString text = QStringLiteral("正在下载");
  return text;
}
const QString& XoToolsItemWidget::TextInstall() {
  static const QString text = QStringLiteral("安装");
  return text;
}
const QString& XoToolsItemWidget::TextInstalling() {
  static const QString text = QStringLiteral("正在安装");
  return text;
}
const QString& XoToolsItemWidget::TextOpen() {
  static const QString text = QStringLiteral("打开");
  return text;
}

XoToolsItemWidget::XoToolsItemWidget(QWidget* parent)
    : QWidget(parent), ui_(new Form), logo_sink_(std::make_shared<LogoSink>()) {
  RegisterCatalogMetaTypes();
  logo_sink_->row = this;
  ui_->setupUi(this);
  // The row's white background comes from its style sheet; the progress bar is drawn over it.
  setAttribute(Qt::WA_StyledBackground, true);
  RunFrameSequence(this, "XoToolsItemWidget");
  // The description gets a fixed width of 270 design pixels, which is 405 px at scale 1.5. SetData
  // elides the brief to this width.
  const double s = ComputeDpiScale();
  ui_->label_item_describe->setFixedWidth(static_cast<int>(270 * s));
  // Tool plus frameless turns the panel into its own top-level window. The event filter installed
  // next hides it when it is deactivated or scrolled.
  ui_->widget_more_operate->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  ui_->widget_more_operate->installEventFilter(this);
  ui_->widget_more_operate->hide();
  ui_->pushButton_more_website->setToolTip(tr("跳转官网获取软件详情"));
  ui_->radioButton_show_outside->setText(tr("展示在首页"));
}

// The sink is cleared first, under its lock, so a logo task that finishes during teardown posts
// nothing to this row. Only then are the workers stopped.
XoToolsItemWidget::~XoToolsItemWidget() {
  {
    std::lock_guard<std::mutex> lock(logo_sink_->mutex);
    logo_sink_->row = nullptr;
  }
  StopWorkers();
}

void XoToolsItemWidget::StopWorkers() {
  // Each worker reports to this row until it has ended, so it is stopped and awaited here.
  if (download_thread_) {
    download_thread_->Stop();
    download_thread_->wait();
    // Deleting through the QPointer leaves it null, so DownloadThread() reports null afterwards.
    // wait() blocks the GUI thread until the worker's run returns.
    delete download_thread_.data();
  }
  if (install_thread_) {
    install_thread_->Stop();
    install_thread_->wait();
    delete install_thread_.data();
  }
}

AppDowloadThread* XoToolsItemWidget::DownloadThread() const { return download_thread_; }

AppInstallThread* XoToolsItemWidget::InstallThread() const { return install_thread_; }

QWidget* XoToolsItemWidget::MorePanel() const { return ui_->widget_more_operate; }

QString XoToolsItemWidget::MainButtonText() const { return ui_->pushButton_install_open->text(); }

// Example: "tool" passes, while "", "..", "a/b", "a\b", "C:x" and any name holding a NUL fail.
bool XoToolsItemWidget::IsPlainFileName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
         !name.contains(QLatin1Char(':')) && !name.contains(QChar(0));
}

// Example: with the log folder "C:/X/logs" and app_name "foo", cleanPath resolves ".." and the
// result is "C:/X/foo_.exe". The result is empty when the name is not plain, CD is null or the log
// folder is empty.
QString XoToolsItemWidget::InstallerPath() const {
  if (!IsPlainFileName(app_name_)) return QString();
  kx::Interface* const cd = CD;
  if (cd == nullptr) return QString();
  const QString log_dir = QString::fromUtf8(cd->logger->logDir().c_str());
  if (log_dir.isEmpty()) return QString();
  const QString folder = QDir::cleanPath(QDir(log_dir).absoluteFilePath(QStringLiteral("..")));
  return QStringLiteral("%1/%2_.exe").arg(folder, app_name_);
}

// Example: "C:/X/foo_.exe.xotmp". The download lands beside the installer and is renamed to it
// only on completion.
QString XoToolsItemWidget::DownloadFilePath() const {
  const QString installer = InstallerPath();
  return installer.isEmpty() ? QString() : QStringLiteral("%1.xotmp").arg(installer);
}

// Example: "D:\Apps\Foo" with "foo" gives "D:/Apps/Foo/foo.exe". "D:/Apps/Foo/" gets no second
// slash.
QString XoToolsItemWidget::LaunchProgram(const QString& location, const QString& app_name) {
  QString folder = location;
  folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return QStringLiteral("%1%2.exe").arg(folder, app_name);
}

// An entry that is not an object leaves the row unchanged. Missing or mistyped fields become "" or
// 0 through JsonText and JsonInt.
void XoToolsItemWidget::SetData(const Json::Value& entry) {
  if (!entry.isObject()) return;
  app_cname_ = JsonText(entry, "app_cname");
  app_name_ = JsonText(entry, "app_name");
  brief_ = JsonText(entry, "brief");
  download_url_ = JsonText(entry, "download_url");
  id_ = JsonInt(entry, "id");
  order_num_ = JsonInt(entry, "order_num");
  os_name_ = JsonText(entry, "os_name");
  reg_url_ = JsonText(entry, "reg_url");
  web_url_ = JsonText(entry, "web_url");
  icon_url_ = JsonText(entry, "icon_url");

  ui_->label_item_name->setText(app_cname_);
  QLabel* describe = ui_->label_item_describe;
  describe->setToolTip(brief_);
  // Polishing applies the style sheet's font before measuring. The brief is elided only when its
  // width exceeds the label's fixed width, and the tooltip still shows it whole.
  describe->ensurePolished();
  const QFontMetrics metrics(describe->font());
  const int width = describe->width();
  describe->setText(metrics.horizontalAdvance(brief_) <= width
                        ? brief_
                        : metrics.elidedText(brief_, Qt::ElideRight, width));
  // The state comes first; the logo arrives later through OnUpdateAppIcon, and only when an icon
  // URL was given.
  RefreshState();
  if (!icon_url_.isEmpty()) LoadAppIcon();
}

// Keeps the row's button and the panel's duplicate in step, in both text and enabled state.
void XoToolsItemWidget::SetButtons(const QString& text, bool enabled) {
  ui_->pushButton_install_open->setText(text);
  ui_->pushButton_more_install_open->setText(text);
  ui_->pushButton_install_open->setEnabled(enabled);
  ui_->pushButton_more_install_open->setEnabled(enabled);
}

// The registry wins: DisplayVersion under reg_url_ gives "打开". Otherwise an existing installer
// file gives "安装", and anything else gives "下载". Only the texts change, so callers that disabled
// the buttons must enable them again themselves.
void XoToolsItemWidget::RefreshState() {
  QString text;
  if (registry::HasValue(reg_url_, kDisplayVersion)) {
    text = TextOpen();
  } else {
    const QString installer = InstallerPath();
    text = !installer.isEmpty() && QFile::exists(installer) ? TextInstall() : TextDownload();
  }
  ui_->pushButton_install_open->setText(text);
  ui_->pushButton_more_install_open->setText(text);
}

void XoToolsItemWidget::SetSelected(bool selected) {
  // setChecked emits toggled but not clicked, so sig_ChangeSelected, which is sent only from the
  // click slot, stays quiet.
  ui_->radioButton_show_outside->setChecked(selected);
  update();
}

bool XoToolsItemWidget::IsSelected() const { return ui_->radioButton_show_outside->isChecked(); }

bool XoToolsItemWidget::IsInstalled() const { return MainButtonText() == TextOpen(); }

void XoToolsItemWidget::on_radioButton_show_outside_clicked(bool checked) {
  // Sent only on a user click; the catalogue decides what the new tick means for its selection.
  emit sig_ChangeSelected(checked);
  update();
}

void XoToolsItemWidget::on_pushButton_install_open_clicked() {
  // A name that is not a plain file name would steer the installer's path or the launch.
  if (!IsPlainFileName(app_name_)) return;
  // The text is the state. "正在下载" and "正在安装" match no branch, and the buttons are disabled during
  // those steps anyway.
  const QString text = MainButtonText();
  if (text == TextDownload()) {
    StartDownload();
  } else if (text == TextInstall()) {
    StartInstall();
  } else if (text == TextOpen()) {
    LaunchApp();
  }
}

void XoToolsItemWidget::on_pushButton_more_install_open_clicked() {
  on_pushButton_install_open_clicked();
}

void XoToolsItemWidget::StartDownload() {
  // An empty path means the installer path could not be formed, so nothing starts and the buttons
  // keep their state.
  const QString file = DownloadFilePath();
  if (file.isEmpty()) return;
  // The buttons are disabled before the worker starts, so a second click cannot start a second
  // download.
  SetButtons(TextDownloading(), false);
  if (QFile::exists(file)) QFile::remove(file);
  // A signature left from an earlier try must not pass for the new file's.
  QFile::remove(file + QStringLiteral(".sig"));
  // The previous worker has ended (its state led here); it goes before the next one comes.
  delete download_thread_.data();
  // The worker gets this row as the target of its progress, completion and error reports.
  auto* thread = new AppDowloadThread(this, download_url_, file);
  download_thread_ = thread;
  thread->start(QThread::InheritPriority);
}

// A negative p means the total size is unknown, and the row switches to the sweeping block. The
// timer is created once and ticks every 40 ms. On the first tick after a known percent arrives, it
// stops itself.
void XoToolsItemWidget::OnDownloadProgress(int p) {
  progress_ = p < 0 ? kProgressUnknown : p;
  if (progress_ == kProgressUnknown) {
    if (busy_timer_ == nullptr) {
      busy_timer_ = new QTimer(this);
      busy_timer_->setInterval(40);
      connect(busy_timer_, &QTimer::timeout, this, [this] {
        if (progress_ != kProgressUnknown) busy_timer_->stop();
        update();
      });
    }
    // The clock restarts only when the timer is idle, so repeated unknown-size reports do not make
    // the sweep jump back to the left.
    if (!busy_timer_->isActive()) {
      busy_clock_.start();
      busy_timer_->start();
    }
  }
  update();
}

// QFile::rename does not overwrite, so an installer already at the path stays and is installed
// instead. The signature moves only when the rename succeeds.
void XoToolsItemWidget::OnDownloadCompleted(QString path) {
  const QString installer = InstallerPath();
  if (!installer.isEmpty()) {
    // An installer already there is kept; its own signature stays with it.
    if (QFile::rename(path, installer)) {
      QFile::remove(installer + QStringLiteral(".sig"));
      QFile::rename(path + QStringLiteral(".sig"), installer + QStringLiteral(".sig"));
    }
    StartInstall();
  }
  // Clearing progress_ removes the bar and makes a still-running busy timer stop at its next tick.
  progress_ = 0;
  update();
}

// The bar is cleared, the text is taken from the registry and the files again, and both buttons
// are enabled, which RefreshState alone would not do.
void XoToolsItemWidget::OnDownloadError() {
  qDebug() << "[安装包下载失败]";
  progress_ = 0;
  RefreshState();
  ui_->pushButton_install_open->setEnabled(true);
  ui_->pushButton_more_install_open->setEnabled(true);
  update();
}

// Mirrors StartDownload. The buttons read "正在安装" and stay disabled until OnInstallCompleted, and
// the previous install worker is deleted first.
void XoToolsItemWidget::StartInstall() {
  const QString installer = InstallerPath();
  if (installer.isEmpty()) return;
  SetButtons(TextInstalling(), false);
  delete install_thread_.data();
  auto* thread = new AppInstallThread(this, installer);
  install_thread_ = thread;
  thread->start(QThread::InheritPriority);
}

// When the registry now reports the program installed, the installer and its signature are
// removed. Otherwise they stay, so the button reads "安装" for another try.
void XoToolsItemWidget::OnInstallCompleted() {
  RefreshState();
  ui_->pushButton_install_open->setEnabled(true);
  ui_->pushButton_more_install_open->setEnabled(true);
  const QString installer = InstallerPath();
  if (IsInstalled() && !installer.isEmpty() && QFile::exists(installer)) {
    QFile::remove(installer);
    QFile::remove(installer + QStringLiteral(".sig"));
  }
}

void XoToolsItemWidget::LaunchApp() {
  QString location;
  // A null key leaves the location empty, and the row then takes the failure path below.
  if (const std::unique_ptr<QSettings> key = registry::OpenKey(reg_url_)) {
    location = key->value(kInstallLocation).toString();
  }
  if (location.isEmpty()) {
    qDebug() << "获取软件安装路径失败";
    // The catalogue shows the notice. RefreshState may turn the button back to "安装" or "下载" when
    // the registry entry has gone.
    emit sig_ShowTooltips(tr("未检测到软件 %1 启动位置，请重新安装。").arg(app_cname_));
    RefreshState();
    return;
  }
  const QString program = LaunchProgram(location, app_name_);
  // The program alone, without a shell and without arguments.
  if (!QProcess::startDetached(program, QStringList())) {
    // A failed start is only logged, and the row's state stays "打开".
    qDebug() << "打开软件失败，需要手动打开:" << QStringLiteral("\"%1\"").arg(program);
  }
}

void XoToolsItemWidget::on_pushButton_more_website_clicked() {
  // Tolerant mode accepts loosely written URLs from the catalogue, such as ones with spaces.
  shell::OpenWebPage(QUrl(web_url_, QUrl::TolerantMode));
}

// A click toggles the panel. It is as wide as the button frame and 70 design pixels tall, which is
// 105 px at scale 1.5.
void XoToolsItemWidget::on_pushButton_show_more_clicked() {
  QWidget* panel = ui_->widget_more_operate;
  if (panel->isVisible()) {
    panel->hide();
    return;
  }
  const double s = ComputeDpiScale();
  QFrame* frame = ui_->frame_btn_border;
  panel->setFixedSize(frame->width(), static_cast<int>(70 * s));
  // The frame's geometry is relative to this row, so it is mapped to screen coordinates and the
  // panel sits directly below the frame.
  const QPoint corner = mapToGlobal(frame->geometry().topLeft());
  panel->move(corner + QPoint(0, frame->height()));
  panel->show();
  // Activation is what lets a later WindowDeactivate, such as a click elsewhere, reach the filter
  // and hide the panel.
  panel->activateWindow();
}

bool XoToolsItemWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->widget_more_operate &&
      (event->type() == QEvent::WindowDeactivate || event->type() == QEvent::Wheel)) {
    ui_->widget_more_operate->hide();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// The bar is painted first and QWidget::paintEvent runs after it.
void XoToolsItemWidget::paintEvent(QPaintEvent* event) {
  if (progress_ == kProgressUnknown) {
    // The size is not known: a quarter-wide block sweeps across the row every 1.5 s.
    QPainter painter(this);
    const QRect r = rect();
    const int block = std::max(1, r.width() / 4);
    const int64_t travel = std::max(1, r.width() - block);
    // Example: width 800 gives block 200 and travel 600. After 750 ms, x = 750*600/1500 % 600 =
    // 300. The arithmetic is done in 64 bits because the elapsed time grows without bound.
    const int64_t x = busy_clock_.elapsed() * travel / 1500 % travel;
    const QRect bar(QPoint(r.left() + static_cast<int>(x), r.top()), QSize(block, r.height()));
    const QColor fill(0xD8, 0xE9, 0xFB);
    painter.setPen(fill);
    painter.setBrush(fill);
    painter.drawRect(bar);
    painter.setPen(QPen(QColor(0x00, 0x9F, 0xFF), 3));
    painter.drawLine(bar.topLeft(), bar.topRight());
    painter.drawLine(bar.bottomLeft(), bar.bottomRight());
  } else if (progress_ != 0) {
    QPainter painter(this);
    const QRect r = rect();
    // Example: width 800 at 37% gives 296 px. The right edge is drawn only at 100%, so a partial
    // bar stays open at its leading side.
    const int width = static_cast<int>(static_cast<int64_t>(r.width()) * progress_ / 100);
    const QRect bar(r.topLeft(), QSize(width, r.height()));
    const QColor fill(0xD8, 0xE9, 0xFB);
    painter.setPen(fill);
    painter.setBrush(fill);
    painter.drawRect(bar);
    QPen outline(QColor(0x00, 0x9F, 0xFF), 3, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(outline);
    painter.drawLine(bar.topLeft(), bar.bottomLeft());
    painter.drawLine(bar.topLeft(), bar.topRight());
    painter.drawLine(bar.bottomLeft(), bar.bottomRight());
    if (progress_ == 100) painter.drawLine(bar.topRight(), bar.bottomRight());
  }
  QWidget::paintEvent(event);
}

void XoToolsItemWidget::LoadAppIcon() {
  // The task captures the URL and the shared sink by value and never touches the row itself.
  const std::string url = icon_url_.toUtf8().toStdString();
  std::shared_ptr<LogoSink> sink = logo_sink_;
  QtConcurrent::run([url, sink]() {
    QByteArray bytes;
    Xo_Client::XoNet::DownCb record;
    record.write = &AppendToBuffer;
    record.user_data = &bytes;
    const Xo_Client::XoResponse response = Xo_Client::XoNet::downLoad(url, &record, 0, 0);
    // A failed download is logged and dropped. Bytes that do not decode as an image are dropped
    // silently.
    if (response.status_code != 200) {
      XO_LOGE("APPLogo下载失败：%s", url.c_str());
      return;
    }
    QImage image;
    if (!image.loadFromData(bytes)) return;
    qDebug() << "图片加载成功！";
    std::lock_guard<std::mutex> lock(sink->mutex);
    if (sink->row != nullptr) {
      // The slot is invoked by name. From a pool thread, AutoConnection queues the call to the
      // row's thread, and the held lock keeps the destructor from clearing row between the check
      // and the post.
      QMetaObject::invokeMethod(sink->row, catalog_names::kSlotUpdateAppIcon, Qt::AutoConnection,
                                Q_ARG(QImage, image));
    }
  });
}

// The unscaled image is kept for logo(). The label gets a copy stretched to its size at this
// moment, ignoring the aspect ratio, and later resizes do not rescale it.
void XoToolsItemWidget::OnUpdateAppIcon(QImage image) {
  if (image.isNull()) return;
  logo_ = image;
  QLabel* label = ui_->label_item_logo;
  label->setPixmap(QPixmap::fromImage(logo_.scaled(label->width(), label->height(),
                                                   Qt::IgnoreAspectRatio,
                                                   Qt::SmoothTransformation)));
}
